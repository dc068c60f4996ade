// A command-line host for Ruvex.dll: loads the plug-in the way an audio host
// does, streams sound files (or standard input) to it through its pump
// thread and reports the speed. It also shows and stores the plug-in's
// settings.
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "host/Batch.h"
#include "host/CommandLine.h"
#include "host/Console.h"
#include "host/Conversion.h"
#include "host/HostSettings.h"
#include "host/HostSupport.h"
#include "host/InputList.h"
#include "host/ParallelBatch.h"
#include "host/PluginRun.h"
#include "host/SettingsForPlugin.h"
#include "interface/EncoderThreads.h"

namespace {

// The options that change a setting, in settings; names then calls them by
// the option.
void ApplyOptions(const EncodeOptions& o, EncoderSettings& settings, SettingNames& names)
{
    // Three parallel tables indexed by k, which must follow the order settings.Value(k) uses:
    // rate, bitrate, layer. A new integer key needs an entry in each.
    const int given[kIntegerKeyCount] = { o.rate, o.bitrate, o.layer };
    const char* option[kIntegerKeyCount] = { "--rate", "--bitrate", "--layer" };
    std::string* name[kIntegerKeyCount] = { &names.rate, &names.bitrate, &names.layer };
    for (int k = 0; k < kIntegerKeyCount; ++k) {
        // Zero stands for an option that was not given: the stored value keeps both its number and
        // its own name in messages.
        if (given[k] == 0)
            continue;
        settings.Value(k) = given[k];
        // The text and the replaced mark describe the stored entry. Left in place, they would go
        // with a number that no longer comes from it.
        settings.text[k].clear();
        settings.replaced[k] = false;
        *name[k] = option[k];
    }
}

// Creates the folder and the folders above it that are missing.
bool CreateFolders(const std::wstring& folder, std::string& why)
{
    // This also ends the recursion: climbing stops at the first folder that exists.
    if (IsFolder(folder))
        return true;
    // The search starts one character before the last, so a trailing separator does not count. In
    // "C:\a\b\" (7 characters) it starts at index 5 and finds the separator at 4, which gives the
    // parent "C:\a".
    size_t slash = folder.find_last_of(L"\\/", folder.size() >= 2 ? folder.size() - 2 : 0);
    // CreateDirectoryW makes one level only, so the parents come first. A separator at index 2 is
    // the one after a drive letter, as in "C:\a", and there is nothing above it to create.
    if (slash != std::wstring::npos && slash > 2 && !CreateFolders(folder.substr(0, slash), why))
        return false;
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    why = SystemMessage(GetLastError());
    return false;
}

// TOBREL_THREADS as the encoder reads it. The encoder takes its default for
// anything else, without a word; ruvexhost says so instead of running on a
// guess.
bool CheckEncoderThreads(std::string& why)
{
    wchar_t text[64];
    // The result is the length without the terminator when the value fits, and the size needed
    // when it does not. So below 64 the buffer holds the whole value, and a longer value comes
    // back as 65 or more. Zero means unset or empty, and both leave the encoder its default.
    DWORD length = GetEnvironmentVariableW(L"TOBREL_THREADS", text, 64);
    if (length == 0)
        return true;
    if (length < 64 && ParseEncoderThreads(text) > 0)
        return true;
    // A value that did not fit left nothing usable in the buffer, so the message shows a question
    // mark for it.
    std::wstring value = length < 64 ? std::wstring(text, length) : std::wstring(L"?");
    why = "TOBREL_THREADS=\"" + Utf8(value) + "\" is not a number of encoder threads from 1 to 64: set one, or "
          "unset it for one per processor";
    return false;
}

// The settings of the command and the refusals that would hit every file,
// said once before any.
bool PrepareCommand(EncodeOptions& o, bool several, CommandSettings& command)
{
    // The tail of every refusal below, telling the user what state the command leaves behind.
    std::string nothing = "; nothing was stored" + std::string(several ? "; no file was encoded" : "");
    command.where = LocateSettings();
    std::vector<std::string> warnings;
    command.settings = ReadEncoderSettings(command.where, warnings);
    for (const std::string& w : warnings)
        Warn(w);
    WriteLine(stdout, "settings file: " + DescribeLocation(command.where));
    // The options go over the stored values before the checks, so that what is checked is what the
    // run would use, and a bad stored value can be overridden by an option.
    ApplyOptions(o, command.settings, command.names);
    // Any of these four options makes the command store its settings; --output-dir alone does not.
    command.storing = o.layer || o.rate || o.bitrate || o.haveOutput;
    // With nothing to store, a refusal should not speak of storing.
    if (!command.storing)
        nothing = several ? "; no file was encoded" : "";
    std::string error;
    if (!CheckEncoderValues(command.settings, command.names, error))
        return Refuse(error + nothing);
    if (o.haveOutput) {
        // Stored for later runs and other hosts, so it must be a path the
        // plug-in can keep.
        command.names.output = "--output";
        if (!ToAnsiPath(o.output, command.settings.outputPath, error))
            return Refuse("--output " + error + " (an output beside the input, or in --output-dir, may have any "
                          "name)" + nothing);
        if (!CheckPluginPath(command.settings.outputPath, "--output", error))
            return Refuse(error + nothing);
    }
    // Tried before any encoding, since the store itself comes only after this function has
    // succeeded.
    if (command.storing && !CheckSettingsWritable(command.where, error))
        return Refuse(error + ": the options cannot be stored" + nothing);
    if (!CheckEncoderThreads(error))
        return Refuse(error + nothing);
    // Last of the steps because it changes the disk: a command refused above leaves no new folder
    // behind.
    if (!o.outputDir.empty() && !IsFolder(o.outputDir)) {
        if (!CreateFolders(FullPath(o.outputDir), error))
            return Refuse("cannot create --output-dir " + Utf8(o.outputDir) + ": " + error + nothing);
        WriteLine(stdout, "created:  " + ShownPath(FullPath(o.outputDir)) + " for --output-dir");
    }
    return true;
}

// Prepares the command, lists the inputs, then converts them in worker processes or one after
// another here. names must not be empty, as its first entry is read at once. Returns the exit
// code: 1 if the command was refused or any file did not go well.
int Encode(EncodeOptions& o, const std::vector<InputName>& names)
{
    // One folder counts as several even if it turns out to hold a single file.
    bool several = names.size() > 1 || IsFolder(names[0].path);
    CommandSettings command;
    if (!PrepareCommand(o, several, command))
        return 1;
    // Needs the layer with the options applied, so it cannot move above PrepareCommand.
    std::vector<InputFile> inputs = ListInputs(names, o.outputDir, command.settings.layer);
    Batch batch(several, inputs.size());
    WorkerPlan plan = PlanWorkers(inputs, o.jobs);
    // The single output file the command names: --output if given, else the stored path when the
    // first input is standard input, else none. The stored path is in the ANSI code page and is
    // widened by way of UTF-8.
    std::wstring named = o.haveOutput ? FullPath(o.output)
                         : names[0].path == L"-" ? FullPath(Wide(AnsiToUtf8(command.settings.outputPath)))
                                                 : std::wstring();
    CleanUpOutputFolders(inputs, named);
    // A batch stores its settings once, ahead of the first file, and a failure ends it there. A
    // single input goes on to ConvertFile with stored still false.
    if (several && command.storing) {
        std::string error;
        if (!StoreEncoderSettings(command.where, command.settings, error))
            return Fail(error + "; no file was encoded");
        command.stored = true;
        WriteLine(stdout, "stored:   " + std::string(LayerName(command.settings.layer)) + ", " +
                              std::to_string(command.settings.sampleRate) + " Hz, " +
                              std::to_string(command.settings.bitrate) + " kbit/s, output " +
                              AnsiToUtf8(command.settings.outputPath) + " in " + AnsiToUtf8(command.where.file));
    }
    if (several && plan.workers > 1)
        return EncodeInWorkers(o, command, inputs, batch, plan);
    for (const InputFile& input : inputs) {
        // Asked between files, so a batch that is interrupted starts no further one.
        if (Interrupted())
            return batch.Interrupted();
        ConvertFile(o, command, input, batch);
    }
    batch.PrintSummary();
    return batch.AllWell() ? 0 : 1;
}

// A worker of a batch: the parent's settings for the run, its options, and
// the files on standard input (see ParallelBatch.h).
int Work(int argc, wchar_t** argv)
{
    EncodeOptions o;
    std::vector<InputName> none;
    long values[3];
    // The command line is: encode --worker, the parent's process number in argv[3], layer, rate
    // and bitrate in argv[4] to argv[6], then options from argv[7]. wmain has checked that the
    // first seven exist.
    for (int i = 0; i < 3; ++i) {
        wchar_t* end = nullptr;
        values[i] = std::wcstol(argv[4 + i], &end, 10);
        // The whole argument must be a number: an empty one stops at its start, and "44100x" stops
        // at the x.
        if (end == argv[4 + i] || *end != L'\0')
            return Fail("a worker takes its layer, rate and bitrate from its parent");
    }
    // A negative result means go on; zero or more is the exit code to end with.
    int result = ParseEncode(argc, argv, 7, o, none, false);
    if (result >= 0)
        return result;
    CommandSettings command;
    command.where = LocateSettings();
    // Collected but not shown: the parent has already printed the warnings, and each worker would
    // repeat them.
    std::vector<std::string> warnings;
    command.settings = ReadEncoderSettings(command.where, warnings);
    // Set after ParseEncode, so that the parent's values win over whatever the options left in
    // these fields.
    o.layer = int(values[0]);
    o.rate = int(values[1]);
    o.bitrate = int(values[2]);
    ApplyOptions(o, command.settings, command.names);
    // The parent has stored what was to be stored.
    command.stored = true;
    wchar_t* end = nullptr;
    unsigned long parent = std::wcstoul(argv[3], &end, 10);
    if (end == argv[3] || *end != L'\0')
        return Fail("a worker takes its parent's process number");
    return RunAsWorker(o, command, parent);
}

// A key as the file writes it, with what the plug-in makes of it:
// "ENCFREQ=2147483648  (the plug-in reads -2147483648, below 22050: it uses 44100 Hz)".
std::string SettingLine(const EncoderSettings& s, int k)
{
    const IntegerKey& key = kIntegerKeys[k];
    auto unit = [&](int value) { return k == kLayerKey ? std::string(LayerName(value)) : k == kRateKey ? "Hz" : "kbit/s"; };
    // value is the number in use and read is what the plug-in gets from the stored text; they
    // differ when a default has stepped in.
    std::string value = std::to_string(s.Value(k)), read = std::to_string(s.read[k]);
    const std::string& text = s.text[k];
    std::string shown, note;
    if (s.replaced[k]) {
        bool number = !text.empty() && text.find_first_not_of("-0123456789 ") == std::string::npos;
        // Comparing as text tells a number that is merely too low from one that is read as
        // another. A stored 8000 reads as 8000, so with a bound of 22050 and a default of 44100
        // the note becomes "below 22050: the plug-in uses 44100 Hz".
        std::string why = text.empty() ? "empty"
                          : !number    ? "not a number"
                          : read == text ? "below " + std::to_string(key.lowerBound)
                                         : "the plug-in reads " + read + ", below " + std::to_string(key.lowerBound);
        shown = text;
        // When the reason already begins with the plug-in, "it" follows, so that the note does not
        // name it twice.
        note = why + (why.compare(0, 15, "the plug-in rea") == 0 ? ": it uses " : ": the plug-in uses ") + value +
               (k == kLayerKey ? ", " : " ") + unit(s.Value(k));
    } else if (text.empty()) {
        shown = value;
        note = "not stored: the plug-in uses this default" + std::string(k == kLayerKey ? ", " : " ") + unit(s.Value(k));
    } else if (read != text) {
        // A stored 0128 lands here even if it is read as 128, because a number turned back into
        // text has no leading zero.
        shown = text;
        note = "the plug-in reads " + read + (k == kLayerKey ? ", " : " ") + unit(s.Value(k));
    } else {
        shown = text;
        note = unit(s.Value(k));
    }
    return std::string(key.key) + "=" + shown + "  (" + note + ")";
}

// Shows the settings and makes the checks on stored values that encode makes, storing nothing. The
// exit code is 1 where encode would refuse them, so a script can test it.
int Settings()
{
    SettingsLocation where = LocateSettings();
    std::vector<std::string> warnings;
    EncoderSettings s = ReadEncoderSettings(where, warnings);
    for (const std::string& w : warnings)
        Warn(w);
    WriteLine(stdout, "settings file: " + DescribeLocation(where));
    WriteLine(stdout, "installation:  " + AnsiToUtf8(where.installRecord) +
                          (where.installRecordFound ? "" : " (missing)"));
    for (int k : { int(kLayerKey), int(kRateKey), int(kBitrateKey) })
        WriteLine(stdout, SettingLine(s, k));
    WriteLine(stdout, std::string(kOutputKey) + "=" + AnsiToUtf8(s.outputPath));
    std::string why;
    if (where.fileIsFolder) {
        WriteLine(stdout, "check:    refused: the settings file " + AnsiToUtf8(where.file) +
                              " is a folder, not a file: the plug-in uses the defaults and nothing can be stored");
        return 1;
    }
    // The values are printed before this, so a refusal still shows what it is about. Only the
    // first failing check gives its reason.
    if (!CheckEncoderValues(s, SettingNames(), why) || !CheckPluginPath(s.outputPath, kOutputKey, why)) {
        WriteLine(stdout, "check:    refused: " + why);
        return 1;
    }
    // Replaced values do not fail the check, since a default is used for each; they are only
    // counted.
    int replaced = 0;
    for (int k = 0; k < kIntegerKeyCount; ++k)
        replaced += s.replaced[k];
    WriteLine(stdout, replaced == 0 ? std::string("check:    ok")
                                    : "check:    ok, with the defaults in place of " + std::to_string(replaced) +
                                          (replaced == 1 ? " stored value" : " stored values"));
    return 0;
}

// The dialog reads and writes the settings through ruvexhost, which stores
// what its OK wrote as a whole.
int Configure()
{
    SettingsLocation where = LocateSettings();
    std::vector<std::string> warnings;
    EncoderSettings settings = ReadEncoderSettings(where, warnings);
    PluginRun plugin;
    std::string error;
    if (!plugin.Load(settings, error))
        return Fail(error);
    // -1 means that no dialog could be shown, and 0 that it was cancelled.
    int result = plugin.Descriptor()->configure(nullptr);
    if (result == -1)
        return Fail("the settings dialog could not be shown: there is no display (configure needs one; "
                    "without it use encode's options or edit " + AnsiToUtf8(where.file) + ")");
    EncoderSettings chosen;
    // A dialog closed with OK still counts as cancelled if no settings written by the plug-in are
    // found.
    if (result == 0 || !PluginStoredSettings(chosen)) {
        WriteLine(stdout, "cancelled: nothing was stored");
        return 0;
    }
    if (!StoreEncoderSettings(where, chosen, error))
        return Fail(error);
    // Located afresh, so that the line describes the place as it is after the store.
    WriteLine(stdout, "stored: " + DescribeLocation(LocateSettings()));
    return 0;
}

} // namespace

// Picks the command by its first argument. Configure and settings take no further arguments;
// anything that matches no form gets the usage text and exit code 2.
int wmain(int argc, wchar_t** argv)
{
    MainThreadStarts();
    // Plain line ends, so scripts on either side read the report the same way.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc == 2 && std::wcscmp(argv[1], L"configure") == 0)
        return Configure();
    if (argc == 2 && std::wcscmp(argv[1], L"settings") == 0)
        return Settings();
    // Must come before the plain encode test, which a worker's command line would match too.
    if (argc >= 7 && std::wcscmp(argv[1], L"encode") == 0 && std::wcscmp(argv[2], L"--worker") == 0)
        return Work(argc, argv);
    if (argc >= 3 && std::wcscmp(argv[1], L"encode") == 0) {
        EncodeOptions o;
        std::vector<InputName> inputs;
        int result = ParseEncode(argc, argv, 2, o, inputs);
        // Here too a negative result means that parsing succeeded and the run goes on.
        if (result >= 0)
            return result;
        if (!CheckInputNames(o, inputs))
            return 1;
        return Encode(o, inputs);
    }
    Usage();
    return 2;
}
