// Mutates real sound files in memory and reads each mutant through the
// hosts' input reader, as a seekable file and as a pipe, and as a file
// through ruvexhost's tag reader too, in one process:
//   readerfuzz CORPUS_FOLDER [--mutants N] [--first I] [--seed S] [--only I]
// CORPUS_FOLDER holds the files and expected.txt, one line per file: name,
// rate, channels, output bits, frames, the FNV-1a hash of the converted
// samples and the tags found ("3+cover": three fields and a front cover).
// Every mutant must be refused with a message or read to its end:
// a read that outlives the watchdog is a hang, a fault in the reader a
// crash; the originals, read again now and then, must still give what
// expected.txt says. Failing mutants are saved beside the corpus. The last
// line sums it up:
//   STRESS mutants N hangs=H crashes=C mismatches=M leaks=L
// leaks counts handles and memory left growing after a warm-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>

#include <psapi.h>

#include "host/reader/AudioReader.h"
#include "host/HostSupport.h"
#include "host/Tags.h"

namespace {

const DWORD kWatchdogMs = 2000;

struct Original {
    std::string name;
    std::vector<uint8_t> bytes;
    int rate = 0, channels = 0, bits = 0;
    uint64_t frames = 0;
    uint64_t hash = 0; // 0 for a lossy stream: its decoder's samples only have to stay the same
    std::string tags;  // as TagCount gives it
};

struct Outcome {
    bool opened = false;
    std::string message; // why it was refused
    int rate = 0, channels = 0, bits = 0;
    uint64_t frames = 0, hash = 0;
    std::string tags;
};

// "3+cover": the text fields and whether a front cover came.
std::string TagCount(const Tags& tags)
{
    int fields = 0;
    for (const std::string& text : tags.text)
        fields += !text.empty();
    return std::to_string(fields) + (tags.cover.empty() ? "" : "+cover");
}

uint64_t Fnv(uint64_t hash, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        hash = (hash ^ p[i]) * 0x100000001B3ull;
    return hash;
}
const uint64_t kFnvStart = 0xCBF29CE484222325ull;

// As a stream, headerBytes is how much the reader holds for going back. The
// host's megabyte makes a small mutant a short stream, read whole like a
// file. With less, the mutant stands for the start of a long pipe of
// unknown length: silence follows it, as much again as the reader holds,
// so that the header is all there before the pipe ends, as in one that
// long.
Outcome ReadThrough(const std::vector<uint8_t>& bytes, bool asStream, size_t headerBytes)
{
    Outcome out;
    AudioReader reader;
    std::vector<uint8_t> padded;
    const std::vector<uint8_t>* input = &bytes;
    if (asStream && headerBytes < bytes.size() + 65536) {
        padded = bytes;
        padded.resize(bytes.size() + 65536 + headerBytes);
        input = &padded;
    }
    if (!reader.Open(MemorySource(input->data(), input->size(), asStream), "mutant", out.message, headerBytes))
        return out;
    out.opened = true;
    out.rate = reader.Format().sampleRate;
    out.channels = reader.Format().channels;
    out.bits = reader.Format().outputBits;
    std::vector<uint8_t> block(1152 * reader.FrameBytes());
    out.hash = kFnvStart;
    size_t got;
    while ((got = reader.Read(block.data(), 1152)) > 0) {
        out.frames += got;
        out.hash = Fnv(out.hash, block.data(), got * reader.FrameBytes());
    }
    // ruvexhost reads a file's tags too, with another parser.
    if (!asStream)
        out.tags = TagCount(ReadTags(bytes.data(), bytes.size()));
    return out;
}

// splitmix64: one independent stream per mutant, so any mutant can be
// replayed alone from the seed and its number.
struct Random {
    uint64_t state;
    uint64_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t Below(size_t n) { return n ? size_t(Next() % n) : 0; }
};

// Where size fields sit: after a four-character chunk id the containers use.
std::vector<size_t> SizeFields(const std::vector<uint8_t>& b)
{
    static const char* ids[] = { "RIFF", "RIFX", "RF64", "WAVE", "fmt ", "data", "fact", "LIST", "ds64", "PEAK",
                                 "FORM", "COMM", "SSND", "riff", "wave", "fLaC", "OggS", "cue ", "bext",
                                 "id3 ", "ID3 ", "INFO", "INAM", "TIT2", "TPE1", "APIC" };
    std::vector<size_t> at;
    for (size_t i = 0; i + 8 <= b.size() && i < 4096; ++i)
        for (const char* id : ids)
            if (!std::memcmp(&b[i], id, 4))
                at.push_back(i + 4);
    return at;
}

std::vector<uint8_t> Mutate(const std::vector<uint8_t>& original, Random& r)
{
    std::vector<uint8_t> b = original;
    int count = 1 + int(r.Below(3));
    for (int m = 0; m < count && !b.empty(); ++m) {
        // Headers are where parsers go wrong: most changes land in the first 512 bytes.
        auto spot = [&]() { return r.Below(4) ? r.Below(std::min<size_t>(b.size(), 512)) : r.Below(b.size()); };
        switch (r.Below(5)) {
        case 0: { // flip bits
            int n = 1 + int(r.Below(8));
            for (int i = 0; i < n; ++i)
                b[spot()] ^= uint8_t(1u << r.Below(8));
            break;
        }
        case 1: // cut
            b.resize(spot());
            break;
        case 2: { // change a chunk's size
            std::vector<size_t> fields = SizeFields(b);
            if (fields.empty())
                break;
            size_t at = fields[r.Below(fields.size())];
            if (at + 4 > b.size())
                break;
            uint32_t old = uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                           uint32_t(b[at + 3]) << 24;
            const uint32_t values[] = { 0, 1, 2, 3, 4, 7, 8, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000,
                                        0x7FFFF000, old + 1, old - 1, old + 2, old * 2, old / 2, 0xFFFF,
                                        uint32_t(r.Next()) };
            uint32_t v = values[r.Below(sizeof values / sizeof values[0])];
            bool bigEndian = r.Below(2) != 0;
            for (int i = 0; i < 4; ++i)
                b[at + size_t(i)] = uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
            break;
        }
        case 3: { // insert bytes
            size_t at = spot();
            size_t n = 1 + r.Below(16);
            std::vector<uint8_t> extra(n);
            for (auto& x : extra)
                x = uint8_t(r.Next());
            b.insert(b.begin() + std::ptrdiff_t(at), extra.begin(), extra.end());
            break;
        }
        default: { // an interesting 16 or 32-bit value anywhere in the header
            size_t at = r.Below(std::min<size_t>(b.size(), 256));
            const uint32_t values[] = { 0, 1, 0xFFFF, 0x8000, 0x7FFF, 0xFFFFFFFF, 0x80000000, 3, 6, 24, 32, 64 };
            uint32_t v = values[r.Below(sizeof values / sizeof values[0])];
            size_t n = r.Below(2) ? 2 : 4;
            for (size_t i = 0; i < n && at + i < b.size(); ++i)
                b[at + i] = uint8_t(v >> (8 * i));
            break;
        }
        }
    }
    return b;
}

// The reader runs on a worker thread, so that a hang can be given up on
// and a fault be counted instead of ending the run. A worker that hangs is
// left to itself with its own copy of the mutant (ending a thread inside
// the heap's lock would stop the run) and a fresh one carries on.
struct Worker {
    HANDLE thread = nullptr;
    HANDLE go = nullptr, done = nullptr;
    DWORD id = 0;
    std::vector<uint8_t> bytes;
    bool asStream = false;
    size_t headerBytes = 0;
    Outcome outcome;
    volatile LONG crashed = 0;
};
Worker* worker = nullptr;
const int kMostHangs = 8;

DWORD WINAPI WorkerMain(void* self)
{
    Worker& w = *static_cast<Worker*>(self);
    for (;;) {
        WaitForSingleObject(w.go, INFINITE);
        w.outcome = ReadThrough(w.bytes, w.asStream, w.headerBytes);
        SetEvent(w.done);
    }
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* e)
{
    DWORD code = e->ExceptionRecord->ExceptionCode;
    bool fatal = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
                 code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
                 code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED || code == EXCEPTION_PRIV_INSTRUCTION ||
                 code == EXCEPTION_IN_PAGE_ERROR || code == 0xC0000409 /* stack buffer overrun */;
    if (!fatal || worker == nullptr || GetCurrentThreadId() != worker->id)
        return EXCEPTION_CONTINUE_SEARCH;
    worker->crashed = LONG(code);
    SetEvent(worker->done);
    ExitThread(code);
}

bool StartWorker()
{
    Worker* w = new Worker;
    w->go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w->thread = CreateThread(nullptr, 1 << 20, WorkerMain, w, CREATE_SUSPENDED, &w->id);
    if (!w->go || !w->done || !w->thread)
        return false;
    worker = w;
    ResumeThread(w->thread);
    return true;
}

enum Verdict { kRead, kRefused, kHang, kCrash, kSilentRefusal };

Verdict Run(const std::vector<uint8_t>& bytes, bool asStream, size_t headerBytes, Outcome& outcome)
{
    Worker& w = *worker;
    w.bytes = bytes;
    w.asStream = asStream;
    w.headerBytes = headerBytes;
    SetEvent(w.go);
    if (WaitForSingleObject(w.done, kWatchdogMs) != WAIT_OBJECT_0) {
        SetThreadPriority(w.thread, THREAD_PRIORITY_IDLE);
        worker = nullptr;
        StartWorker();
        return kHang;
    }
    if (w.crashed) {
        WaitForSingleObject(w.thread, INFINITE);
        CloseHandle(w.thread);
        CloseHandle(w.go);
        CloseHandle(w.done);
        delete &w;
        StartWorker();
        return kCrash;
    }
    outcome = w.outcome;
    if (!outcome.opened)
        return outcome.message.empty() ? kSilentRefusal : kRefused;
    return kRead;
}

bool LoadCorpus(const std::wstring& folder, std::vector<Original>& corpus)
{
    FILE* list = _wfopen((folder + L"\\expected.txt").c_str(), L"rb");
    if (!list)
        return false;
    char name[256], tags[64];
    unsigned long long frames, hash;
    Original o;
    while (std::fscanf(list, "%255s %d %d %d %llu %llx %63s", name, &o.rate, &o.channels, &o.bits, &frames, &hash,
                       tags) == 7) {
        o.name = name;
        o.tags = tags;
        o.frames = frames;
        o.hash = hash;
        FILE* f = _wfopen((folder + L"\\" + Wide(o.name)).c_str(), L"rb");
        if (!f) {
            std::fclose(list);
            std::fprintf(stderr, "readerfuzz: cannot open %s\n", name);
            return false;
        }
        o.bytes.clear();
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            o.bytes.insert(o.bytes.end(), buffer, buffer + n);
        std::fclose(f);
        corpus.push_back(o);
    }
    std::fclose(list);
    return !corpus.empty();
}

// The originals must read as expected.txt says, in both modes; a lossy
// stream's first reading stands for its samples from then on.
int CheckOriginals(std::vector<Original>& corpus)
{
    int mismatches = 0;
    for (Original& o : corpus) {
        for (int stream = 0; stream < 2; ++stream) {
            Outcome r;
            Verdict v = Run(o.bytes, stream != 0, size_t(1) << 20, r);
            if (v == kRead && o.hash == 0)
                o.hash = r.hash;
            if (v != kRead || r.rate != o.rate || r.channels != o.channels || r.bits != o.bits ||
                r.frames != o.frames || r.hash != o.hash || (!stream && r.tags != o.tags)) {
                std::printf("MISMATCH %s as %s: verdict %d, %d Hz %d ch %d bit %llu frames hash %016llx tags %s%s%s\n",
                            o.name.c_str(), stream ? "stream" : "file", int(v), r.rate, r.channels, r.bits,
                            (unsigned long long)r.frames, (unsigned long long)r.hash, r.tags.c_str(),
                            r.message.empty() ? "" : ": ", r.message.c_str());
                ++mismatches;
            }
        }
    }
    return mismatches;
}

size_t PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return c.PagefileUsage; // PrivateUsage reads 0 under Wine
}

// GetProcessHandleCount reads 0 under Wine: count by probing the table.
int HandleCount()
{
    int count = 0;
    for (uintptr_t h = 4; h < 16384; h += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags))
            ++count;
    }
    return count;
}

void Save(const std::wstring& folder, const char* kind, uint64_t index, const std::vector<uint8_t>& bytes)
{
    CreateDirectoryW(folder.c_str(), nullptr);
    wchar_t name[64];
    std::swprintf(name, 64, L"\\%hs-%llu.bin", kind, (unsigned long long)index);
    FILE* f = _wfopen((folder + name).c_str(), L"wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        std::fprintf(stderr, "usage: readerfuzz CORPUS_FOLDER [--mutants N] [--first I] [--seed S] [--only I]\n");
        return 2;
    }
    std::wstring folder = argv[1];
    uint64_t mutants = 20000, first = 0, seed = 1;
    bool only = false;
    const char* stress = std::getenv("RUVEX_STRESS");
    if (stress && std::strcmp(stress, "1") == 0) {
        // Mutants the bounded run never makes.
        mutants = 1000000;
        first = 20000;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        uint64_t v = std::wcstoull(argv[i + 1], nullptr, 0);
        if (!std::wcscmp(argv[i], L"--mutants"))
            mutants = v;
        else if (!std::wcscmp(argv[i], L"--first"))
            first = v;
        else if (!std::wcscmp(argv[i], L"--seed"))
            seed = v;
        else if (!std::wcscmp(argv[i], L"--only")) {
            first = v;
            mutants = 1;
            only = true;
        }
    }
    std::vector<Original> corpus;
    if (!LoadCorpus(folder, corpus)) {
        std::fprintf(stderr, "readerfuzz: no corpus in %s\n", Utf8(folder).c_str());
        return 2;
    }
    std::wstring failures = folder + L"-failures";
    AddVectoredExceptionHandler(1, OnException);
    if (!StartWorker())
        return 2;

    int hangs = 0, crashes = 0, mismatches = CheckOriginals(corpus);
    uint64_t read = 0, refused = 0;
    size_t memoryStart = 0;
    int handlesStart = 0;
    uint64_t warmUp = mutants / 10;
    double started = NowSeconds();
    for (uint64_t n = 0; n < mutants; ++n) {
        uint64_t index = first + n;
        Random r{ seed * 0x100000001ull + index };
        const Original& o = corpus[r.Below(corpus.size())];
        std::vector<uint8_t> mutant = Mutate(o.bytes, r);
        bool asStream = index % 2 == 1;
        const size_t holds[] = { size_t(1) << 20, size_t(1) << 20, 4096, 512, 64, 44, 12, 0 };
        size_t headerBytes = asStream ? holds[r.Below(sizeof holds / sizeof holds[0])] : 0;
        Outcome outcome;
        Verdict v = Run(mutant, asStream, headerBytes, outcome);
        if (v == kHang || v == kCrash || v == kSilentRefusal || only) {
            const char* kind = v == kHang ? "hang" : v == kCrash ? "crash" : v == kSilentRefusal ? "silent" : "only";
            std::printf("%s mutant=%llu seed=%llu of %s as %s (holding %u bytes)%s%s\n", kind,
                        (unsigned long long)index, (unsigned long long)seed, o.name.c_str(),
                        asStream ? "stream" : "file", unsigned(headerBytes),
                        v == kRefused ? ": refused: " : v == kRead ? ": read" : "",
                        v == kRefused ? outcome.message.c_str() : "");
            if (v != kRead && v != kRefused)
                Save(failures, kind, index, mutant);
        }
        hangs += v == kHang;
        crashes += v == kCrash;
        if (hangs == kMostHangs) {
            std::printf("%d hangs: the rest of the run would be starved; stopping\n", hangs);
            mutants = n + 1;
            break;
        }
        mismatches += v == kSilentRefusal;
        read += v == kRead;
        refused += v == kRefused;
        if ((n + 1) % 5000 == 0)
            mismatches += CheckOriginals(corpus);
        if (n + 1 == warmUp) {
            memoryStart = PrivateBytes();
            handlesStart = HandleCount();
        }
    }
    mismatches += CheckOriginals(corpus);
    int leaks = 0;
    if (warmUp > 0 && mutants > warmUp) {
        size_t memoryEnd = PrivateBytes();
        int handlesEnd = HandleCount();
        // A few MB of slack for the heap's own growth and fragmentation.
        double grown = (double(memoryEnd) - double(memoryStart)) / 1048576.0;
        leaks = (handlesEnd > handlesStart ? handlesEnd - handlesStart : 0) + (grown > 4 ? 1 : 0);
        std::printf("after warm-up: private %.1f MB -> %.1f MB, handles %d -> %d\n", memoryStart / 1048576.0,
                    memoryEnd / 1048576.0, handlesStart, handlesEnd);
    }
    std::printf("%llu read to the end, %llu refused with a message, %.1f s\n", (unsigned long long)read,
                (unsigned long long)refused, NowSeconds() - started);
    std::printf("STRESS mutants %llu hangs=%d crashes=%d mismatches=%d leaks=%d\n", (unsigned long long)mutants,
                hangs, crashes, mismatches, leaks);
    std::fflush(stdout);
    // A worker left hanging must not hold the process open.
    ExitProcess(hangs || crashes || mismatches || leaks ? 1 : 0);
}
