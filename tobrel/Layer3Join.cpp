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

// The main data areas of a run of whole frames, back to back: where each
// starts and how long it is, and the last frame's side info. False when a
// frame's side info cannot be read or the run holds more frames than fit.
struct Areas {
    size_t count = 0;
    size_t start[kMostHandOverFrames], length[kMostHandOverFrames];
    size_t total = 0;
    MainData last;
};

bool ReadAreas(const uint8_t* frames, size_t size, Areas& areas)
{
    size_t at = 0, length;
    for (; at < size && (length = FrameLength(frames + at)) != 0 && at + length <= size; at += length) {
        MainData& m = areas.last;
        if (areas.count == kMostHandOverFrames || !ReadMainData(frames + at, length, m))
            return false;
        areas.start[areas.count] = at + m.offset;
        areas.length[areas.count] = length - m.offset;
        areas.total += length - m.offset;
        ++areas.count;
    }
    return at == size && areas.count > 0;
}

// The last `size` bytes of the areas' main data, piece by piece from the
// end: copy(offset in the run, offset in those bytes, length).
template <typename Copy>
void EachOfTheLast(const Areas& areas, size_t size, Copy copy)
{
    for (size_t i = areas.count, left = size; left > 0; --i) {
        size_t n = left < areas.length[i - 1] ? left : areas.length[i - 1];
        left -= n;
        copy(areas.start[i - 1] + areas.length[i - 1] - n, left, n);
    }
}

} // namespace

bool TakeBorrowed(const uint8_t* first, size_t firstLength, const uint8_t* dropped, size_t droppedSize,
                  Borrowed& borrowed)
{
    MainData kept;
    Areas areas;
    if (!ReadMainData(first, firstLength, kept) || !ReadAreas(dropped, droppedSize, areas) ||
        kept.begin > areas.total || kept.begin > sizeof borrowed.bytes)
        return false;
    borrowed.size = kept.begin;
    EachOfTheLast(areas, borrowed.size,
                  [&](size_t at, size_t from, size_t n) { memcpy(borrowed.bytes + from, dropped + at, n); });
    return true;
}

bool HandOver(uint8_t* frames, size_t size, const Borrowed& borrowed)
{
    if (borrowed.size == 0)
        return true;
    Areas areas;
    if (!ReadAreas(frames, size, areas) || areas.total < borrowed.size)
        return false;
    // The last frame's own main data begins m.begin bytes before its slot's
    // and ends where the stuffing after it starts.
    const MainData& m = areas.last;
    const size_t own = (m.bits + 7) / 8;
    if (areas.length[areas.count - 1] + m.begin < own + borrowed.size)
        return false;
    EachOfTheLast(areas, borrowed.size,
                  [&](size_t at, size_t from, size_t n) { memcpy(frames + at, borrowed.bytes + from, n); });
    return true;
}

void DropBorrowing(uint8_t* frame, size_t length)
{
    MainData m;
    if (ReadMainData(frame, length, m))
        memset(frame + 4, 0, m.offset - 4);
}

size_t HandOverStart(const std::vector<uint8_t>& frames, size_t bytes)
{
    // The last frames' offsets, in a ring enough for any handover.
    const size_t kRing = kMostHandOverFrames;
    size_t ring[kRing], count = 0;
    for (size_t at = 0, length; at < frames.size() && (length = FrameLength(&frames[at])) != 0; at += length)
        ring[count++ % kRing] = at;
    if (count == 0)
        return 0;
    size_t start = frames.size(), held = 0;
    for (size_t back = 0; back < count && back < kRing && (back == 0 || held < bytes); ++back) {
        const size_t at = ring[(count - 1 - back) % kRing];
        MainData m;
        bool read = ReadMainData(&frames[at], start - at, m);
        held += read ? start - at - m.offset : 0;
        start = at;
        if (!read)
            break;
    }
    return start;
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
    // The share is the square of the side after's part: a handover of up
    // to three frames is taken from the last frames before the join, which
    // with the plain part gave too much of it when an attack came three
    // frames before the join (+6.6 dB at 24 kHz 64 kbit/s mono; now +1.8).
    const double after = attack[1] / (attack[0] + attack[1]);
    return (int)(reservoirBytes * after * after + 0.5);
}

int JoinReservoirLimit(int sampleRate, int bitrate, int channels)
{
    // Three unpadded frames' main data, within three quarters of the
    // reservoir lame keeps (at most the largest buffer lame allows less the
    // frame, and what main_data_begin can say), about what the serial
    // stream has there: the frame before the join makes up what its
    // reservoir lacks from its own bits.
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
    const int mainBits = 3 * 8 * (frameBytes - sideBytes);
    reservoirMax = reservoirMax * 3 / 4;
    return (mainBits < reservoirMax ? mainBits : reservoirMax) / 8;
}

} // namespace tobrel
