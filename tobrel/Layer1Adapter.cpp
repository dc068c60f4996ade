#include <Layer1Encoder.h>

#include "FrameEncoder.h"
#include "Segments.h"

namespace tobrel {

namespace {

// Gathers input into the core's 384-frame blocks.
class Layer1Adapter : public FrameEncoder {
public:
    explicit Layer1Adapter(int channels) : channels_(channels) {}

    bool Init(const StreamFormat& format)
    {
        layer1::Config config;
        config.sampleRate = format.sampleRate;
        config.bitrateKbps = format.bitrate;
        config.channels = format.channels;
        if (!layer1::Encoder::IsSupported(format.sampleRate, format.bitrate) || !encoder_.Init(config))
            return false;
        block_.assign((size_t)kBlock * channels_, 0.0f);
        return true;
    }

    bool Encode(const float* pcm, size_t frames, std::vector<uint8_t>& out) override
    {
        while (frames > 0) {
            // Never zero, since a full block is encoded and emptied before the loop comes round.
            // From an empty block, 1000 frames go in as 384, 384 and 232, and the 232 wait for the
            // next call.
            size_t take = kBlock - filled_;
            if (take > frames)
                take = frames;
            std::copy(pcm, pcm + take * channels_, block_.begin() + filled_ * channels_);
            filled_ += take;
            pcm += take * channels_;
            frames -= take;
            if (filled_ == kBlock && !EncodeBlock(out))
                return false;
        }
        return true;
    }

    bool Finish(std::vector<uint8_t>& out) override
    {
        // Silence for the filterbank delay, then zeros to the end of the block.
        std::vector<float> silence((size_t)layer1::Encoder::DelaySamples() * channels_, 0.0f);
        if (!Encode(silence.data(), layer1::Encoder::DelaySamples(), out))
            return false;
        // Nothing is left over when the silence ends exactly on a block boundary.
        if (filled_ > 0) {
            std::fill(block_.begin() + filled_ * channels_, block_.end(), 0.0f);
            filled_ = kBlock;
            return EncodeBlock(out);
        }
        return true;
    }

    void StartAtFrame(uint64_t frame) { encoder_.StartAtFrame(frame); }

private:
    static constexpr size_t kBlock = layer1::Encoder::FrameSamples();

    bool EncodeBlock(std::vector<uint8_t>& out)
    {
        // An offset, because the resize can move the buffer. Room for the largest frame is cut
        // back to the bytes written, so a failure, reported as 0 bytes, leaves out at its old
        // length.
        size_t start = out.size();
        out.resize(start + encoder_.MaxFrameBytes());
        size_t written = encoder_.EncodeFrame(block_.data(), out.data() + start);
        out.resize(start + written);
        filled_ = 0;
        return written > 0;
    }

    int channels_;
    layer1::Encoder encoder_;
    std::vector<float> block_;
    size_t filled_ = 0;
};

} // namespace

std::unique_ptr<FrameEncoder> CreateLayer1Encoder(const StreamFormat& format)
{
    std::unique_ptr<Layer1Adapter> adapter(new Layer1Adapter(format.channels));
    if (!adapter->Init(format))
        return nullptr;
    return adapter;
}

std::unique_ptr<FrameEncoder> CreateLayer1Segment(const StreamFormat& format, const SegmentPlan& plan)
{
    std::unique_ptr<Layer1Adapter> adapter(new Layer1Adapter(format.channels));
    if (!adapter->Init(format))
        return nullptr;
    adapter->StartAtFrame(plan.firstFrame);
    return adapter;
}

} // namespace tobrel
