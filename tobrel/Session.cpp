#include "Session.h"

#include <string.h>

namespace tobrel {

namespace {

// Input is converted this many sample frames at a time, which bounds the
// memory a large block needs.
const size_t kChunkFrames = 4096;
// Below this a stream is written at Close: one flush is enough.
const uint64_t kEarlySyncBytes = 1 << 20;

float Sample(const uint8_t* p, int bits)
{
    switch (bits) {
    case 8:
        return ((int)p[0] - 128) * (1.0f / 128.0f);
    case 16:
        return (int16_t)(p[0] | (p[1] << 8)) * (1.0f / 32768.0f);
    default: {
        int32_t v = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
        return v * (1.0f / 8388608.0f);
    }
    }
}

// The resampler may overshoot full scale slightly; the encoders take [-1, 1).
void Clamp(std::vector<float>& pcm)
{
    const float kTop = 32767.0f / 32768.0f;
    for (float& v : pcm) {
        if (v > kTop)
            v = kTop;
        else if (v < -1.0f)
            v = -1.0f;
    }
}

} // namespace

bool IsValidSettings(const Settings& s)
{
    if (s.inputRate < 8000 || s.inputRate > 192000)
        return false;
    if (s.inputChannels != 1 && s.inputChannels != 2)
        return false;
    if (s.inputBits != 8 && s.inputBits != 16 && s.inputBits != 24)
        return false;
    return IsStandardBitrate(s.layer, s.outputRate, s.bitrate);
}

std::unique_ptr<Session> Session::Open(const Settings& settings, const char* ansiPath)
{
    if (!IsValidSettings(settings) || ansiPath == nullptr)
        return nullptr;
    // Longer than MAX_PATH or not terminated within it: CreateFileA takes no more.
    size_t length = strnlen(ansiPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;

    std::unique_ptr<Session> session(new Session());
    session->settings_ = settings;
    session->codedChannels_ =
        CodedChannels(settings.layer, settings.outputRate, settings.bitrate, settings.inputChannels);
    session->frameBytes_ = (size_t)(settings.inputBits / 8) * settings.inputChannels;

    StreamFormat format = {settings.layer, settings.outputRate, settings.bitrate, session->codedChannels_};
    if (SegmentsEnabled()) {
        // The workers make their own instances; this one only needs to know
        // which input they take.
        static const SegmentFactory kFactories[] = {CreateLayer1Segment, CreateLayer2Segment, CreateLayer3Segment};
        std::unique_ptr<SegmentedEncoder> segmented = SegmentedEncoder::Create(
            format, kFactories[settings.layer - 1], LayerTakesPcm16(settings.layer), WorkerThreads());
        if (!segmented)
            return nullptr;
        session->segmented_ = segmented.get();
        session->encoder_ = std::move(segmented);
    } else {
        typedef std::unique_ptr<FrameEncoder> (*Factory)(const StreamFormat&);
        static const Factory kEncoders[] = {CreateLayer1Encoder, CreateLayer2Encoder, CreateLayer3Encoder};
        session->encoder_ = kEncoders[settings.layer - 1](format);
        if (!session->encoder_)
            return nullptr;
    }
    if (settings.inputRate != settings.outputRate) {
        session->resampler_ = Resampler::Create(settings.inputRate, settings.outputRate, session->codedChannels_);
        if (!session->resampler_)
            return nullptr;
    }
    session->direct16_ = settings.inputBits == 16 && !session->resampler_ &&
                         session->codedChannels_ == settings.inputChannels && session->encoder_->TakesPcm16();
    // The file comes last so that a refusal leaves nothing behind.
    if (!session->file_.Create(ansiPath))
        return nullptr;
    return session;
}

Session::~Session()
{
    if (!closed_)
        file_.Remove();
}

bool Session::Fail()
{
    failed_ = true;
    return false;
}

bool Session::Write(const uint8_t* data, size_t size)
{
    if (failed_ || closed_)
        return false;
    if (size == 0)
        return true;
    if (data == nullptr)
        return false;

    if (partialSize_ > 0) {
        size_t take = frameBytes_ - partialSize_;
        if (take > size)
            take = size;
        memcpy(partial_ + partialSize_, data, take);
        partialSize_ += take;
        data += take;
        size -= take;
        if (partialSize_ < frameBytes_)
            return true;
        partialSize_ = 0;
        if (!EncodeFrames(partial_, 1))
            return Fail();
    }
    size_t frames = size / frameBytes_;
    while (frames > 0) {
        size_t n = frames < kChunkFrames ? frames : kChunkFrames;
        if (!EncodeFrames(data, n))
            return Fail();
        data += n * frameBytes_;
        size -= n * frameBytes_;
        frames -= n;
    }
    memcpy(partial_, data, size);
    partialSize_ = size;
    return true;
}

bool Session::EncodeFrames(const uint8_t* data, size_t frames)
{
    const int bits = settings_.inputBits;
    const size_t sampleBytes = (size_t)bits / 8;
    const int in = settings_.inputChannels;
    const int out = codedChannels_;

    if (direct16_) {
        // Copied, since a host's block need not be aligned for int16_t.
        pcm16_.resize(frames * out);
        memcpy(pcm16_.data(), data, frames * frameBytes_);
        encoded_.clear();
        return encoder_->EncodePcm16(pcm16_.data(), frames, encoded_) && Store();
    }
    mapped_.resize(frames * out);
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* frame = data + i * frameBytes_;
        float left = Sample(frame, bits);
        float right = in == 2 ? Sample(frame + sampleBytes, bits) : left;
        if (out == 1) {
            mapped_[i] = in == 2 ? (left + right) * 0.5f : left;
        } else {
            mapped_[2 * i] = left;
            mapped_[2 * i + 1] = right;
        }
    }
    if (!resampler_)
        return Emit(mapped_.data(), frames);
    resampled_.clear();
    if (!resampler_->Process(mapped_.data(), frames, resampled_))
        return false;
    Clamp(resampled_);
    return Emit(resampled_.data(), resampled_.size() / out);
}

bool Session::Emit(const float* pcm, size_t frames)
{
    encoded_.clear();
    if (frames > 0 && !encoder_->Encode(pcm, frames, encoded_))
        return false;
    return Store();
}

bool Session::Store()
{
    return encoded_.empty() || file_.Append(encoded_.data(), encoded_.size());
}

bool Session::Close()
{
    if (closed_)
        return false;
    // A trailing partial sample frame is not a sample and is dropped.
    bool ok = !failed_;
    if (ok && resampler_) {
        resampled_.clear();
        ok = resampler_->Drain(resampled_);
        Clamp(resampled_);
        ok = ok && Emit(resampled_.data(), resampled_.size() / codedChannels_);
    }
    if (ok) {
        encoded_.clear();
        ok = encoder_->EndInput(encoded_) && Store();
        // While the workers finish, what the file holds goes to the disk:
        // Close's flush is left the last segments' bytes. Ten minutes at
        // Layer II 192k: that flush took 20-26 ms, now 5 ms. Without
        // segments there is nothing to wait for meanwhile.
        if (ok && segmented_ != nullptr && file_.Written() >= kEarlySyncBytes)
            ok = file_.Sync();
        encoded_.clear();
        ok = ok && encoder_->Finish(encoded_) && Store();
    }
    ok = ok && file_.RewriteStart(encoder_->StartOfFile());
    ok = ok && file_.Close();
    if (!ok)
        file_.Remove();
    closed_ = true;
    // A failed entry 9 leaves why as the caller's last error, as a failing
    // system call would (disk full, most often).
    if (!ok && file_.Error() != 0)
        SetLastError(file_.Error());
    return ok;
}

} // namespace tobrel
