// Loads the built Tobrel.dll and calls its entries by ordinal, as the plug-in does.
#ifndef TOBREL_TESTS_TOBRELLIBRARY_H
#define TOBREL_TESTS_TOBRELLIBRARY_H

#include <windows.h>

#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "interface/TobrelInterface.h"

struct EncodeSetup {
    int layer;
    int outputRate;
    int bitrate;
    int inputRate;
    int channels;
    int bits;
};

class TobrelLibrary {
public:
    TobrelLibrary()
    {
        module_ = LoadLibraryA(TOBREL_DLL_PATH);
        if (module_ == nullptr)
            return;
        for (int ordinal = 1; ordinal <= 9; ++ordinal)
            entry_[ordinal] = reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
    }
    ~TobrelLibrary() { Unload(); }
    void Unload()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = nullptr;
    }
    TobrelLibrary(const TobrelLibrary&) = delete;
    TobrelLibrary& operator=(const TobrelLibrary&) = delete;

    bool Loaded() const
    {
        for (int ordinal = 1; ordinal <= 9; ++ordinal)
            if (entry_[ordinal] == nullptr)
                return false;
        return module_ != nullptr;
    }

    void Configure(const EncodeSetup& s)
    {
        Call1(kEntryInputSampleRate, s.inputRate);
        Call1(kEntryInputBitsPerSample, s.bits);
        Call1(kEntryInputChannels, s.channels);
        Call1(kEntryOutputSampleRate, s.outputRate);
        Call1(kEntryLayer, s.layer);
        Call1(kEntryBitrate, s.bitrate);
    }
    int Open(const char* path) { return Call1(kEntryOpenOutput, reinterpret_cast<intptr_t>(path)); }
    int Write(const void* data, int length)
    {
        typedef int(__cdecl * Fn)(const void*, int);
        return reinterpret_cast<Fn>(entry_[kEntryWrite])(data, length);
    }
    int Close()
    {
        typedef int(__cdecl * Fn)();
        return reinterpret_cast<Fn>(entry_[kEntryClose])();
    }
    int Call1(int ordinal, intptr_t value)
    {
        typedef int(__cdecl * Fn)(intptr_t);
        return reinterpret_cast<Fn>(entry_[ordinal])(value);
    }

    // Encodes `pcm` in blocks of `block` bytes (all at once for 0); returns
    // false when an entry reports failure.
    bool Encode(const EncodeSetup& s, const char* path, const std::vector<uint8_t>& pcm, size_t block = 0)
    {
        Configure(s);
        if (!Open(path))
            return false;
        bool ok = true;
        if (block == 0)
            block = pcm.size() ? pcm.size() : 1;
        for (size_t at = 0; at < pcm.size(); at += block) {
            size_t n = pcm.size() - at < block ? pcm.size() - at : block;
            ok = Write(pcm.data() + at, (int)n) && ok;
        }
        return Close() == 1 && ok;
    }

private:
    HMODULE module_ = nullptr;
    void* entry_[10] = {};
};

// One sample in [-1, 1] as the encoder's PCM of that width takes it:
// unsigned 8-bit, signed 16 or 24-bit little-endian.
inline void AppendSample(std::vector<uint8_t>& out, double x, int bits)
{
    if (bits == 8) {
        out.push_back((uint8_t)(128 + (int)lrint(x * 127)));
        return;
    }
    int32_t s = (int32_t)lrint(x * (bits == 16 ? 32767.0 : 8388607.0));
    for (int b = 0; b < bits / 8; ++b)
        out.push_back((uint8_t)(s >> (8 * b)));
}

// Interleaved test PCM: a cosine on the left, another frequency on the right,
// at half scale, in the given input format.
inline std::vector<uint8_t> TonePcm(int rate, int channels, int bits, size_t frames)
{
    std::vector<uint8_t> out;
    const double kPi = 3.14159265358979323846;
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            double f = c == 0 ? 1000.0 : 1500.0;
            double v = 0.5 * cos(2 * kPi * f * (double)i / rate);
            AppendSample(out, v, bits);
        }
    }
    return out;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> data;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return data;
    DWORD size = GetFileSize(h, nullptr), got = 0;
    data.resize(size);
    if (size > 0 && (!ReadFile(h, data.data(), size, &got, nullptr) || got != size))
        data.clear();
    CloseHandle(h);
    return data;
}

// A scratch folder of this test process under the temporary folder, created
// anew; empty when the temporary folder is unknown.
inline std::string MakeScratchFolder(const char* prefix)
{
    char temp[MAX_PATH];
    if (GetTempPathA(MAX_PATH, temp) == 0)
        return std::string();
    std::string folder = std::string(temp) + prefix + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

inline bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

#endif
