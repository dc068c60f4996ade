// The plug-in loaded in this process and its runs: its settings, the
// input's format, Open into the output's temporary name, the feed through
// hostPump, a Close with a time limit, and the unload. One load serves the
// files of a batch one after another while every run ends well; any other
// end leaves the next file a fresh load. One run at a time in a process:
// hostPump takes no arguments.
#ifndef RUVEX_HOST_PLUGINRUN_H
#define RUVEX_HOST_PLUGINRUN_H

#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>

#include "host/Console.h"
#include "host/HostSettings.h"
#include "host/reader/AudioReader.h"
#include "host/reader/InputFeed.h"
#include "interface/PluginDescriptor.h"

// How a run ended.
struct RunResult {
    bool stalled = false;      // hostPump was not called for stallSeconds
    bool stopped = false;      // Ctrl-C
    bool closedInTime = false; // Close returned within stallSeconds
    bool writeHeld = false;    // a Write before the pump's first call never returned: Close was not called
    int closed = 0;            // Close's verdict
    DWORD closeError = 0;      // after a failed Close, the encoder's last error; 0 when it left none
    uint64_t written = 0;      // bytes handed to the plug-in
    double elapsed = 0, waited = 0; // seconds, from Open on; waited: in hostPump for input
    double cpu = 0;                 // the process's, over a single file's run (its caller measures it); 0 in a batch
    double stallSeconds = 0;
};

// How long the run may go without a hostPump call, and Close may take,
// before the run is given up: 60 s. RUVEXHOST_STALL_SECONDS sets it for the
// tests, which stall on purpose; it is not meant for use.
double StallSeconds();

// This program's folder, where the plug-in and its encoder are looked for.
std::wstring PluginFolder();

class PluginRun {
public:
    PluginRun() = default;
    // Unloads the plug-in, unless its Close never returned: then its pump
    // thread may still run its code, and the process must end instead.
    ~PluginRun();
    PluginRun(const PluginRun&) = delete;
    PluginRun& operator=(const PluginRun&) = delete;

    // Loads Ruvex.dll from this program's folder; the plug-in's reads of its
    // settings then give settings instead of the settings file's.
    bool Load(const EncoderSettings& settings, std::string& error);
    const std::wstring& Path() const { return path_; }
    PluginDescriptor* Descriptor() const { return plugin_; }
    // The Tobrel.dll the plug-in loaded, or where it looked for one.
    std::string LoadedEncoder() const;
    bool EncoderLoaded() const;

    // The input's format to the plug-in, then Open with outputName, a name in
    // folder, which is then the current folder until a later Open names
    // another, the next Load or this object's end.
    bool Open(const AudioFormat& format, const std::wstring& folder, const std::string& outputName);

    // Writes first from this thread, then lets the pump take the feed's
    // blocks until the input ends, hostPump is not called for StallSeconds()
    // or Ctrl-C; then Close, within StallSeconds().
    RunResult FeedAndClose(InputFeed& feed, const std::vector<uint8_t>& first, ProgressBar& bar);

    // Whether the next file may go through this load, into outputName: the
    // plug-in reads its settings, the output's name among them, at its first
    // Open only, so the name must be the one it read, and every run so far
    // must have ended well. A run that failed, stalled or was stopped leaves
    // the next file a fresh load.
    bool ServesNext(const std::string& outputName) const { return served_ && outputName == openedAs_; }

private:
    static void HoldEncoder();
    std::wstring path_;
    HMODULE module_ = nullptr;
    HMODULE encoder_ = nullptr; // see Load
    PluginDescriptor* plugin_ = nullptr;
    EncoderSettings settings_;
    double start_ = 0;
    bool abandoned_ = false;
    bool served_ = false;  // every run so far ended well
    std::string openedAs_; // the output name of the first Open
};

#endif
