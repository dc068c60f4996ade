#include "Resampler.h"

#include <soxr.h>

namespace tobrel {

std::unique_ptr<Resampler> Resampler::Create(int inputRate, int outputRate, int channels)
{
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t state = soxr_create(inputRate, outputRate, (unsigned)channels, &error, &io, &quality, &runtime);
    if (error != nullptr || state == nullptr) {
        soxr_delete(state);
        return nullptr;
    }
    return std::unique_ptr<Resampler>(new Resampler(state, (double)outputRate / inputRate, channels));
}

Resampler::~Resampler()
{
    soxr_delete(state_);
}

bool Resampler::Run(const float* in, size_t frames, std::vector<float>& out)
{
    // A null input tells soxr the input has ended; it then returns its tail
    // over as many calls as it takes.
    for (;;) {
        size_t room = (size_t)(frames * ratio_) + 1024;
        size_t start = out.size();
        out.resize(start + room * channels_);
        size_t used = 0, made = 0;
        soxr_error_t error = soxr_process(state_, in, frames, &used, out.data() + start, room, &made);
        out.resize(start + made * channels_);
        if (error != nullptr)
            return false;
        if (in == nullptr) {
            if (made == 0)
                return true;
            continue;
        }
        in += used * channels_;
        frames -= used;
        // All taken and room to spare: done. This comes first, since the
        // call after one that filled the room exactly may make nothing.
        if (frames == 0 && made < room)
            return true;
        if (used == 0 && made == 0)
            return false;
    }
}

bool Resampler::Process(const float* in, size_t frames, std::vector<float>& out)
{
    if (frames == 0)
        return true;
    return Run(in, frames, out);
}

bool Resampler::Drain(std::vector<float>& out)
{
    return Run(nullptr, 0, out);
}

} // namespace tobrel
