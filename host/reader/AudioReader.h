// Reads a sound file in blocks through libsndfile (WAV, RF64, W64, AIFF,
// FLAC, MPEG audio and the rest it knows) and hands out samples as the encoder takes
// them: 8-bit unsigned, 16 or 24-bit signed, little-endian, one or two
// channels, 8000 to 192000 Hz.
#ifndef RUVEX_HOST_AUDIOREADER_H
#define RUVEX_HOST_AUDIOREADER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/reader/ByteSource.h"

struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;
    int outputBits = 0;      // what the plug-in is given: 8, 16 or 24
    std::string description; // container and encoding, e.g. "WAV, 32-bit float"
    bool converted = false;  // false when the source's samples pass unchanged
    int64_t frames = -1;     // sample frames the file holds; -1 when unknown (a pipe)
};

class AudioReader {
public:
    AudioReader();
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    // Takes the source and reads the header. name is how messages call the
    // input. On refusal returns false with a one-line reason in error: not
    // a sound file, or one the encoder cannot take (then how to convert it).
    // A stream's first streamHeaderBytes are held in memory for going back.
    bool Open(std::unique_ptr<ByteSource> source, const std::string& name, std::string& error,
              size_t streamHeaderBytes = size_t(1) << 20);

    const AudioFormat& Format() const { return format_; }
    // After a refused Open: libsndfile knew no format in the data.
    bool Unrecognised() const { return unrecognised_; }
    size_t FrameBytes() const { return size_t(format_.outputBits / 8) * size_t(format_.channels); }

    // Up to frames sample frames, converted, into out (frames x FrameBytes()
    // bytes); 0 at the end.
    size_t Read(uint8_t* out, size_t frames);
    uint64_t FramesRead() const { return framesRead_; }
    // Grows with every byte taken from the source and every frame read: a
    // reader that uses the CPU while this stands still goes round in circles.
    uint64_t Progress() const;

    // A file whose header promises more than it holds, found at Open, or a
    // stream that ends short, found at its end; empty otherwise.
    const std::string& Warning() const { return warning_; }
    // Empty unless reading failed before the end (a system read error);
    // everything before it has been read.
    std::string ReadError() const;

    bool SameFileAs(const BY_HANDLE_FILE_INFORMATION& other) const;

    struct View; // libsndfile's virtual I/O over the source

private:
    bool CheckFormat(const std::string& name, std::string& error);
    void NoteEnd();

    std::unique_ptr<View> view_;
    void* file_ = nullptr; // SNDFILE*
    AudioFormat format_;
    bool floatPath_ = false;
    // The stored bytes are what the plug-in takes (little-endian 16 or 24
    // bits, unsigned 8 bits): read as they are, without conversion.
    bool rawPath_ = false;
    int64_t promisedFrames_ = -1; // by the header; -1 when it cannot say
    bool ended_ = false;
    bool unrecognised_ = false;
    std::atomic<uint64_t> framesRead_{0};
    std::string warning_;
    std::vector<int32_t> ints_;
    std::vector<float> floats_;
};

// The whole input converted into memory, for timing the encoder alone.
bool ReadWholeAudio(std::unique_ptr<ByteSource> source, const std::string& name, AudioFormat& format,
                    std::vector<uint8_t>& data, std::string& warning, std::string& error);

// Sample conversion, exposed for the fuzzing harness's own checks.
void ConvertInts(const int32_t* in, size_t count, int outputBits, uint8_t* out);
void ConvertFloats(const float* in, size_t count, uint8_t* out); // to 24 bits, clipped

#endif
