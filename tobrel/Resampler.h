#ifndef TOBREL_RESAMPLER_H
#define TOBREL_RESAMPLER_H

#include <stddef.h>

#include <memory>
#include <vector>

struct soxr;

namespace tobrel {

// Interleaved float sample-rate conversion. The output is aligned with the
// input (the filter delay is taken out), and Drain returns the tail.
class Resampler {
public:
    static std::unique_ptr<Resampler> Create(int inputRate, int outputRate, int channels);
    ~Resampler();
    bool Process(const float* in, size_t frames, std::vector<float>& out);
    bool Drain(std::vector<float>& out);

private:
    Resampler(soxr* state, double ratio, int channels) : state_(state), ratio_(ratio), channels_(channels) {}
    bool Run(const float* in, size_t frames, std::vector<float>& out);

    soxr* state_;
    double ratio_;
    int channels_;
};

} // namespace tobrel

#endif
