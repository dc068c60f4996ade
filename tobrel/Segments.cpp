#include "Segments.h"

#include <stdlib.h>
#include <string.h>

#include "Layer3Join.h"
#include "interface/EncoderThreads.h"
#include "interface/MpegBitrates.h"

namespace tobrel {

namespace {

// Input is fed to a segment's instance this many frames at a time, and a
// stop request is seen between two such pieces.
const int kPieceFrames = 16;
// Segments that may wait for a worker or for their turn to be written,
// beyond one per worker. A slow segment holds up the collection of the ones
// after it, and with them their slots: with two spare, the ten-minute file's
// workers stood idle between segments for 5-11 % of their time on 15 cores,
// with eight for 2-3 %. Four took the median run from 0.416 to 0.407 s at
// Layer II, 0.705 to 0.692 s at Layer III, and 3 MB more memory.
const int kSpareSlots = 4;
const int kMaxThreads = 16;

bool EnvironmentValue(const char* name, char* value, DWORD size)
{
    DWORD length = GetEnvironmentVariableA(name, value, size);
    return length > 0 && length < size;
}

// The longest frame of the stream, padding included.
size_t MaxFrameBytes(const StreamFormat& format, const SegmentLayout& layout)
{
    return (size_t)layout.frameSamples * format.bitrate * 125 / format.sampleRate + 4;
}

} // namespace

bool SegmentsEnabled()
{
    char value[8];
    return !(EnvironmentValue("TOBREL_SEGMENTS", value, sizeof value) && _stricmp(value, "off") == 0);
}

int WorkerThreads()
{
    // ruvexhost refuses a value this cannot read; here it leaves the
    // default, since the plug-in's hosts have no way to hear of it.
    char value[32];
    if (EnvironmentValue("TOBREL_THREADS", value, sizeof value)) {
        int n = ParseEncoderThreads(value);
        if (n > 0)
            return n;
    }
    // The processors this process may run on (taskset, a parent's
    // SetProcessAffinityMask), not all the system has.
    DWORD_PTR process = 0, system = 0;
    int n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            ++n;
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = (int)info.dwNumberOfProcessors;
    }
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
    // The stream's last segment waits for the end of the input, and the
    // plug-in's Close comes at least 30 ms after that: cut into pieces of
    // 36864 sample frames, it ends on as many workers. The ten-minute file's
    // tail of 179 frames had taken 42 ms at Layer II on one worker, after
    // the others had finished.
    const int kSegmentSamples = 256 * 1152;
    const int kTailSamples = 32 * 1152;
    SegmentLayout layout;
    switch (format.layer) {
    case 1:
        // The filterbank remembers 512 samples: two frames of 384.
        layout = {384, kSegmentSamples / 384, 2, 0, 0, kTailSamples / 384};
        break;
    case 2:
        // Filterbank and psychoacoustic model see one frame back.
        layout = {1152, kSegmentSamples / 1152, 1, 0, 0, kTailSamples / 1152};
        break;
    default: {
        // Priming frames bring lame's psychoacoustic model and block
        // switching to the serial stream's state: four at the low rates
        // (a granule each), where with two a join at 22.05 kHz had 13 dB
        // more noise than serial and with three 8.8 dB (24 kHz 96k mono);
        // three at MPEG-1 (two granules each), which over every MPEG-1
        // bitrate and channel count gave a median worst join window of
        // +0.9 dB against +1.2 with four, for a frame less per segment.
        // With one, a chirp had 16.5 dB; eight are no better than four.
        // lame encodes a frame once it has 224 samples of the next one,
        // hence one frame of look-ahead.
        // A join hands over up to as much of the bit reservoir as lame lets
        // fit: without one a segment's first frame cannot spend more than
        // its own bits on an attack. That is at most three frames' main data
        // and three quarters of lame's reservoir (the segment before frees
        // it in its last frames), so that at low bitrates a segment starts
        // with about the serial stream's reservoir: with one frame's, an
        // attack two frames after a join had +6.2 to +9.4 dB more noise than
        // serial at 32 kbit/s stereo and MPEG-1 64 kbit/s stereo. Where it
        // goes is read from 1152 samples either side of the join (see
        // ReservoirAtJoin), which at the low rates takes two frames of
        // look-ahead.
        bool mpeg1 = IsMpeg1SampleRate(format.sampleRate);
        int samples = mpeg1 ? 1152 : 576;
        layout = {samples, kSegmentSamples / samples, mpeg1 ? 3 : 4, mpeg1 ? 1 : 2,
                  JoinReservoirLimit(format.sampleRate, format.bitrate, format.channels), kTailSamples / samples};
        break;
    }
    }
    return layout;
}

struct SegmentedEncoder::Slot {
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
    Borrowed borrowed;
    bool ok = false;
};

std::unique_ptr<SegmentedEncoder> SegmentedEncoder::Create(const StreamFormat& format, SegmentFactory factory,
                                                           bool takesPcm16, int threads)
{
    std::unique_ptr<SegmentedEncoder> e(new SegmentedEncoder());
    e->format_ = format;
    e->layout_ = LayoutFor(format);
    e->factory_ = factory;
    e->takesPcm16_ = takesPcm16;
    const size_t slots = (size_t)(threads + kSpareSlots);
    if (!e->pool_.Create(threads, slots, CodecArenaBytes(format.layer), RunJob, e.get()))
        return nullptr;
    // At most a segment's input as floats, and its frames: priming, kept,
    // look-ahead and what the last segment's flush adds, with room for the
    // libraries' worst case of one piece beyond that.
    const SegmentLayout& l = e->layout_;
    const size_t inputBytes = (size_t)(l.primingFrames + l.segmentFrames + l.lookaheadFrames) * l.frameSamples *
                              format.channels * sizeof(float);
    const size_t frameBytes = MaxFrameBytes(format, l);
    const size_t outputBytes = (size_t)(l.primingFrames + l.segmentFrames + l.lookaheadFrames + 8) * frameBytes +
                               (64u << 10);
    e->inputBytes_ = inputBytes;
    e->outputBytes_ = outputBytes;
    e->pending_.reserve(inputBytes);
    // A handover writes into the last frames before a join.
    e->held_.reserve(kMostHandOverFrames * frameBytes);
    for (size_t i = 0; i < slots; ++i)
        e->slots_.emplace_back(new Slot());
    // The first slot is all a stream shorter than one segment uses; the
    // others get theirs when the first segment goes to the workers (see
    // Submit). With all of them reserved here, the Open of a 0.5 s file
    // took 1.0 ms, not 0.4 (Layer II, 15 workers: nineteen slots).
    e->ReserveSlot(*e->slots_[0]);
    return e;
}

SegmentedEncoder::~SegmentedEncoder()
{
    pool_.Stop(false);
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
    if (ended_)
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
        size_t first = submitted_ == 0 ? 0 : (size_t)layout_.primingFrames;
        size_t want = (first + layout_.segmentFrames + layout_.lookaheadFrames) * samples;
        size_t n = want - pendingFrames_;
        if (n > frames)
            n = frames;
        pending_.insert(pending_.end(), data, data + n * frameBytes);
        pendingFrames_ += n;
        data += n * frameBytes;
        frames -= n;
        if (pendingFrames_ == want && !Submit((size_t)layout_.segmentFrames, out))
            return false;
    }
    return CollectReady(out);
}

// A slot's buffers at the most a segment can take, so that a worker never
// grows one: what fails for want of memory fails on the caller's thread.
void SegmentedEncoder::ReserveSlot(Slot& slot)
{
    slot.input.reserve(inputBytes_);
    slot.raw.reserve(outputBytes_);
    slot.output.reserve(outputBytes_);
}

bool SegmentedEncoder::Submit(size_t keptFrames, std::vector<uint8_t>& out)
{
    while (submitted_ - collected_ == slots_.size())
        if (!CollectOldest(out))
            return false;
    if (!pool_.Started()) {
        // Every slot before the workers start, so that a long stream
        // allocates nothing while they run, as when all was made at Open.
        // A shortage here fails this Write.
        for (auto& other : slots_)
            ReserveSlot(*other);
        if (!pool_.Start())
            return false;
    }
    const size_t index = (size_t)(submitted_ % slots_.size());
    Slot& slot = *slots_[index];
    const SegmentLayout& l = layout_;
    const bool last = keptFrames == 0;
    const size_t frameBytes = sampleBytes_ * format_.channels;
    slot.plan = SegmentPlan();
    slot.plan.head = submitted_ == 0;
    slot.plan.primingFrames = slot.plan.head ? 0 : l.primingFrames;
    slot.plan.firstFrame = nextFrame_ - slot.plan.primingFrames;
    slot.plan.keptFrames = (int)keptFrames;
    slot.plan.paddingLag = paddingLag_;
    slot.plan.startReservoir = startReservoir_;
    // The segment's input runs from its priming frames to the look-ahead
    // after its last frame; the last one takes all there is.
    const size_t inputFrames = last ? pendingFrames_
        : (slot.plan.primingFrames + keptFrames + l.lookaheadFrames) * (size_t)l.frameSamples;
    if (l.reservoirBytes > 0 && !last) {
        slot.plan.endReservoir = ReservoirAtJoin(pending_.data(), inputFrames, sampleBytes_, format_.channels,
                                                 l.frameSamples, l.lookaheadFrames, l.reservoirBytes);
        startReservoir_ = slot.plan.endReservoir;
    }
    if (format_.layer == 2)
        paddingLag_ = AdvanceLayer2Padding(format_, paddingLag_, (uint64_t)keptFrames);
    // The next segment starts with this one's last priming and look-ahead
    // frames: kept in the buffer the slot had before when the segment took
    // all that was pending, else left where they are.
    const size_t next = last ? pendingFrames_
        : (keptFrames + slot.plan.primingFrames - l.primingFrames) * (size_t)l.frameSamples;
    if (inputFrames == pendingFrames_) {
        slot.input.swap(pending_);
        pending_.assign(slot.input.begin() + next * frameBytes, slot.input.end());
    } else {
        slot.input.assign(pending_.begin(), pending_.begin() + inputFrames * frameBytes);
        pending_.erase(pending_.begin(), pending_.begin() + next * frameBytes);
    }
    slot.inputFrames = inputFrames;
    pendingFrames_ -= next;
    nextFrame_ += keptFrames;
    ++submitted_;
    pool_.Submit(index);
    return true;
}

bool SegmentedEncoder::CollectReady(std::vector<uint8_t>& out)
{
    while (collected_ < submitted_) {
        size_t index = (size_t)(collected_ % slots_.size());
        if (!pool_.Done(index))
            return true;
        if (!Collect(*slots_[index], out))
            return false;
    }
    return true;
}

bool SegmentedEncoder::CollectOldest(std::vector<uint8_t>& out)
{
    if (collected_ == submitted_)
        return true;
    pool_.WaitDone((size_t)(collected_ % slots_.size()));
    return Collect(*slots_[collected_ % slots_.size()], out);
}

bool SegmentedEncoder::Collect(Slot& slot, std::vector<uint8_t>& out)
{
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
            // A handover that does not fit costs that one frame, not the
            // recording: it borrows nothing then and decodes to silence.
            if (!HandOver(held_.data(), held_.size(), slot.borrowed))
                DropBorrowing(&slot.output[at], FrameLength(&slot.output[at]));
            Emit(held_.data(), held_.size(), out);
            held_.clear();
        }
        if (layout_.reservoirBytes > 0 && slot.plan.keptFrames != 0) {
            size_t last = HandOverStart(slot.output, (size_t)slot.plan.endReservoir);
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
    pool_.Collected((size_t)(collected_ % slots_.size()));
    ++collected_;
    return true;
}

void SegmentedEncoder::Emit(const uint8_t* frames, size_t size, std::vector<uint8_t>& out)
{
    for (size_t at = 0, length; at < size && (length = FrameLength(frames + at)) != 0; at += length)
        head_->JoinFrame(frames + at, length);
    out.insert(out.end(), frames, frames + size);
}

bool SegmentedEncoder::EndInput(std::vector<uint8_t>& out)
{
    if (ended_)
        return true;
    ended_ = true;
    // Shorter than one segment: Finish encodes it, on the caller's thread.
    if (submitted_ == 0)
        return true;
    // The rest, after its priming frames, in pieces of tailFrames; the
    // last takes what is left over, up to twice that.
    const SegmentLayout& l = layout_;
    const size_t rest = (pendingFrames_ - (size_t)l.primingFrames * l.frameSamples) / l.frameSamples;
    for (size_t pieces = rest / l.tailFrames; pieces > 1; --pieces)
        if (!Submit((size_t)l.tailFrames, out))
            return false;
    return Submit(0, out);
}

bool SegmentedEncoder::Finish(std::vector<uint8_t>& out)
{
    if (finished_ || !EndInput(out))
        return false;
    finished_ = true;
    if (submitted_ == 0) {
        // Shorter than one segment: the serial stream, here.
        Slot& slot = *slots_[0];
        slot.plan = SegmentPlan();
        slot.plan.head = true;
        slot.input.swap(pending_);
        slot.inputFrames = pendingFrames_;
        Run(slot, pool_.Spare());
        if (!slot.ok)
            return false;
        head_ = std::move(slot.encoder);
        out.insert(out.end(), slot.output.begin(), slot.output.end());
        return true;
    }
    while (collected_ < submitted_)
        if (!CollectOldest(out))
            return false;
    pool_.Stop(false);
    return true;
}

std::vector<uint8_t> SegmentedEncoder::StartOfFile()
{
    return head_ ? head_->StartOfFile() : std::vector<uint8_t>();
}

void SegmentedEncoder::RunJob(void* self, size_t slot, CodecArena* arena)
{
    SegmentedEncoder& e = *static_cast<SegmentedEncoder*>(self);
    Slot& s = *e.slots_[slot];
    // Segment 0's instance lives to the end of the run, in the arena no
    // worker resets.
    e.Run(s, s.plan.head ? e.pool_.Spare() : arena);
}

void SegmentedEncoder::Run(Slot& slot, CodecArena* arena)
{
    slot.ok = false;
    if (arena != nullptr) {
        arena->Reset();
        if (!CodecArena::SetCurrent(arena))
            return;
    }
    // What the segment's memory throws fails its segment, and the run with
    // it at the next entry, as on the caller's thread.
    try {
        EncodeSegment(slot);
    } catch (...) {
        slot.ok = false;
        slot.encoder.reset();
    }
    if (arena != nullptr)
        CodecArena::SetCurrent(nullptr);
}

void SegmentedEncoder::EncodeSegment(Slot& slot)
{
    slot.raw.clear();
    slot.output.clear();
    std::unique_ptr<FrameEncoder> encoder = factory_(format_, slot.plan);
    if (!encoder)
        return;
    const size_t frameBytes = sampleBytes_ * format_.channels;
    const size_t piece = (size_t)kPieceFrames * layout_.frameSamples;
    for (size_t at = 0; at < slot.inputFrames; at += piece) {
        if (pool_.Stopping())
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
    const size_t droppedAt = encoder->LeadingBytes();
    size_t index = 0, at = droppedAt, droppedEnd = droppedAt;
    for (; at + 4 <= slot.raw.size() && index < skip + keep; ++index) {
        size_t length = FrameLength(&slot.raw[at]);
        if (length == 0 || at + length > slot.raw.size())
            return;
        if (index + 1 == skip)
            droppedEnd = at + length;
        if (index >= skip && !encoder->KeepFrame(&slot.raw[at], length, slot.output))
            return;
        at += length;
    }
    // A segment that is not the last must come out whole.
    if (slot.plan.keptFrames != 0 && index != skip + keep)
        return;
    if (slot.plan.keptFrames == 0 && at != slot.raw.size())
        return;
    slot.borrowed.size = 0;
    if (layout_.reservoirBytes > 0 && skip > 0 && !slot.output.empty() &&
        !TakeBorrowed(slot.output.data(), FrameLength(slot.output.data()), &slot.raw[droppedAt],
                      droppedEnd - droppedAt, slot.borrowed))
        return;
    if (slot.plan.head || slot.plan.keptFrames == 0)
        slot.encoder = std::move(encoder);
    slot.ok = true;
}

void SegmentedEncoder::AppendReadyForExit(OutputFile& file)
{
    // A frame whose successor is not done keeps its stuffing: the file
    // ends there anyway.
    auto ready = [&](uint64_t n) -> Slot* {
        size_t index = (size_t)(n % slots_.size());
        Slot& slot = *slots_[index];
        return n < submitted_ && pool_.Done(index) && slot.ok ? &slot : nullptr;
    };
    auto join = [&](uint8_t* frame, size_t length, Slot* next) {
        if (next != nullptr && !next->output.empty() && !HandOver(frame, length, next->borrowed))
            DropBorrowing(next->output.data(), FrameLength(next->output.data()));
    };
    if (!held_.empty()) {
        join(held_.data(), held_.size(), ready(collected_));
        file.Append(held_.data(), held_.size());
    }
    for (uint64_t n = collected_; n < submitted_; ++n) {
        Slot* slot = ready(n);
        if (slot == nullptr)
            return;
        if (layout_.reservoirBytes > 0 && slot->plan.keptFrames != 0) {
            size_t last = HandOverStart(slot->output, (size_t)slot->plan.endReservoir);
            join(&slot->output[last], slot->output.size() - last, ready(n + 1));
        }
        file.Append(slot->output.data(), slot->output.size());
    }
}

} // namespace tobrel
