#include "host/Console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <io.h>

namespace {

// Who acts on a Ctrl-C: before the main thread has begun, and during a
// blocking step, the handler, which then ends the process; otherwise the
// main thread. Plain values only: the handler is installed before the C
// runtime has initialised anything (see below).
enum { kStarting, kMainThreadActs, kBlocking, kEnding };
std::atomic<int> phase{kStarting};
HANDLE interrupted = nullptr;
// Set with the event, and read in its place: a look at the event is a call
// to the Wine server, several times a file.
std::atomic<bool> interruptSeen{false};
const std::function<void()>* lastWords = nullptr;

[[noreturn]] void EndWithLastWords()
{
    if (lastWords && *lastWords)
        (*lastWords)();
    EndNow(kInterruptedExit);
}

// Runs on a thread of its own.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    interruptSeen.store(true);
    SetEvent(interrupted);
    int expected = kStarting;
    if (phase.compare_exchange_strong(expected, kEnding)) {
        // Nothing has been done yet, and the C runtime may not be ready.
        static const char kWords[] = "ruvexhost: interrupted before the run started: nothing was written\n";
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kWords, sizeof kWords - 1, &written, nullptr);
        TerminateProcess(GetCurrentProcess(), kInterruptedExit);
    }
    expected = kBlocking;
    if (phase.compare_exchange_strong(expected, kEnding))
        EndWithLastWords();
    return TRUE;
}

// Wine ends a process that has no handler of its own with status 0 at a
// Ctrl-C, and the system's handling begins with the process: a callback of
// the executable's thread-local storage directory runs as it is loaded,
// before the C runtime and wmain, so that a Ctrl-C in the first
// milliseconds ends the process with 130 too.
void NTAPI WatchFromTheStart(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        WatchInterrupts();
}

extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK ruvexhostWatchFromTheStart = WatchFromTheStart;
}

bool StandardErrorIsConsole()
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

} // namespace

void WatchInterrupts()
{
    if (interrupted != nullptr)
        return;
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

namespace {

DWORD WINAPI PassOnInterrupt(void* event)
{
    if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0)
        OnConsoleControl(CTRL_C_EVENT);
    return 0;
}

} // namespace

void InterruptAlsoOn(HANDLE event)
{
    HANDLE thread = CreateThread(nullptr, 0, PassOnInterrupt, event, 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
}

void MainThreadStarts()
{
    WatchInterrupts();
    int expected = kStarting;
    if (!phase.compare_exchange_strong(expected, kMainThreadActs))
        Sleep(INFINITE); // the handler is ending the process
}

HANDLE InterruptEvent()
{
    return interrupted;
}

bool Interrupted()
{
    return interruptSeen.load();
}

BlockingStep::BlockingStep(std::function<void()> words) : words_(std::move(words))
{
    lastWords = &words_;
    int expected = kMainThreadActs;
    if (!phase.compare_exchange_strong(expected, kBlocking))
        Sleep(INFINITE); // the handler is ending the process
    // A Ctrl-C that came before the step began found the main thread acting.
    expected = kBlocking;
    if (Interrupted() && phase.compare_exchange_strong(expected, kEnding))
        EndWithLastWords();
}

BlockingStep::~BlockingStep()
{
    int expected = kBlocking;
    if (!phase.compare_exchange_strong(expected, kMainThreadActs))
        Sleep(INFINITE);
    lastWords = nullptr;
}

void EndNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
    ExitProcess(UINT(code));
}

ProgressBar::ProgressBar(bool wanted, uint64_t total, double bytesPerSecond)
    : on_(wanted && StandardErrorIsConsole()), total_(total), bytesPerSecond_(bytesPerSecond)
{
}

void ProgressBar::Draw(uint64_t written)
{
    if (!on_)
        return;
    if (total_ == 0) {
        std::fprintf(stderr, "\r%10.1f s", double(written) / bytesPerSecond_);
    } else {
        double fraction = std::min(1.0, double(written) / double(total_));
        const int width = 40;
        // Rounded down: the bar never shows more than has been encoded.
        int filled = int(fraction * width);
        char bar[width + 1];
        for (int i = 0; i < width; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, int(fraction * 100));
    }
    std::fflush(stderr);
}

void ProgressBar::Finish(uint64_t written, bool erase)
{
    if (!on_)
        return;
    Draw(written);
    std::fputs(erase ? "\r                                                  \r" : "\n", stderr);
    std::fflush(stderr);
}
