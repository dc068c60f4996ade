// One input into one output: the checks of its output, the input read
// ahead on a thread of its own, the plug-in run into a temporary name, and
// the final name, with every message about the file.
#ifndef RUVEX_HOST_CONVERSION_H
#define RUVEX_HOST_CONVERSION_H

#include <functional>
#include <string>

#include "host/Batch.h"
#include "host/CommandLine.h"
#include "host/HostSettings.h"
#include "host/InputList.h"

// What every file of one encode command shares.
struct CommandSettings {
    SettingsLocation where;
    // The run's: the stored settings with the options over them. Its
    // outputPath is the stored OUTFILENAME, or --output's path.
    EncoderSettings settings;
    SettingNames names;
    // Options to store, and whether they have been (a batch stores them
    // once, before its first file; a single run after its checks).
    bool storing = false;
    bool stored = false;
};

enum class Outcome { kEncoded, kSkipped, kFailed };

// Encodes input; the batch hears of the outcome. A run the plug-in cannot
// end, or Ctrl-C during the run, ends the process.
Outcome ConvertFile(const EncodeOptions& options, CommandSettings& command, const InputFile& input, Batch& batch);

// Removes what ended runs left in the folders the outputs go to, naming
// each, before any file is encoded (single: an output named apart, such as
// --output's).
void CleanUpOutputFolders(const std::vector<InputFile>& inputs, const std::wstring& single);
// The same for output's folder alone, say getting each line; again: once
// more, after a worker that may have left its temporary file there ended.
void CleanUpOutputFolder(const std::wstring& output, const std::function<void(const std::string&)>& say, bool again);

// "C:\Music\song.mp2", and under Wine " (/home/me/Music/song.mp2)" after it.
std::string ShownPath(const std::wstring& path);

#endif
