// ruvexhost at the console: Ctrl-C and Ctrl-Break, the progress bar, and
// ending the process.
#ifndef RUVEX_HOST_CONSOLE_H
#define RUVEX_HOST_CONSOLE_H

#include <cstdint>
#include <functional>
#include <windows.h>

const int kInterruptedExit = 130; // the shell's code for a run ended by SIGINT

// Installs the handler, as the executable is loaded (see Console.cpp), so
// that a Ctrl-C at any moment is handled as below: until MainThreadStarts it
// ends the process with 130, having done nothing.
void WatchInterrupts();
// The first thing wmain does: from now on the main thread acts on a Ctrl-C.
void MainThreadStarts();
// A worker's parent passes on its Ctrl-C through event: when it is set, this
// process acts as at a Ctrl-C of its own.
void InterruptAlsoOn(HANDLE event);
// Manual-reset; set by the first Ctrl-C.
HANDLE InterruptEvent();
bool Interrupted();

// Around a step of the main thread that may block for ever and has nothing
// to undo (opening an input that is a FIFO or a stalled pipe, reading its
// header): a Ctrl-C during it, or one that came just before it, has
// lastWords say what was and was not done and ends the process with 130.
// Outside such steps the main thread looks for a Ctrl-C itself.
class BlockingStep {
public:
    explicit BlockingStep(std::function<void()> lastWords);
    ~BlockingStep();
    BlockingStep(const BlockingStep&) = delete;
    BlockingStep& operator=(const BlockingStep&) = delete;

private:
    std::function<void()> words_;
};

// Flushes what was written and ends the process at once: a pump thread stuck
// inside the plug-in, or a read stuck on a pipe, must not hold the exit.
[[noreturn]] void EndNow(int code);

// A bar on standard error while a file is encoded, drawn only when standard
// error is a console and showing no more than has reached the plug-in.
class ProgressBar {
public:
    // total 0: the length is unknown (a pipe), and seconds are shown.
    ProgressBar(bool wanted, uint64_t total, double bytesPerSecond);
    void Draw(uint64_t written);
    // The last figure, then the bar's line is taken away (erase) or ended.
    void Finish(uint64_t written, bool erase);

private:
    bool on_;
    uint64_t total_;
    double bytesPerSecond_;
};

#endif
