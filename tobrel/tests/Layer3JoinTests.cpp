// The Layer III join of a run in segments, on the caller's side of the
// worker pool, with segment instances that make frames to order: a join
// whose handed-over main data does not fit into the frame before it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <memory>
#include <vector>

#include "tobrel/CodecArena.h"
#include "tobrel/Layer3Join.h"
#include "tobrel/Segments.h"

namespace tobrel {

// Only Layer II replays padding; these runs are Layer III.
double AdvanceLayer2Padding(const StreamFormat&, double lag, uint64_t)
{
    return lag;
}

} // namespace tobrel

namespace {

using tobrel::FrameEncoder;
using tobrel::SegmentPlan;
using tobrel::StreamFormat;

// MPEG-1 Layer III, 48 kHz, 128 kbit/s, mono, no CRC: 384 bytes a frame,
// 17 bytes of side info, then 363 of main data.
const size_t kFrameBytes = 384, kSideEnd = 4 + 17;
const int kSegmentFrames = 256;
const size_t kBorrowed = 100;

void PutBits(uint8_t* p, size_t& bit, size_t value, int n)
{
    for (int i = n - 1; i >= 0; --i, ++bit)
        if ((value >> i) & 1)
            p[bit >> 3] |= (uint8_t)(0x80 >> (bit & 7));
}

// Frame `number` of the stream as one instance makes it. Its main data
// fills `used` bytes of its own slot, begins `begin` bytes back, and the
// rest of the slot is stuffing, except that a frame an instance drops
// before its first kept frame ends with the bytes that frame borrows.
// `dataBytes`, where given, is the main data's length instead, all of it
// before the slot.
std::vector<uint8_t> MakeFrame(uint64_t number, size_t begin, size_t used, bool endsWithBorrowed,
                               size_t dataBytes = 0)
{
    std::vector<uint8_t> f(kFrameBytes, 0);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = 0x94;
    f[3] = 0xC0;
    size_t bit = 0;
    uint8_t* side = &f[4];
    PutBits(side, bit, begin, 9);
    bit += 5 + 4;
    // Both granules' part2_3_length: the data before the slot, then the slot's.
    size_t bits = (dataBytes != 0 ? dataBytes : begin + used) * 8;
    PutBits(side, bit, bits / 2, 12);
    bit += 47;
    PutBits(side, bit, bits - bits / 2, 12);
    for (size_t i = kSideEnd; i < kSideEnd + used; ++i)
        f[i] = (uint8_t)(number * 7 + i);
    if (endsWithBorrowed)
        for (size_t i = kFrameBytes - kBorrowed; i < kFrameBytes; ++i)
            f[i] = (uint8_t)(0xB0 + (number & 15));
    return f;
}

// A segment's instance: one frame per 1152 samples it is given. The last
// frame of each segment fills its slot, so a join before the next segment
// has no stuffing to take that segment's borrowed bytes; every other frame
// leaves room.
class FrameMaker : public FrameEncoder {
public:
    explicit FrameMaker(const SegmentPlan& plan) : plan_(plan), next_(plan.firstFrame) {}
    bool Encode(const float*, size_t frames, std::vector<uint8_t>& out) override
    {
        for (samples_ += frames; samples_ >= 1152; samples_ -= 1152)
            Emit(out);
        return true;
    }
    bool Finish(std::vector<uint8_t>& out) override
    {
        if (samples_ > 0)
            Emit(out);
        samples_ = 0;
        return true;
    }

private:
    void Emit(std::vector<uint8_t>& out)
    {
        uint64_t n = next_++;
        bool firstKept = plan_.primingFrames > 0 && n == plan_.firstFrame + plan_.primingFrames;
        bool lastDropped = plan_.primingFrames > 0 && n + 1 == plan_.firstFrame + plan_.primingFrames;
        bool segmentEnd = (n + 1) % kSegmentFrames == 0;
        size_t used = segmentEnd ? kFrameBytes - kSideEnd : 50;
        std::vector<uint8_t> f = MakeFrame(n, firstKept ? kBorrowed : 0, used, lastDropped);
        out.insert(out.end(), f.begin(), f.end());
    }
    SegmentPlan plan_;
    uint64_t next_;
    size_t samples_ = 0;
};

std::unique_ptr<FrameEncoder> MakeSegment(const StreamFormat&, const SegmentPlan& plan)
{
    return std::unique_ptr<FrameEncoder>(new FrameMaker(plan));
}

// Side info of the frame at `at` is all zeros: it borrows nothing and
// decodes to silence.
bool Silent(const std::vector<uint8_t>& stream, size_t at)
{
    for (size_t i = at + 4; i < at + kSideEnd; ++i)
        if (stream[i] != 0)
            return false;
    return true;
}

// Three segments and a bit, so two joins, neither of which can take its
// handover. The recording goes on: each join costs its one frame, which is
// silent, and every frame is there, in order, with its own bytes.
TEST(Layer3Join, AHandoverThatDoesNotFitCostsOneFrameNotTheRecording)
{
    // As Tobrel.dll's DllMain does.
    ASSERT_TRUE(tobrel::CodecArena::CreateThreadSlot());
    const StreamFormat format = {3, 48000, 128, 1};
    std::unique_ptr<tobrel::SegmentedEncoder> e = tobrel::SegmentedEncoder::Create(format, MakeSegment, false, 2);
    ASSERT_TRUE(e);
    const size_t frames = 3 * kSegmentFrames + 20;
    std::vector<float> silence(1152 * 16, 0.0f);
    std::vector<uint8_t> stream;
    for (size_t done = 0; done < frames; done += 16)
        ASSERT_TRUE(e->Encode(silence.data(), 1152 * 16, stream)) << "at frame " << done;
    ASSERT_TRUE(e->Finish(stream)) << "the recording failed";

    ASSERT_GE(stream.size(), frames * kFrameBytes);
    for (size_t n = 0; n < frames; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const size_t at = n * kFrameBytes;
        ASSERT_EQ(0xFF, stream[at]);
        bool join = n > 0 && n % kSegmentFrames == 0;
        EXPECT_EQ(join, Silent(stream, at));
        // The frame before a join keeps its own main data whole.
        std::vector<uint8_t> own = MakeFrame(n, 0, (n + 1) % kSegmentFrames == 0 ? kFrameBytes - kSideEnd : 50,
                                             false);
        if (!join)
            EXPECT_EQ(0, memcmp(&own[kSideEnd], &stream[at + kSideEnd], kFrameBytes - kSideEnd));
    }
}

// Where the stuffing is enough, the borrowed bytes go into its end and the
// frame's own main data stays; where it is not, the frame is left alone.
TEST(Layer3Join, HandOverFillsStuffingOnly)
{
    tobrel::Borrowed borrowed;
    borrowed.size = kBorrowed;
    memset(borrowed.bytes, 0xAB, kBorrowed);
    const struct {
        size_t used;
        bool fits;
    } cases[] = {{0, true}, {363 - kBorrowed, true}, {363 - kBorrowed + 1, false}, {363, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("main data of " + std::to_string(c.used) + " bytes");
        std::vector<uint8_t> frame = MakeFrame(5, 0, c.used, false), before = frame;
        EXPECT_EQ(c.fits, tobrel::HandOver(frame.data(), frame.size(), borrowed));
        if (c.fits) {
            EXPECT_EQ(0, memcmp(frame.data(), before.data(), kFrameBytes - kBorrowed));
            EXPECT_EQ(std::vector<uint8_t>(kBorrowed, 0xAB), std::vector<uint8_t>(frame.end() - kBorrowed, frame.end()));
        } else {
            EXPECT_EQ(before, frame);
        }
    }
}

// A handover of more than a frame's main data: into the stuffing after the
// last frame's main data, which here lies wholly before its slot, and on
// back into the end of the frame before; never over either frame's own.
// Taken the same way from the end of the dropped frames.
TEST(Layer3Join, AHandoverOfMoreThanAFrameSpansTheFramesBeforeTheJoin)
{
    const size_t area = kFrameBytes - kSideEnd, size = area + 37;
    tobrel::Borrowed borrowed;
    borrowed.size = size;
    for (size_t i = 0; i < size; ++i)
        borrowed.bytes[i] = (uint8_t)(0x80 + i % 64);
    auto run = [](size_t lastData) {
        std::vector<uint8_t> frames = MakeFrame(1, 0, 50, false), last = MakeFrame(2, 300, 0, false, lastData);
        frames.insert(frames.end(), last.begin(), last.end());
        return frames;
    };
    // 100 bytes of main data from 300 back leave 200 + 363 of stuffing.
    std::vector<uint8_t> frames = run(100), before = frames;
    ASSERT_TRUE(tobrel::HandOver(frames.data(), frames.size(), borrowed));
    EXPECT_EQ(0, memcmp(frames.data(), before.data(), kFrameBytes - 37)) << "the first frame's own bytes";
    EXPECT_EQ(0, memcmp(&frames[kFrameBytes - 37], borrowed.bytes, 37));
    EXPECT_EQ(0, memcmp(&frames[kFrameBytes], before.data() + kFrameBytes, kSideEnd)) << "the last frame's header";
    EXPECT_EQ(0, memcmp(&frames[kFrameBytes + kSideEnd], borrowed.bytes + 37, area));
    // 300 bytes from 300 back leave only the slot's 363.
    frames = run(300);
    before = frames;
    EXPECT_FALSE(tobrel::HandOver(frames.data(), frames.size(), borrowed));
    EXPECT_EQ(before, frames);

    std::vector<uint8_t> dropped = run(100);
    for (size_t i = 0; i < size; ++i)
        (i < 37 ? dropped[kFrameBytes - 37 + i] : dropped[kFrameBytes + kSideEnd + i - 37]) = borrowed.bytes[i];
    std::vector<uint8_t> first = MakeFrame(3, size, 20, false);
    tobrel::Borrowed taken;
    ASSERT_TRUE(tobrel::TakeBorrowed(first.data(), first.size(), dropped.data(), dropped.size(), taken));
    ASSERT_EQ(size, taken.size);
    EXPECT_EQ(0, memcmp(taken.bytes, borrowed.bytes, size));
    // More than the dropped frames hold.
    EXPECT_FALSE(tobrel::TakeBorrowed(first.data(), first.size(), dropped.data() + kFrameBytes, kFrameBytes, taken));
}

} // namespace
