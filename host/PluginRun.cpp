#include "host/PluginRun.h"

#include <atomic>
#include <cwchar>

#include "host/HostSupport.h"
#include "host/PluginWaits.h"
#include "host/SettingsForPlugin.h"
#include "host/StandingThread.h"
#include "interface/TobrelInterface.h"

namespace {

// What hostPump needs; it takes no arguments, so the run lives here.
struct PumpRun {
    PluginDescriptor* plugin = nullptr;
    InputFeed* feed = nullptr;
    std::atomic<uint64_t> written{0};
    std::atomic<uint32_t> calls{0};
    std::atomic<bool> done{false};
    HANDLE finished = nullptr; // set once the input has ended
    // The plug-in's pump thread may be slow to make its first call (it
    // looks for its release every 100 ms where no host ends its sleeps):
    // until then a thread of the host's writes the blocks that are ready.
    // The two never write at once, so the blocks reach the plug-in in order.
    // Not the main thread: a Write that never returns must leave it free to
    // see the stall.
    CRITICAL_SECTION handOver;
    std::atomic<bool> pumpStarted{false};
    std::atomic<bool> stopEarly{false};
    // Set only where a writer ends the input; a short input that ends in
    // the first block needs no event (each set or reset is a call to the
    // Wine server).
    std::atomic<bool> finishedSet{false};
} run;

// One block from the feed to the plug-in; false once the input has ended.
bool WriteBlock(const InputFeed::Block& block)
{
    if (block.size == 0) {
        run.done.store(true, std::memory_order_release);
        run.finishedSet = true;
        SetEvent(run.finished);
        return false;
    }
    run.plugin->write(intptr_t(block.data), intptr_t(block.size));
    run.written.fetch_add(block.size, std::memory_order_release);
    run.feed->Release();
    return true;
}

// Called back to back on the plug-in's pump thread. Each call hands over one
// block; once the input has ended it idles until Close stops the pump.
void PumpOneBlock()
{
    run.calls.fetch_add(1, std::memory_order_relaxed);
    if (!run.pumpStarted.load(std::memory_order_acquire)) {
        EnterCriticalSection(&run.handOver);
        run.pumpStarted.store(true, std::memory_order_release);
        LeaveCriticalSection(&run.handOver);
    }
    if (run.done.load(std::memory_order_acquire)) {
        Sleep(1); // the pump runs at high priority: do not spin against Close
        return;
    }
    WriteBlock(run.feed->Take());
}

// Before the pump's first call: the blocks the reader has ready, as they
// come, until the pump takes over, the input ends or the run stops.
DWORD WINAPI WriteEarlyBlocks(void*)
{
    auto early = [] {
        return !run.stopEarly.load() && !run.pumpStarted.load(std::memory_order_acquire) &&
               !run.done.load(std::memory_order_acquire);
    };
    while (early()) {
        EnterCriticalSection(&run.handOver);
        InputFeed::Block block;
        bool wrote = false;
        while (early() && run.feed->TryTake(block) && WriteBlock(block))
            wrote = true;
        LeaveCriticalSection(&run.handOver);
        if (!wrote)
            Sleep(1);
    }
    return 0;
}

// The plug-in's Close waits for the hostPump call in progress, and so for
// an encoder stuck in a Write, without limit. It runs on a thread of its
// own, so that a run that never closes is reported rather than hanging;
// one thread for the process, which waits for the next Close between runs.
struct CloseCall {
    PluginDescriptor* plugin = nullptr;
    std::atomic<int> result{0};
    std::atomic<DWORD> error{0};
    StandingThread thread;
} closeCall;

void CloseOnce(void*)
{
    SetLastError(0);
    WaitsCloseBegins();
    int result = closeCall.plugin->close();
    WaitsCloseEnded();
    // A failed Close leaves the encoder's reason as the thread's last error.
    closeCall.error.store(result ? 0 : GetLastError());
    closeCall.result.store(result);
}

// True when Close came back within the time; result is then its verdict.
bool CloseWithin(PluginDescriptor* plugin, double seconds, int& result, DWORD& error)
{
    closeCall.plugin = plugin;
    closeCall.error = 0;
    if (!closeCall.thread.Begin(CloseOnce, nullptr))
        CloseOnce(nullptr);
    else if (!closeCall.thread.WaitEnded(DWORD(seconds * 1000)))
        return false;
    result = closeCall.result.load();
    error = closeCall.error.load();
    return true;
}

// The plug-in is given its file's name within the output's folder, which is
// current from a run's Open on. It stays current for the next run into the
// same folder: changing it there and back took six calls to the Wine server
// a file, a sixth of a short file's. The folder the user started in comes
// back before the plug-in is loaded again and when it is let go, so that
// no load outside an Open searches a music folder; the inputs are listed
// with full paths.
std::wstring startFolder; // the folder the user started in
std::wstring runFolder;   // the output's folder while it is current

void LeaveRunFolder()
{
    if (runFolder.empty())
        return;
    // Gone meanwhile: this program's own folder, which the library search
    // takes first anyway, rather than the music folder.
    if (!SetCurrentDirectoryW(startFolder.c_str()))
        SetCurrentDirectoryW(OwnFolder().c_str());
    runFolder.clear();
}

bool EnterRunFolder(const std::wstring& folder)
{
    // Exactly the same name: under Wine, folders that differ in case only
    // are two.
    if (!runFolder.empty() && runFolder == folder)
        return true;
    if (runFolder.empty()) {
        DWORD length = GetCurrentDirectoryW(0, nullptr);
        startFolder.resize(length);
        startFolder.resize(GetCurrentDirectoryW(length, &startFolder[0]));
    }
    if (!SetCurrentDirectoryW(folder.c_str())) {
        LeaveRunFolder();
        return false;
    }
    runFolder = folder;
    return true;
}

bool Exists(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

double StallSeconds()
{
    wchar_t text[32];
    DWORD length = GetEnvironmentVariableW(L"RUVEXHOST_STALL_SECONDS", text, 32);
    double seconds = length > 0 && length < 32 ? std::wcstod(text, nullptr) : 0;
    return seconds > 0 ? seconds : 60;
}

std::wstring PluginFolder()
{
    return OwnFolder();
}

PluginRun::~PluginRun()
{
    LeaveRunFolder();
    if (abandoned_ || module_ == nullptr)
        return;
    DetachSettings();
    DetachWaits();
    FreeLibrary(module_);
    if (encoder_ != nullptr)
        FreeLibrary(encoder_);
}

bool PluginRun::Load(const EncoderSettings& settings, std::string& error)
{
    LeaveRunFolder();
    std::wstring folder = PluginFolder();
    if (folder.empty()) {
        error = "cannot find this program's folder";
        return false;
    }
    // Without an encoder beside the plug-in, the plug-in asks for it by its
    // bare name, a search that takes in the current folder; the output's
    // folder is current from the Open on, so the search is made here, from
    // the folder the user started in, and the plug-in's own then finds that
    // library already loaded: a music folder never supplies code.
    if (!Exists(folder + L"" TOBREL_LIBRARY_NAME))
        encoder_ = LoadLibraryW(L"" TOBREL_LIBRARY_NAME);
    path_ = folder + L"Ruvex.dll";
    module_ = LoadLibraryW(path_.c_str());
    if (module_ == nullptr) {
        error = "cannot load " + Utf8(path_) + ": " + SystemMessage(GetLastError());
        return false;
    }
    auto get = reinterpret_cast<GetVelkAudioFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, RUVEX_PLUGIN_EXPORT)));
    plugin_ = get != nullptr ? get() : nullptr;
    if (plugin_ == nullptr) {
        error = Utf8(path_) + " has no GetVelkAudio descriptor";
        return false;
    }
    settings_ = settings;
    AttachSettings(module_, settings);
    AttachWaits(module_);
    return true;
}

bool PluginRun::EncoderLoaded() const
{
    return GetModuleHandleW(L"" TOBREL_LIBRARY_NAME) != nullptr;
}

std::string PluginRun::LoadedEncoder() const
{
    HMODULE module = GetModuleHandleW(L"" TOBREL_LIBRARY_NAME);
    wchar_t path[32768];
    DWORD length = module ? GetModuleFileNameW(module, path, 32768) : 0;
    if (length == 0 || length >= 32768) {
        std::wstring folder = path_.substr(0, path_.find_last_of(L"\\/") + 1);
        return TOBREL_LIBRARY_NAME " did not load (the plug-in looks for it beside Ruvex.dll, in " + Utf8(folder) +
               ", then by the Windows library search; it needs all its entries)";
    }
    return Utf8(std::wstring(path, length));
}

bool PluginRun::Open(const AudioFormat& format, const std::wstring& folder, const std::string& outputName)
{
    plugin_->setParameter(kParamInputSampleRate, int32_t(format.sampleRate));
    plugin_->setParameter(kParamInputChannels, int32_t(format.channels));
    plugin_->setParameter(kParamInputBitsPerSample, int32_t(format.outputBits));

    run.plugin = plugin_;
    run.written = 0;
    run.calls = 0;
    run.done = false;
    run.pumpStarted = false;
    run.stopEarly = false;
    if (run.finished == nullptr) {
        run.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        InitializeCriticalSection(&run.handOver);
    }
    if (run.finishedSet)
        ResetEvent(run.finished);
    run.finishedSet = false;
    if (run.finished == nullptr)
        return false;

    if (openedAs_.empty()) {
        EncoderSettings forRun = settings_;
        forRun.outputPath = outputName;
        SetPluginSettings(forRun);
        openedAs_ = outputName;
    }
    served_ = false;
    start_ = NowSeconds();
    bool entered = EnterRunFolder(folder);
    WaitsBeforeOpen();
    if (!entered || plugin_->open(PumpOneBlock) == 0)
        return false;
    HoldEncoder();
    return true;
}

// A batch loads the plug-in anew after a run that did not end well, and
// the plug-in frees its encoder when it is unloaded. Each load runs the
// library's start-up code, which asks Windows for a runtime DLL that is not
// there: under Wine that search reads every folder of the DLL path, the
// output's folder among them during the Open, a long read in a large music
// folder. The encoder the first good Open loaded stays loaded, so that the
// plug-in's later loads find it in memory; it is the plug-in's own choice of
// library, taken by name once it is loaded.
void PluginRun::HoldEncoder()
{
    static HMODULE held = nullptr;
    if (held == nullptr)
        GetModuleHandleExW(0, L"" TOBREL_LIBRARY_NAME, &held);
}

RunResult PluginRun::FeedAndClose(InputFeed& feed, const std::vector<uint8_t>& first, ProgressBar& bar)
{
    RunResult r;
    HANDLE early = nullptr;
    r.stallSeconds = StallSeconds();
    run.feed = &feed;
    if (!Interrupted()) {
        // The first block comes from this thread; it lets the pump thread go.
        plugin_->write(intptr_t(first.data()), intptr_t(first.size()));
        WaitsPumpReleased();
        run.written.fetch_add(first.size(), std::memory_order_release);

        // A pump that stops calling hostPump would hang the run; give up
        // after a while. Waiting for a slow pipe is no stall.
        uint32_t lastCalls = run.calls.load();
        uint64_t lastWritten = run.written.load();
        double lastMove = NowSeconds();
        HANDLE events[2] = { run.finished, InterruptEvent() };
        // A short input may have ended with its first block: then there is
        // nothing for a writer thread to do but say so, which takes no
        // Write and is done here, in the writer's place (a thread less per
        // file, each a dozen calls to the Wine server).
        EnterCriticalSection(&run.handOver);
        bool ended = !run.pumpStarted.load(std::memory_order_acquire) && feed.AtEnd();
        if (ended) {
            feed.Take(); // the empty block
            run.done.store(true, std::memory_order_release);
        }
        LeaveCriticalSection(&run.handOver);
        if (!ended)
            early = CreateThread(nullptr, 0, WriteEarlyBlocks, nullptr, 0, nullptr);
        // Ended here, the run has finished: no wait needed to find that out.
        while (!ended && WaitForMultipleObjects(2, events, FALSE, 100) == WAIT_TIMEOUT) {
            bar.Draw(run.written.load(std::memory_order_acquire));
            uint32_t calls = run.calls.load();
            uint64_t written = run.written.load();
            if (calls != lastCalls || written != lastWritten || feed.Waiting()) {
                lastCalls = calls;
                lastWritten = written;
                lastMove = NowSeconds();
            } else if (NowSeconds() - lastMove > r.stallSeconds) {
                r.stalled = true;
                break;
            }
        }
    }
    r.stopped = Interrupted();
    if (r.stopped)
        feed.Cancel(); // the hostPump call waiting for input returns, so Close can end the run
    bar.Finish(run.written.load(std::memory_order_acquire), true);
    // The early writer ends at its next look, unless a Write holds it: then
    // so would Close.
    run.stopEarly = true;
    bool earlyEnded = early == nullptr || WaitForSingleObject(early, DWORD(r.stallSeconds * 1000)) == WAIT_OBJECT_0;
    if (early != nullptr)
        CloseHandle(early);
    r.writeHeld = !earlyEnded;
    r.closedInTime = earlyEnded && CloseWithin(plugin_, r.stallSeconds, r.closed, r.closeError);
    abandoned_ = !r.closedInTime;
    served_ = r.closedInTime && r.closed != 0 && !r.stalled && !r.stopped;
    r.written = run.written.load(std::memory_order_acquire);
    r.elapsed = NowSeconds() - start_;
    r.waited = feed.WaitSeconds();
    return r;
}
