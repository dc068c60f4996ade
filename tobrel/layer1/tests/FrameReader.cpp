/*
 * Decodes one frame into header fields, sample codes and dequantised values by walking the bits in
 * stream order: header, optional CRC, allocations, scalefactors, samples. Later stages depend on
 * earlier ones, because the allocation decides which scalefactors are present and how wide the
 * samples are. One bit cursor serves all stages and is restarted once the frame length is known. A
 * syntax error stops the parse with a message, leaving the fields read so far in the result.
 */
#include "FrameReader.h"

#include <cmath>

namespace layer1test {
namespace {

class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Reads most significant bit first. If the data runs out, *value keeps its old content, but
    // the position has already moved to the end.
    bool Get(int count, int* value) {
        int v = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= size_ * 8) return false;
            v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
            ++pos_;
        }
        *value = v;
        return true;
    }
    size_t Position() const { return pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Byte-wise CRC-16 (x^16 + x^15 + x^2 + 1, start 0xFFFF).
uint16_t Crc(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register, matching the order in which the bits are
        // sent.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

}  // namespace

bool ReadFrame(const uint8_t* data, size_t size, ParsedFrame* f, std::string* error) {
    *f = ParsedFrame();
    auto fail = [error](const std::string& why) {
        *error = why;
        return false;
    };
    BitReader r(data, size);
    int v = 0;
    if (!r.Get(12, &v) || v != 0xFFF) return fail("no sync");
    // The header reads from here on are unchecked. In a cut header the missing fields keep their
    // zero defaults, and the bitrate or frame length test below rejects it.
    r.Get(1, &v);
    f->lsf = v == 0;
    r.Get(2, &f->layerBits);
    if (f->layerBits != 3) return fail("not Layer I");
    r.Get(1, &v);
    f->crcPresent = v == 0;
    r.Get(4, &f->bitrateIndex);
    r.Get(2, &f->sampleRateCode);
    r.Get(1, &v);
    f->padding = v != 0;
    r.Get(1, &v);
    r.Get(2, &f->mode);
    r.Get(2, &f->modeExtension);
    r.Get(4, &v);  // copyright, original, emphasis
    if (f->mode == 2) return fail("unexpected dual channel mode");
    f->channels = f->mode == 3 ? 1 : 2;
    // Joint stereo extensions 0..3 give bounds 4, 8, 12 and 16. A bound of 32 means no subband is
    // shared.
    f->bound = f->mode == 1 ? 4 * (f->modeExtension + 1) : 32;
    static const int kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
    static const int kKbps[2][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}};
    if (f->sampleRateCode == 3) return fail("reserved sampling frequency");
    if (f->bitrateIndex == 0 || f->bitrateIndex == 15) return fail("bad bitrate index");
    f->sampleRate = kRates[f->lsf][f->sampleRateCode];
    f->kbps = kKbps[f->lsf][f->bitrateIndex];
    // The division must truncate before the padding slot is added: 192k at 44100 Hz gives 52
    // slots, so 208 bytes, or 212 when padded.
    f->frameBytes = (12 * f->kbps * 1000 / f->sampleRate + (f->padding ? 1 : 0)) * 4;
    if (f->frameBytes > size) return fail("truncated frame");
    // Restarting with the frame's own length keeps the reads below from running into a following
    // frame.
    r = BitReader(data, f->frameBytes);
    r.Get(32, &v);
    if (f->crcPresent) {
        r.Get(16, &v);
        f->storedCrc = static_cast<uint16_t>(v);
        // The CRC covers header bytes 2 and 3, skips its own two bytes and goes on through the
        // allocations. Those take 4 * (32 + bound) bits in stereo: 18 bytes for bound 4, 32 for
        // bound 32.
        f->computedCrc = Crc(Crc(0xFFFF, data + 2, 2), data + 6,
                             f->channels == 1 ? 16 : (32 + f->bound) / 2);
    }
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < f->channels; ++ch) {
            // From the bound up, both channels share one allocation and one set of sample codes,
            // but scalefactors are still read per channel.
            if (sb >= f->bound && ch == 1) {
                f->allocation[1][sb] = f->allocation[0][sb];
                continue;
            }
            if (!r.Get(4, &f->allocation[ch][sb])) return fail("allocation cut off");
            if (f->allocation[ch][sb] == 15) return fail("forbidden allocation 15");
        }
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < f->channels; ++ch)
            if (f->allocation[ch][sb]) {
                if (!r.Get(6, &f->scalefactor[ch][sb])) return fail("scalefactors cut off");
                if (f->scalefactor[ch][sb] == 63) return fail("forbidden scalefactor 63");
            }
    for (int s = 0; s < 12; ++s)
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < f->channels; ++ch) {
                const int a = f->allocation[ch][sb];
                if (!a) continue;
                const int nb = a + 1;
                int c = 0;
                if (sb >= f->bound && ch == 1) {
                    // Channel 0 comes first in the inner loop, so its code for this sample is
                    // already stored.
                    c = f->code[0][s][sb];
                } else {
                    if (!r.Get(nb, &c)) return fail("samples cut off");
                    if (c == (1 << nb) - 1) return fail("forbidden all-ones sample code");
                }
                f->code[ch][s][sb] = c;
                // Invert the MSB, read as a two's complement fraction, then
                // 2^nb / (2^nb - 1) * (s + 2^(1 - nb)).
                const double frac = (c - (1 << (nb - 1))) / static_cast<double>(1 << (nb - 1));
                // With 2 bits, codes 0, 1 and 2 become -2/3, 0 and 2/3, so the levels are
                // symmetric around an exact zero.
                const double dq = (1 << nb) / ((1 << nb) - 1.0) * (frac + std::pow(2.0, 1 - nb));
                f->value[ch][s][sb] = dq * 2.0 * std::pow(2.0, -f->scalefactor[ch][sb] / 3.0);
            }
    // Counted from the first header bit, since the restarted reader skipped the header by reading
    // it.
    f->bitsUsed = r.Position();
    return true;
}

}  // namespace layer1test
