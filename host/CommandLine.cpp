/*
 * Turns the words of an encode command into options and input names, refuses combinations that
 * contradict each other, and can write an ffmpeg pipeline for one input as text. ParseEncode fills
 * the options and the input list, and CheckInputNames then judges the two together. FfmpegPipe
 * repeats the option words that ParseEncode saved in o.given. Paths are held in Windows form;
 * under Wine, two extra kernel32 exports convert Unix names on the way in and back again for the
 * pipeline.
 */
#include "host/CommandLine.h"

#include <cwchar>
#include <windows.h>

#include "host/HostSupport.h"
#include "host/InputList.h"

namespace {

// Accepts the text only when wcstol consumed all of it: "192k" stops at the k and fails, and so
// does an empty string. A number too big for a long comes back as the type's limit, which the
// range test turns away for the ranges used here. value is written even when the result is false.
bool ParseNumber(const wchar_t* text, long low, long high, long& value)
{
    wchar_t* end = nullptr;
    value = std::wcstol(text, &end, 10);
    return *text != L'\0' && *end == L'\0' && value >= low && value <= high;
}

typedef wchar_t*(__cdecl* DosNameFunction)(const char*);
typedef char*(__cdecl* UnixNameFunction)(const wchar_t*);

// Null when kernel32 lacks the export, as on Windows itself, so callers must test the result
// before calling it.
template <typename Function> Function WineExport(const char* name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

bool UnderWine()
{
    return WineExport<UnixNameFunction>("wine_get_unix_file_name") != nullptr;
}

// For a POSIX shell: in single quotes unless it is plain.
std::string ShellWord(const std::string& word)
{
    // An empty word is quoted too, since without the quotes the shell would drop the argument.
    if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=+-,@%") ==
                             std::string::npos)
        return word;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// For the command prompt: in double quotes unless it is plain.
std::string PromptWord(const std::string& word)
{
    // A backslash does not call for quotes, so C:\a.wav stays bare, while a name with a space is
    // quoted and an empty word becomes "".
    return !word.empty() && word.find_first_of(" \t\"&|<>^()%!") == std::string::npos ? word : "\"" + word + "\"";
}

} // namespace

std::wstring WindowsPath(const std::wstring& typed)
{
    // Just a path with a single leading slash, such as /home/a.wav, is taken for a Unix path. Two
    // slashes may start a network path, and relative names need no conversion.
    if (typed.empty() || typed[0] != L'/' || (typed.size() > 1 && typed[1] == L'/'))
        return typed;
    DosNameFunction dosName = WineExport<DosNameFunction>("wine_get_dos_file_name");
    if (dosName == nullptr)
        return typed;
    wchar_t* name = dosName(Utf8(typed).c_str());
    if (name == nullptr)
        return typed;
    std::wstring result(name);
    // Wine allocates the name on the process heap and leaves it to the caller to free, hence the
    // copy first.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// An empty result means that there is no Unix name, outside Wine or when the conversion fails;
// FfmpegPipe then falls back to the Windows spelling.
std::string UnixPath(const std::wstring& windowsPath)
{
    UnixNameFunction unixName = WineExport<UnixNameFunction>("wine_get_unix_file_name");
    if (unixName == nullptr)
        return std::string();
    char* name = unixName(windowsPath.c_str());
    if (name == nullptr)
        return std::string();
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Prints and returns; the exit status 2 comes from the caller.
void Usage()
{
    WriteText(stderr,
              "usage: ruvexhost encode [--quiet] [--block BYTES] [--layer N] [--rate HZ]\n"
              "                        [--bitrate KBPS] [--output PATH | --output-dir DIR]\n"
              "                        [--overwrite | --skip-existing] [--tag FIELD=VALUE]...\n"
              "                        [--no-tags] [--jobs N] INPUT...\n"
              "       ruvexhost settings\n"
              "       ruvexhost configure\n"
              "Loads Ruvex.dll from this program's folder.\n"
              "encode   streams INPUT (WAV, RF64, W64, AIFF, FLAC, MP1, MP2, MP3 and more;\n"
              "         - reads standard input) through the plug-in into a file beside INPUT\n"
              "         named after it (song.flac gives song.mp2; .mp1, .mp2 or .mp3 by\n"
              "         layer), into PATH with --output, or for standard input into the file\n"
              "         the settings name.\n"
              "         Several inputs, or a folder (the sound files in it, not in its\n"
              "         subfolders), are encoded several at once (--jobs N sets how many, 1\n"
              "         one after another), each beside its input or into DIR with\n"
              "         --output-dir (made if missing); a file that fails does not stop the\n"
              "         rest. No output ever replaces an input of the command.\n"
              "         An existing file is replaced only with --overwrite, and only once\n"
              "         the new stream is whole; --skip-existing leaves it and goes on.\n"
              "         --layer, --rate, --bitrate and --output are stored in the plug-in's\n"
              "         settings file first, as its dialog would: they persist, for later\n"
              "         runs and for other hosts.\n"
              "         The input's tags go into an ID3v2.3 tag before the stream, each\n"
              "         field in its frame (ReplayGain and fields 2.3 has no frame for as\n"
              "         TXXX). --tag FIELD=VALUE adds or replaces one (FIELD one of title,\n"
              "         artist, album, albumartist, track, disc, date, genre, comment,\n"
              "         composer, bpm, compilation, lyrics, artistsort, albumsort,\n"
              "         albumartistsort, titlesort, composersort, originaldate, label,\n"
              "         isrc; an empty VALUE removes it), --no-tags leaves the input's out.\n"
              "         Standard input carries no tags of its own; --tag still applies.\n"
              "         Ctrl-C ends the run early: a single file keeps what was encoded;\n"
              "         in a batch the cut file is kept as NAME.partial.\n"
              "settings prints the settings file and the values the plug-in will use.\n"
              "configure shows the plug-in's settings dialog.\n");
}

// Returns -1 when the whole line was accepted, 2 after printing the usage, or the result of Fail
// for a bad value. On an error, o and inputs keep what was read up to that point. A repeated
// option overwrites its earlier value, except --tag, which adds to the list.
int ParseEncode(int argc, wchar_t** argv, int first, EncodeOptions& o, std::vector<InputName>& inputs,
                bool inputsNeeded)
{
    bool options = true;
    for (int i = first; i < argc; ++i) {
        const wchar_t* a = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the usage text.
        bool value = i + 1 < argc;
        // Remembers where the option's name stands, because reading its value moves i on.
        int at = i;
        long n;
        // After "--" every word is an input, even one that begins with two dashes. A word with one
        // dash is an input as well.
        if (!options || std::wcsncmp(a, L"--", 2) != 0) {
            // "-" is kept as it is, since later checks compare the path with it to recognise
            // standard input. The typed spelling is kept beside the path for messages and for the
            // pipeline.
            inputs.push_back({ a, std::wcscmp(a, L"-") == 0 ? std::wstring(a) : WindowsPath(a) });
        } else if (std::wcscmp(a, L"--") == 0) {
            options = false;
        } else if (std::wcscmp(a, L"--quiet") == 0) {
            o.quiet = true;
        } else if (std::wcscmp(a, L"--block") == 0 && value) {
            if (!ParseNumber(argv[++i], 1, 1 << 24, n))
                return Fail("--block takes a byte count from 1 to 16777216");
            o.blockSize = size_t(n);
        } else if (std::wcscmp(a, L"--layer") == 0 && value) {
            if (!ParseNumber(argv[++i], -1000000, 1000000, n) || n == 0)
                return Fail("--layer takes 1, 2 or 3");
            o.layer = int(n);
        } else if (std::wcscmp(a, L"--rate") == 0 && value) {
            if (!ParseNumber(argv[++i], 1, 10000000, n))
                return Fail("--rate takes a rate in Hz: 48000, 44100, 32000, 24000 or 22050");
            o.rate = int(n);
        } else if (std::wcscmp(a, L"--bitrate") == 0 && value) {
            if (!ParseNumber(argv[++i], 1, 100000, n))
                return Fail("--bitrate takes a bitrate in kbit/s, e.g. 192");
            o.bitrate = int(n);
        } else if (std::wcscmp(a, L"--overwrite") == 0) {
            o.overwrite = true;
        } else if (std::wcscmp(a, L"--skip-existing") == 0) {
            o.skipExisting = true;
        } else if (std::wcscmp(a, L"--jobs") == 0 && value) {
            if (!ParseNumber(argv[++i], 1, 256, n))
                return Fail("--jobs takes a number of files to encode at once, from 1 to 256");
            o.jobs = int(n);
        } else if (std::wcscmp(a, L"--tag") == 0 && value) {
            TagSetting tag;
            std::string error;
            if (!ParseTagSetting(argv[++i], tag, error))
                return Fail(error);
            o.tags.push_back(tag);
        } else if (std::wcscmp(a, L"--no-tags") == 0) {
            o.noTags = true;
        } else if (std::wcscmp(a, L"--output") == 0 && value) {
            o.output = WindowsPath(argv[++i]);
            // A flag of its own, so that --output with an empty value still counts as given.
            o.haveOutput = true;
        } else if (std::wcscmp(a, L"--output-dir") == 0 && value) {
            o.outputDir = WindowsPath(argv[++i]);
        } else {
            Usage();
            return 2;
        }
        // The ffmpeg pipe repeats the options but the output's, which it
        // names itself.
        bool option = options && std::wcsncmp(a, L"--", 2) == 0 && std::wcscmp(a, L"--") != 0;
        // --jobs is left out as well, since the pipeline encodes a single input. From "--rate
        // 44100 --jobs 4", given gets the first two words and optionArgs gets all four.
        if (option && std::wcscmp(a, L"--output-dir") != 0 && std::wcscmp(a, L"--output") != 0 &&
            std::wcscmp(a, L"--jobs") != 0)
            o.given.insert(o.given.end(), argv + at, argv + i + 1);
        if (option)
            o.optionArgs.insert(o.optionArgs.end(), argv + at, argv + i + 1);
    }
    // With inputsNeeded false, a line of options alone is accepted.
    if (inputs.empty() && inputsNeeded) {
        Usage();
        return 2;
    }
    return -1;
}

// Must run before any setting is stored, because several of the messages promise that nothing was.
// The checks go in order, and the first one that fails decides the message.
bool CheckInputNames(const EncodeOptions& o, const std::vector<InputName>& inputs)
{
    bool pipe = false;
    for (const InputName& input : inputs)
        pipe = pipe || input.path == L"-";
    if (o.overwrite && o.skipExisting)
        return Refuse("--overwrite and --skip-existing cannot go together: one replaces an existing output, the "
                      "other leaves it; nothing was stored");
    if (o.haveOutput && !o.outputDir.empty())
        return Refuse("--output and --output-dir cannot go together: --output names the file, --output-dir only "
                      "the folder; nothing was stored");
    if (o.haveOutput && inputs.size() > 1)
        return Refuse("--output names one file, and there are " + std::to_string(inputs.size()) +
                      " inputs: use --output-dir DIR to put the streams in one folder, or neither to write each "
                      "beside its input; nothing was stored");
    // Reads inputs[0], so a call with --output needs at least one input; the check above has
    // already ruled out more than one.
    if (o.haveOutput && IsFolder(inputs[0].path))
        return Refuse("--output names one file, and " + Utf8(inputs[0].typed) +
                      " is a folder of inputs: use --output-dir DIR to put the streams in one folder, or neither "
                      "to write each beside its input; nothing was stored");
    // Standard input is a single stream that can be read once, so it cannot share a command with
    // other inputs.
    if (pipe && inputs.size() > 1)
        return Refuse("- (standard input) can only be the one input: encode it in a command of its own");
    if (pipe && !o.outputDir.empty())
        return Refuse("--output-dir takes file inputs: the stream of standard input goes to the settings' "
                      "OUTFILENAME, or name it with --output");
    // A folder that does not exist yet passes; what is refused is a name already taken by
    // something other than a folder.
    if (!o.outputDir.empty() && GetFileAttributesW(o.outputDir.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !IsFolder(o.outputDir))
        return Refuse("--output-dir " + Utf8(o.outputDir) + " is a file, not a folder: name a folder");
    return true;
}

// Builds the command as text and runs nothing. The words are quoted for the shell that will read
// them, a POSIX shell under Wine and the command prompt otherwise.
std::string FfmpegPipe(const EncodeOptions& o, const InputName& input, const std::wstring& output)
{
    bool wine = UnderWine();
    auto word = [&](const std::string& w) { return wine ? ShellWord(w) : PromptWord(w); };
    // Under Wine both programs take Unix paths: ffmpeg is a Linux program,
    // and ruvexhost converts them.
    auto path = [&](const std::wstring& windowsPath) {
        std::string unix = wine ? UnixPath(FullPath(windowsPath)) : std::string();
        return word(unix.empty() ? Utf8(windowsPath) : unix);
    };
    std::wstring self(32768, L'\0');
    // GetModuleFileNameW returns the length without the closing null, so this trims the buffer to
    // the path itself.
    self.resize(GetModuleFileNameW(nullptr, &self[0], DWORD(self.size())));
    // A Unix path the user typed is the one the shell knows best.
    std::string from = input.path == L"-"      ? "-"
                       : input.typed[0] == L'/' ? word(Utf8(input.typed))
                                                : path(input.path);
    // ffmpeg writes WAV to its standard output. For song.ogg the text starts "ffmpeg -v error -i
    // song.ogg -f wav - |", and this program's own path and "encode" follow.
    std::string command = "ffmpeg -v error -i " + from + " -f wav - | " +
                          (wine ? "wine " + word(Utf8(self)) : word(Utf8(self))) + " encode";
    // An option's name and value are separate entries, each quoted on its own: under Wine, --tag
    // "title=My Song" comes out as --tag 'title=My Song'.
    for (const std::wstring& option : o.given)
        command += " " + word(Utf8(option));
    // Without an output name, the stream goes to the file that the settings name.
    if (!output.empty())
        command += " --output " + path(output);
    // The closing "-" is the input, which makes encode read what ffmpeg sends.
    return command + " -";
}
