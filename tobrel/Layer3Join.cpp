#include "Layer3Join.h"

#include <string.h>

#include "FrameEncoder.h"
#include "interface/MpegBitrates.h"

namespace tobrel {

namespace {

// What a Layer III frame's side info says about its main data: where its
// own slot's main data starts, how many bytes before that it begins
// (main_data_begin), and its length in bits.
struct MainData {
    size_t offset;
    size_t begin;
    size_t bits;
};

bool ReadMainData(const uint8_t* p, size_t length, MainData& m)
{
    if (length < 4 || ((p[1] >> 1) & 3) != 1)
        return false;
    bool mpeg1 = ((p[1] >> 3) & 3) == 3, mono = (p[3] >> 6) == 3;
    size_t crc = (p[1] & 1) ? 0 : 2;
    size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    m.offset = 4 + crc + side;
    if (m.offset > length)
        return false;
    const uint8_t* q = p + 4 + crc;
    size_t bit = 0;
    auto read = [&](int n) {
        size_t v = 0;
        for (; n > 0; --n, ++bit)
            v = v << 1 | ((q[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v;
    };
    int channels = mono ? 1 : 2;
    m.begin = read(mpeg1 ? 9 : 8);
    // Private bits, then the scalefactor selection of MPEG-1.
    bit += mpeg1 ? (mono ? 5 : 3) + 4 * channels : (mono ? 1 : 2);
    m.bits = 0;
    for (int granule = 0; granule < (mpeg1 ? 2 : 1); ++granule)
        for (int channel = 0; channel < channels; ++channel) {
            m.bits += read(12);
            // The rest of the granule's side info for this channel.
            bit += mpeg1 ? 47 : 51;
        }
    return true;
}

} // namespace

bool TakeBorrowed(const uint8_t* first, size_t firstLength, const uint8_t* dropped, size_t droppedLength,
                  Borrowed& borrowed)
{
    MainData kept, before;
    if (!ReadMainData(first, firstLength, kept) || !ReadMainData(dropped, droppedLength, before) ||
        kept.begin > droppedLength - before.offset || kept.begin > sizeof borrowed.bytes)
        return false;
    borrowed.size = kept.begin;
    memcpy(borrowed.bytes, dropped + droppedLength - kept.begin, kept.begin);
    return true;
}

bool HandOver(uint8_t* frame, size_t length, const Borrowed& borrowed)
{
    if (borrowed.size == 0)
        return true;
    MainData m;
    if (!ReadMainData(frame, length, m))
        return false;
    size_t used = m.begin < (m.bits + 7) / 8 ? (m.bits + 7) / 8 - m.begin : 0;
    if (length - m.offset < used + borrowed.size)
        return false;
    memcpy(frame + length - borrowed.size, borrowed.bytes, borrowed.size);
    return true;
}

void DropBorrowing(uint8_t* frame, size_t length)
{
    MainData m;
    if (ReadMainData(frame, length, m))
        memset(frame + 4, 0, m.offset - 4);
}

size_t LastFrame(const std::vector<uint8_t>& frames)
{
    size_t at = 0, last = 0;
    for (size_t length; at < frames.size() && (length = FrameLength(&frames[at])) != 0; at += length)
        last = at;
    return last;
}

int ReservoirAtJoin(const uint8_t* input, size_t frames, size_t sampleBytes, int channels, int frameSamples,
                    int lookaheadFrames, int reservoirBytes)
{
    // Which side of the join, the 1152 samples before it or those after
    // it, has the sharper attack, from the input alone: an attack spends
    // the reservoir, so the handover goes to the side that has one. That is
    // a frame either side at MPEG-1 and two at the low rates, where one
    // frame after the join missed an attack in the next (+6.8 dB at 24 kHz
    // 64 kbit/s). lame's frame n decodes to the input from n frames less its
    // 1105-sample delay, but goes to short blocks for an attack one granule
    // (576 samples) later than that. High-passed energy in eighths of 1152
    // samples, each against the largest of the four before it.
    const size_t samples = 1152, block = samples / 8;
    const size_t join = frames - (size_t)lookaheadFrames * (size_t)frameSamples;
    const size_t lead = 1105 - 576;
    if (join < lead + samples + 5 * block + 1)
        return reservoirBytes / 2;
    const size_t start = join - lead - samples - 4 * block - 1;
    auto sample = [&](size_t n) {
        double v = 0.0;
        for (int c = 0; c < channels; ++c) {
            size_t i = (n * channels + c) * sampleBytes;
            if (sampleBytes == sizeof(int16_t)) {
                int16_t x;
                memcpy(&x, input + i, sizeof x);
                v += x / 32768.0;
            } else {
                float x;
                memcpy(&x, input + i, sizeof x);
                v += x;
            }
        }
        return v;
    };
    double energy[4 + 16] = {};
    double previous = sample(start);
    for (size_t b = 0; b < 4 + 16; ++b)
        for (size_t n = 0; n < block; ++n) {
            double v = sample(start + 1 + b * block + n);
            energy[b] += (v - previous) * (v - previous);
            previous = v;
        }
    double attack[2] = {1.0, 1.0};
    const double floor = 1e-10 * block;
    for (size_t b = 4; b < 4 + 16; ++b) {
        double before = floor;
        for (size_t k = b - 4; k < b; ++k)
            before = energy[k] > before ? energy[k] : before;
        double ratio = energy[b] / before;
        double& a = attack[(b - 4) / 8];
        a = ratio > a ? ratio : a;
    }
    return (int)(reservoirBytes * attack[1] / (attack[0] + attack[1]) + 0.5);
}

int JoinReservoirLimit(int sampleRate, int bitrate, int channels)
{
    // An unpadded frame's main data, within the reservoir lame keeps: at
    // most the largest buffer lame allows less the frame, and what
    // main_data_begin can say.
    const bool mpeg1 = IsMpeg1SampleRate(sampleRate);
    const int granules = mpeg1 ? 2 : 1;
    const int frameBytes = (mpeg1 ? 144000 : 72000) * bitrate / sampleRate;
    const int sideBytes = 4 + (mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17));
    int reservoirMax = 8 * 256 * granules - 8;
    const int buffer = 7680 * granules - (8 * frameBytes + 8);
    if (buffer < reservoirMax)
        reservoirMax = buffer;
    if (reservoirMax < 0)
        reservoirMax = 0;
    const int mainBits = 8 * (frameBytes - sideBytes);
    return (mainBits < reservoirMax ? mainBits : reservoirMax) / 8;
}

} // namespace tobrel
