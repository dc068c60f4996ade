#ifndef TOBREL_SEGMENTS_H
#define TOBREL_SEGMENTS_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "FrameEncoder.h"
#include "OutputFile.h"
#include "WorkerPool.h"

namespace tobrel {

// Where one segment's encoder instance starts in the stream and what it keeps.
struct SegmentPlan {
    // Stream frame number of the instance's first frame.
    uint64_t firstFrame = 0;
    // Frames it encodes first and drops: they give the filterbank, the
    // psychoacoustic model and the bit allocation the audio before the segment.
    int primingFrames = 0;
    // Frames kept after those; 0 for the last segment, which keeps all to
    // the end of the stream.
    int keptFrames = 0;
    // Segment 0: its instance makes the start of the file (Layer III's tag).
    bool head = false;
    // Layer III: most bit reservoir bytes handed over at the join before the
    // segment and at the join after it (see CreateLayer3Segment).
    int startReservoir = 0;
    int endReservoir = 0;
    // Layer II: twolame's padding accumulator at the first kept frame, as
    // the serial stream has it there (see Layer2Encoder.cpp).
    double paddingLag = 0.0;
};

typedef std::unique_ptr<FrameEncoder> (*SegmentFactory)(const StreamFormat& format, const SegmentPlan& plan);

// The stream is cut at fixed frame numbers, so the bytes depend only on the
// input and the settings, never on block sizes, timing or thread count.
struct SegmentLayout {
    int frameSamples;    // sample frames per MPEG frame
    int segmentFrames;   // MPEG frames per segment
    int primingFrames;
    // Frames of input after a segment's end that its instance must have
    // before its last frame is out.
    int lookaheadFrames;
    // Layer III: most bit reservoir bytes a join may hand over; 0 where
    // joins hand over none.
    int reservoirBytes;
    // What follows the last whole segment is cut into pieces of this many
    // frames at the end of the stream, so that it ends on several workers.
    int tailFrames;
};

// TOBREL_SEGMENTS=off: the whole stream is one segment, on the caller's thread.
bool SegmentsEnabled();
// TOBREL_THREADS (1 to 64, spaces and tabs around it allowed), else one per
// processor of the process's affinity mask, up to 16.
int WorkerThreads();
// Layer by layer; see Segments.cpp for how they were chosen.
SegmentLayout LayoutFor(const StreamFormat& format);

// Encodes segment after segment on worker threads and hands back their
// frames in stream order. Input waits in a bounded number of segments: when
// they are all taken, Encode waits for the oldest to finish. What a stream
// shorter than one segment needs is made at Create, at Open: the workers'
// arenas, the input's buffer and the first slot's, each at the most a
// segment can take; every other slot gets its buffers on the caller's
// thread when the first segment goes to the workers, before they start. A
// shortage then fails the Open or that Write, never a worker.
class SegmentedEncoder : public FrameEncoder {
public:
    // Null when the system gives not all of that.
    static std::unique_ptr<SegmentedEncoder> Create(const StreamFormat& format, SegmentFactory factory,
                                                    bool takesPcm16, int threads);
    ~SegmentedEncoder() override;

    bool Encode(const float* pcm, size_t frames, std::vector<uint8_t>& out) override;
    bool TakesPcm16() const override { return takesPcm16_; }
    bool EncodePcm16(const int16_t* pcm, size_t frames, std::vector<uint8_t>& out) override;
    bool EndInput(std::vector<uint8_t>& out) override;
    bool Finish(std::vector<uint8_t>& out) override;
    std::vector<uint8_t> StartOfFile() override;

    // At FreeLibrary with a run open, inside DllMain: ends the workers
    // without waiting for a thread to exit, which needs the loader lock.
    void StopForUnload() { pool_.Stop(true); }
    // At process exit, the workers already gone: appends the finished
    // segments that are next in order. Allocates nothing.
    void AppendReadyForExit(OutputFile& file);

private:
    struct Slot;
    SegmentedEncoder() = default;
    bool Take(const void* pcm, size_t frames, size_t sampleBytes, std::vector<uint8_t>& out);
    // Hands the next segment, `keptFrames` long after its priming (0: the
    // last, all that is pending), to the workers.
    bool Submit(size_t keptFrames, std::vector<uint8_t>& out);
    void ReserveSlot(Slot& slot);
    // Collects the finished segments that are next in order, waiting for none.
    bool CollectReady(std::vector<uint8_t>& out);
    // Waits for the oldest segment still out and collects it.
    bool CollectOldest(std::vector<uint8_t>& out);
    bool Collect(Slot& slot, std::vector<uint8_t>& out);
    void Emit(const uint8_t* frames, size_t size, std::vector<uint8_t>& out);
    static void RunJob(void* self, size_t slot, CodecArena* arena);
    void Run(Slot& slot, CodecArena* arena);
    void EncodeSegment(Slot& slot);

    // First, so that it goes last: the instances below live in its arenas.
    WorkerPool pool_;
    StreamFormat format_ = {};
    SegmentLayout layout_ = {};
    SegmentFactory factory_ = nullptr;
    bool takesPcm16_ = false;
    size_t sampleBytes_ = 0;  // 2 or 4 once the first input came

    std::vector<std::unique_ptr<Slot>> slots_;
    uint64_t submitted_ = 0;
    uint64_t collected_ = 0;

    // Input of the next segment, from its priming frames on.
    std::vector<uint8_t> pending_;
    size_t inputBytes_ = 0, outputBytes_ = 0; // the most one segment takes
    size_t pendingFrames_ = 0;
    // Stream frame number of the next segment's first kept frame.
    uint64_t nextFrame_ = 0;
    bool ended_ = false;
    bool finished_ = false;
    std::unique_ptr<FrameEncoder> head_;
    // More than one segment: head_ is told the joined stream's frames.
    bool joined_ = false;
    // Layer II padding, replayed frame by frame on the caller's thread.
    double paddingLag_ = 0.0;
    // Layer III: the handover chosen for the join before the next segment.
    int startReservoir_ = 0;
    // Layer III: the last frame collected so far, held back until the next
    // segment's first main data is copied into its end.
    std::vector<uint8_t> held_;
};

} // namespace tobrel

#endif
