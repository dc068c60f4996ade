#ifndef RUVEX_TESTS_PLUGINFIXTURE_H
#define RUVEX_TESTS_PLUGINFIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "interface/PluginDescriptor.h"
#include "tests/support/FakeEncoderControl.h"

// Which stand-in the plug-in finds when it loads "Tobrel.dll".
enum class Encoder { Cdecl, Stdcall, MissingOrdinal, None };

inline void PrintTo(Encoder e, std::ostream* out)
{
    static const char* const names[] = { "cdecl", "stdcall", "missing ordinal", "none" };
    *out << names[(int)e];
}

// Fresh state for each test: a folder of its own holding the installation
// (kolmar.ini points there), the recording fake picked by SetDllDirectoryA,
// and the real Ruvex.dll loaded anew.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installation folder of this test, ending in a backslash.
    const std::string& installDir() const { return installDir_; }
    std::string settingsFile() const { return installDir_ + "DllFile\\DLLCONFIG.INI"; }

    void WriteInstallRecord(const std::string& contents);
    void WriteSettingsFile(const std::string& contents);
    void SelectEncoder(Encoder encoder);

    void LoadPlugin();
    void UnloadPlugin();

    std::vector<FakeEvent> Events() const;
    std::vector<int> EventKinds() const;
    std::vector<FakeEvent> EventsOf(int kind) const;
    void ClearEvents();

    HMODULE plugin = nullptr;
    PluginDescriptor* descriptor = nullptr;

private:
    std::string installDir_;
};

FakeEncoderControl& FakeControl();
std::string ExeDir();
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& contents);

#endif

// A host pump that logs its first call into the event record and counts
// every call; `action`, when set, runs inside each call.
namespace TestPump {
extern volatile LONG calls;
extern void (*action)();
void Reset();
void HostPump();
}
