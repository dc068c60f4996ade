#ifndef TOBREL_LAYER3JOIN_H
#define TOBREL_LAYER3JOIN_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tobrel {

// The bit reservoir at a join of two Layer III segments. The segment before
// the join ends with stuffing in its last frame (lame-joined-segments.patch),
// and the next segment's first kept frame begins its main data that many
// bytes back: the bytes its own instance put at the end of the frame it
// dropped. They are borrowed from there and copied into the stuffing.
struct Borrowed {
    size_t size = 0;
    uint8_t bytes[512];
};

// Room for the frames a handover spans on either side of a join. It is at
// most three frames' main data (JoinReservoirLimit), so four frames at
// most: sixteen leave room to spare.
const size_t kMostHandOverFrames = 16;

// From a segment's first kept frame and the frames its instance dropped
// before it (back to back, `droppedSize` bytes): the main data the kept
// frame begins with, at the end of theirs. False when a frame's side info
// cannot be read or the bytes are not there.
bool TakeBorrowed(const uint8_t* first, size_t firstLength, const uint8_t* dropped, size_t droppedSize,
                  Borrowed& borrowed);

// Copies the next segment's borrowed bytes into the end of the main data of
// `frames`, the last frames of the segment before the join, back to back,
// where lame left as much stuffing after the last one's main data. False,
// and the frames left alone, unless its side info shows that much room.
bool HandOver(uint8_t* frames, size_t size, const Borrowed& borrowed);

// A first frame whose borrowed bytes could not be handed over: its side info
// is cleared, so it borrows nothing and decodes to one frame of silence.
// The frames after it find the main data they take from it where it was.
// The streams carry no CRC.
void DropBorrowing(uint8_t* frame, size_t length);

// Offset, in a run of whole frames, of the first of the last frames whose
// main data areas hold `bytes` (the last frame at least): the frames a
// handover of that many bytes writes into.
size_t HandOverStart(const std::vector<uint8_t>& frames, size_t bytes);

// How many of `reservoirBytes` the join after a segment hands to the next
// segment's first frame, from the input alone. `input` is the segment's
// input, `frames` sample frames of `sampleBytes`-byte samples (int16_t or
// float), ending `lookaheadFrames` MPEG frames of `frameSamples` after the
// join, at least 623 samples.
int ReservoirAtJoin(const uint8_t* input, size_t frames, size_t sampleBytes, int channels, int frameSamples,
                    int lookaheadFrames, int reservoirBytes);

// The most bytes lame lets a join hand over for CBR at this rate, bitrate
// and channel count: three frames' main data, within the reservoir lame
// keeps.
int JoinReservoirLimit(int sampleRate, int bitrate, int channels);

} // namespace tobrel

#endif
