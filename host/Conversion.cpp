#include "host/Conversion.h"

#include <cwchar>
#include <memory>
#include <vector>

#include "host/Console.h"
#include "host/HostSupport.h"
#include "host/PendingOutput.h"
#include "host/PluginRun.h"
#include "host/Tags.h"
#include "host/reader/AudioReader.h"
#include "host/reader/InputFeed.h"
#include "host/reader/ReaderWatch.h"

namespace {

// About 24 s of CD audio waits ready ahead of hostPump: the encoder takes
// its input in segments of 7 s, many at once.
const size_t kReadAheadBytes = 4 << 20;
// Blocks of 65536 sample frames (1.5 s at 44.1 kHz): each Write costs a
// call through the plug-in into the encoder, and with blocks of one frame
// (4.6 kB) the reader and the pump woke each other thousands of times a
// second and the pump waited for input a third of a ten-minute run.
const size_t kBlockFrames = 65536;

std::string Describe(const EncoderSettings& s)
{
    return std::string(LayerName(s.layer)) + ", " + std::to_string(s.sampleRate) + " Hz, " +
           std::to_string(s.bitrate) + " kbit/s";
}

// The plug-in loaded for the files of this process, one after another, as
// long as it serves the next (PluginRun::ServesNext). Each load costs the
// library's start-up, a search of the DLL path and a dozen calls to the Wine
// server, as much as a short file's whole encode. Never freed at exit: the
// process unloads it, as it would a host's.
PluginRun*& KeptPlugin()
{
    static PluginRun* kept = nullptr;
    return kept;
}

class FileConversion {
public:
    FileConversion(const EncodeOptions& o, CommandSettings& command, const InputFile& input, Batch& batch)
        : o_(o), command_(command), input_(input), batch_(batch),
          shownName_(input.name.path == L"-" ? "standard input" : Utf8(input.name.typed)),
          watch_(reader_, shownName_, [this] { batch_.EndNow(1); })
    {
    }

    Outcome Run();

private:
    bool FindOutput();
    bool OpenInput();
    bool CheckOutputAgainstInput();
    bool ReadFirstBlock();
    bool PrepareOutput();
    bool StoreOptions();
    Outcome Finish(const RunResult& r);
    Outcome StoppedByCtrlC(const RunResult& r, const std::string& seconds);
    Outcome Report(const RunResult& r, const std::string& seconds, double duration);

    // A refusal of this file: said with its name in a batch, and counted.
    bool Refuse(const std::string& message)
    {
        batch_.Failed(message);
        return false;
    }
    Outcome Refused(const std::string& message)
    {
        batch_.Failed(message);
        return Outcome::kFailed;
    }
    // The input's name before a message about it; a batch names the file in
    // every message anyway.
    std::string About() const { return batch_.On() ? "" : shownName_ + ": "; }
    std::string NothingStored() const { return command_.storing && !command_.stored ? "; nothing was stored" : ""; }
    // What a failed run leaves where the output was to go.
    std::string LeftAlone() const
    {
        return existed_ ? "; " + Utf8(final_) + " is as it was" : "; nothing was written to " + Utf8(final_);
    }
    // The words that end the process when Ctrl-C comes while the input is
    // opened or read before its run.
    [[noreturn]] void EndNotStarted()
    {
        if (batch_.On())
            ::Refuse("interrupted: " + batch_.File() + " was not started: nothing of it was written" +
                     batch_.NotStarted());
        else
            ::Refuse("interrupted before the run started: nothing was written");
        batch_.EndNow(kInterruptedExit);
    }

    const EncodeOptions& o_;
    CommandSettings& command_;
    const InputFile& input_;
    Batch& batch_;
    std::string shownName_;
    // The reader and its watch outlive the feed, whose thread reads through them.
    AudioReader reader_;
    ReaderWatch watch_;
    std::unique_ptr<InputFeed> feed_;
    // The pump thread that the first Write starts takes blocks from the
    // feed at once: the first one leaves the feed before that Write, as a
    // copy that stays valid until the Write returns.
    std::vector<uint8_t> firstBlock_;
    std::string openWarning_;
    size_t frameBytes_ = 0;
    Tags tags_;
    std::wstring final_;
    std::string outputName_ = "the output"; // what messages call it
    std::string inputLine_;
    bool existed_ = false;
    std::unique_ptr<PendingOutput> pending_;
};

// The output's path and what its name and folder allow, before the input is
// opened.
bool FileConversion::FindOutput()
{
    std::string error;
    if (o_.haveOutput) {
        final_ = FullPath(o_.output);
        outputName_ = "--output";
    } else if (input_.name.path == L"-") {
        // Standard input goes where the settings say.
        const std::string& stored = command_.settings.outputPath;
        if (!CheckPluginPath(stored, command_.names.output, error))
            return Refuse(error);
        final_ = FullPath(Wide(AnsiToUtf8(stored)));
        outputName_ = command_.names.output;
    } else {
        final_ = input_.output;
        outputName_ = o_.outputDir.empty() ? "the output" : "the output in --output-dir";
    }
    std::string shown = outputName_ + " " + Utf8(final_);
    if (final_.empty() || FileName(final_).empty())
        return Refuse(shown + " does not name a file" + NothingStored());
    if (IsDeviceName(FileName(final_)))
        return Refuse(shown + " is a name Windows gives a device: name a file" + NothingStored());
    if (!IsFolder(FolderOf(final_)))
        return Refuse("the output folder " + Utf8(FolderOf(final_)) + " does not exist (" + shown + ")" +
                      NothingStored());
    // The same name needs no look at the file (which may be no sound file).
    if (input_.name.path != L"-" && _wcsicmp(final_.c_str(), FullPath(input_.name.path).c_str()) == 0)
        return Refuse(shown + " is the input file: name another output" + NothingStored());
    // --skip-existing looks each time: a file another run made since the
    // listing is skipped, not encoded for nothing and then refused.
    DWORD attributes = batch_.On() && !o_.skipExisting && !MayBeInFolder(final_)
                           ? INVALID_FILE_ATTRIBUTES
                           : GetFileAttributesW(final_.c_str());
    existed_ = attributes != INVALID_FILE_ATTRIBUTES;
    if (existed_ && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Refuse(shown + " is a folder: name a file in it" + NothingStored());
    return true;
}

bool FileConversion::OpenInput()
{
    std::string name = input_.name.path == L"-" ? "-" : Utf8(input_.name.typed);
    std::string error;
    std::unique_ptr<ByteSource> source =
        input_.name.path == L"-" ? OpenStandardInput(error) : OpenFileSource(input_.name.path, error);
    if (source && !watch_.Start())
        return Refuse("cannot start a thread: " + SystemMessage(GetLastError()));
    // A pipe or a device by name has no tags to read, and opening it again
    // for them could wait for ever.
    bool disk = source && source->Seekable() && input_.name.path != L"-";
    if (!source || !reader_.Open(std::move(source), name, error)) {
        // Standard input's stream goes where the settings say, unless --output names it.
        std::wstring output = o_.haveOutput || input_.name.path != L"-" ? final_ : std::wstring();
        return Refuse(About() + error +
                      (reader_.Unrecognised() ? "; if ffmpeg reads it, pipe it in: " + FfmpegPipe(o_, input_.name, output)
                                              : ""));
    }
    if (!o_.noTags && disk) {
        tags_ = ReadTags(input_.name.path);
        for (const std::string& w : tags_.warnings)
            batch_.Warn(w);
    }
    ApplyTagSettings(o_.tags, tags_);
    return true;
}

bool FileConversion::CheckOutputAgainstInput()
{
    std::string shown = outputName_ + " " + Utf8(final_);
    if (existed_) {
        HANDLE handle = CreateFileW(final_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info;
        bool same = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) &&
                    reader_.SameFileAs(info);
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        if (same)
            return Refuse(shown + " is the input file: name another output" + NothingStored());
        if (!o_.overwrite)
            return Refuse(shown + " exists: add --overwrite to replace it, or --skip-existing to leave it" +
                          NothingStored());
        if (GetFileAttributesW(final_.c_str()) & FILE_ATTRIBUTE_READONLY)
            return Refuse(shown + " is read-only, so it cannot be replaced" + NothingStored());
    }
    return true;
}

// The reader thread, and the first block, read before Open: an input with
// no samples, or one that cannot be read, is refused like any other.
bool FileConversion::ReadFirstBlock()
{
    // Found at Open; one found at the end of a stream comes after the run.
    openWarning_ = reader_.Warning();
    if (!openWarning_.empty())
        batch_.Warn(openWarning_);
    frameBytes_ = reader_.FrameBytes();
    size_t blockSize = o_.blockSize ? o_.blockSize : frameBytes_ * kBlockFrames;
    feed_.reset(new InputFeed(reader_, blockSize, kReadAheadBytes));
    if (!feed_->Start())
        return Refuse("cannot start the reader thread: " + SystemMessage(GetLastError()));
    if (feed_->Thread() != nullptr)
        watch_.Add(feed_->Thread());
    InputFeed::Block first = feed_->Take();
    if (first.size == 0) {
        std::string why = reader_.ReadError();
        return Refuse(About() + (why.empty() ? std::string("no audio samples") : "cannot read the file: " + why));
    }
    firstBlock_.assign(first.data, first.data + first.size);
    feed_->Release();
    return true;
}

bool FileConversion::PrepareOutput()
{
    pending_.reset(new PendingOutput(final_));
    std::string why;
    if (!pending_->Reserve(why))
        return Refuse("the output folder " + Utf8(FolderOf(final_)) + " cannot be written: " + why + NothingStored());
    return true;
}

bool FileConversion::StoreOptions()
{
    if (!command_.storing || command_.stored)
        return true;
    std::string error;
    if (!StoreEncoderSettings(command_.where, command_.settings, error))
        return Refuse(error);
    command_.stored = true;
    WriteLine(stdout, "stored:   " + Describe(command_.settings) + ", output " +
                          AnsiToUtf8(command_.settings.outputPath) + " in " + AnsiToUtf8(command_.where.file));
    return true;
}

Outcome FileConversion::Run()
{
    batch_.Begin(input_);
    if (!input_.skipped.empty()) {
        batch_.Skipped(input_, input_.skipped);
        return Outcome::kSkipped;
    }
    if (!input_.error.empty())
        return Refused(input_.error);
    if (!FindOutput())
        return Outcome::kFailed;
    if (existed_ && o_.skipExisting) {
        batch_.Skipped(input_, "its output " + Utf8(final_) + " exists (--skip-existing)");
        return Outcome::kSkipped;
    }
    {
        // Opening a FIFO, or a header that never comes down a pipe, can
        // block for ever; nothing is written before the run.
        BlockingStep step([this] { EndNotStarted(); });
        if (!OpenInput() || !CheckOutputAgainstInput() || !ReadFirstBlock())
            return Outcome::kFailed;
    }
    if (!PrepareOutput())
        return Outcome::kFailed;
    if (::Interrupted()) {
        pending_.reset();
        EndNotStarted();
    }
    if (!StoreOptions())
        return Outcome::kFailed;

    PluginRun*& kept = KeptPlugin();
    if (kept != nullptr && !kept->ServesNext(pending_->NameInFolder())) {
        delete kept;
        kept = nullptr;
    }
    if (kept == nullptr) {
        std::unique_ptr<PluginRun> loaded(new PluginRun);
        std::string error;
        if (!loaded->Load(command_.settings, error))
            return Refused(error);
        kept = loaded.release();
    }
    PluginRun& plugin = *kept;
    const AudioFormat& format = reader_.Format();
    std::string inputLine = std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) +
                            (format.channels == 1 ? " channel, " : " channels, ") + std::to_string(format.outputBits) +
                            " bit" + (format.converted ? " (converted)" : "");
    // Each look at the process's time is a call to the Wine server; only the
    // report of a single file shows it.
    double cpuStart = batch_.On() ? 0 : ProcessCpuSeconds();
    if (!plugin.Open(format, pending_->Folder(), pending_->NameInFolder())) {
        std::string why = "the plug-in refused to open: asked for " + Describe(command_.settings) + " into " +
                          Utf8(final_) + " from " + inputLine + "; plug-in " + Utf8(plugin.Path()) + ", encoder " +
                          plugin.LoadedEncoder() + ", settings file " + DescribeLocation(command_.where);
        // Without an encoder no later file can be encoded either.
        if (!plugin.EncoderLoaded() && batch_.On()) {
            pending_.reset();
            batch_.FailedAll(why + "; without an encoder, the files after it were not tried");
        }
        return Refused(why);
    }
    uint64_t total = format.frames > 0 ? uint64_t(format.frames) * frameBytes_ : 0;
    ProgressBar bar(!o_.quiet, total, double(frameBytes_) * format.sampleRate);
    inputLine_ = inputLine;
    RunResult r = plugin.FeedAndClose(*feed_, firstBlock_, bar);
    if (!batch_.On())
        r.cpu = ProcessCpuSeconds() - cpuStart;
    return Finish(r);
}

Outcome FileConversion::Finish(const RunResult& r)
{
    const AudioFormat& format = reader_.Format();
    double duration = double(r.written / frameBytes_) / format.sampleRate;
    std::string seconds = Format("%.3f s", duration);
    std::string limit = Format("%.0f s", r.stallSeconds);
    if (!r.closedInTime) {
        std::string what = r.writeHeld ? "a Write into the plug-in did not return within " + limit +
                                             " (the encoder holds it, most likely), so its Close could not be called"
                           : std::string(r.stalled ? "the plug-in stopped calling hostPump for " + limit + ", and its"
                                                   : "the plug-in's") +
                                 " Close did not return within " + limit +
                                 " (its pump thread is held in a Write, most likely by the encoder)";
        batch_.Failed(what + ": run abandoned after " + seconds + " of audio" + LeftAlone() + batch_.NotStarted());
        batch_.EndNow(1);
    }
    if (r.stopped)
        return StoppedByCtrlC(r, seconds);
    if (r.stalled)
        return Refused("the plug-in stopped calling hostPump for " + limit + "; run closed after " + seconds +
                       " of audio" + LeftAlone());
    std::string readError = reader_.ReadError();
    if (!readError.empty())
        return Refused("reading the input failed after " + seconds + ": " + readError + LeftAlone());
    if (r.closed == 0)
        return Refused("the plug-in reported a failed run on Close" +
                       (r.closeError ? " (the encoder: " + SystemMessage(r.closeError) + ")" : std::string()) +
                       LeftAlone());
    std::string why;
    bool tagFailed = false;
    if (!pending_->Commit(tags_, o_.overwrite, why, tagFailed)) {
        if (tagFailed)
            return Refused(why + "; the stream itself is complete in " + Utf8(final_) + ", without tags");
        return Refused(why + "; the new stream was not kept");
    }
    // The reader thread has ended: the empty block came after its last read.
    if (reader_.Warning() != openWarning_)
        batch_.Warn(reader_.Warning());
    return Report(r, seconds, duration);
}

Outcome FileConversion::StoppedByCtrlC(const RunResult& r, const std::string& seconds)
{
    std::string why;
    // Stopped before any audio reached the plug-in: an empty file is no stream.
    if (r.written == 0) {
        pending_.reset();
        EndNotStarted();
    }
    if (r.closed == 0) {
        ::Refuse((batch_.On() ? batch_.File() + ": " : std::string()) + "interrupted: nothing was kept of the run (the plug-in reported a failed run on Close)" +
                      LeftAlone() + batch_.NotStarted());
        batch_.EndNow(kInterruptedExit);
    }
    if (batch_.On()) {
        // A rerun must not take a cut file for finished.
        std::wstring kept;
        bool keptCut = pending_->KeepAsPartial(kept, why);
        if (keptCut)
            ::Refuse("interrupted: " + batch_.File() + ": the first " + seconds + " of audio are kept in " +
                     Utf8(kept) + ", cut short; a rerun with --skip-existing encodes the file again and removes it" +
                     batch_.NotStarted());
        else
            ::Refuse("interrupted: " + batch_.File() + ": " + why + batch_.NotStarted());
        batch_.EndNow(kInterruptedExit, keptCut);
    }
    // A single run keeps its stream where the user asked, as a recording
    // stopped early does.
    bool tagFailed = false;
    bool kept = pending_->Commit(tags_, o_.overwrite, why, tagFailed) || tagFailed;
    if (kept)
        WriteLine(stdout, "output:   " + ShownPath(final_));
    ::Refuse(kept ? "interrupted: " + seconds + " of audio encoded into " + Utf8(final_) +
                      (tagFailed ? " (without tags: " + why + ")" : std::string())
                : "interrupted after " + seconds + " of audio: " + why);
    EndNow(kInterruptedExit); // the reader thread may be waiting on a pipe
}

Outcome FileConversion::Report(const RunResult& r, const std::string& seconds, double duration)
{
    std::string speed = Format("%.1fx real time", r.elapsed > 0 ? duration / r.elapsed : 0.0);
    if (batch_.On()) {
        batch_.Encoded("encoded:  " + batch_.File() + " -> " + ShownPath(final_) + ", " + seconds + " of audio, " +
                           speed,
                       duration);
        return Outcome::kEncoded;
    }
    batch_.Encoded(std::string(), duration);
    WriteLine(stdout, "output:   " + ShownPath(final_));
    WriteLine(stdout, "settings: " + Describe(command_.settings));
    WriteLine(stdout, "input:    " + inputLine_ + ", " + std::to_string(r.written / frameBytes_) + " frames");
    WriteLine(stdout, "format:   " + reader_.Format().description);
    WriteLine(stdout, "tags:     " + tags_.Summary());
    WriteLine(stdout, "duration: " + seconds);
    WriteLine(stdout, "time:     " + Format("%.3f s", r.elapsed));
    WriteLine(stdout, "speed:    " + speed);
    WriteLine(stdout, "cpu:      " + Format("%.3f s", r.cpu));
    WriteLine(stdout, "memory:   " + Format("%.1f MB peak working set", double(PeakWorkingSetBytes()) / 1048576.0));
    WriteLine(stdout, "waited:   " + Format("%.3f s in hostPump for input", r.waited));
    return Outcome::kEncoded;
}

} // namespace

void CleanUpOutputFolder(const std::wstring& output, const std::function<void(const std::string&)>& say, bool again)
{
    std::wstring folder = FolderOf(output);
    CleanUpAfterEndedRuns(
        folder,
        [&](const std::wstring& name) {
            say("cleaned:  " + Utf8(folder + name) + ", the temporary file of a ruvexhost that ended before finishing it");
        },
        again);
}

void CleanUpOutputFolders(const std::vector<InputFile>& inputs, const std::wstring& single)
{
    auto clean = [](const std::wstring& output) {
        CleanUpOutputFolder(output, [](const std::string& said) { WriteLine(stdout, said); }, false);
    };
    if (!single.empty())
        clean(single);
    for (const InputFile& input : inputs)
        if (input.skipped.empty() && input.error.empty() && !input.output.empty())
            clean(input.output);
}

std::string ShownPath(const std::wstring& path)
{
    std::string unixPath = UnixPath(path);
    return Utf8(path) + (unixPath.empty() ? "" : " (" + unixPath + ")");
}

Outcome ConvertFile(const EncodeOptions& options, CommandSettings& command, const InputFile& input, Batch& batch)
{
    return FileConversion(options, command, input, batch).Run();
}
