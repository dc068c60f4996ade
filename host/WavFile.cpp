/*
 * Loads a RIFF/WAVE file into a WavAudio: the format fields plus a copy of the raw sample bytes,
 * refusing everything but integer PCM within fixed limits. ReadWavFile reads the whole file into
 * memory and hands it to ParseWav, which walks the chunks and passes the fmt body to ParseFormat.
 * A refusal at any stage puts its reason in error and travels up as false. By then audio may
 * already be partly filled, so its contents count only after true.
 */
#include "host/WavFile.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

const uint16_t kFormatPcm = 1;
const uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM after its first two bytes (which hold the format tag).
const uint8_t kPcmSubtypeTail[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };

// Built from single bytes, so neither the alignment of p nor the byte order of the host matters;
// the caller must have checked that the bytes are there.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returns false so that a check can set the reason and leave in one statement.
bool Fail(std::string& error, const std::string& reason)
{
    error = reason;
    return false;
}

// Stores the fields first and checks them afterwards; p must have size readable bytes.
bool ParseFormat(const uint8_t* p, uint32_t size, WavAudio& audio, std::string& error)
{
    if (size < 16)
        return Fail(error, "fmt chunk too short");
    uint16_t tag = Le16(p);
    audio.channels = Le16(p + 2);
    audio.sampleRate = Le32(p + 4);
    audio.blockAlign = Le16(p + 12);
    audio.bitsPerSample = Le16(p + 14);
    if (tag == kFormatExtensible) {
        // 40 is the 16 basic bytes, the 2-byte extension length at offset 16 and the 22 bytes of
        // extension it must at least announce.
        if (size < 40 || Le16(p + 16) < 22)
            return Fail(error, "extensible fmt chunk too short");
        uint16_t validBits = Le16(p + 18);
        // The 16-byte subtype starts at offset 24: two bytes of format tag, then the 14 compared
        // with kPcmSubtypeTail.
        uint16_t subtype = Le16(p + 24);
        if (std::memcmp(p + 26, kPcmSubtypeTail, sizeof kPcmSubtypeTail) != 0 || subtype != kFormatPcm)
            return Fail(error, "unsupported format: extensible WAV whose subtype is not integer PCM");
        // Fewer valid bits sit left-justified in the container, so the
        // container size is what the encoder must be told.
        if (validBits == 0 || validBits > audio.bitsPerSample)
            return Fail(error, "inconsistent valid bits in extensible fmt chunk");
    } else if (tag == 3) {
        return Fail(error, "unsupported format: floating-point samples (integer PCM only)");
    } else if (tag != kFormatPcm) {
        char text[96];
        std::snprintf(text, sizeof text, "unsupported format: compressed (format tag 0x%04X), integer PCM only", tag);
        return Fail(error, text);
    }
    // This tests the container size, so 20 valid bits in a 24-bit container pass and are reported
    // as 24.
    if (audio.bitsPerSample != 8 && audio.bitsPerSample != 16 && audio.bitsPerSample != 24)
        return Fail(error, "unsupported format: " + std::to_string(audio.bitsPerSample) +
                               " bits per sample (8, 16 or 24 only)");
    if (audio.channels != 1 && audio.channels != 2)
        return Fail(error, "unsupported format: " + std::to_string(audio.channels) +
                               " channels (mono or stereo only)");
    if (audio.sampleRate < 8000 || audio.sampleRate > 192000)
        return Fail(error, "unsupported format: sample rate " + std::to_string(audio.sampleRate) +
                               " Hz (8000 to 192000 only)");
    // Stereo at 24 bits must give 2 * 24 / 8 = 6. With the checks above this also rules out zero,
    // which ParseWav relies on when it divides by blockAlign.
    if (audio.blockAlign != audio.channels * audio.bitsPerSample / 8)
        return Fail(error, "inconsistent fmt chunk: block align " + std::to_string(audio.blockAlign) +
                               " does not match channels and bits");
    return true;
}

} // namespace

bool ParseWav(const uint8_t* bytes, size_t size, WavAudio& audio, std::string& error)
{
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return Fail(error, "not a RIFF/WAVE file");

    // Chunks are walked within the file itself: a RIFF size that disagrees
    // with the file length is common and harmless, a chunk that runs past
    // the end of the file is not.
    bool haveFormat = false, haveData = false;
    // Positions are 64-bit so that adding a 32-bit chunk size cannot wrap, even where size_t has
    // 32 bits.
    uint64_t dataOffset = 0;
    uint32_t dataSize = 0;
    uint64_t pos = 12;
    // Fewer than 8 leftover bytes cannot hold a chunk header and are ignored. A chunk at 12 with
    // size 5 has its body at 20 and the next header at 26.
    while (pos + 8 <= size) {
        const uint8_t* header = bytes + pos;
        uint32_t chunkSize = Le32(header + 4);
        uint64_t body = pos + 8;
        bool complete = body + chunkSize <= size;
        // Only the first fmt and the first data chunk count; later ones are skipped like unknown
        // chunks.
        if (std::memcmp(header, "fmt ", 4) == 0 && !haveFormat) {
            if (!complete)
                return Fail(error, "truncated file: fmt chunk incomplete");
            if (!ParseFormat(bytes + body, chunkSize, audio, error))
                return false;
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0 && !haveData) {
            if (!complete)
                return Fail(error, "truncated file: data chunk declares " + std::to_string(chunkSize) +
                                       " bytes, only " + std::to_string(size - body) + " present");
            // Only the place is noted here, because the data chunk may come before the fmt chunk
            // that is needed to check it.
            dataOffset = body;
            dataSize = chunkSize;
            haveData = true;
        } else if (!complete) {
            if (haveFormat && haveData)
                break; // a cut trailing chunk (metadata) loses no audio
            return Fail(error, "truncated file: chunk runs past the end of the file");
        }
        // Chunk bodies of odd length are followed by one pad byte.
        pos = body + chunkSize + (chunkSize & 1);
    }
    if (!haveFormat)
        return Fail(error, "no fmt chunk");
    if (!haveData)
        return Fail(error, "truncated file: no data chunk");
    // Must follow the haveFormat check, since blockAlign is set only by ParseFormat.
    if (dataSize % audio.blockAlign != 0)
        return Fail(error, "truncated file: data ends inside a sample frame");
    // Zero passes the remainder test above, so it needs a check of its own.
    if (dataSize == 0)
        return Fail(error, "no audio samples");
    // The samples are copied, so audio does not depend on the caller's buffer; the allocation may
    // throw, which ReadWavFile catches.
    audio.data.assign(bytes + dataOffset, bytes + dataOffset + dataSize);
    return true;
}

bool ReadWavFile(const std::string& path, WavAudio& audio, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return Fail(error, "cannot open the file");
    std::vector<uint8_t> bytes;
    bool ok = true;
    try {
        if (std::fseek(file, 0, SEEK_END) != 0)
            ok = false;
        long length = ok ? std::ftell(file) : -1;
        if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
            ok = false;
        } else {
            // An empty file gets through here with zero bytes read and is refused by ParseWav's
            // length check.
            bytes.resize(size_t(length));
            ok = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        }
    } catch (const std::bad_alloc&) {
        // A throwing resize skips the fclose below, so the file is closed here.
        std::fclose(file);
        return Fail(error, "file too large to load");
    }
    std::fclose(file);
    if (!ok)
        return Fail(error, "cannot read the file");
    // The file's bytes are still held while ParseWav copies the samples, so memory can run out
    // here even though loading succeeded.
    try {
        return ParseWav(bytes.data(), bytes.size(), audio, error);
    } catch (const std::bad_alloc&) {
        return Fail(error, "file too large to load");
    }
}
