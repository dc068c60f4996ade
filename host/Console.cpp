#include "host/Console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <io.h>

namespace {

// Who acts on a Ctrl-C: the main thread, or, during a blocking step, the
// handler, which then ends the process.
enum { kMainThreadActs, kBlocking, kEnding };
std::atomic<int> phase{kMainThreadActs};
HANDLE interrupted = nullptr;
std::function<void()> lastWords;

[[noreturn]] void EndWithLastWords()
{
    if (lastWords)
        lastWords();
    EndNow(kInterruptedExit);
}

// Runs on a thread of its own.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    SetEvent(interrupted);
    int expected = kBlocking;
    if (phase.compare_exchange_strong(expected, kEnding))
        EndWithLastWords();
    return TRUE;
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
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

HANDLE InterruptEvent()
{
    return interrupted;
}

bool Interrupted()
{
    return interrupted && WaitForSingleObject(interrupted, 0) == WAIT_OBJECT_0;
}

BlockingStep::BlockingStep(std::function<void()> words)
{
    lastWords = std::move(words);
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
