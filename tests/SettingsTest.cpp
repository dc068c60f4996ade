#include "host/ImportPatch.h"
#include "tests/support/PluginFixture.h"

// The settings reach the encoder at Open: entry 4 gets the sample rate,
// entry 5 the bitrate, entry 6 the layer and entry 7 the output path.
class SettingsTest : public PluginTest {
protected:
    struct Seen {
        int sampleRate, bitrate, layer;
        std::string path;
    };

    Seen OpenAndRecord()
    {
        Seen seen = { -1, -1, -1, "<no entry 7>" };
        EXPECT_EQ(1, descriptor->open(TestPump::HostPump));
        for (const FakeEvent& e : Events()) {
            if (e.kind == 4) seen.sampleRate = (int)e.first;
            if (e.kind == 5) seen.bitrate = (int)e.first;
            if (e.kind == 6) seen.layer = (int)e.first;
            if (e.kind == 7) seen.path = e.text;
        }
        descriptor->close();
        return seen;
    }
};

struct SettingsCase {
    const char* keys; // the RUVEX section's lines, or nullptr for no settings file
    int sampleRate, bitrate, layer;
    const char* path;
};

static const SettingsCase kSettingsCases[] = {
    { nullptr, 44100, 128, 2, "C:\\NONAME.MP2" },
    { "", 44100, 128, 2, "C:\\NONAME.MP2" },
    { "ENCFREQ=22050\r\nENCBITRATE=8\r\nENCLAYER=1\r\nOUTFILENAME=D:\\out\\a.mp1\r\n", 22050, 8, 1, "D:\\out\\a.mp1" },
    { "ENCFREQ=11025\r\n", 44100, 128, 2, "C:\\NONAME.MP2" },
    { "ENCFREQ=fast\r\n", 44100, 128, 2, "C:\\NONAME.MP2" },
    { "ENCFREQ=-48000\r\n", 44100, 128, 2, "C:\\NONAME.MP2" },
    { "ENCFREQ=96000\r\nENCBITRATE=1000\r\nENCLAYER=4\r\n", 96000, 1000, 4, "C:\\NONAME.MP2" },
    { "ENCBITRATE=7\r\n", 44100, 128, 2, "C:\\NONAME.MP2" },
    { "ENCLAYER=0\r\n", 44100, 128, 2, "C:\\NONAME.MP2" },
    { "ENCFREQ=32000junk\r\nENCBITRATE=0064\r\n", 32000, 64, 2, "C:\\NONAME.MP2" },
    { "OUTFILENAME=\r\n", 44100, 128, 2, "" },
};

TEST_F(SettingsTest, KeysDefaultsAndLowerBounds)
{
    for (const SettingsCase& c : kSettingsCases) {
        SCOPED_TRACE(c.keys ? c.keys : "(no settings file)");
        DeleteFileA(settingsFile().c_str());
        if (c.keys != nullptr)
            WriteSettingsFile(std::string("[OTHER]\r\nENCFREQ=48000\r\n[RUVEX]\r\n") + c.keys +
                              "[LATER]\r\nENCLAYER=3\r\n");
        UnloadPlugin();
        LoadPlugin();
        ClearEvents();
        Seen seen = OpenAndRecord();
        EXPECT_EQ(c.sampleRate, seen.sampleRate);
        EXPECT_EQ(c.bitrate, seen.bitrate);
        EXPECT_EQ(c.layer, seen.layer);
        EXPECT_EQ(c.path, seen.path);
    }
}

// What the plug-in asks the profile reader for, observed in its imports.
static std::vector<std::string> integerReadFiles;

static UINT WINAPI RecordingGetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file)
{
    integerReadFiles.push_back(file);
    return GetPrivateProfileIntA(section, key, def, file);
}

struct LocationCase {
    const char* name;
    const char* installRecord; // contents of kolmar.ini; nullptr: no record at all
    const char* expectedSettingsFile;
};

TEST_F(SettingsTest, SettingsFileLocation)
{
    std::string dir = installDir();
    std::string noSlash = dir + "Prog";
    std::string longDir = dir + std::string(259 - 21 - dir.size() + 1, 'x') + "\\";
    std::string longestThatFits = dir + std::string(259 - 21 - dir.size() - 1, 'y') + "\\";
    ASSERT_EQ(259u, (longestThatFits + "DllFile\\DLLCONFIG.INI").size());

    const std::string record = "[INSTALL]\r\nINSTALLPATH=";
    struct Row { std::string name, installRecord, expected; bool noRecord; };
    const Row rows[] = {
        { "trailing backslash", record + dir + "\r\n", dir + "DllFile\\DLLCONFIG.INI", false },
        { "no trailing backslash", record + noSlash + "\r\n", noSlash + "DllFile\\DLLCONFIG.INI", false },
        { "empty installation path", record + "\r\n", "", false },
        { "no installation record", "", "C:\\DllFile\\DLLCONFIG.INI", true },
        { "exactly fits", record + longestThatFits + "\r\n", longestThatFits + "DllFile\\DLLCONFIG.INI", false },
        { "one character too long", record + longDir + "\r\n", "", false },
    };
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.noRecord)
            DeleteFileA((std::string(windows) + "\\kolmar.ini").c_str());
        else
            WriteInstallRecord(row.installRecord);
        UnloadPlugin();
        LoadPlugin();
        integerReadFiles.clear();
        ImportPatch patch(plugin, "KERNEL32.dll", "GetPrivateProfileIntA",
                          (void*)RecordingGetPrivateProfileIntA);
        ASSERT_TRUE(patch.applied());
        ClearEvents();
        Seen seen = OpenAndRecord();
        // No file named: the profile functions are not asked at all.
        ASSERT_EQ(row.expected.empty() ? 0u : 3u, integerReadFiles.size());
        for (const std::string& f : integerReadFiles)
            EXPECT_EQ(row.expected, f);
        if (row.expected.empty()) {
            // No file: every key has its default.
            EXPECT_EQ(44100, seen.sampleRate);
            EXPECT_EQ(128, seen.bitrate);
            EXPECT_EQ(2, seen.layer);
            EXPECT_EQ("C:\\NONAME.MP2", seen.path);
        }
    }
}

TEST_F(SettingsTest, LocatedFileIsRead)
{
    // The located file really is the one read, also without the backslash.
    std::string prog = installDir() + "Prog";
    WriteInstallRecord("[INSTALL]\r\nINSTALLPATH=" + prog + "\r\n");
    WriteFileBytes(prog + "DllFile\\DLLCONFIG.INI", "[RUVEX]\r\nENCFREQ=32000\r\nENCLAYER=3\r\n");
    UnloadPlugin();
    LoadPlugin();
    Seen seen = OpenAndRecord();
    EXPECT_EQ(32000, seen.sampleRate);
    EXPECT_EQ(3, seen.layer);
}
