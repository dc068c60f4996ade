#include "host/ImportPatch.h"
#include "tests/support/PluginFixture.h"
#include "tests/support/Wait.h"

#include <algorithm>

class EncodingRunTest : public PluginTest {
protected:
    void WriteTypicalSettings()
    {
        WriteSettingsFile("[RUVEX]\r\nENCFREQ=48000\r\nENCBITRATE=192\r\nENCLAYER=3\r\n"
                          "OUTFILENAME=C:\\out\\take.mp3\r\n");
    }

    void SetHostParameters(int rate, int channels, int bits)
    {
        EXPECT_EQ(1, descriptor->setParameter(4, rate));
        EXPECT_EQ(1, descriptor->setParameter(5, channels));
        EXPECT_EQ(1, descriptor->setParameter(6, bits));
    }

    // Entries 1 to 7 of one Open: ordinal and the value each received.
    std::vector<std::pair<int, intptr_t>> OpenCalls() const
    {
        std::vector<std::pair<int, intptr_t>> calls;
        for (const FakeEvent& e : Events())
            if (e.kind >= 1 && e.kind <= 6)
                calls.push_back({ e.kind, e.first });
        return calls;
    }
};

using Calls = std::vector<std::pair<int, intptr_t>>;

class CallingConventionTest : public EncodingRunTest,
                              public ::testing::WithParamInterface<Encoder> {};

TEST_P(CallingConventionTest, RunCallsEntriesInOrderWithTheirValues)
{
    WriteTypicalSettings();
    SelectEncoder(GetParam());
    SetHostParameters(22050, 2, 24);

    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    char a[8], b[8];
    EXPECT_EQ(1, descriptor->write((intptr_t)a, 8));
    EXPECT_EQ(1, descriptor->write((intptr_t)b, 5));
    FakeControl().result9 = 7;
    EXPECT_EQ(7, descriptor->close());

    EXPECT_EQ((Calls{ { 1, 22050 }, { 2, 24 }, { 3, 2 }, { 4, 48000 }, { 6, 3 }, { 5, 192 } }),
              OpenCalls());
    std::vector<int> kinds = EventKinds();
    kinds.erase(std::remove(kinds.begin(), kinds.end(), (int)kPumpEvent), kinds.end());
    EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 6, 5, 7, 8, 8, 9 }), kinds);
    EXPECT_STREQ("C:\\out\\take.mp3", EventsOf(7)[0].text);
    for (const FakeEvent& e : Events())
        if (e.kind != kPumpEvent)
            EXPECT_TRUE(e.stackAligned) << "entry " << e.kind;
    std::vector<FakeEvent> writes = EventsOf(8);
    EXPECT_EQ((intptr_t)a, writes[0].first);
    EXPECT_EQ(8, writes[0].second);
    EXPECT_EQ((intptr_t)b, writes[1].first);
    EXPECT_EQ(5, writes[1].second);
}

INSTANTIATE_TEST_SUITE_P(BothConventions, CallingConventionTest,
                         ::testing::Values(Encoder::Cdecl, Encoder::Stdcall),
                         [](const ::testing::TestParamInfo<Encoder>& info) {
                             return info.param == Encoder::Cdecl ? "cdecl" : "stdcall";
                         });

TEST_F(EncodingRunTest, SetParameterTypes)
{
    struct Row { int type, value, result; };
    const Row rows[] = { { 4, 32000, 1 }, { 5, 1, 1 }, { 6, 8, 1 }, { 9, 555, 0 },
                         { 7, 555, 1 }, { 0, 555, 1 }, { -1, 555, 1 }, { 3, 555, 1 } };
    for (const Row& r : rows)
        EXPECT_EQ(r.result, descriptor->setParameter(r.type, r.value)) << "type " << r.type;

    // Only 4, 5 and 6 are kept, and they stay for every later run.
    for (int run = 0; run < 2; ++run) {
        ClearEvents();
        ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
        descriptor->close();
        Calls calls = OpenCalls();
        ASSERT_EQ(6u, calls.size());
        EXPECT_EQ((Calls{ { 1, 32000 }, { 2, 8 }, { 3, 1 } }), Calls(calls.begin(), calls.begin() + 3))
            << "run " << run;
    }
    descriptor->setParameter(4, -7);
    ClearEvents();
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_EQ(-7, OpenCalls()[0].second);
}

TEST_F(EncodingRunTest, HostParametersAreZeroBeforeAnySet)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_EQ((Calls{ { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 44100 }, { 6, 2 }, { 5, 128 } }), OpenCalls());
}

static int loadLibraryCalls;
static int profileReads;

static HMODULE WINAPI CountingLoadLibraryA(LPCSTR name)
{
    ++loadLibraryCalls;
    return LoadLibraryA(name);
}

static DWORD WINAPI CountingGetPrivateProfileStringA(LPCSTR s, LPCSTR k, LPCSTR d, LPSTR out,
                                                     DWORD n, LPCSTR f)
{
    ++profileReads;
    return GetPrivateProfileStringA(s, k, d, out, n, f);
}

static UINT WINAPI CountingGetPrivateProfileIntA(LPCSTR s, LPCSTR k, INT d, LPCSTR f)
{
    ++profileReads;
    return GetPrivateProfileIntA(s, k, d, f);
}

TEST_F(EncodingRunTest, SecondRunReusesLibraryAndSettings)
{
    ImportPatch load(plugin, "KERNEL32.dll", "LoadLibraryA", (void*)CountingLoadLibraryA);
    ImportPatch text(plugin, "KERNEL32.dll", "GetPrivateProfileStringA",
                     (void*)CountingGetPrivateProfileStringA);
    ImportPatch number(plugin, "KERNEL32.dll", "GetPrivateProfileIntA",
                       (void*)CountingGetPrivateProfileIntA);
    ASSERT_TRUE(load.applied() && text.applied() && number.applied());
    WriteTypicalSettings();

    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_EQ(1, loadLibraryCalls);
    EXPECT_EQ(5, profileReads); // installation path, three numbers, the output path

    // A change on disk reaches a run only after a new read.
    WriteSettingsFile("[RUVEX]\r\nENCFREQ=32000\r\n");
    ClearEvents();
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_EQ(1, loadLibraryCalls);
    EXPECT_EQ(5, profileReads);
    EXPECT_EQ((Calls{ { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 48000 }, { 6, 3 }, { 5, 192 } }), OpenCalls());
}

TEST_F(EncodingRunTest, NoEncoderLibrary)
{
    SelectEncoder(Encoder::None);
    EXPECT_EQ(0, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(0, descriptor->open(TestPump::HostPump));
    // The next Open tries again and finds the library now in place.
    SelectEncoder(Encoder::Cdecl);
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(1, descriptor->close());
}

TEST_F(EncodingRunTest, LibraryLackingAnEntryCountsAsNotLoaded)
{
    SelectEncoder(Encoder::MissingOrdinal);
    EXPECT_EQ(0, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(nullptr, GetModuleHandleA("Tobrel.dll")) << "not released";
    EXPECT_TRUE(EventKinds().empty()) << "an entry of a rejected library was called";
    EXPECT_EQ(1, descriptor->write(0, 0));
    EXPECT_EQ(0, descriptor->close());

    SelectEncoder(Encoder::Cdecl);
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(1, descriptor->close());
}

TEST_F(EncodingRunTest, OutputNotOpened)
{
    FakeControl().result7 = 0;
    EXPECT_EQ(0, descriptor->open(TestPump::HostPump));
    EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 6, 5, 7 }), EventKinds());
    // No run exists: Write and Close reach no encoder entry.
    EXPECT_EQ(1, descriptor->write(1, 2));
    EXPECT_EQ(0, descriptor->close());
    EXPECT_EQ(7u, EventKinds().size());

    FakeControl().result7 = 1;
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(1, descriptor->close());
}

TEST_F(EncodingRunTest, WriteAndCloseWithoutARun)
{
    struct Step { const char* name; int (*call)(PluginDescriptor*); int result; };
    const Step steps[] = {
        { "Write before any Open", [](PluginDescriptor* d) { return d->write(1, 2); }, 1 },
        { "Close before any Open", [](PluginDescriptor* d) { return d->close(); }, 0 },
        { "Open", [](PluginDescriptor* d) { return d->open(TestPump::HostPump); }, 1 },
        { "Close", [](PluginDescriptor* d) { return d->close(); }, 1 },
        { "second Close", [](PluginDescriptor* d) { return d->close(); }, 0 },
        { "Write after Close", [](PluginDescriptor* d) { return d->write(1, 2); }, 1 },
    };
    for (const Step& s : steps) {
        DWORD start = GetTickCount();
        EXPECT_EQ(s.result, s.call(descriptor)) << s.name;
        EXPECT_LT(GetTickCount() - start, 3000u) << s.name << " waited for a pump thread";
    }
    EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 6, 5, 7, 9 }), EventKinds());
}

TEST_F(EncodingRunTest, OpenWhileOpenIsRefused)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(0, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(7u, EventKinds().size()) << "the second Open reached the encoder";
    // The running run goes on untouched.
    descriptor->write(1, 2);
    EXPECT_TRUE(WaitForCount(TestPump::calls, 1));
    EXPECT_EQ(1, descriptor->close());
}

TEST_F(EncodingRunTest, UnloadReleasesEncoderLibrary)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_NE(nullptr, GetModuleHandleA("Tobrel.dll")) << "Close must keep the library";
    UnloadPlugin();
    EXPECT_EQ(nullptr, GetModuleHandleA("Tobrel.dll"));
}

// A host in another folder loads the plug-in by its full path, with its
// current folder elsewhere again: the encoder beside the plug-in is the one
// used, a Tobrel.dll in the current folder never is, and only when none
// sits beside the plug-in does the usual search (here the DLL directory the
// fixture sets) supply one. The plug-in's folder has a name the ANSI code
// page cannot spell.
TEST_F(EncodingRunTest, EncoderComesFromThePluginsOwnFolder)
{
    struct Case {
        const char* beside;  // fake beside the plug-in, or nullptr
        const char* current; // fake in the host's current folder, or nullptr
        bool searchPath;     // the fixture's DLL directory stays in the search
        const char* expected; // "beside", "current", "search", or nullptr: Open fails
    };
    const Case cases[] = {
        { "cdecl", "stdcall", false, "beside" },
        { "cdecl", nullptr, true, "beside" },
        { nullptr, nullptr, true, "search" },
        { "partial", nullptr, true, nullptr }, // broken beside: no other copy is run instead
    };
    UnloadPlugin();
    auto wide = [](const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); };
    const std::wstring top = wide(installDir()), exeDir = wide(ExeDir());
    std::wstring pluginDir = top + L"\u63d2\u4ef6 \u0394\\", currentDir = top + L"current\\";
    std::wstring fakes = exeDir + L"fakes\\";
    wchar_t savedCurrent[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, savedCurrent);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.beside ? c.beside : "none") + " beside, " + (c.current ? c.current : "none") +
                     " current");
        CreateDirectoryW(pluginDir.c_str(), nullptr);
        CreateDirectoryW(currentDir.c_str(), nullptr);
        std::wstring ruvex = exeDir + L"Ruvex.dll";
        ASSERT_TRUE(CopyFileW(ruvex.c_str(), (pluginDir + L"Ruvex.dll").c_str(), FALSE));
        DeleteFileW((pluginDir + L"Tobrel.dll").c_str());
        DeleteFileW((currentDir + L"Tobrel.dll").c_str());
        auto place = [&](const char* variant, const std::wstring& dir) {
            std::wstring from = fakes + std::wstring(variant, variant + strlen(variant)) + L"\\Tobrel.dll";
            ASSERT_TRUE(CopyFileW(from.c_str(), (dir + L"Tobrel.dll").c_str(), FALSE));
        };
        if (c.beside)
            place(c.beside, pluginDir);
        if (c.current)
            place(c.current, currentDir);
        SetCurrentDirectoryW(currentDir.c_str());
        if (c.searchPath)
            SelectEncoder(Encoder::Cdecl);
        else
            SetDllDirectoryA(nullptr); // the default search, current folder included

        plugin = LoadLibraryW((pluginDir + L"Ruvex.dll").c_str());
        ASSERT_NE(nullptr, plugin);
        descriptor = ((GetVelkAudioFunction)(void*)GetProcAddress(plugin, "GetVelkAudio"))();
        int opened = descriptor->open(TestPump::HostPump);
        wchar_t loaded[MAX_PATH] = L"";
        if (HMODULE tobrel = GetModuleHandleA("Tobrel.dll"))
            GetModuleFileNameW(tobrel, loaded, MAX_PATH);
        if (opened)
            EXPECT_EQ(1, descriptor->close());
        SetCurrentDirectoryW(savedCurrent);
        UnloadPlugin();

        std::wstring want = !c.expected ? L""
                            : strcmp(c.expected, "beside") == 0  ? pluginDir + L"Tobrel.dll"
                            : strcmp(c.expected, "current") == 0 ? currentDir + L"Tobrel.dll"
                                                                 : fakes + L"cdecl\\Tobrel.dll";
        EXPECT_EQ(c.expected != nullptr, opened == 1);
        EXPECT_TRUE(lstrcmpiW(want.c_str(), loaded) == 0)
            << "loaded " << std::string(loaded, loaded + lstrlenW(loaded)).c_str();
    }
    SelectEncoder(Encoder::Cdecl);
}
