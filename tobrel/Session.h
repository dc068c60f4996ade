#ifndef TOBREL_SESSION_H
#define TOBREL_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "FrameEncoder.h"
#include "OutputFile.h"
#include "Resampler.h"
#include "Segments.h"
#include "StreamTable.h"

namespace tobrel {

// The values entries 1 to 6 store.
struct Settings {
    int inputRate = 0;
    int inputBits = 0;
    int inputChannels = 0;
    int outputRate = 0;
    int bitrate = 0;
    int layer = 0;
};

// True when the encoder can make this combination from this input.
bool IsValidSettings(const Settings& settings);

// One output file from open to close.
class Session {
public:
    // Null, and no file left, when the settings are refused or the file
    // cannot be created.
    static std::unique_ptr<Session> Open(const Settings& settings, const char* ansiPath);
    // Closes and removes the file unless Close succeeded.
    ~Session();

    bool Write(const uint8_t* data, size_t size);
    // Flushes every stage, completes and closes the file; on any failure the
    // file is removed.
    bool Close();
    // After an error outside the session's own checks (memory, a caller
    // terminated inside an entry): the file can no longer be complete.
    void MarkFailed() { failed_ = true; }
    // At process exit: hands what is buffered to the system, so that the
    // file keeps every whole frame encoded so far. Frees nothing.
    void FlushForExit()
    {
        if (failed_ || closed_)
            return;
        if (segmented_ != nullptr)
            segmented_->AppendReadyForExit(file_);
        file_.FlushBuffer();
    }
    // At FreeLibrary with the file open, under the loader lock.
    void StopForUnload()
    {
        if (segmented_ != nullptr)
            segmented_->StopForUnload();
    }

private:
    Session() = default;
    bool EncodeFrames(const uint8_t* data, size_t frames);
    bool Emit(const float* pcm, size_t frames);
    bool Store();
    bool Fail();

    Settings settings_;
    int codedChannels_ = 0;
    size_t frameBytes_ = 0;
    // 16-bit input at the stream's rate and channel count goes to the
    // encoder's 16-bit entry unconverted.
    bool direct16_ = false;
    uint8_t partial_[6] = {};
    size_t partialSize_ = 0;
    bool failed_ = false;
    bool closed_ = false;
    std::unique_ptr<FrameEncoder> encoder_;
    // encoder_ when the run is encoded in segments.
    SegmentedEncoder* segmented_ = nullptr;
    std::unique_ptr<Resampler> resampler_;
    OutputFile file_;
    std::vector<int16_t> pcm16_;
    std::vector<float> mapped_, resampled_;
    std::vector<uint8_t> encoded_;
};

} // namespace tobrel

#endif
