#include "tests/support/PluginFixture.h"
#include "tests/support/TestFiles.h"

#include <fstream>
#include <sstream>

static FakeEncoderControl fakeControl;

extern "C" __declspec(dllexport) FakeEncoderControl* RuvexTestFakeControl()
{
    return &fakeControl;
}

FakeEncoderControl& FakeControl()
{
    return fakeControl;
}

std::string ExeDir()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path);
    return s.substr(0, s.find_last_of('\\') + 1);
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& contents)
{
    for (size_t i = 3; (i = path.find('\\', i)) != std::string::npos; ++i)
        CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

void PluginTest::SetUp()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    installDir_ = "C:\\ruvex-tests\\" + name + "\\";
    RemoveTree(installDir_.substr(0, installDir_.size() - 1));
    CreateDirectoryA("C:\\ruvex-tests", nullptr);
    CreateDirectoryA(installDir_.c_str(), nullptr);
    WriteInstallRecord("[INSTALL]\r\nINSTALLPATH=" + installDir_ + "\r\n");

    ZeroMemory(&fakeControl, sizeof fakeControl);
    TestPump::Reset();
    fakeControl.result7 = 1;
    fakeControl.result9 = 1;
    SelectEncoder(Encoder::Cdecl);
    LoadPlugin();
}

void PluginTest::TearDown()
{
    UnloadPlugin();
    EXPECT_EQ(nullptr, GetModuleHandleA("Tobrel.dll")) << "the encoder library outlived the plug-in";
}

void PluginTest::WriteInstallRecord(const std::string& contents)
{
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    WriteFileBytes(std::string(windows) + "\\kolmar.ini", contents);
}

void PluginTest::WriteSettingsFile(const std::string& contents)
{
    WriteFileBytes(settingsFile(), contents);
}

void PluginTest::SelectEncoder(Encoder encoder)
{
    static const char* const folders[] = { "cdecl", "stdcall", "partial", "none" };
    std::string dir = ExeDir() + "fakes\\" + folders[(int)encoder];
    CreateDirectoryA((ExeDir() + "fakes").c_str(), nullptr);
    CreateDirectoryA(dir.c_str(), nullptr);
    SetDllDirectoryA(dir.c_str());
}

void PluginTest::LoadPlugin()
{
    plugin = LoadLibraryA((ExeDir() + "Ruvex.dll").c_str());
    ASSERT_NE(nullptr, plugin);
    auto getter = (PluginDescriptor * (*)()) GetProcAddress(plugin, "GetVelkAudio");
    ASSERT_NE(nullptr, getter);
    descriptor = getter();
}

void PluginTest::UnloadPlugin()
{
    if (plugin == nullptr)
        return;
    FreeLibrary(plugin);
    plugin = nullptr;
    descriptor = nullptr;
    EXPECT_EQ(nullptr, GetModuleHandleA("Ruvex.dll")) << "the plug-in stayed loaded";
}

std::vector<FakeEvent> PluginTest::Events() const
{
    LONG n = fakeControl.eventCount;
    LONG cap = sizeof fakeControl.events / sizeof fakeControl.events[0];
    return std::vector<FakeEvent>(fakeControl.events, fakeControl.events + (n < cap ? n : cap));
}

std::vector<int> PluginTest::EventKinds() const
{
    std::vector<int> kinds;
    for (const FakeEvent& e : Events())
        kinds.push_back(e.kind);
    return kinds;
}

std::vector<FakeEvent> PluginTest::EventsOf(int kind) const
{
    std::vector<FakeEvent> out;
    for (const FakeEvent& e : Events())
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

void PluginTest::ClearEvents()
{
    fakeControl.eventCount = 0;
}

namespace TestPump {
volatile LONG calls;
void (*action)();

void Reset()
{
    calls = 0;
    action = nullptr;
}

void HostPump()
{
    if (InterlockedIncrement(&calls) == 1) {
        LONG index = InterlockedIncrement(&fakeControl.eventCount) - 1;
        if (index < (LONG)(sizeof fakeControl.events / sizeof fakeControl.events[0])) {
            FakeEvent& e = fakeControl.events[index];
            e.kind = kPumpEvent;
            e.threadId = GetCurrentThreadId();
            e.threadPriority = GetThreadPriority(GetCurrentThread());
        }
    }
    if (action != nullptr)
        action();
    Sleep(1); // a real host would do work here; keep a small CI machine responsive
}
}
