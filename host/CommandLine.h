// ruvexhost's command line: the options of encode, the inputs named, and
// what they say together before any file is opened or anything stored.
#ifndef RUVEX_HOST_COMMANDLINE_H
#define RUVEX_HOST_COMMANDLINE_H

#include <cstddef>
#include <string>
#include <vector>

#include "host/Tags.h"

struct EncodeOptions {
    bool quiet = false;
    size_t blockSize = 0;
    int layer = 0, rate = 0, bitrate = 0; // 0: not given
    bool haveOutput = false;
    std::wstring output;    // a Windows path (see WindowsPath)
    std::wstring outputDir; // empty: beside the input
    bool overwrite = false;
    bool skipExisting = false;
    // The options as typed, for the ffmpeg pipe a refusal proposes.
    std::vector<std::wstring> given;
    // Every option and its value as typed, for the workers of a batch.
    std::vector<std::wstring> optionArgs;
    int jobs = 0; // --jobs: workers for a batch; 0 chooses
    bool noTags = false;
    std::vector<TagSetting> tags;
};

// An input as typed, for messages, and as a Windows path, for opening it.
struct InputName {
    std::wstring typed;
    std::wstring path; // "-" for standard input
};

void Usage();

// The options and the inputs of encode, from argv[first] on, in any order;
// "--" ends the options. -1 when they can be used, else the exit status. A
// worker of a batch has no inputs on its command line (inputsNeeded false).
int ParseEncode(int argc, wchar_t** argv, int first, EncodeOptions& options, std::vector<InputName>& inputs,
                bool inputsNeeded = true);

// What the inputs and the output options say together; false after the
// refusal has been said.
bool CheckInputNames(const EncodeOptions& options, const std::vector<InputName>& inputs);

// A path as the user's shell gave it, as Windows names it: under Wine a
// Unix path (one that starts with '/') is converted, whatever drive is
// current; anything else is left as it is.
std::wstring WindowsPath(const std::wstring& typed);

// Under Wine, the path as the user's shell names it; empty on Windows,
// whose kernel32 has no such export, and when there is none.
std::string UnixPath(const std::wstring& windowsPath);

// The ffmpeg pipe that makes the same run from input libsndfile does not
// know, as a line that pastes into the user's shell: under Wine a POSIX
// shell with `wine` before this program and Unix paths, on Windows the
// command prompt. output is the stream's full path as this run has it;
// empty leaves it to the settings (standard input without --output).
std::string FfmpegPipe(const EncodeOptions& options, const InputName& input, const std::wstring& output);

#endif
