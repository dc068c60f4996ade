// Two host threads released together, each calling one of Open, Write,
// Close and SetParameter, from a plug-in just loaded, idle with its encoder
// loaded, holding a run before its first Write, or pumping; and, while
// pumping, a host thread against a Close, Write or Open from inside
// hostPump. Every try is checked against the one-run-at-a-time contract from
// the encoder's record.
//
// A try that hangs cannot be undone: its threads stay stuck inside that copy
// of the plug-in. The test then leaves that copy behind, parks its pump
// threads, loads a fresh copy of Ruvex.dll under another file name and goes
// on, so that it can count how often a fault shows.
#include "tests/support/PluginFixture.h"
#include "tests/support/StressSupport.h"
#include "tests/support/Wait.h"

#include <array>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace {

enum Op { kOpen, kWrite, kClose, kSetParameter };
const char* const kOpNames[] = { "Open", "Write", "Close", "SetParameter" };
// kPumpingInside: pumping, and thread B is the pump thread, inside hostPump.
enum State { kJustLoaded, kIdle, kHeld, kPumping, kPumpingInside };
const char* const kStateNames[] = { "JustLoaded", "Idle", "Held", "Pumping", "PumpingInside" };
enum Role { kNobody, kA, kB, kHelper, kPumpRole };
const char* const kRoleNames[] = { "?", "A", "B", "H", "P" };

const int kResult9 = 7;             // what entry 9 answers: a Close that closed something
enum { kMarkBegin = 300, kMarkEnd = 400 }; // + Op, logged by the calling thread
const DWORD kCallLimitMs = 2000;

struct Call {
    Op op;
    int32_t type = 0, value = 0; // SetParameter
    intptr_t tag = 0;            // Write's block address, unique per try and thread
};

std::string Describe(const Call& c)
{
    std::ostringstream out;
    out << kOpNames[c.op];
    if (c.op == kSetParameter)
        out << "(" << c.type << "," << c.value << ")";
    else if (c.op == kWrite)
        out << "(" << Hex(c.tag) << ")";
    return out.str();
}

struct Worker;
thread_local Worker* currentWorker;

// A host thread that runs one call at a time. An abandoned worker is stuck in
// a plug-in that the test has left behind; if that call ever returns, the
// thread ends without touching anything.
struct Worker {
    Role role = kNobody;
    HANDLE thread = nullptr, wake = nullptr, finished = nullptr;
    DWORD id = 0;
    volatile LONG abandoned = 0, quit = 0, busy = 0;
    PluginDescriptor* descriptor = nullptr;
    HostPump pump = nullptr;
    Call call{ kOpen };
    int result = 0;
    volatile LONG* go = nullptr; // start barrier, or null to start at once
    volatile LONG* arrived = nullptr;
    int jitter = 0;
};

void Mark(int kind, Role role, int result)
{
    LogEvent e = {};
    e.kind = kind;
    e.first = role;
    e.result = result;
    e.threadId = GetCurrentThreadId();
    LogAppend(e);
}

int Perform(Worker* w)
{
    switch (w->call.op) {
    case kOpen: return w->descriptor->open(w->pump);
    case kWrite: return w->descriptor->write(w->call.tag, w->role);
    case kClose: return w->descriptor->close();
    case kSetParameter: return w->descriptor->setParameter(w->call.type, w->call.value);
    }
    return -1;
}

DWORD WINAPI WorkerMain(void* p)
{
    Worker* w = (Worker*)p;
    currentWorker = w;
    for (;;) {
        WaitForSingleObject(w->wake, INFINITE);
        if (w->quit)
            return 0;
        if (w->go != nullptr) {
            InterlockedIncrement(w->arrived);
            while (!*w->go)
                YieldProcessor();
        }
        for (volatile int i = 0; i < w->jitter; ++i)
            YieldProcessor();
        Mark(kMarkBegin + w->call.op, w->role, 0);
        int r = Perform(w);
        if (w->abandoned)
            return 0;
        Mark(kMarkEnd + w->call.op, w->role, r);
        w->result = r;
        InterlockedExchange(&w->busy, 0);
        SetEvent(w->finished);
    }
}

// The encoder's state as its record shows it, for the pump's checks:
// 0 no output open, 1 open before its first block, 2 blocks written.
volatile LONG encoderState;
volatile LONG slowKind, slowSpins; // one entry slowed down on threads A and B
volatile LONG currentSlot;
volatile LONG pumpCalls, strayPumps, extraPumpThreads;
volatile LONG pumpThreadThisTry;

thread_local int pumpSlotOfThread = -1; // set on pump threads
thread_local bool racingInside;          // the pump thread during thread B's call

bool RaceHook(int kind, int phase)
{
    Worker* w = currentWorker;
    if (w != nullptr && w->abandoned)
        return false;
    if (pumpSlotOfThread >= 0 && pumpSlotOfThread != currentSlot)
        return false;
    bool racing = racingInside || (w != nullptr && (w->role == kA || w->role == kB));
    if (phase == 0 && kind == slowKind && racing)
        for (volatile LONG i = 0; i < slowSpins; ++i)
            YieldProcessor();
    if (phase == 1 && kind == 7)
        InterlockedExchange(&encoderState, 1);
    else if (phase == 0 && kind == 8)
        InterlockedCompareExchange(&encoderState, 2, 1);
    else if (phase == 0 && kind == 9)
        InterlockedExchange(&encoderState, 0);
    return true;
}

// Thread B's call when it runs inside hostPump; the pump takes it at its
// next call and meets thread A at the start barrier.
struct InsideCall {
    volatile LONG armed;
    Call call{ kOpen };
    PluginDescriptor* descriptor;
    HostPump pump;
    volatile LONG* go;
    volatile LONG* arrived;
    int jitter;
    int result;
    HANDLE finished;
    volatile DWORD threadId;
} inside;

int PerformInside()
{
    switch (inside.call.op) {
    case kOpen: return inside.descriptor->open(inside.pump);
    case kWrite: return inside.descriptor->write(inside.call.tag, kB);
    case kClose: return inside.descriptor->close();
    case kSetParameter: return inside.descriptor->setParameter(inside.call.type, inside.call.value);
    }
    return -1;
}

// Each copy of the plug-in gets a pump of its own, so that the pump threads
// of a copy that was left behind can be told apart and parked.
void RacePump(int slot)
{
    pumpSlotOfThread = slot;
    if (slot != currentSlot)
        for (;;)
            Sleep(INFINITE);
    InterlockedIncrement(&pumpCalls);
    // Pumping only between a run's first block and its Close.
    if (encoderState != 2)
        InterlockedIncrement(&strayPumps);
    LONG me = (LONG)GetCurrentThreadId();
    LONG before = InterlockedCompareExchange(&pumpThreadThisTry, me, 0);
    if (before != 0 && before != me)
        InterlockedIncrement(&extraPumpThreads);
    if (InterlockedExchange(&inside.armed, 0)) {
        inside.threadId = GetCurrentThreadId();
        InterlockedIncrement(inside.arrived);
        while (!*inside.go)
            YieldProcessor();
        for (volatile int i = 0; i < inside.jitter; ++i)
            YieldProcessor();
        Mark(kMarkBegin + inside.call.op, kB, 0);
        racingInside = true;
        int r = PerformInside();
        racingInside = false;
        if (slot != currentSlot)
            for (;;)
                Sleep(INFINITE);
        Mark(kMarkEnd + inside.call.op, kB, r);
        inside.result = r;
        SetEvent(inside.finished);
        return;
    }
    Sleep(0);
}

template <int Slot> void SlotPump()
{
    RacePump(Slot);
}

// At most this many copies of the plug-in in one process, each used once;
// a test stops early once kMaxAbandoned of its copies are stuck.
enum { kSlots = 256, kMaxAbandoned = 20 };
int slotsTaken;
int copiesAbandoned; // in this process: they keep the encoder library loaded

int TakeSlot()
{
    if (slotsTaken >= kSlots)
        FailProcess("RACE: no copies of the plug-in left in this process");
    return slotsTaken++;
}

template <size_t... K> std::array<HostPump, sizeof...(K)> MakePumps(std::index_sequence<K...>)
{
    return { { SlotPump<(int)K>... } };
}

const std::array<HostPump, kSlots> kSlotPumps = MakePumps(std::make_index_sequence<kSlots>());

struct Pair {
    Op a, b;
};

using RaceParam = std::tuple<State, int>;
const Pair kPairs[] = {
    { kOpen, kOpen },   { kOpen, kWrite },  { kOpen, kClose },        { kOpen, kSetParameter },
    { kWrite, kWrite }, { kWrite, kClose }, { kWrite, kSetParameter }, { kClose, kClose },
    { kClose, kSetParameter }, { kSetParameter, kSetParameter },
};
// A on a host thread, B inside hostPump.
const Pair kInsidePairs[] = {
    { kOpen, kOpen },  { kOpen, kWrite },  { kOpen, kClose },  { kWrite, kOpen },
    { kWrite, kWrite }, { kWrite, kClose }, { kClose, kOpen }, { kClose, kWrite },
    { kClose, kClose }, { kSetParameter, kOpen }, { kSetParameter, kWrite },
    { kSetParameter, kClose },
};

const Pair& PairOf(const RaceParam& param)
{
    int i = std::get<1>(param);
    return std::get<0>(param) == kPumpingInside ? kInsidePairs[i] : kPairs[i];
}

// Entry 1 gets type 4, entry 2 type 6, entry 3 type 5.
int ParamTypeOfEntry(int entry)
{
    return entry == 1 ? 4 : entry == 2 ? 6 : 5;
}

// One host call as the record shows it: its marks, and the encoder entries
// begun on its thread in between.
struct CallRecord {
    Op op;
    int result = -100;
    bool ended = false;
    std::vector<LogEvent> entries;
};
using Calls = std::map<Role, std::vector<CallRecord>>;
using Problems = std::vector<std::string>;

const int kOpenOrder[] = { 1, 2, 3, 4, 6, 5, 7 };

class RaceTest : public PluginTest, public ::testing::WithParamInterface<RaceParam> {
protected:
    void SetUp() override;
    void TearDown() override;

    bool LoadInstance();
    bool UnloadInstance();
    void Abandon();
    Worker* NewWorker(Role role);
    void Start(Worker* w, const Call& call, volatile LONG* go, volatile LONG* arrived, int jitter);
    bool Finish(Worker* w, DWORD ms = kCallLimitMs);
    bool HelperCall(const Call& call, int* result);
    void RunTry(int index);
    std::vector<std::string> Check(const Call& a, const Call& b, int cleanupResult,
                                   bool pumpReleased) const;
    std::string ShowLog() const;

    // The rules Check reads from the record, one each.
    std::map<DWORD, Role> HostRoles() const;
    bool LateWriteAllowed() const;
    bool RunOpenBeforeRace() const;
    Calls CallsInRecord(const std::vector<LogEvent>& log, Problems& problems) const;
    void CheckEntriesNeverOverlap(const std::vector<LogEvent>& log, Problems& problems) const;
    void CheckEncoderSequence(const std::vector<LogEvent>& log, Problems& problems) const;
    int CheckEachCall(const Calls& calls, const Call& a, const Call& b, Problems& problems) const;
    void CheckOpen(Role who, const std::string& name, const CallRecord& c, const Call& a,
                   const Call& b, Problems& problems) const;
    void CheckOpenParameters(Role who, const std::string& name, const CallRecord& c,
                             const Call& a, const Call& b, Problems& problems) const;
    void CheckClose(const std::string& name, const CallRecord& c, Problems& problems) const;
    void CheckWrite(Role who, const std::string& name, const CallRecord& c, intptr_t tag,
                    Problems& problems) const;
    void CheckSetParameter(const std::string& name, const CallRecord& c, Problems& problems) const;
    void CheckRunClosedOnce(const Calls& calls, int cleanupResult, Problems& problems) const;
    void CheckPumpThreads(int opened, bool pumpReleased, Problems& problems) const;

    State state = kIdle;
    Pair pair{ kOpen, kOpen };
    Rng rng{ 0 };
    HMODULE comdlg32 = nullptr;
    std::unique_ptr<Watchdog> dog;

    // The copy of the plug-in in use.
    int slot = 0;
    HMODULE module = nullptr;
    PluginDescriptor* d = nullptr;
    std::unique_ptr<PluginPatches> patches;
    bool encoderLoaded = false;
    std::map<int, std::set<int32_t>> params; // by type: what the next Open may pass

    Worker* a = nullptr;
    Worker* b = nullptr;
    Worker* helper = nullptr;
    intptr_t setupTag = 0;
    std::string tryText;

    int tries = 0, hangs = 0, mismatches = 0, leaks = 0, printed = 0;
};

void RaceTest::SetUp()
{
    PluginTest::SetUp();
    // The plug-in imports comdlg32; held here, it is not loaded and unloaded
    // with every reload.
    comdlg32 = LoadLibraryA("comdlg32.dll");
    state = std::get<0>(GetParam());
    pair = PairOf(GetParam());
    inside.finished = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    rng = Rng(1000 * state + std::get<1>(GetParam()));
    dog.reset(new Watchdog(kStressRaces, [this] { return tryText; }));
    SetCrashContext(kStressRaces, [this] { return tryText; });
    UnloadPlugin();
    slot = TakeSlot();
    InterlockedExchange(&currentSlot, slot);
    LogEncoderCalls(RaceHook);
    ASSERT_TRUE(LoadInstance());
    a = NewWorker(kA);
    b = NewWorker(kB);
    helper = NewWorker(kHelper);
}

void RaceTest::TearDown()
{
    for (Worker* w : { a, b, helper }) {
        if (w == nullptr || w->abandoned)
            continue;
        w->quit = 1;
        SetEvent(w->wake);
        WaitForSingleObject(w->thread, 5000);
    }
    if (d != nullptr)
        EXPECT_TRUE(UnloadInstance()) << "the plug-in stayed loaded";
    StopLoggingEncoderCalls();
    ForgetCreatedThreads();
    dog.reset();
    if (copiesAbandoned == 0)
        PluginTest::TearDown();
    FreeLibrary(comdlg32);
    CloseHandle(inside.finished);
}

Worker* RaceTest::NewWorker(Role role)
{
    // Never freed: an abandoned worker may still wake up inside the plug-in.
    Worker* w = new Worker;
    w->role = role;
    w->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w->finished = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w->thread = CreateThread(nullptr, 0, WorkerMain, w, 0, &w->id);
    return w;
}

bool RaceTest::LoadInstance()
{
    // A copy under a name of its own is a module with state of its own, and
    // one that a test before has left stuck is never met again.
    std::string path = installDir() + "RuvexRace" + std::to_string(slot) + ".dll";
    if (!CopyFileA((ExeDir() + "Ruvex.dll").c_str(), path.c_str(), FALSE))
        return false;
    dog->Begin("loading the plug-in", 5000);
    module = LoadLibraryA(path.c_str());
    dog->End();
    if (module == nullptr)
        return false;
    auto getter = (GetVelkAudioFunction)GetProcAddress(module, RUVEX_PLUGIN_EXPORT);
    d = getter();
    patches.reset(new PluginPatches(module));
    encoderLoaded = false;
    params = { { 4, { 0 } }, { 5, { 0 } }, { 6, { 0 } } };
    return true;
}

bool RaceTest::UnloadInstance()
{
    patches.reset();
    dog->Begin("unloading the plug-in", 5000);
    FreeLibrary(module);
    dog->End();
    const PluginDescriptor* record = d;
    bool gone = WaitUntil([record] {
        HMODULE stillThere = nullptr;
        return !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   (LPCSTR)record, &stillThere);
    }, 2000, 10);
    module = nullptr;
    d = nullptr;
    return gone;
}

// Leaves the current copy of the plug-in and the threads stuck in it behind.
void RaceTest::Abandon()
{
    for (Worker** w : { &a, &b, &helper }) {
        if (!(*w)->busy)
            continue;
        (*w)->abandoned = 1;
        *w = NewWorker((*w)->role);
    }
    patches.reset();
    module = nullptr;
    d = nullptr;
    ++copiesAbandoned;
    slot = TakeSlot();
    InterlockedExchange(&currentSlot, slot);
    if (!LoadInstance())
        FailProcess("RACE: cannot load another copy of the plug-in");
}

void RaceTest::Start(Worker* w, const Call& call, volatile LONG* go, volatile LONG* arrived,
                     int jitter)
{
    w->descriptor = d;
    w->pump = kSlotPumps[slot];
    w->call = call;
    w->result = -100;
    w->go = go;
    w->arrived = arrived;
    w->jitter = jitter;
    w->busy = 1;
    ResetEvent(w->finished);
    SetEvent(w->wake);
}

bool RaceTest::Finish(Worker* w, DWORD ms)
{
    return WaitForSingleObject(w->finished, ms) == WAIT_OBJECT_0;
}

bool RaceTest::HelperCall(const Call& call, int* result)
{
    Start(helper, call, nullptr, nullptr, 0);
    if (!Finish(helper))
        return false;
    *result = helper->result;
    return true;
}

std::string RaceTest::ShowLog() const
{
    std::map<DWORD, Role> roles = HostRoles();
    for (const CreatedThread& t : CreatedThreads())
        roles.emplace(t.id, kPumpRole);
    std::string text;
    for (const LogEvent& e : LogEvents()) {
        auto r = roles.find(e.threadId);
        std::string who = kRoleNames[r == roles.end() ? kNobody : r->second];
        if (e.kind >= kMarkEnd)
            text += " " + who + ":" + kOpNames[e.kind - kMarkEnd] + "=" + std::to_string(e.result);
        else if (e.kind >= kMarkBegin)
            text += " " + who + ":" + kOpNames[e.kind - kMarkBegin] + "(";
        else if (e.phase == 0)
            text += " " + std::to_string(e.kind) + who;
        else if (e.kind == 7 || e.kind == 9)
            text += " /" + std::to_string(e.kind);
    }
    return text;
}

// Which host thread each logged thread is; B is the pump thread when B's
// call runs inside hostPump.
std::map<DWORD, Role> RaceTest::HostRoles() const
{
    std::map<DWORD, Role> roles = { { a->id, kA }, { b->id, kB }, { helper->id, kHelper } };
    if (state == kPumpingInside)
        roles[(DWORD)inside.threadId] = kB;
    return roles;
}

// A block from a host thread racing a Close may come just after entry 9;
// one from inside hostPump comes before it, since Close waits for the
// pump's call to return.
bool RaceTest::LateWriteAllowed() const
{
    return pair.a == kWrite && pair.b == kClose;
}

bool RaceTest::RunOpenBeforeRace() const
{
    return state == kHeld || state == kPumping || state == kPumpingInside;
}

std::vector<int> KindsOf(const CallRecord& c)
{
    std::vector<int> kinds;
    for (const LogEvent& e : c.entries)
        kinds.push_back(e.kind);
    return kinds;
}

// The calls of each host thread, from their marks, each with the entries
// begun on its thread in between: every entry runs on a host thread, inside
// one of its calls.
Calls RaceTest::CallsInRecord(const std::vector<LogEvent>& log, Problems& problems) const
{
    const std::map<DWORD, Role> roles = HostRoles();
    Calls calls;
    for (const LogEvent& e : log) {
        if (e.kind >= kMarkBegin) {
            Role caller = (Role)e.first;
            if (e.kind < kMarkEnd) {
                calls[caller].push_back(CallRecord{ (Op)(e.kind - kMarkBegin) });
            } else if (!calls[caller].empty()) {
                calls[caller].back().result = e.result;
                calls[caller].back().ended = true;
            }
            continue;
        }
        if (e.phase == 1)
            continue;
        auto found = roles.find(e.threadId);
        Role who = found == roles.end() ? kNobody : found->second;
        if (who == kA || who == kB || who == kHelper) {
            std::vector<CallRecord>& mine = calls[who];
            if (mine.empty() || mine.back().ended)
                problems.push_back("entry " + std::to_string(e.kind) + " on " + kRoleNames[who] +
                                   " outside any call");
            else
                mine.back().entries.push_back(e);
        } else {
            problems.push_back("entry " + std::to_string(e.kind) +
                               " on a thread that is no host thread");
        }
    }
    return calls;
}

// No entry begins while another is running, except blocks beside blocks,
// and a block racing a Close.
void RaceTest::CheckEntriesNeverOverlap(const std::vector<LogEvent>& log, Problems& problems) const
{
    const bool lateWriteAllowed = LateWriteAllowed();
    std::vector<std::pair<int, DWORD>> running;
    for (const LogEvent& e : log) {
        if (e.kind >= kMarkBegin)
            continue;
        if (e.phase == 1) {
            for (size_t i = 0; i < running.size(); ++i)
                if (running[i].first == e.kind && running[i].second == e.threadId) {
                    running.erase(running.begin() + i);
                    break;
                }
            continue;
        }
        for (const auto& r : running) {
            bool blocks = e.kind == 8 && r.first == 8;
            bool raced = lateWriteAllowed && (e.kind == 8 || r.first == 8) &&
                         (e.kind == 9 || r.first == 9);
            if (!blocks && !raced)
                problems.push_back("entry " + std::to_string(e.kind) + " began while entry " +
                                   std::to_string(r.first) + " was running");
        }
        running.push_back({ e.kind, e.threadId });
    }
}

// The encoder's protocol: entries 1..7 of one Open in a row on one thread,
// 8 only into an open output, 9 once per open output, and nothing left
// open after the helper's Close.
void RaceTest::CheckEncoderSequence(const std::vector<LogEvent>& log, Problems& problems) const
{
    const bool lateWriteAllowed = LateWriteAllowed();
    enum { kClosed, kOpening, kOutputOpen } enc = kClosed;
    DWORD openingThread = 0;
    int next = 0;
    auto fail = [&problems](const std::string& p) { problems.push_back(p); };
    for (const LogEvent& e : log) {
        if (e.kind >= kMarkBegin)
            continue;
        if (e.phase == 1) {
            if (e.kind == 7 && enc == kOpening)
                enc = kOutputOpen;
            continue;
        }
        switch (e.kind) {
        case 1:
            if (enc != kClosed)
                fail(enc == kOpening ? "two Opens reached the encoder at once"
                                     : "an Open reached the encoder while a run was open");
            enc = kOpening;
            openingThread = e.threadId;
            next = 1;
            break;
        case 2: case 3: case 4: case 5: case 6: case 7:
            if (enc != kOpening || e.threadId != openingThread || next >= 7 ||
                kOpenOrder[next] != e.kind)
                fail("entry " + std::to_string(e.kind) + " out of an Open's order");
            ++next;
            break;
        case 8:
            if (enc != kOutputOpen && !(lateWriteAllowed && enc == kClosed))
                fail("a block reached the encoder with no open output");
            break;
        case 9:
            if (enc != kOutputOpen)
                fail("entry 9 with no open output: one run closed twice");
            enc = kClosed;
            break;
        }
    }
    if (enc != kClosed)
        fail("the encoder's output is still open after the helper's Close");
}

// Each call's result and the entries on its own thread; returns how many
// Opens opened a run.
int RaceTest::CheckEachCall(const Calls& calls, const Call& callA, const Call& callB,
                            Problems& problems) const
{
    int opened = 0;
    for (const auto& [who, list] : calls) {
        for (const CallRecord& c : list) {
            std::string name = std::string(kRoleNames[who]) + ":" + kOpNames[c.op];
            if (!c.ended) {
                problems.push_back(name + " never returned");
                continue;
            }
            switch (c.op) {
            case kOpen:
                if (c.result == 1)
                    ++opened;
                CheckOpen(who, name, c, callA, callB, problems);
                break;
            case kClose: CheckClose(name, c, problems); break;
            case kWrite:
                CheckWrite(who, name, c, who == kA ? callA.tag : who == kB ? callB.tag : setupTag,
                           problems);
                break;
            case kSetParameter: CheckSetParameter(name, c, problems); break;
            }
        }
    }
    return opened;
}

// An Open either opens a run through entries 1..7 or reaches no entry, and
// inside hostPump it never opens; see CheckOpenParameters for its values.
void RaceTest::CheckOpen(Role who, const std::string& name, const CallRecord& c,
                         const Call& callA, const Call& callB, Problems& problems) const
{
    const std::vector<int> openKinds(std::begin(kOpenOrder), std::end(kOpenOrder));
    std::vector<int> kinds = KindsOf(c);
    if (state == kPumpingInside && who == kB && c.result != 0)
        problems.push_back("Open inside hostPump returned " + std::to_string(c.result));
    if (!(c.result == 1 && kinds == openKinds) && !(c.result == 0 && kinds.empty()))
        problems.push_back(name + " returned " + std::to_string(c.result) + " after " +
                           std::to_string(kinds.size()) + " entries");
    CheckOpenParameters(who, name, c, callA, callB, problems);
}

// Entries 1..3 pass what the plug-in held before the race, or what a racing
// SetParameter of the same type set; the helper's Open comes after the race.
void RaceTest::CheckOpenParameters(Role who, const std::string& name, const CallRecord& c,
                                   const Call& callA, const Call& callB,
                                   Problems& problems) const
{
    for (const LogEvent& e : c.entries) {
        if (e.kind > 3)
            continue;
        int type = ParamTypeOfEntry(e.kind);
        std::set<int32_t> ok = params.at(type);
        for (const Call* other : { &callA, &callB })
            if (who != kHelper && other->op == kSetParameter && other->type == type)
                ok.insert(other->value);
        if (!ok.count((int32_t)e.first))
            problems.push_back(name + " passed " + std::to_string(e.first) + " for type " +
                               std::to_string(type));
    }
}

// A Close either closes the run through entry 9 alone and returns its
// answer, or reaches no entry and returns 0.
void RaceTest::CheckClose(const std::string& name, const CallRecord& c, Problems& problems) const
{
    std::vector<int> kinds = KindsOf(c);
    if (!(c.result == kResult9 && kinds == std::vector<int>{ 9 }) &&
        !(c.result == 0 && kinds.empty()))
        problems.push_back(name + " returned " + std::to_string(c.result) + " after " +
                           std::to_string(kinds.size()) + " entries");
}

// A Write returns 1 and hands its own block, if at all, to one entry 8.
// A run that was open before the race and that nobody closes must take the
// block, and so must a run whose block comes from inside its own hostPump.
void RaceTest::CheckWrite(Role who, const std::string& name, const CallRecord& c, intptr_t tag,
                          Problems& problems) const
{
    std::vector<int> kinds = KindsOf(c);
    if (c.result != 1)
        problems.push_back(name + " returned " + std::to_string(c.result));
    if (kinds.size() > 1 || (kinds.size() == 1 && (kinds[0] != 8 || c.entries[0].first != tag ||
                                                   c.entries[0].second != who)))
        problems.push_back(name + " reached the wrong entries");
    bool closing = pair.a == kClose || pair.b == kClose;
    bool fromInside = state == kPumpingInside && who == kB;
    if (RunOpenBeforeRace() && (!closing || fromInside) && kinds.empty())
        problems.push_back(name + ": the block was lost");
}

void RaceTest::CheckSetParameter(const std::string& name, const CallRecord& c,
                                 Problems& problems) const
{
    if (c.result != 1 || !c.entries.empty())
        problems.push_back(name + " returned " + std::to_string(c.result));
}

// The run open before the race is ended by exactly one of the Closes, and
// the helper's Close finds a run to close or none.
void RaceTest::CheckRunClosedOnce(const Calls& calls, int cleanupResult, Problems& problems) const
{
    if (RunOpenBeforeRace()) {
        int closed = 0, closes = 0;
        for (Role who : { kA, kB }) {
            auto found = calls.find(who);
            if (found == calls.end())
                continue;
            for (const CallRecord& c : found->second)
                if (c.op == kClose) {
                    ++closes;
                    closed += c.result == kResult9;
                }
        }
        if (closes > 0 && closed != 1)
            problems.push_back(std::to_string(closed) + " of " + std::to_string(closes) +
                               " Closes ended the run that was open");
    }
    if (cleanupResult != 0 && cleanupResult != kResult9)
        problems.push_back("the helper's Close returned " + std::to_string(cleanupResult));
}

// One pump thread per successful Open, and hostPump called only by the
// run's own thread while it pumps. (RunTry checks that none outlives Close.)
void RaceTest::CheckPumpThreads(int opened, bool pumpReleased, Problems& problems) const
{
    int created = 0;
    for (const CreatedThread& t : CreatedThreads())
        if (t.creator == module)
            ++created;
    if (created != opened)
        problems.push_back(std::to_string(created) + " pump threads for " +
                           std::to_string(opened) + " successful Opens");
    if (strayPumps != 0)
        problems.push_back("hostPump called " + std::to_string(strayPumps) +
                           " times outside pumping (before the first block, or after Close began)");
    if (extraPumpThreads != 0)
        problems.push_back("hostPump called from a second pump thread");
    if (!pumpReleased)
        problems.push_back("a block reached an open output, but hostPump was never called");
}

// The contract, read from the record of one try: setup, the two calls, the
// helper's closing Close.
std::vector<std::string> RaceTest::Check(const Call& callA, const Call& callB,
                                         int cleanupResult, bool pumpReleased) const
{
    Problems problems;
    const std::vector<LogEvent> log = LogEvents();
    Calls calls = CallsInRecord(log, problems);
    CheckEntriesNeverOverlap(log, problems);
    CheckEncoderSequence(log, problems);
    int opened = CheckEachCall(calls, callA, callB, problems);
    CheckRunClosedOnce(calls, cleanupResult, problems);
    CheckPumpThreads(opened, pumpReleased, problems);
    return problems;
}

void RaceTest::RunTry(int index)
{
    // Timing varies from try to try: how long each thread waits after the
    // release, and which entry runs slowly on the racing threads.
    auto logUniform = [this](int maxBits) {
        int bits = rng.Below(maxBits + 1);
        return bits == 0 ? 0 : (int)(rng.Next() & ((1u << bits) - 1));
    };
    int jitterA = logUniform(14), jitterB = logUniform(14);
    static const int kSlowKinds[] = { 0, 0, 1, 7, 8, 9 };
    slowKind = kSlowKinds[rng.Below(6)];
    slowSpins = logUniform(14);

    Call callA{ pair.a }, callB{ pair.b };
    for (auto [call, role] : { std::pair<Call*, int>{ &callA, kA }, { &callB, kB } }) {
        call->tag = 0x10000000 + index * 8 + role;
        if (call->op == kSetParameter) {
            static const int kTypes[] = { 4, 5, 6 };
            call->type = kTypes[rng.Below(3)];
            call->value = 100000 + index * 8 + role;
        }
    }
    std::ostringstream text;
    text << "race " << kStateNames[state] << " " << Describe(callA) << " | " << Describe(callB)
         << ", try " << index << " (jitter " << jitterA << "/" << jitterB << ", entry "
         << slowKind << " slowed by " << slowSpins << ")";
    tryText = text.str();

    auto hang = [this](const std::string& what) {
        ++hangs;
        InterlockedIncrement(&Tally(kStressRaces).hangs);
        if (printed++ < 5)
            ADD_FAILURE() << "HANG: " << what << " in " << tryText << "\nrecord:" << ShowLog();
        Abandon();
    };

    if (state == kJustLoaded) {
        if (!UnloadInstance()) {
            ++leaks;
            InterlockedIncrement(&Tally(kStressRaces).leaks);
            if (printed++ < 5)
                ADD_FAILURE() << "the plug-in stayed loaded after FreeLibrary, before " << tryText;
            Abandon();
        } else if (!LoadInstance()) {
            FailProcess("RACE: cannot load the plug-in again");
        }
    }
    LogClear();
    ForgetCreatedThreads();
    encoderState = 0;
    strayPumps = extraPumpThreads = pumpCalls = 0;
    pumpThreadThisTry = 0;
    FakeControl().result7 = 1;
    FakeControl().result9 = kResult9;

    int r = 0;
    if (state == kIdle && !encoderLoaded) {
        if (!HelperCall(Call{ kOpen }, &r) || !HelperCall(Call{ kClose }, &r))
            return hang("loading the encoder");
    }
    if (state == kHeld || state == kPumping || state == kPumpingInside) {
        if (!HelperCall(Call{ kOpen }, &r))
            return hang("the setup's Open");
    }
    if (state == kPumping || state == kPumpingInside) {
        Call first{ kWrite };
        first.tag = setupTag = 0x20000000 + index;
        if (!HelperCall(first, &r))
            return hang("the setup's Write");
        WaitUntil([] { return pumpCalls != 0; }, kCallLimitMs, 0);
    }
    // What the setup's Open passed is what the plug-in holds.
    for (const LogEvent& e : LogEvents()) {
        if (e.phase != 0 || e.kind < 1 || e.kind > 3)
            continue;
        std::set<int32_t>& held = params[ParamTypeOfEntry(e.kind)];
        if (held.count((int32_t)e.first))
            held = { (int32_t)e.first };
    }

    volatile LONG go = 0, arrived = 0;
    Start(a, callA, &go, &arrived, jitterA);
    if (state == kPumpingInside) {
        inside.call = callB;
        inside.descriptor = d;
        inside.pump = kSlotPumps[slot];
        inside.go = &go;
        inside.arrived = &arrived;
        inside.jitter = jitterB;
        inside.result = -100;
        ResetEvent(inside.finished);
        InterlockedExchange(&inside.armed, 1);
    } else {
        Start(b, callB, &go, &arrived, jitterB);
    }
    DWORD start = GetTickCount();
    while (arrived < 2 && GetTickCount() - start < kCallLimitMs)
        YieldProcessor();
    bool pumpCame = arrived == 2 || state != kPumpingInside;
    InterlockedExchange(&inside.armed, 0);
    InterlockedExchange(&go, 1);
    bool doneA = Finish(a);
    bool doneB = state == kPumpingInside
                     ? WaitForSingleObject(inside.finished, kCallLimitMs) == WAIT_OBJECT_0
                     : Finish(b);
    if (!pumpCame)
        return hang("hostPump was not called to take B's call");
    if (!doneA || !doneB)
        return hang(std::string(!doneA ? "A's " + Describe(callA) : "") +
                    (!doneA && !doneB ? " and " : "") + (!doneB ? "B's " + Describe(callB) : ""));

    // A block in an open output lets the pump go.
    bool pumpReleased = true;
    if (encoderState == 2) {
        pumpReleased = WaitUntil([] { return pumpCalls != 0; }, 1000, 0);
    }
    int cleanup = 0;
    if (!HelperCall(Call{ kClose }, &cleanup))
        return hang("the helper's Close after the race");

    bool threadLeft = false;
    for (const CreatedThread& t : CreatedThreads())
        if (t.creator == module && !ThreadEnded(t, 1000))
            threadLeft = true;

    std::vector<std::string> problems = Check(callA, callB, cleanup, pumpReleased);
    for (const LogEvent& e : LogEvents())
        if (e.kind == kMarkEnd + kOpen && e.result == 1)
            encoderLoaded = true;
    // What the next Open may pass.
    if (callA.op == kSetParameter && callB.op == kSetParameter && callA.type == callB.type)
        params[callA.type] = { callA.value, callB.value };
    else
        for (const Call* c : { &callA, &callB })
            if (c->op == kSetParameter)
                params[c->type] = { c->value };

    if (threadLeft) {
        problems.push_back("a pump thread was still running 1 s after Close");
        ++leaks;
        InterlockedIncrement(&Tally(kStressRaces).leaks);
    }
    if (!problems.empty()) {
        ++mismatches;
        InterlockedIncrement(&Tally(kStressRaces).mismatches);
        if (printed++ < 5) {
            std::string all;
            std::set<std::string> seen;
            for (const std::string& p : problems)
                if (seen.insert(p).second)
                    all += "\n  " + p;
            ADD_FAILURE() << tryText << ":" << all << "\nrecord:" << ShowLog();
        }
    }
    if (threadLeft)
        Abandon();
}

TEST_P(RaceTest, TwoThreadsReleasedTogether)
{
    const int count = StressScaled(250, 2500);
    const int firstSlot = slot;
    for (int i = 0; i < count && slot - firstSlot < kMaxAbandoned; ++i) {
        RunTry(i);
        ++tries;
        InterlockedIncrement(&Tally(kStressRaces).count);
    }
    EXPECT_EQ(0, hangs) << "of " << tries << " tries";
    EXPECT_EQ(0, mismatches) << "of " << tries << " tries";
    EXPECT_EQ(0, leaks) << "of " << tries << " tries";
    printf("%s %s|%s: %d tries, %d hangs, %d mismatches, %d leaks\n", kStateNames[state],
           kOpNames[pair.a], kOpNames[pair.b], tries, hangs, mismatches, leaks);
}

std::string RaceName(const ::testing::TestParamInfo<RaceParam>& info)
{
    const Pair& p = PairOf(info.param);
    return std::string(kStateNames[std::get<0>(info.param)]) + "_" + kOpNames[p.a] + kOpNames[p.b];
}

INSTANTIATE_TEST_SUITE_P(
    States, RaceTest,
    ::testing::Combine(::testing::Values(kJustLoaded, kIdle, kHeld, kPumping),
                       ::testing::Range(0, (int)(sizeof kPairs / sizeof kPairs[0]))),
    RaceName);

INSTANTIATE_TEST_SUITE_P(
    Inside, RaceTest,
    ::testing::Combine(::testing::Values(kPumpingInside),
                       ::testing::Range(0, (int)(sizeof kInsidePairs / sizeof kInsidePairs[0]))),
    RaceName);

} // namespace

// The first Write is still in entry 8 when a Close on another thread asks
// the pump to stop and the pump thread ends; only then does the Write let
// the pump go. That must not undo the end that the Close is waiting for.
// The order is forced: entry 8 returns once the pump thread has ended, and
// the Close's Sleep returns once the Write has returned.
namespace {

HANDLE heldPumpThread;
volatile DWORD firstWriter, closer;
volatile LONG inFirstBlock, firstWriteReturned;

bool HoldTheFirstBlock(int kind, int phase)
{
    if (kind == 8 && phase == 0 && GetCurrentThreadId() == firstWriter) {
        InterlockedExchange(&inFirstBlock, 1);
        WaitForSingleObject(heldPumpThread, 2000);
    }
    return true;
}

void WINAPI SleepAfterTheWrite(DWORD ms)
{
    if (GetCurrentThreadId() == closer)
        WaitUntil([] { return firstWriteReturned != 0; }, 2000);
    FastSleep(ms);
}

void IdlePump()
{
    Sleep(0);
}

DWORD WINAPI WriteFirstBlock(void* descriptor)
{
    ((PluginDescriptor*)descriptor)->write(1, 2);
    InterlockedExchange(&firstWriteReturned, 1);
    return 0;
}

DWORD WINAPI CloseTheRun(void* descriptor)
{
    return (DWORD)((PluginDescriptor*)descriptor)->close();
}

HANDLE StartSuspended(LPTHREAD_START_ROUTINE routine, void* arg, volatile DWORD& id)
{
    DWORD tid = 0;
    HANDLE h = CreateThread(nullptr, 0, routine, arg, CREATE_SUSPENDED, &tid);
    id = tid;
    ResumeThread(h);
    return h;
}

} // namespace

class FirstWriteRaceTest : public PluginTest {
protected:
    void TearDown() override
    {
        StopLoggingEncoderCalls();
        patches.reset();
        ForgetCreatedThreads();
        PluginTest::TearDown();
    }
    std::unique_ptr<PluginPatches> patches;
};

TEST_F(FirstWriteRaceTest, CloseWhileTheFirstBlockIsInTheEncoder)
{
    firstWriter = closer = 0;
    inFirstBlock = firstWriteReturned = 0;
    patches.reset(new PluginPatches(plugin, SleepAfterTheWrite));
    LogEncoderCalls(HoldTheFirstBlock);
    ASSERT_EQ(1, descriptor->open(IdlePump));
    std::vector<CreatedThread> threads = CreatedThreads();
    ASSERT_EQ(1u, threads.size());
    heldPumpThread = threads[0].handle;

    HANDLE writer = StartSuspended(WriteFirstBlock, descriptor, firstWriter);
    ASSERT_TRUE(WaitUntil([] { return inFirstBlock != 0; }, 2000));
    HANDLE closing = StartSuspended(CloseTheRun, descriptor, closer);
    if (WaitForSingleObject(closing, 5000) != WAIT_OBJECT_0)
        FailProcess("HANG: FirstWriteRaceTest: Close did not return within 5 s; the first "
                    "Write, still in entry 8 while Close stopped the pump, returned after the "
                    "pump thread had ended");
    DWORD closeResult = 0;
    GetExitCodeThread(closing, &closeResult);
    EXPECT_EQ(1u, closeResult);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(writer, 2000));
    EXPECT_TRUE(ThreadEnded(threads[0]));
    CloseHandle(writer);
    CloseHandle(closing);

    std::vector<int> kinds;
    for (const LogEvent& e : LogEvents())
        if (e.phase == 0)
            kinds.push_back(e.kind);
    EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 6, 5, 7, 8, 9 }), kinds);

    // The plug-in is idle again: a new run opens and closes.
    ASSERT_EQ(1, descriptor->open(IdlePump));
    descriptor->write(1, 2);
    EXPECT_EQ(1, descriptor->close());
}

// A Write on one thread is in entry 8 (held there, as it would wait for the
// encoder's lock) when a Close on another thread ends the run, and the host
// opens the next run at once. The block belongs to the run it was written
// in: it must reach the encoder before that run's entry 9, never after the
// next run's entry 7. Close waits for it; it is given half a second to
// return early, which only the fault does.
namespace {

volatile DWORD lateWriter;
volatile LONG lateWriteInside;
HANDLE releaseLateWrite;

bool HoldTheLateWrite(int kind, int phase)
{
    if (kind == 8 && phase == 0 && GetCurrentThreadId() == lateWriter) {
        InterlockedExchange(&lateWriteInside, 1);
        WaitForSingleObject(releaseLateWrite, INFINITE);
    }
    return true;
}

DWORD WINAPI WriteLateBlock(void* descriptor)
{
    ((PluginDescriptor*)descriptor)->write(3, 4);
    return 0;
}

} // namespace

TEST_F(FirstWriteRaceTest, WriteRacingCloseStaysInItsRun)
{
    lateWriter = closer = 0;
    lateWriteInside = 0;
    releaseLateWrite = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LogClear();
    LogEncoderCalls(HoldTheLateWrite);
    ASSERT_EQ(1, descriptor->open(IdlePump));
    descriptor->write(1, 2);

    HANDLE writer = StartSuspended(WriteLateBlock, descriptor, lateWriter);
    ASSERT_TRUE(WaitUntil([] { return lateWriteInside != 0; }, 5000));
    HANDLE closing = StartSuspended(CloseTheRun, descriptor, closer);
    bool closedEarly = WaitForSingleObject(closing, 500) == WAIT_OBJECT_0;
    int nextOpen = closedEarly ? descriptor->open(IdlePump) : -1;
    SetEvent(releaseLateWrite);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(writer, 5000));
    if (WaitForSingleObject(closing, 5000) != WAIT_OBJECT_0)
        FailProcess("HANG: WriteRacingCloseStaysInItsRun: Close did not return after the late Write did");
    DWORD closeResult = 0;
    GetExitCodeThread(closing, &closeResult);
    EXPECT_EQ(1u, closeResult);
    CloseHandle(writer);
    CloseHandle(closing);
    CloseHandle(releaseLateWrite);
    if (nextOpen == -1)
        nextOpen = descriptor->open(IdlePump);
    ASSERT_EQ(1, nextOpen);
    EXPECT_EQ(1, descriptor->close());

    // The late block's entry 8 (3, 4) comes before the first run's entry 9.
    std::vector<int> kinds;
    std::string order;
    for (const LogEvent& e : LogEvents())
        if (e.phase == 0) {
            kinds.push_back(e.first == 3 && e.kind == 8 ? -8 : e.kind);
            order += std::to_string(kinds.back()) + " ";
        }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 6, 5, 7, 8, -8, 9, 1, 2, 3, 4, 6, 5, 7, 9}), kinds) << order;
}
