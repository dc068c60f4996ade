#ifndef TOBREL_FRAMEENCODER_H
#define TOBREL_FRAMEENCODER_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "StreamTable.h"

namespace tobrel {

// One layer's encoder. Takes interleaved frames at the stream's rate with
// the stream's coded channel count and appends whole frames' bytes to `out`.
class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    // Samples in [-1, 1).
    virtual bool Encode(const float* pcm, size_t frames, std::vector<uint8_t>& out) = 0;
    // 16-bit samples as they come from the host, for encoders whose library
    // has a 16-bit entry: the one its own command-line tool feeds, so the
    // stream matches that tool's from the same input.
    virtual bool TakesPcm16() const { return false; }
    virtual bool EncodePcm16(const int16_t*, size_t, std::vector<uint8_t>&) { return false; }
    // The input has ended: starts on what is still held, without waiting
    // for it, so that the caller can do other work before Finish. Appends
    // what is done by then.
    virtual bool EndInput(std::vector<uint8_t>&) { return true; }
    // Pushes out everything still held, including what sits in the
    // filterbank, so that a decoder gets the whole input back.
    virtual bool Finish(std::vector<uint8_t>& out) = 0;
    // Bytes that replace the start of the file once everything is written;
    // empty when nothing needs rewriting.
    virtual std::vector<uint8_t> StartOfFile() { return {}; }

    // For a run in segments (Segments.h). Each kept frame of a segment, in
    // order, on the worker's thread: appends it as the serial stream has it.
    virtual bool KeepFrame(const uint8_t* frame, size_t size, std::vector<uint8_t>& out)
    {
        out.insert(out.end(), frame, frame + size);
        return true;
    }
    // Frames segment 0's instance writes before the audio's (a tag frame).
    virtual int LeadingFrames() const { return 0; }
    // Bytes a later segment's instance writes before its first frame (the
    // part of that dropped frame's main data a full reservoir puts there).
    virtual size_t LeadingBytes() const { return 0; }
    // On segment 0's instance, on the caller's thread, when the stream has
    // more than one segment: JoinStart, then every audio frame of the
    // joined stream in order as it goes to the file, then JoinEnd with the
    // last segment's instance, after its Finish.
    virtual void JoinStart() {}
    virtual void JoinFrame(const uint8_t*, size_t) {}
    virtual void JoinEnd(const FrameEncoder&) {}
};

// Layers II and III: twolame's and lame's 16-bit entries (TakesPcm16).
inline bool LayerTakesPcm16(int layer)
{
    return layer == 2 || layer == 3;
}

// Each returns null when its library refuses the format.
std::unique_ptr<FrameEncoder> CreateLayer1Encoder(const StreamFormat& format);
std::unique_ptr<FrameEncoder> CreateLayer2Encoder(const StreamFormat& format);
std::unique_ptr<FrameEncoder> CreateLayer3Encoder(const StreamFormat& format);

struct SegmentPlan;
// One segment's instance of a run in segments.
std::unique_ptr<FrameEncoder> CreateLayer1Segment(const StreamFormat& format, const SegmentPlan& plan);
std::unique_ptr<FrameEncoder> CreateLayer2Segment(const StreamFormat& format, const SegmentPlan& plan);
std::unique_ptr<FrameEncoder> CreateLayer3Segment(const StreamFormat& format, const SegmentPlan& plan);
// twolame's padding accumulator `frames` frames after it was `lag`.
double AdvanceLayer2Padding(const StreamFormat& format, double lag, uint64_t frames);

// Bytes of the MPEG audio frame whose header starts at p; 0 if none does.
size_t FrameLength(const uint8_t* p);

} // namespace tobrel

#endif
