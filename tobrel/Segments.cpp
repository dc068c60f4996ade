#include "Segments.h"

#include <process.h>
#include <stdlib.h>
#include <string.h>

#include "interface/MpegBitrates.h"

namespace tobrel {

namespace {

// Input is fed to a segment's instance this many frames at a time, and a
// stop request is seen between two such pieces.
const int kPieceFrames = 16;
// Segments that may wait for a worker or for their turn to be written,
// beyond one per worker.
const int kSpareSlots = 2;
const int kMaxThreads = 16;

enum : LONG { kIdle, kQueued, kDone };

bool EnvironmentValue(const char* name, char* value, DWORD size)
{
    DWORD length = GetEnvironmentVariableA(name, value, size);
    return length > 0 && length < size;
}

// What a Layer III frame's side info says about its main data: where its
// own slot's main data starts, how many bytes before that it begins
// (main_data_begin), and its length in bits.
struct MainData {
    size_t offset;
    size_t begin;
    size_t bits;
};

bool ReadMainData(const uint8_t* p, size_t length, MainData& m)
{
    if (length < 4 || ((p[1] >> 1) & 3) != 1)
        return false;
    bool mpeg1 = ((p[1] >> 3) & 3) == 3, mono = (p[3] >> 6) == 3;
    size_t crc = (p[1] & 1) ? 0 : 2;
    size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    m.offset = 4 + crc + side;
    if (m.offset > length)
        return false;
    const uint8_t* q = p + 4 + crc;
    size_t bit = 0;
    auto read = [&](int n) {
        size_t v = 0;
        for (; n > 0; --n, ++bit)
            v = v << 1 | ((q[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v;
    };
    int channels = mono ? 1 : 2;
    m.begin = read(mpeg1 ? 9 : 8);
    // Private bits, then the scalefactor selection of MPEG-1.
    bit += mpeg1 ? (mono ? 5 : 3) + 4 * channels : (mono ? 1 : 2);
    m.bits = 0;
    for (int granule = 0; granule < (mpeg1 ? 2 : 1); ++granule)
        for (int channel = 0; channel < channels; ++channel) {
            m.bits += read(12);
            // The rest of the granule's side info for this channel.
            bit += mpeg1 ? 47 : 51;
        }
    return true;
}

} // namespace

size_t FrameLength(const uint8_t* p)
{
    // By the header's sampling_frequency field: MPEG-2's, then MPEG-1's.
    static const int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return 0;
    int version = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
    int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    if ((version != 3 && version != 2) || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return 0;
    int mpeg1 = version == 3, layer = 4 - layerBits, padding = (p[2] >> 1) & 1;
    int bitrate = kMpegBitrates[MpegBitrateRow(layer, !mpeg1)][bitrateIndex - 1] * 1000;
    int rate = kRates[mpeg1][rateIndex];
    if (layer == 1)
        return (size_t)(12 * bitrate / rate + padding) * 4;
    if (layer == 3 && !mpeg1)
        return (size_t)(72 * bitrate / rate + padding);
    return (size_t)(144 * bitrate / rate + padding);
}

bool SegmentsEnabled()
{
    char value[8];
    return !(EnvironmentValue("TOBREL_SEGMENTS", value, sizeof value) && _stricmp(value, "off") == 0);
}

int WorkerThreads()
{
    char value[16];
    if (EnvironmentValue("TOBREL_THREADS", value, sizeof value)) {
        char* end = nullptr;
        long n = strtol(value, &end, 10);
        if (end != value && *end == '\0' && n >= 1 && n <= 64)
            return (int)n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    int n = (int)info.dwNumberOfProcessors;
    return n < 1 ? 1 : n > kMaxThreads ? kMaxThreads : n;
}

SegmentLayout LayoutFor(const StreamFormat& format)
{
    // Segments of 294912 sample frames (6.7 s at 44.1 kHz): 256 frames of
    // Layers II and III. Shorter ones cost more priming and, at Layer III,
    // more joins; longer ones need more input before the second core starts
    // and leave cores idle at the end. Measured on ten minutes at Layer III
    // 128k on 15 cores, the encoder's own time: 64 frames 0.93 s, 128 0.82,
    // 256 0.69, 512 0.86.
    const int kSegmentSamples = 256 * 1152;
    SegmentLayout layout;
    switch (format.layer) {
    case 1:
        // The filterbank remembers 512 samples: two frames of 384.
        layout = {384, kSegmentSamples / 384, 2, 0, 0};
        break;
    case 2:
        // Filterbank and psychoacoustic model see one frame back.
        layout = {1152, kSegmentSamples / 1152, 1, 0, 0};
        break;
    default: {
        // Four frames bring lame's psychoacoustic model and block switching
        // to the serial stream's state: with two a join at 22.05 kHz had
        // 13 dB more noise than serial, with one 16.5 dB on a chirp; eight
        // are no better than four. lame encodes a frame once it has 224
        // samples of the next one, hence one frame of look-ahead.
        // A join hands over up to as much of the bit reservoir as lame lets
        // fit (three quarters of a frame's main data at most): without one a
        // segment's first frame cannot spend more than its own bits on an
        // attack.
        int samples = IsMpeg1Rate(format.sampleRate) ? 1152 : 576;
        layout = {samples, kSegmentSamples / samples, 4, 1, 511};
        break;
    }
    }
    return layout;
}

struct SegmentedEncoder::Slot {
    HANDLE done = nullptr;  // auto-reset, set with state = kDone
    volatile LONG state = kIdle;
    SegmentPlan plan;
    std::vector<uint8_t> input;
    size_t inputFrames = 0;
    std::vector<uint8_t> raw, output;
    // Segment 0's and the last one's, for the caller (Layer III's tag).
    std::unique_ptr<FrameEncoder> encoder;
    int leadingFrames = 0;
    // Layer III: the first kept frame's main data that lies before it, at
    // the end of the last dropped frame; it goes into the end of the
    // previous segment's last frame.
    size_t handover = 0;
    uint8_t borrowed[512];
    bool ok = false;
};

namespace {

// Copies `next`'s handed-over main data into the end of the frame that
// precedes it, where lame left as much stuffing; false, and the frame left
// alone, unless its side info shows that much room after its own main data.
bool HandOver(uint8_t* frame, size_t length, size_t handover, const uint8_t* borrowed)
{
    if (handover == 0)
        return true;
    MainData m;
    if (!ReadMainData(frame, length, m))
        return false;
    size_t used = m.begin < (m.bits + 7) / 8 ? (m.bits + 7) / 8 - m.begin : 0;
    if (length - m.offset < used + handover)
        return false;
    memcpy(frame + length - handover, borrowed, handover);
    return true;
}

// Offset of the last frame in a run of whole frames.
size_t LastFrame(const std::vector<uint8_t>& frames)
{
    size_t at = 0, last = 0;
    for (size_t length; at < frames.size() && (length = FrameLength(&frames[at])) != 0; at += length)
        last = at;
    return last;
}

} // namespace

struct SegmentedEncoder::Worker {
    SegmentedEncoder* owner = nullptr;
    HANDLE thread = nullptr;
    // Set by the worker as it stops; it then waits for release_.
    HANDLE parked = nullptr;
    // Set once the thread runs our code: before that it may still wait for
    // the loader lock to announce itself to the DLLs.
    volatile LONG started = 0;
};

std::unique_ptr<SegmentedEncoder> SegmentedEncoder::Create(const StreamFormat& format, SegmentFactory factory,
                                                           bool takesPcm16, int threads)
{
    std::unique_ptr<SegmentedEncoder> e(new SegmentedEncoder());
    e->format_ = format;
    e->layout_ = LayoutFor(format);
    e->factory_ = factory;
    e->takesPcm16_ = takesPcm16;
    e->threads_ = threads;
    e->work_ = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    e->release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (e->work_ == nullptr || e->release_ == nullptr)
        return nullptr;
    for (int i = 0; i < threads + kSpareSlots; ++i) {
        e->slots_.emplace_back(new Slot());
        e->slots_.back()->done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (e->slots_.back()->done == nullptr)
            return nullptr;
    }
    return e;
}

SegmentedEncoder::~SegmentedEncoder()
{
    StopWorkers(false);
    for (auto& slot : slots_)
        if (slot->done != nullptr)
            CloseHandle(slot->done);
    if (work_ != nullptr)
        CloseHandle(work_);
    if (release_ != nullptr)
        CloseHandle(release_);
}

bool SegmentedEncoder::Encode(const float* pcm, size_t frames, std::vector<uint8_t>& out)
{
    return Take(pcm, frames, sizeof(float), out);
}

bool SegmentedEncoder::EncodePcm16(const int16_t* pcm, size_t frames, std::vector<uint8_t>& out)
{
    return Take(pcm, frames, sizeof(int16_t), out);
}

bool SegmentedEncoder::Take(const void* pcm, size_t frames, size_t sampleBytes, std::vector<uint8_t>& out)
{
    if (finished_)
        return false;
    if (sampleBytes_ == 0)
        sampleBytes_ = sampleBytes;
    if (sampleBytes != sampleBytes_)
        return false;
    const size_t frameBytes = sampleBytes_ * format_.channels;
    const uint8_t* data = static_cast<const uint8_t*>(pcm);
    const size_t samples = (size_t)layout_.frameSamples;
    while (frames > 0) {
        // Segment k's input runs from its priming frames to the look-ahead
        // after its last frame.
        size_t first = nextSegment_ == 0 ? 0 : (size_t)layout_.primingFrames;
        size_t want = (first + layout_.segmentFrames + layout_.lookaheadFrames) * samples;
        size_t n = want - pendingFrames_;
        if (n > frames)
            n = frames;
        pending_.insert(pending_.end(), data, data + n * frameBytes);
        pendingFrames_ += n;
        data += n * frameBytes;
        frames -= n;
        if (pendingFrames_ == want && !Submit(false, out))
            return false;
    }
    return Collect(false, out);
}

bool SegmentedEncoder::Submit(bool last, std::vector<uint8_t>& out)
{
    while (submitted_ - collected_ == slots_.size())
        if (!Collect(true, out))
            return false;
    if (workers_.empty() && !StartWorkers())
        return false;
    Slot& slot = *slots_[submitted_ % slots_.size()];
    const SegmentLayout& l = layout_;
    slot.plan = SegmentPlan();
    slot.plan.head = nextSegment_ == 0;
    slot.plan.primingFrames = slot.plan.head ? 0 : l.primingFrames;
    slot.plan.firstFrame = nextSegment_ * l.segmentFrames - slot.plan.primingFrames;
    slot.plan.keptFrames = last ? 0 : l.segmentFrames;
    slot.plan.paddingLag = paddingLag_;
    slot.plan.startReservoir = startReservoir_;
    if (l.reservoirBytes > 0 && !last) {
        slot.plan.endReservoir = ReservoirAtJoin(pending_.data(), pendingFrames_, l.lookaheadFrames);
        startReservoir_ = slot.plan.endReservoir;
    }
    if (format_.layer == 2)
        paddingLag_ = AdvanceLayer2Padding(format_, paddingLag_, (uint64_t)l.segmentFrames);
    slot.input.swap(pending_);
    slot.inputFrames = pendingFrames_;
    // The next segment starts with this one's last priming and look-ahead frames.
    size_t overlap = (size_t)(l.primingFrames + l.lookaheadFrames) * l.frameSamples;
    if (overlap > pendingFrames_)
        overlap = pendingFrames_;
    size_t overlapBytes = overlap * sampleBytes_ * format_.channels;
    pending_.assign(slot.input.end() - overlapBytes, slot.input.end());
    pendingFrames_ = overlap;
    ++nextSegment_;
    ++submitted_;
    InterlockedExchange(&slot.state, kQueued);
    ReleaseSemaphore(work_, 1, nullptr);
    return true;
}

bool SegmentedEncoder::Collect(bool wait, std::vector<uint8_t>& out)
{
    while (collected_ < submitted_) {
        Slot& slot = *slots_[collected_ % slots_.size()];
        if (slot.state != kDone) {
            if (!wait)
                return true;
            while (slot.state != kDone)
                WaitForSingleObject(slot.done, INFINITE);
        }
        if (!slot.ok)
            return false;
        if (slot.plan.head) {
            head_ = std::move(slot.encoder);
            // One segment is the serial stream, its instance's own.
            joined_ = slot.plan.keptFrames != 0;
            if (joined_)
                head_->JoinStart();
        }
        if (joined_) {
            size_t at = 0, end = slot.output.size();
            for (int skip = slot.plan.head ? slot.leadingFrames : 0; skip > 0; --skip)
                at += FrameLength(&slot.output[at]);
            out.insert(out.end(), slot.output.begin(), slot.output.begin() + at);
            if (!held_.empty()) {
                if (!HandOver(held_.data(), held_.size(), slot.handover, slot.borrowed))
                    return false;
                Emit(held_.data(), held_.size(), out);
                held_.clear();
            }
            if (layout_.reservoirBytes > 0 && slot.plan.keptFrames != 0) {
                size_t last = LastFrame(slot.output);
                held_.assign(slot.output.begin() + last, slot.output.end());
                end = last;
            }
            Emit(slot.output.data() + at, end - at, out);
            if (slot.plan.keptFrames == 0)
                head_->JoinEnd(*slot.encoder);
        } else {
            out.insert(out.end(), slot.output.begin(), slot.output.end());
        }
        slot.encoder.reset();
        InterlockedExchange(&slot.state, kIdle);
        ++collected_;
        if (wait)
            return true;
    }
    return true;
}

int SegmentedEncoder::ReservoirAtJoin(const uint8_t* input, size_t frames, int lookaheadFrames) const
{
    // Which of the two frames at the join, the segment's last or the next
    // one's first, has the sharper attack, from the input alone: an attack
    // spends the reservoir, so the handover goes to the side that has one.
    // lame's frame n decodes to the input from n frames less its 1105-sample
    // delay, but goes to short blocks for an attack one granule (576
    // samples) later than that. High-passed energy in eighths of a frame,
    // each against the largest of the four before it.
    const size_t samples = (size_t)layout_.frameSamples, block = samples / 8;
    const size_t join = frames - (size_t)lookaheadFrames * samples;
    const size_t lead = 1105 - 576;
    if (join < lead + samples + 5 * block + 1)
        return layout_.reservoirBytes / 2;
    const size_t start = join - lead - samples - 4 * block - 1;
    auto sample = [&](size_t n) {
        double v = 0.0;
        for (int c = 0; c < format_.channels; ++c) {
            size_t i = (n * format_.channels + c) * sampleBytes_;
            if (sampleBytes_ == sizeof(int16_t)) {
                int16_t x;
                memcpy(&x, input + i, sizeof x);
                v += x / 32768.0;
            } else {
                float x;
                memcpy(&x, input + i, sizeof x);
                v += x;
            }
        }
        return v;
    };
    double energy[4 + 16] = {};
    double previous = sample(start);
    for (size_t b = 0; b < 4 + 16; ++b)
        for (size_t n = 0; n < block; ++n) {
            double v = sample(start + 1 + b * block + n);
            energy[b] += (v - previous) * (v - previous);
            previous = v;
        }
    double attack[2] = {1.0, 1.0};
    const double floor = 1e-10 * block;
    for (size_t b = 4; b < 4 + 16; ++b) {
        double before = floor;
        for (size_t k = b - 4; k < b; ++k)
            before = energy[k] > before ? energy[k] : before;
        double ratio = energy[b] / before;
        double& a = attack[(b - 4) / 8];
        a = ratio > a ? ratio : a;
    }
    return (int)(layout_.reservoirBytes * attack[1] / (attack[0] + attack[1]) + 0.5);
}

void SegmentedEncoder::Emit(const uint8_t* frames, size_t size, std::vector<uint8_t>& out)
{
    for (size_t at = 0, length; at < size && (length = FrameLength(frames + at)) != 0; at += length)
        head_->JoinFrame(frames + at, length);
    out.insert(out.end(), frames, frames + size);
}

bool SegmentedEncoder::Finish(std::vector<uint8_t>& out)
{
    if (finished_)
        return false;
    finished_ = true;
    if (submitted_ == 0) {
        // Shorter than one segment: the serial stream, here.
        Slot& slot = *slots_[0];
        slot.plan = SegmentPlan();
        slot.plan.head = true;
        slot.input.swap(pending_);
        slot.inputFrames = pendingFrames_;
        Run(slot);
        if (!slot.ok)
            return false;
        head_ = std::move(slot.encoder);
        out.insert(out.end(), slot.output.begin(), slot.output.end());
        return true;
    }
    if (!Submit(true, out))
        return false;
    while (collected_ < submitted_)
        if (!Collect(true, out))
            return false;
    StopWorkers(false);
    return true;
}

std::vector<uint8_t> SegmentedEncoder::StartOfFile()
{
    return head_ ? head_->StartOfFile() : std::vector<uint8_t>();
}

void SegmentedEncoder::Run(Slot& slot)
{
    slot.ok = false;
    slot.raw.clear();
    slot.output.clear();
    std::unique_ptr<FrameEncoder> encoder = factory_(format_, slot.plan);
    if (!encoder)
        return;
    const size_t frameBytes = sampleBytes_ * format_.channels;
    const size_t piece = (size_t)kPieceFrames * layout_.frameSamples;
    for (size_t at = 0; at < slot.inputFrames; at += piece) {
        if (stop_)
            return;
        size_t n = slot.inputFrames - at < piece ? slot.inputFrames - at : piece;
        const uint8_t* p = slot.input.data() + at * frameBytes;
        bool ok = sampleBytes_ == sizeof(int16_t)
            ? encoder->EncodePcm16(reinterpret_cast<const int16_t*>(p), n, slot.raw)
            : encoder->Encode(reinterpret_cast<const float*>(p), n, slot.raw);
        if (!ok)
            return;
    }
    if (slot.plan.keptFrames == 0 && !encoder->Finish(slot.raw))
        return;
    // Drop the priming frames, keep the segment's; segment 0 also keeps
    // what its instance writes before the audio.
    size_t skip = (size_t)slot.plan.primingFrames;
    slot.leadingFrames = slot.plan.head ? encoder->LeadingFrames() : 0;
    size_t keep = slot.plan.keptFrames == 0
        ? slot.raw.size() // more than there are frames
        : (size_t)slot.plan.keptFrames + slot.leadingFrames;
    size_t index = 0, at = encoder->LeadingBytes(), droppedAt = 0, droppedLength = 0;
    for (; at + 4 <= slot.raw.size() && index < skip + keep; ++index) {
        size_t length = FrameLength(&slot.raw[at]);
        if (length == 0 || at + length > slot.raw.size())
            return;
        if (index + 1 == skip) {
            droppedAt = at;
            droppedLength = length;
        }
        if (index >= skip && !encoder->KeepFrame(&slot.raw[at], length, slot.output))
            return;
        at += length;
    }
    // A segment that is not the last must come out whole.
    if (slot.plan.keptFrames != 0 && index != skip + keep)
        return;
    if (slot.plan.keptFrames == 0 && at != slot.raw.size())
        return;
    // The first kept frame's main data that its instance put at the end of
    // the last dropped frame.
    slot.handover = 0;
    if (layout_.reservoirBytes > 0 && skip > 0 && !slot.output.empty()) {
        MainData first, dropped;
        if (!ReadMainData(slot.output.data(), FrameLength(slot.output.data()), first) ||
            !ReadMainData(&slot.raw[droppedAt], droppedLength, dropped) ||
            first.begin > droppedLength - dropped.offset || first.begin > sizeof slot.borrowed)
            return;
        slot.handover = first.begin;
        memcpy(slot.borrowed, &slot.raw[droppedAt + droppedLength - first.begin], first.begin);
    }
    if (slot.plan.head || slot.plan.keptFrames == 0)
        slot.encoder = std::move(encoder);
    slot.ok = true;
}

unsigned __stdcall SegmentedEncoder::WorkerMain(void* arg)
{
    Worker& worker = *static_cast<Worker*>(arg);
    SegmentedEncoder& e = *worker.owner;
    InterlockedExchange(&worker.started, 1);
    for (;;) {
        WaitForSingleObject(e.work_, INFINITE);
        if (e.stop_)
            break;
        LONG sequence = InterlockedIncrement(&e.taken_) - 1;
        Slot& slot = *e.slots_[(size_t)sequence % e.slots_.size()];
        e.Run(slot);
        InterlockedExchange(&slot.state, kDone);
        SetEvent(slot.done);
    }
    // Nothing of the run is held here any more. At unload the thread is
    // ended while it waits (see StopForUnload); otherwise it returns.
    SignalObjectAndWait(worker.parked, e.release_, INFINITE, FALSE);
    return 0;
}

bool SegmentedEncoder::StartWorkers()
{
    // Threads are made once per run, at its first segment: input shorter
    // than that makes none.
    for (int i = 0; i < threads_; ++i) {
        std::unique_ptr<Worker> worker(new Worker());
        worker->owner = this;
        worker->parked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (worker->parked == nullptr)
            return false;
        worker->thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WorkerMain, worker.get(), 0, nullptr));
        if (worker->thread == nullptr) {
            CloseHandle(worker->parked);
            return !workers_.empty();
        }
        workers_.push_back(std::move(worker));
    }
    return true;
}

void SegmentedEncoder::StopWorkers(bool unloading)
{
    if (workers_.empty())
        return;
    InterlockedExchange(&stop_, 1);
    ReleaseSemaphore(work_, (LONG)workers_.size(), nullptr);
    for (auto& worker : workers_) {
        if (unloading) {
            // Under the loader lock a thread cannot exit (it would notify
            // the DLLs), so each is ended where it waits, holding nothing.
            // A worker sees the stop within one piece of its segment. One
            // that has not started waits for the loader lock we hold and
            // has touched nothing yet.
            if (worker->started)
                WaitForSingleObject(worker->parked, INFINITE);
            TerminateThread(worker->thread, 0);
        } else {
            SetEvent(release_);
        }
        WaitForSingleObject(worker->thread, INFINITE);
        CloseHandle(worker->thread);
        CloseHandle(worker->parked);
    }
    workers_.clear();
}

void SegmentedEncoder::StopForUnload()
{
    StopWorkers(true);
}

void SegmentedEncoder::AppendReadyForExit(OutputFile& file)
{
    // A frame whose successor is not done keeps its stuffing: the file
    // ends there anyway.
    auto ready = [&](uint64_t n) -> const Slot* {
        const Slot& slot = *slots_[n % slots_.size()];
        return n < submitted_ && slot.state == kDone && slot.ok ? &slot : nullptr;
    };
    if (!held_.empty()) {
        if (const Slot* next = ready(collected_))
            HandOver(held_.data(), held_.size(), next->handover, next->borrowed);
        file.Append(held_.data(), held_.size());
    }
    for (uint64_t n = collected_; n < submitted_; ++n) {
        Slot& slot = *slots_[n % slots_.size()];
        if (!ready(n))
            return;
        const Slot* next = ready(n + 1);
        if (layout_.reservoirBytes > 0 && slot.plan.keptFrames != 0 && next != nullptr) {
            size_t last = LastFrame(slot.output);
            HandOver(&slot.output[last], slot.output.size() - last, next->handover, next->borrowed);
        }
        file.Append(slot.output.data(), slot.output.size());
    }
}

} // namespace tobrel
