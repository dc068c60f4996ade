#include "host/ParallelBatch.h"

#include <atomic>
#include <memory>
#include <windows.h>

#include "host/Console.h"
#include "host/HostSupport.h"
#include "host/reader/ByteSource.h"

namespace {

// A file at least this long needs the encoder's threads (a segment is
// 295 KiB frames, 1.15 MB of CD audio; compressed input is smaller).
const uint64_t kLongFileBytes = 600 * 1024;

// Fields of a job line are separated by tabs; a field escapes its own.
std::string Escaped(const std::string& field)
{
    std::string out;
    for (char c : field) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string JobLine(const InputFile& input)
{
    return Escaped(Utf8(input.name.typed)) + "\t" + Escaped(Utf8(input.name.path)) + "\t" +
           Escaped(Utf8(input.output)) + "\t" + (input.fromFolder ? "1" : "0") + "\n";
}

int Processors()
{
    DWORD_PTR process = 0, system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1)
            ++count;
    return count > 0 ? count : 1;
}

uint64_t FileBytes(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// For a file no worker was left to encode.
std::string NoWorkerFor(const InputFile& input)
{
    return "ruvexhost: " + Utf8(input.name.typed) + ": not encoded: no worker process could be started for it";
}

// A worker's exit status, once it has ended or 5 s have passed.
DWORD ExitStatus(HANDLE process)
{
    DWORD code = 0;
    WaitForSingleObject(process, 5000);
    GetExitCodeProcess(process, &code);
    return code;
}

bool Encodable(const InputFile& input)
{
    return input.skipped.empty() && input.error.empty();
}

// Reads whole lines from a pipe.
class LineReader {
public:
    explicit LineReader(HANDLE pipe) : pipe_(pipe) {}
    // False at the end of the pipe.
    bool Next(std::string& line)
    {
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(pipe_, chunk, sizeof chunk, &got, nullptr) || got == 0) {
                if (buffer_.empty())
                    return false;
                line.swap(buffer_);
                buffer_.clear();
                return true;
            }
            buffer_.append(chunk, got);
        }
    }

private:
    HANDLE pipe_;
    std::string buffer_;
};

// What a worker said of one file: its lines, and its outcome once known.
struct Result {
    std::vector<std::pair<bool, std::string>> lines; // (to standard error, text)
    std::string record;
    bool done = false;
};

class Workers {
public:
    Workers(const EncodeOptions& o, CommandSettings& command, const std::vector<InputFile>& inputs,
            const WorkerPlan& plan)
        : o_(o), command_(command), inputs_(inputs), plan_(plan), results_(inputs.size())
    {
        InitializeCriticalSection(&lock_);
        InitializeCriticalSection(&cleaning_);
        progress_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, StopEventName(GetCurrentProcessId()).c_str());
        job_ = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job_ != nullptr &&
            !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(job_);
            job_ = nullptr;
        }
    }
    ~Workers()
    {
        for (auto& w : workers_) {
            if (w->thread) {
                WaitForSingleObject(w->thread, INFINITE);
                CloseHandle(w->thread);
            }
        }
        CloseHandle(progress_);
        CloseHandle(stop_);
        if (job_ != nullptr)
            CloseHandle(job_);
        DeleteCriticalSection(&lock_);
        DeleteCriticalSection(&cleaning_);
    }

    bool Start(std::string& error);
    int Run(Batch& batch);

private:
    struct Worker {
        Workers* owner = nullptr;
        HANDLE process = nullptr;
        HANDLE input = nullptr;  // its standard input, our end
        HANDLE output = nullptr; // its standard output, our end
        HANDLE thread = nullptr;
    };
    bool Spawn(Worker& w, std::string& error);
    struct Starting {
        Workers* owner;
        std::unique_ptr<Worker> worker;
        std::string error;
        bool made;
    };
    static DWORD WINAPI StartOne(void* starting);
    static DWORD WINAPI Serve(void* worker);
    void Serve(Worker& w);
    // The next file for a worker, or -1 when there is none or a Ctrl-C came.
    long NextJob();
    void Finish(size_t job, Result&& result);

    const EncodeOptions& o_;
    CommandSettings& command_;
    const std::vector<InputFile>& inputs_;
    WorkerPlan plan_;
    std::vector<Result> results_;
    std::vector<std::unique_ptr<Worker>> workers_;
    CRITICAL_SECTION lock_;
    HANDLE progress_ = nullptr; // set when a result is done
    HANDLE stop_ = nullptr;     // set at a Ctrl-C, for the workers
    // The workers end with this process, however it ends: its last handle
    // to the job closes then.
    HANDLE job_ = nullptr;
    size_t next_ = 0;
    long awaited_ = -1; // the result the main thread waits for
    int serving_ = 0;    // workers' threads that may still take a file
    bool noWorkers_ = false;
    // A dead worker's folders cleaned one at a time: the clean-up keeps its
    // own list of the folders it has seen.
    CRITICAL_SECTION cleaning_;
    std::atomic<bool> stopping_{false};
};

// A command line argument as the C runtime splits it back.
std::wstring Quoted(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        quoted += c;
    }
    quoted.append(2 * slashes, L'\\');
    return quoted + L"\"";
}

bool Workers::Spawn(Worker& w, std::string& error)
{
    SECURITY_ATTRIBUTES inherit = { sizeof inherit, nullptr, TRUE };
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &w.input, &inherit, 0) || !CreatePipe(&w.output, &childOut, &inherit, 0)) {
        error = "cannot make a pipe: " + SystemMessage(GetLastError());
        for (HANDLE* h : { &childIn, &w.input, &w.output, &childOut }) {
            if (*h != nullptr)
                CloseHandle(*h);
            *h = nullptr;
        }
        return false;
    }
    SetHandleInformation(w.input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(w.output, HANDLE_FLAG_INHERIT, 0);
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, &self[0], DWORD(self.size())));
    const EncoderSettings& s = command_.settings;
    std::wstring line = Quoted(self) + L" encode --worker " + std::to_wstring(GetCurrentProcessId()) + L" " +
                        std::to_wstring(s.layer) + L" " +
                        std::to_wstring(s.sampleRate) + L" " + std::to_wstring(s.bitrate);
    for (const std::wstring& option : o_.optionArgs)
        line += L" " + Quoted(option);
    // It inherits its own two pipe ends and nothing else, so that workers
    // can be started at once: one started beside another would also take
    // the other's ends, and keep that one's pipes open once it had ended.
    HANDLE inherited[2] = { childIn, childOut };
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    bool listed = size > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    STARTUPINFOEXW start = {};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = childIn;
    start.StartupInfo.hStdOutput = childOut;
    start.StartupInfo.hStdError = childOut;
    start.lpAttributeList = attributes;
    PROCESS_INFORMATION made = {};
    // Without the console: its standard handles are our pipes, a Ctrl-C
    // comes through the stop event, and a process made while its parent's
    // console goes away with the parent (the parent killed) would wait for
    // that console for ever, under Wine, before running any code of ours.
    BOOL ok = listed &&
              UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                        sizeof inherited, nullptr, nullptr) &&
              CreateProcessW(self.c_str(), &line[0], nullptr, nullptr, TRUE,
                             DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &start.StartupInfo,
                             &made);
    DWORD why = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(attributes);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!ok) {
        error = "cannot start a worker: " + SystemMessage(why);
        CloseHandle(w.input);
        CloseHandle(w.output);
        w.input = w.output = nullptr;
        return false;
    }
    // A system that allows no job here (this process already in one that
    // forbids it) still gets its workers: each also watches this process
    // and ends with it (see RunAsWorker), as it would if this process died
    // before the job held it.
    if (job_ != nullptr)
        AssignProcessToJobObject(job_, made.hProcess);
    CloseHandle(made.hThread);
    w.process = made.hProcess;
    return true;
}

bool Workers::Start(std::string& error)
{
    // A worker gets its own pipes and nothing else of ours: one that held
    // our standard output open would keep whoever reads it waiting after we
    // are gone.
    for (DWORD which : { STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE }) {
        HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    // All at once: each CreateProcess waits for its process to begin, 24 ms
    // under Wine, and fifteen in turn kept the last worker from its first
    // file for 0.36 s.
    std::vector<Starting> starting(size_t(plan_.workers));
    std::vector<HANDLE> starters;
    for (Starting& s : starting) {
        s = { this, std::unique_ptr<Worker>(new Worker()), std::string(), false };
        s.worker->owner = this;
    }
    for (Starting& s : starting) {
        HANDLE starter = CreateThread(nullptr, 0, StartOne, &s, 0, nullptr);
        if (starter != nullptr)
            starters.push_back(starter);
        else
            StartOne(&s);
    }
    for (HANDLE starter : starters) {
        WaitForSingleObject(starter, INFINITE);
        CloseHandle(starter);
    }
    // A count of its own while it sets them going: a worker that dies and
    // cannot be replaced before the next one is served leaves others to come.
    serving_ = 1;
    for (Starting& s : starting) {
        if (!s.made) {
            if (error.empty())
                error = s.error;
            continue; // fewer workers do the same work
        }
        std::unique_ptr<Worker> w = std::move(s.worker);
        EnterCriticalSection(&lock_);
        ++serving_;
        LeaveCriticalSection(&lock_);
        w->thread = CreateThread(nullptr, 0, Serve, w.get(), 0, nullptr);
        if (w->thread == nullptr) {
            EnterCriticalSection(&lock_);
            --serving_;
            LeaveCriticalSection(&lock_);
        }
        workers_.push_back(std::move(w));
    }
    if (workers_.empty())
        return false;
    error.clear();
    EnterCriticalSection(&lock_);
    if (--serving_ == 0)
        noWorkers_ = true;
    LeaveCriticalSection(&lock_);
    SetEvent(progress_);
    return true;
}

DWORD WINAPI Workers::StartOne(void* starting)
{
    Starting& s = *static_cast<Starting*>(starting);
    s.made = s.owner->Spawn(*s.worker, s.error);
    return 0;
}

long Workers::NextJob()
{
    EnterCriticalSection(&lock_);
    long job = -1;
    while (!stopping_ && next_ < inputs_.size()) {
        size_t i = next_++;
        if (Encodable(inputs_[i])) {
            job = long(i);
            break;
        }
    }
    LeaveCriticalSection(&lock_);
    return job;
}

void Workers::Finish(size_t job, Result&& result)
{
    EnterCriticalSection(&lock_);
    result.done = true;
    results_[job] = std::move(result);
    // Results are said in the inputs' order: one that comes before its turn
    // waits for it without waking the main thread (each wake-up is two
    // calls to the Wine server).
    bool wake = long(job) == awaited_ || stopping_;
    LeaveCriticalSection(&lock_);
    if (wake)
        SetEvent(progress_);
}

DWORD WINAPI Workers::Serve(void* worker)
{
    Worker& w = *static_cast<Worker*>(worker);
    w.owner->Serve(w);
    return 0;
}

void Workers::Serve(Worker& w)
{
    LineReader reader(w.output);
    // A worker that is killed or crashes takes its file with it, not the
    // rest of the batch: another takes its place. Each new one follows a
    // file that failed or a file the last one never had, so a worker that
    // dies on every file ends the batch once every file has failed.
    auto replace = [&]() {
        CloseHandle(w.input);
        CloseHandle(w.output);
        CloseHandle(w.process);
        w.input = w.output = w.process = nullptr;
        std::string error;
        if (stopping_ || !Spawn(w, error))
            return false;
        reader = LineReader(w.output);
        return true;
    };
    std::string mark = std::string("O") + Batch::kRecordMark;
    for (long job; (job = NextJob()) >= 0;) {
        Result result;
        const std::string jobLine = JobLine(inputs_[size_t(job)]);
        auto send = [&]() {
            DWORD written = 0;
            return WriteFile(w.input, jobLine.data(), DWORD(jobLine.size()), &written, nullptr) &&
                   written == jobLine.size();
        };
        bool sent = send();
        if (!sent && !stopping_) {
            // Gone between two files: the next one goes to another worker.
            sent = ExitStatus(w.process) != STILL_ACTIVE && replace() && send();
            if (w.process == nullptr) {
                // Never begun: a Ctrl-C leaves it unrecorded, else it fails.
                if (!stopping_) {
                    result.lines.emplace_back(true, NoWorkerFor(inputs_[size_t(job)]));
                    result.record = "failed";
                }
                Finish(size_t(job), std::move(result));
                break;
            }
        }
        std::string line;
        while (sent && reader.Next(line)) {
            if (line.compare(0, mark.size(), mark) == 0) {
                result.record = line.substr(mark.size());
                break;
            }
            bool error = line.empty() || line[0] != 'O';
            result.lines.emplace_back(error, line.empty() || (line[0] != 'O' && line[0] != 'E') ? line : line.substr(1));
        }
        if (result.record.compare(0, 4, "stop") == 0)
            stopping_ = true; // no later file could be encoded either
        if (result.record.empty()) {
            // The worker ended without a word of this file's outcome: the
            // process is gone, with whatever it said.
            DWORD code = ExitStatus(w.process);
            if (stopping_ && code == 0) {
                // Handed out just as a Ctrl-C came, and the worker stopped
                // before it began the file: it stays unrecorded, not started.
                Finish(size_t(job), std::move(result));
                break;
            }
            result.lines.emplace_back(true, "ruvexhost: " + Utf8(inputs_[size_t(job)].name.typed) +
                                                ": the worker process encoding it ended (exit status " +
                                                std::to_string(code) + ") without finishing it");
            result.record = "failed";
            EnterCriticalSection(&cleaning_);
            CleanUpOutputFolder(
                inputs_[size_t(job)].output, [&](const std::string& said) { result.lines.emplace_back(false, said); },
                true);
            LeaveCriticalSection(&cleaning_);
            Finish(size_t(job), std::move(result));
            if (!replace())
                break;
            continue;
        }
        Finish(size_t(job), std::move(result));
    }
    // No more files: its standard input ends, and so does it. The main
    // thread looks again at what it waits for: when no worker is left, the
    // files not handed out are not encoded.
    EnterCriticalSection(&lock_);
    if (--serving_ == 0)
        noWorkers_ = true;
    LeaveCriticalSection(&lock_);
    SetEvent(progress_);
    if (w.process == nullptr)
        return;
    CloseHandle(w.input);
    w.input = nullptr;
    WaitForSingleObject(w.process, INFINITE);
    CloseHandle(w.process);
    CloseHandle(w.output);
}

int Workers::Run(Batch& batch)
{
    bool interrupted = false;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (!Encodable(inputs_[i])) {
            // Said here, in its place among the others.
            if (!stopping_)
                ConvertFile(o_, command_, inputs_[i], batch);
            continue;
        }
        HANDLE events[2] = { progress_, InterruptEvent() };
        bool orphaned = false;
        for (;;) {
            EnterCriticalSection(&lock_);
            bool done = results_[i].done;
            bool given = i < next_;
            awaited_ = done ? -1 : long(i);
            orphaned = noWorkers_ && !given;
            LeaveCriticalSection(&lock_);
            if (done || (stopping_ && !given) || orphaned)
                break;
            if (WaitForMultipleObjects(interrupted ? 1 : 2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                // A Ctrl-C: no file is handed out from now on, and each
                // worker ends the one it has as a batch does.
                interrupted = true;
                stopping_ = true;
                SetEvent(stop_);
            }
        }
        Result& r = results_[i];
        if (!r.done) {
            if (orphaned && !stopping_) {
                WriteLine(stderr, NoWorkerFor(inputs_[i]));
                batch.Tally("failed", Utf8(inputs_[i].name.typed));
            }
            continue;
        }
        for (auto& line : r.lines)
            WriteLine(line.first ? stderr : stdout, line.second);
        if (!r.record.empty())
            batch.Tally(r.record, Utf8(inputs_[i].name.typed));
    }
    for (auto& w : workers_) {
        WaitForSingleObject(w->thread, INFINITE);
        CloseHandle(w->thread);
        w->thread = nullptr;
    }
    if (interrupted || Interrupted())
        return batch.Interrupted();
    batch.PrintSummary();
    return batch.AllWell() ? 0 : 1;
}

// A worker ends at once when its parent does: it would otherwise go on
// with a file nobody waits for, and hold what it inherited.
DWORD WINAPI EndWithParent(void* parent)
{
    WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
    TerminateProcess(GetCurrentProcess(), 1);
    return 0;
}

uint64_t StartTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

bool WatchParent(DWORD parentId)
{
    HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, parentId);
    // Gone already, or the number is another's now: one that began after us.
    if (parent == nullptr || StartTime(parent) == 0 || StartTime(parent) > StartTime(GetCurrentProcess()))
        return false;
    HANDLE thread = CreateThread(nullptr, 0, EndWithParent, parent, 0, nullptr);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}

} // namespace

std::wstring StopEventName(unsigned long parentId)
{
    return L"Local\\ruvexhost-" + std::to_wstring(parentId) + L"-stop";
}

// Each on every processor, so that one file's last segments and the next
// file's start overlap another's file. On 15 processors, an album of ten
// tracks of 150-330 s took at Layer III 2.81-3.03 s with two, 2.84-2.90
// with three and 2.70 with four; at Layer II 1.68-1.76, 1.55-1.58 and
// 1.54-1.57. Each worker holds its own segments (some 70 MB), so one for
// every four processors, at least two and at most four.
static int LongFileWorkers(int processors)
{
    int workers = processors / 4;
    return workers < 2 ? 2 : workers > 4 ? 4 : workers;
}

WorkerPlan PlanWorkers(const std::vector<InputFile>& inputs, int jobs)
{
    WorkerPlan plan;
    int files = 0;
    bool longer = false;
    for (const InputFile& input : inputs) {
        if (!Encodable(input) || input.name.path == L"-")
            continue;
        ++files;
        longer = longer || FileBytes(input.name.path) >= kLongFileBytes;
    }
    int processors = Processors();
    if (jobs > 0)
        plan.workers = jobs;
    else if (files <= 1)
        plan.workers = 1;
    else if (!longer)
        // 1000 files of 0.5 s on 15 processors took 2.39-2.61 s with 8
        // workers, 2.24-2.31 s with 15 and 2.49-2.63 s with 30: past one
        // a processor the workers only queue at the Wine server.
        plan.workers = processors;
    else
        plan.workers = LongFileWorkers(processors);
    if (plan.workers > files)
        plan.workers = files > 0 ? files : 1;
    return plan;
}

int EncodeInWorkers(const EncodeOptions& options, CommandSettings& command, const std::vector<InputFile>& inputs,
                    Batch& batch, const WorkerPlan& plan)
{
    Workers workers(options, command, inputs, plan);
    std::string error;
    if (!workers.Start(error))
        return Fail(error + "; no file was encoded");
    return workers.Run(batch);
}

int RunAsWorker(const EncodeOptions& options, CommandSettings& command, unsigned long parentId)
{
    RelayOutput();
    if (!WatchParent(parentId))
        return 1;
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, StopEventName(parentId).c_str());
    if (stop != nullptr)
        InterruptAlsoOn(stop);
    LineReader jobs(GetStdHandle(STD_INPUT_HANDLE));
    for (std::string line; jobs.Next(line);) {
        std::vector<std::string> fields = Fields(line);
        if (fields.size() != 4)
            continue;
        InputFile input;
        input.name = { Wide(fields[0]), Wide(fields[1]) };
        input.output = Wide(fields[2]);
        input.fromFolder = fields[3] == "1";
        Batch batch(true, 1);
        batch.BeWorker();
        ConvertFile(options, command, input, batch);
        if (Interrupted())
            break;
    }
    return 0;
}
