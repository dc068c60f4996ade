#include <lame/lame.h>

#include <stdarg.h>

#include "CodecArena.h"
#include "FrameEncoder.h"
#include "Segments.h"

namespace tobrel {

namespace {

void Quiet(const char*, va_list) {}

// We have lame write its LAME/Xing tag: lame keeps the first frame free for
// it and we fill it in at close. Decoders that read the tag drop lame's
// 1105-sample delay and the padding of the last frame, so the decoded audio
// starts with the input and has its exact length; decoders that ignore it
// play one silent frame first. lame leaves the tag out where it does not fit
// into one frame of the stream's bitrate (side info plus 156 bytes: e.g. up
// to 48 kbit/s at 44.1 kHz, 56 at 48 kHz, 48 or 56 at 22.05 and 24 kHz);
// those streams decode with the 1105-sample delay.
class Layer3Encoder : public FrameEncoder {
public:
    explicit Layer3Encoder(lame_global_flags* flags, int channels) : flags_(flags), channels_(channels) {}
    ~Layer3Encoder() override { lame_close(flags_); }

    // lame's float entry for [-1, 1] scales by 32767, not 32768; the one for
    // +-32768 full scale gives 16-bit input exactly the values lame's own
    // tool codes.
    bool Encode(const float* pcm, size_t frames, std::vector<uint8_t>& out) override
    {
        while (frames > 0) {
            size_t n = frames < kChunk ? frames : kChunk;
            left_.resize(n);
            right_.resize(n);
            for (size_t i = 0; i < n; ++i) {
                left_[i] = pcm[i * channels_] * 32768.0f;
                right_[i] = pcm[i * channels_ + channels_ - 1] * 32768.0f;
            }
            size_t start = out.size();
            size_t room = Room(n);
            out.resize(start + room);
            int written = lame_encode_buffer_float(flags_, left_.data(), right_.data(), (int)n,
                                                   out.data() + start, (int)room);
            if (!Written(out, start, written))
                return false;
            pcm += n * channels_;
            frames -= n;
        }
        return true;
    }

    bool TakesPcm16() const override { return true; }

    bool EncodePcm16(const int16_t* pcm, size_t frames, std::vector<uint8_t>& out) override
    {
        while (frames > 0) {
            size_t n = frames < kChunk ? frames : kChunk;
            size_t start = out.size();
            size_t room = Room(n);
            out.resize(start + room);
            // lame only reads the input; its prototypes lack the const.
            short* samples = const_cast<short*>(pcm);
            int written = channels_ == 2
                ? lame_encode_buffer_interleaved(flags_, samples, (int)n, out.data() + start, (int)room)
                : lame_encode_buffer(flags_, samples, samples, (int)n, out.data() + start, (int)room);
            if (!Written(out, start, written))
                return false;
            pcm += n * channels_;
            frames -= n;
        }
        return true;
    }

    bool Finish(std::vector<uint8_t>& out) override
    {
        size_t start = out.size();
        const size_t room = 7200 * 2;
        out.resize(start + room);
        return Written(out, start, lame_encode_flush(flags_, out.data() + start, (int)room));
    }

    // A segment's instance keeps the tag only in segment 0, where the
    // stream's tag frame is; there it is rebuilt over the joined stream
    // (lame-joined-segments.patch).
    int LeadingFrames() const override { return lame_get_lametag_frame(flags_, nullptr, 0) > 0 ? 1 : 0; }
    size_t LeadingBytes() const override { return leadingBytes_; }
    size_t leadingBytes_ = 0;
    void JoinStart() override { joined_ = lame_tag_restart(flags_) == 0; }
    void JoinFrame(const uint8_t* frame, size_t size) override
    {
        joined_ = joined_ && lame_tag_add_frame(flags_, frame, size) == 0;
    }
    void JoinEnd(const FrameEncoder& last) override
    {
        const Layer3Encoder& tail = static_cast<const Layer3Encoder&>(last);
        joined_ = joined_ && lame_tag_set_padding(flags_, lame_get_encoder_padding(tail.flags_)) == 0;
    }

    std::vector<uint8_t> StartOfFile() override
    {
        // A tag that could not be rebuilt would misstate the stream: none
        // then, as lame writes none where it does not fit.
        if (!joined_)
            return {};
        std::vector<uint8_t> tag(2880);
        size_t size = lame_get_lametag_frame(flags_, tag.data(), tag.size());
        tag.resize(size <= tag.size() ? size : 0);
        return tag;
    }

private:
    static const size_t kChunk = 4096;

    // Worst case from lame.h: 1.25 x samples + 7200.
    static size_t Room(size_t frames) { return frames + frames / 4 + 7200; }

    static bool Written(std::vector<uint8_t>& out, size_t start, int written)
    {
        out.resize(written < 0 ? start : start + written);
        return written >= 0;
    }

    lame_global_flags* flags_;
    int channels_;
    bool joined_ = true;
    std::vector<float> left_, right_;
};

lame_global_flags* Configure(const StreamFormat& format, bool tag)
{
    lame_global_flags* flags = lame_init();
    if (flags == nullptr)
        return nullptr;
    lame_set_errorf(flags, Quiet);
    lame_set_debugf(flags, Quiet);
    lame_set_msgf(flags, Quiet);
    lame_set_num_channels(flags, format.channels);
    lame_set_in_samplerate(flags, format.sampleRate);
    // Set explicitly: left alone, lame picks a lower rate for low bitrates
    // and resamples on its own.
    lame_set_out_samplerate(flags, format.sampleRate);
    lame_set_VBR(flags, vbr_off);
    lame_set_brate(flags, format.bitrate);
    lame_set_mode(flags, format.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_bWriteVbrTag(flags, tag ? 1 : 0);
    // Of lame's routines in assembly, only the Huffman table choice (MMX,
    // integer sums as in its C code): its FFT and quantizer powers in SSE
    // or 3DNow! round differently from the C code, and which one ran would
    // depend on the processor, and so would the bytes.
    lame_set_asm_optimizations(flags, SSE, 0);
    lame_set_asm_optimizations(flags, AMD_3DNOW, 0);
    if (lame_init_params(flags) < 0 || lame_get_out_samplerate(flags) != format.sampleRate ||
        lame_get_brate(flags) != format.bitrate) {
        lame_close(flags);
        return nullptr;
    }
    return flags;
}

} // namespace

std::unique_ptr<FrameEncoder> CreateLayer3Encoder(const StreamFormat& format)
{
    lame_global_flags* flags = Configure(format, true);
    if (flags == nullptr)
        return nullptr;
    return std::unique_ptr<FrameEncoder>(new Layer3Encoder(flags, format.channels));
}

std::unique_ptr<FrameEncoder> CreateLayer3Segment(const StreamFormat& format, const SegmentPlan& plan)
{
    // Every segment after the first has the same settings: its instance
    // starts as a copy of the one first set up in this worker's arena.
    CodecArena* arena = plan.head ? nullptr : CodecArena::Current();
    lame_global_flags* flags = arena != nullptr ? static_cast<lame_global_flags*>(arena->RestoreImage()) : nullptr;
    if (flags == nullptr) {
        flags = Configure(format, plan.head);
        if (flags != nullptr && arena != nullptr)
            arena->SaveImage(flags);
    }
    if (flags == nullptr)
        return nullptr;
    std::unique_ptr<FrameEncoder> encoder(new Layer3Encoder(flags, format.channels));
    // The last dropped frame leaves at most plan.startReservoir bytes in the
    // reservoir, and the last kept one ends with plan.endReservoir bytes of
    // stuffing and an empty reservoir: the first frame after a join borrows
    // them across it. A stream of one segment is the serial one.
    int cap = plan.primingFrames > 0 ? plan.primingFrames - 1 : -1;
    int tail = plan.keptFrames > 0 ? plan.primingFrames + plan.keptFrames - 1 : -1;
    int leading = lame_set_segment(flags, (unsigned long)plan.firstFrame, cap, plan.startReservoir, tail,
                                   plan.endReservoir);
    if (leading < 0)
        return nullptr;
    static_cast<Layer3Encoder*>(encoder.get())->leadingBytes_ = (size_t)leading;
    return encoder;
}

} // namespace tobrel
