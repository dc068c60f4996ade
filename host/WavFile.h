// Reads an uncompressed PCM WAV file into memory, in the formats the encoder
// interface carries: 8, 16 or 24 bits, one or two channels, 8 to 192 kHz.
#ifndef RUVEX_HOST_WAVFILE_H
#define RUVEX_HOST_WAVFILE_H

#include <cstdint>
#include <string>
#include <vector>

struct WavAudio {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
    uint32_t blockAlign = 0;     // bytes per sample frame
    std::vector<uint8_t> data;   // the PCM bytes, a whole number of frames

    uint64_t FrameCount() const { return blockAlign ? data.size() / blockAlign : 0; }
    double DurationSeconds() const { return sampleRate ? double(FrameCount()) / sampleRate : 0; }
};

// Parses the file at path (ANSI code page). On failure returns false and puts
// a one-line reason into error; audio is then unspecified.
bool ReadWavFile(const std::string& path, WavAudio& audio, std::string& error);

// The same on bytes already in memory; used by ReadWavFile.
bool ParseWav(const uint8_t* bytes, size_t size, WavAudio& audio, std::string& error);

#endif
