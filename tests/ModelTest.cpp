// Random host sequences from fixed seeds, each step checked against a small
// model of what the plug-in returns and which encoder entries it calls, with
// which values, in which order and on which thread.
#include "tests/support/PluginFixture.h"
#include "tests/support/StressSupport.h"
#include "tests/support/Wait.h"

#include <sstream>

namespace {

struct SettingsRow {
    int rate, layer, bitrate;
    const char* path;
    bool inFile; // false: no settings file, the defaults
};

const SettingsRow kSettingsRows[] = {
    { 44100, 2, 128, "C:\\NONAME.MP2", false },
    { 48000, 3, 192, "C:\\out\\take.mp3", true },
    { 32000, 1, 448, "D:\\a b\\c.mp1", true },
    { 22050, 2, 64, "C:\\x.mp2", true },
};

enum class Op {
    SetParameter, Open, Write, Close, LetPump, Reload, Select, Settings,
    // run by the host pump at its next call
    CloseInside, WriteInside, OpenInside, WriteThenCloseInside, CloseThenOpenInside,
    CloseTwiceInside,
    // host Close while the pump's current call writes one more block
    CloseDuringLastWrite,
};

struct Step {
    Op op;
    intptr_t a = 0, b = 0; // SetParameter type and value, Write's arguments, a row or variant
    int result7 = 1;       // what entry 7 answers, for an Open
    int result9 = 1;       // what entry 9 answers, for a Close
};

const char* const kEncoderNames[] = { "cdecl", "stdcall", "missing-ordinal", "none" };

std::string Describe(const Step& s)
{
    std::ostringstream out;
    switch (s.op) {
    case Op::SetParameter: out << "SetParameter(" << s.a << "," << s.b << ")"; break;
    case Op::Open: out << "Open[7->" << s.result7 << "]"; break;
    case Op::Write: out << "Write(" << Hex(s.a) << "," << s.b << ")"; break;
    case Op::Close: out << "Close[9->" << s.result9 << "]"; break;
    case Op::LetPump: out << "LetPump"; break;
    case Op::Reload: out << "Reload"; break;
    case Op::Select: out << "Select(" << kEncoderNames[s.a] << ")"; break;
    case Op::Settings: out << "Settings(" << s.a << ")"; break;
    case Op::CloseInside: out << "CloseInside[9->" << s.result9 << "]"; break;
    case Op::WriteInside: out << "WriteInside(" << Hex(s.a) << "," << s.b << ")"; break;
    case Op::OpenInside: out << "OpenInside"; break;
    case Op::WriteThenCloseInside:
        out << "WriteThenCloseInside(" << Hex(s.a) << "," << s.b << ")[9->" << s.result9 << "]";
        break;
    case Op::CloseThenOpenInside: out << "CloseThenOpenInside[9->" << s.result9 << "]"; break;
    case Op::CloseTwiceInside: out << "CloseTwiceInside[9->" << s.result9 << "]"; break;
    case Op::CloseDuringLastWrite:
        out << "CloseDuringLastWrite(" << Hex(s.a) << "," << s.b << ")[9->" << s.result9 << "]";
        break;
    }
    return out.str();
}

enum class Run { None, Held, Pumping };

struct Model {
    Encoder selected = Encoder::Cdecl;
    bool encoderLoaded = false;
    bool settingsRead = false;
    int diskRow = 0, pluginRow = 0;
    int32_t rate = 0, channels = 0, bits = 0;
    Run run = Run::None;
    bool threadLeft = false; // closed from inside its hostPump, left to finish
};

// What the pump does at its next call, and what came back.
PluginDescriptor* volatile pumpDescriptor;
volatile LONG pendingAction; // an Op, or -1 for none
volatile LONG actionAcked, actionDone;
intptr_t actionFirst, actionSecond;
int actionResults[2];

volatile LONG pumpCalls, pumpAllowed, armOnFirstWrite, strayPumps, wrongPumpThread;
volatile DWORD expectedPumpThread;
volatile LONG priorityChecked, firstPumpPriority;

void ModelPump()
{
    InterlockedIncrement(&pumpCalls);
    if (!pumpAllowed)
        InterlockedIncrement(&strayPumps);
    if (GetCurrentThreadId() != expectedPumpThread)
        InterlockedIncrement(&wrongPumpThread);
    if (InterlockedExchange(&priorityChecked, 1) == 0)
        firstPumpPriority = GetThreadPriority(GetCurrentThread());
    LONG action = InterlockedExchange(&pendingAction, -1);
    if (action == -1) {
        Sleep(0);
        return;
    }
    PluginDescriptor* d = pumpDescriptor;
    switch ((Op)action) {
    case Op::CloseInside:
        actionResults[0] = d->close();
        pumpAllowed = 0;
        break;
    case Op::WriteInside:
        actionResults[0] = d->write(actionFirst, actionSecond);
        break;
    case Op::OpenInside:
        actionResults[0] = d->open(ModelPump);
        break;
    case Op::WriteThenCloseInside:
        actionResults[0] = d->write(actionFirst, actionSecond);
        actionResults[1] = d->close();
        pumpAllowed = 0;
        break;
    case Op::CloseThenOpenInside:
        actionResults[0] = d->close();
        pumpAllowed = 0;
        actionResults[1] = d->open(ModelPump);
        break;
    case Op::CloseTwiceInside:
        actionResults[0] = d->close();
        pumpAllowed = 0;
        actionResults[1] = d->close();
        break;
    case Op::CloseDuringLastWrite:
        // The host calls Close once it sees the mark; the block follows once
        // that Close has stopped the pump and waits for this call.
        ArmCloseSignal();
        InterlockedExchange(&actionAcked, 1);
        WaitForCloseUnderWay();
        actionResults[0] = d->write(actionFirst, actionSecond);
        break;
    default:
        break;
    }
    InterlockedExchange(&actionDone, 1);
}

// Pumping may start once the first block is in the encoder, not before.
bool ArmPumpOnFirstWrite(int kind, int phase)
{
    if (kind == 8 && phase == 1 && InterlockedExchange(&armOnFirstWrite, 0))
        InterlockedExchange(&pumpAllowed, 1);
    return true;
}

enum Where { kHost, kPump };

struct Expected {
    int kind;
    intptr_t first, second;
    Where where;
    std::string text; // entry 7
};

std::string Show(const LogEvent& e, DWORD host, DWORD pump)
{
    std::ostringstream out;
    out << e.kind;
    if (e.kind == 7)
        out << "(" << e.text << ")";
    else if (e.kind == 8)
        out << "(" << Hex(e.first) << "," << e.second << ")";
    else if (e.kind != 9)
        out << "(" << e.first << ")";
    out << "@" << (e.threadId == host ? "host" : e.threadId == pump ? "pump" : "other");
    return out.str();
}

std::string Show(const Expected& e)
{
    std::ostringstream out;
    out << e.kind;
    if (e.kind == 7)
        out << "(" << e.text << ")";
    else if (e.kind == 8)
        out << "(" << Hex(e.first) << "," << e.second << ")";
    else if (e.kind != 9)
        out << "(" << e.first << ")";
    out << "@" << (e.where == kHost ? "host" : "pump");
    return out.str();
}

class ModelTest : public PluginTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // The plug-in imports comdlg32; held here, it is not loaded and
        // unloaded with every reload, which costs tens of milliseconds.
        comdlg32 = LoadLibraryA("comdlg32.dll");
        hostThread = GetCurrentThreadId();
        dog.reset(new Watchdog(kStressSequences, [this] { return Context(); }));
        SetCrashContext(kStressSequences, [this] { return Context(); });
        LogEncoderCalls(ArmPumpOnFirstWrite);
    }

    void TearDown() override
    {
        patches.reset();
        StopLoggingEncoderCalls();
        dog.reset();
        ForgetCreatedThreads();
        PluginTest::TearDown();
        FreeLibrary(comdlg32);
    }

    std::string Context() const
    {
        return "seed " + std::to_string(seed) + ", sequence: " + sequence;
    }

    void Guard(const char* what) { dog->Begin(what); }
    void Unguard() { dog->End(); }

    void WaitFor(volatile LONG& flag, const char* what)
    {
        Guard(what);
        WaitUntil([&flag] { return flag != 0; }, INFINITE, 0);
        Unguard();
    }

    void UnloadAndWait();
    void Reload();
    void StartSequence(uint64_t seed);
    Step NextStep(Rng& rng) const;
    std::string Execute(const Step& s);
    std::string Compare(const std::vector<Expected>& want) const;
    std::vector<Expected> OpenEntries(Where where) const;
    std::string CheckThreads() const;

    std::unique_ptr<Watchdog> dog;
    std::unique_ptr<PluginPatches> patches;
    HMODULE comdlg32 = nullptr;
    DWORD hostThread = 0;
    Model m;
    uint64_t seed = 0;
    std::string sequence;
};

void ModelTest::UnloadAndWait()
{
    patches.reset();
    Guard("unloading the plug-in");
    if (plugin != nullptr) {
        FreeLibrary(plugin);
        plugin = nullptr;
    }
    WaitUntil([] { return GetModuleHandleA("Ruvex.dll") == nullptr; }, INFINITE);
    for (const CreatedThread& t : CreatedThreads())
        while (!ThreadEnded(t, 1))
            ;
    Unguard();
}

void ModelTest::Reload()
{
    UnloadAndWait();
    LoadPlugin();
    patches.reset(new PluginPatches(plugin, SleepSignallingClose));
    pumpDescriptor = descriptor;
}

void ModelTest::StartSequence(uint64_t s)
{
    seed = s;
    sequence.clear();
    pendingAction = -1;
    pumpAllowed = 1;
    if (descriptor != nullptr) {
        Guard("closing what the last sequence left open");
        descriptor->close();
        Unguard();
    }
    Reload();
    ForgetCreatedThreads();
    m = Model();
    SelectEncoder(Encoder::Cdecl);
    DeleteFileA(settingsFile().c_str());
    strayPumps = wrongPumpThread = 0;
    pumpAllowed = 0;
    armOnFirstWrite = 0;
}

Step ModelTest::NextStep(Rng& rng) const
{
    struct Weighted { Op op; int none, held, pumping; };
    static const Weighted table[] = {
        { Op::SetParameter, 15, 10, 5 },
        { Op::Open, 35, 10, 5 },
        { Op::Write, 8, 35, 20 },
        { Op::Close, 8, 15, 15 },
        { Op::LetPump, 2, 5, 5 },
        { Op::Reload, 6, 0, 0 },
        { Op::Select, 5, 2, 2 },
        { Op::Settings, 4, 2, 2 },
        { Op::CloseInside, 0, 0, 8 },
        { Op::WriteInside, 0, 0, 8 },
        { Op::OpenInside, 0, 0, 4 },
        { Op::WriteThenCloseInside, 0, 0, 4 },
        { Op::CloseThenOpenInside, 0, 0, 3 },
        { Op::CloseTwiceInside, 0, 0, 2 },
        { Op::CloseDuringLastWrite, 0, 0, 3 },
    };
    auto weight = [this](const Weighted& w) {
        return m.run == Run::None ? w.none : m.run == Run::Held ? w.held : w.pumping;
    };
    int total = 0;
    for (const Weighted& w : table)
        total += weight(w);
    int pick = rng.Below(total);
    Step s{ Op::LetPump };
    for (const Weighted& w : table) {
        if (pick < weight(w)) {
            s.op = w.op;
            break;
        }
        pick -= weight(w);
    }
    static const int kTypes[] = { 4, 5, 6, 4, 5, 6, 4, 5, 6, 9, 0, 7, -1, 3, 100 };
    static const int kResults9[] = { 1, 1, 1, 0, 7, -2, 12345 };
    s.a = (intptr_t)rng.Next();
    s.b = rng.Below(5004) - 3;
    s.result7 = rng.Chance(85) ? 1 : 0;
    s.result9 = kResults9[rng.Below(7)];
    if (s.op == Op::SetParameter) {
        s.a = kTypes[rng.Below(15)];
        s.b = rng.Chance(10) ? -rng.Below(10) : rng.Below(96001);
    } else if (s.op == Op::Select) {
        static const Encoder kChoices[] = { Encoder::Cdecl, Encoder::Stdcall,
                                            Encoder::Cdecl, Encoder::Stdcall,
                                            Encoder::None,  Encoder::MissingOrdinal };
        s.a = (intptr_t)kChoices[rng.Below(6)];
    } else if (s.op == Op::Settings) {
        s.a = rng.Below(4);
    }
    return s;
}

std::vector<Expected> ModelTest::OpenEntries(Where where) const
{
    const SettingsRow& row = kSettingsRows[m.pluginRow];
    return { { 1, m.rate, 0, where }, { 2, m.bits, 0, where }, { 3, m.channels, 0, where },
             { 4, row.rate, 0, where }, { 6, row.layer, 0, where }, { 5, row.bitrate, 0, where },
             { 7, 0, 0, where, row.path } };
}

std::string ModelTest::Compare(const std::vector<Expected>& want) const
{
    std::vector<LogEvent> got;
    bool inEntry = false;
    std::string problem;
    for (const LogEvent& e : LogEvents()) {
        if (e.phase == 0) {
            if (inEntry)
                problem = "entry " + std::to_string(e.kind) + " began inside another entry";
            inEntry = true;
            got.push_back(e);
        } else {
            inEntry = false;
        }
    }
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
        const Expected& w = want[i];
        const LogEvent& g = got[i];
        DWORD thread = w.where == kHost ? hostThread : expectedPumpThread;
        same = g.kind == w.kind && g.threadId == thread &&
               (w.kind == 7 ? w.text == g.text
                            : w.kind == 9 || (g.first == w.first && g.second == w.second));
    }
    if (same && problem.empty())
        return "";
    std::string text = "encoder saw [";
    for (const LogEvent& e : got)
        text += " " + Show(e, hostThread, expectedPumpThread);
    text += " ], expected [";
    for (const Expected& e : want)
        text += " " + Show(e);
    text += " ]";
    return problem.empty() ? text : problem + "; " + text;
}

std::string ModelTest::CheckThreads() const
{
    if (strayPumps != 0)
        return "hostPump called " + std::to_string(strayPumps) +
               " times outside pumping (before the first Write or after Close)";
    if (wrongPumpThread != 0)
        return "hostPump called " + std::to_string(wrongPumpThread) +
               " times on a thread other than the run's pump thread";
    if (priorityChecked && firstPumpPriority != THREAD_PRIORITY_HIGHEST)
        return "pump thread priority " + std::to_string(firstPumpPriority);
    int live = LiveCreatedThreads();
    int allowed = (m.run != Run::None ? 1 : 0) + (m.threadLeft ? 1 : 0);
    if (live > allowed)
        return std::to_string(live) + " pump threads alive, expected at most " +
               std::to_string(allowed);
    return "";
}

std::string ModelTest::Execute(const Step& s)
{
    LogClear();
    int threadsBefore = CreatedThreadCount();
    std::vector<Expected> want;
    std::string problem;
    auto expectResult = [&problem](const char* what, int got, int expected) {
        if (got != expected && problem.empty())
            problem = std::string(what) + " returned " + std::to_string(got) + ", expected " +
                      std::to_string(expected);
    };
    auto runInside = [this](const Step& step) {
        actionFirst = step.a;
        actionSecond = step.b;
        actionResults[0] = actionResults[1] = -100;
        actionAcked = actionDone = 0;
        FakeControl().result9 = step.result9;
        InterlockedExchange(&pendingAction, (LONG)step.op);
    };
    auto closeRun = [this](Where where) {
        m.run = Run::None;
        m.threadLeft = where == kPump;
    };
    int expectedThreads = 0;

    switch (s.op) {
    case Op::SetParameter: {
        Guard("SetParameter");
        int r = descriptor->setParameter((int32_t)s.a, (int32_t)s.b);
        Unguard();
        expectResult("SetParameter", r, s.a == 9 ? 0 : 1);
        if (s.a == 4)
            m.rate = (int32_t)s.b;
        else if (s.a == 5)
            m.channels = (int32_t)s.b;
        else if (s.a == 6)
            m.bits = (int32_t)s.b;
        break;
    }
    case Op::Open: {
        FakeControl().result7 = s.result7;
        std::vector<CreatedThread> before = CreatedThreads();
        Guard("Open");
        int r = descriptor->open(ModelPump);
        Unguard();
        int expected = 0;
        if (m.run == Run::None) {
            bool loads = m.encoderLoaded ||
                         m.selected == Encoder::Cdecl || m.selected == Encoder::Stdcall;
            if (loads) {
                if (!m.encoderLoaded && !m.settingsRead) {
                    m.pluginRow = m.diskRow;
                    m.settingsRead = true;
                }
                m.encoderLoaded = true;
                want = OpenEntries(kHost);
                if (s.result7 != 0) {
                    expected = 1;
                    expectedThreads = 1;
                }
            }
        }
        expectResult("Open", r, expected);
        if (r == 1 && m.threadLeft) {
            // Open reaps the thread a Close from inside its hostPump left.
            for (const CreatedThread& t : before)
                if (!ThreadEnded(t) && problem.empty())
                    problem = "Open returned before the finished pump thread had ended";
            m.threadLeft = false;
        }
        if (expected == 1) {
            m.run = Run::Held;
            std::vector<CreatedThread> now = CreatedThreads();
            if (now.size() > before.size())
                expectedPumpThread = now.back().id;
            priorityChecked = 0;
        }
        break;
    }
    case Op::Write: {
        if (m.run == Run::Held)
            armOnFirstWrite = 1;
        Guard("Write");
        int r = descriptor->write(s.a, s.b);
        Unguard();
        armOnFirstWrite = 0;
        expectResult("Write", r, 1);
        if (m.run != Run::None) {
            want = { { 8, s.a, s.b, kHost } };
            m.run = Run::Pumping;
        }
        break;
    }
    case Op::Close: {
        FakeControl().result9 = s.result9;
        Guard("Close");
        int r = descriptor->close();
        Unguard();
        pumpAllowed = 0;
        if (m.run == Run::None) {
            expectResult("Close", r, 0);
        } else {
            expectResult("Close", r, s.result9);
            want = { { 9, 0, 0, kHost } };
            std::vector<CreatedThread> threads = CreatedThreads();
            if (!threads.empty() && !ThreadEnded(threads.back()) && problem.empty())
                problem = "Close returned while the pump thread was still running";
            closeRun(kHost);
        }
        break;
    }
    case Op::LetPump: {
        if (m.run == Run::Pumping) {
            LONG target = pumpCalls + 3;
            Guard("waiting for hostPump calls");
            WaitUntil([target] { return pumpCalls >= target; }, INFINITE, 0);
            Unguard();
        } else {
            Sleep(1);
        }
        break;
    }
    case Op::Reload:
        Reload();
        m.encoderLoaded = m.settingsRead = false;
        m.rate = m.channels = m.bits = 0;
        m.threadLeft = false;
        if (GetModuleHandleA("Tobrel.dll") != nullptr)
            problem = "the encoder library outlived the plug-in";
        break;
    case Op::Select:
        SelectEncoder((Encoder)s.a);
        m.selected = (Encoder)s.a;
        break;
    case Op::Settings: {
        const SettingsRow& row = kSettingsRows[s.a];
        if (row.inFile)
            WriteSettingsFile("[RUVEX]\r\nENCFREQ=" + std::to_string(row.rate) +
                              "\r\nENCBITRATE=" + std::to_string(row.bitrate) +
                              "\r\nENCLAYER=" + std::to_string(row.layer) +
                              "\r\nOUTFILENAME=" + row.path + "\r\n");
        else
            DeleteFileA(settingsFile().c_str());
        m.diskRow = (int)s.a;
        break;
    }
    case Op::CloseInside:
    case Op::WriteInside:
    case Op::OpenInside:
    case Op::WriteThenCloseInside:
    case Op::CloseThenOpenInside:
    case Op::CloseTwiceInside:
        runInside(s);
        WaitFor(actionDone, "waiting for hostPump to run the step");
        if (s.op == Op::WriteInside || s.op == Op::WriteThenCloseInside) {
            want.push_back({ 8, s.a, s.b, kPump });
            expectResult("Write inside hostPump", actionResults[0], 1);
        }
        if (s.op == Op::OpenInside)
            expectResult("Open inside hostPump", actionResults[0], 0);
        if (s.op != Op::WriteInside && s.op != Op::OpenInside) {
            want.push_back({ 9, 0, 0, kPump });
            expectResult("Close inside hostPump",
                         actionResults[s.op == Op::WriteThenCloseInside ? 1 : 0], s.result9);
            if (s.op == Op::CloseThenOpenInside)
                expectResult("Open inside hostPump after its Close", actionResults[1], 0);
            if (s.op == Op::CloseTwiceInside)
                expectResult("second Close inside hostPump", actionResults[1], 0);
            closeRun(kPump);
        }
        break;
    case Op::CloseDuringLastWrite: {
        runInside(s);
        WaitFor(actionAcked, "waiting for hostPump to take the step");
        Guard("Close while hostPump writes");
        int r = descriptor->close();
        Unguard();
        pumpAllowed = 0;
        WaitFor(actionDone, "waiting for hostPump's last Write");
        want = { { 8, s.a, s.b, kPump }, { 9, 0, 0, kHost } };
        expectResult("Close", r, s.result9);
        expectResult("Write inside the last hostPump", actionResults[0], 1);
        closeRun(kHost);
        break;
    }
    }

    if (problem.empty())
        problem = Compare(want);
    if (problem.empty() && CreatedThreadCount() - threadsBefore != expectedThreads)
        problem = std::to_string(CreatedThreadCount() - threadsBefore) +
                  " pump threads created, expected " + std::to_string(expectedThreads);
    if (problem.empty())
        problem = CheckThreads();
    return problem;
}

TEST_P(ModelTest, RandomSequences)
{
    const int count = StressScaled(600, 2500);
    const uint64_t firstSeed = (uint64_t)GetParam() * 1000000;
    int printed = 0, mismatches = 0;
    for (int i = 0; i < count; ++i) {
        StartSequence(firstSeed + i);
        Rng rng(seed);
        int length = 4 + rng.Below(27);
        for (int n = 0; n < length; ++n) {
            Step s = NextStep(rng);
            sequence += (n ? " " : "") + Describe(s);
            std::string problem = Execute(s);
            if (!problem.empty()) {
                InterlockedIncrement(&Tally(kStressSequences).mismatches);
                ++mismatches;
                if (printed++ < 10)
                    ADD_FAILURE() << "seed " << seed << ", step " << n + 1 << " " << Describe(s)
                                  << ": " << problem << "\nsequence: " << sequence;
                break;
            }
        }
        InterlockedIncrement(&Tally(kStressSequences).count);
    }
    Guard("closing the last run");
    descriptor->close();
    Unguard();
    UnloadAndWait();
    EXPECT_EQ(0, mismatches) << "of " << count << " sequences";
}

INSTANTIATE_TEST_SUITE_P(SeedBlocks, ModelTest, ::testing::Range(0, 4));

} // namespace
