#include "host/reader/AudioReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sndfile.h>

namespace {

// Every header lives in the first megabyte of a file. On a pipe it is kept,
// so that libsndfile can go back in it as it would in a file.
const int64_t kHeaderBytes = 1 << 20;
const int64_t kUnknownLength = INT64_MAX;
const size_t kChunkFrames = 4096;
// A promise beyond this is a placeholder, not a length.
const int64_t kImplausibleFrames = int64_t(1) << 53;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

} // namespace

// libsndfile reads through this. A seekable source is passed through; a
// stream is made to look seekable: its first headerBytes are read before
// libsndfile starts and stay in memory. A stream that ends within them is
// a file of that length. Beyond them a look past what has arrived finds
// nothing there yet (libsndfile looks past the audio for trailing chunks),
// and reading at the head moves on.
struct AudioReader::View {
    std::unique_ptr<ByteSource> source;
    bool stream = false;
    int64_t headerBytes = kHeaderBytes;
    int64_t length = kUnknownLength; // of a stream, once it is known
    int64_t position = 0;
    int64_t sourcePosition = 0;
    int64_t head = 0; // stream bytes taken from the source so far
    std::atomic<uint64_t> taken{0}; // bytes from the source, either kind
    std::vector<uint8_t> prefix;
    int64_t lostAt = -1; // a stream position that was no longer there

    // A header field rewritten as it is read: a data size that a streaming
    // writer left at 0 reads as "unknown", which libsndfile handles.
    struct Patch {
        int64_t offset;
        uint8_t bytes[8];
        int size;
    };
    std::vector<Patch> patches;

    int64_t Length() const { return stream ? length : source->Length(); }

    // A short stream is then read whole; libsndfile's parsers rely on a
    // file's length to stop, and a pipe has none.
    void Prefill()
    {
        if (stream && Keep(size_t(headerBytes)) < size_t(headerBytes))
            length = head;
    }

    size_t Read(void* buffer, size_t size)
    {
        int64_t start = position;
        size_t got = stream ? ReadStream(static_cast<uint8_t*>(buffer), size)
                            : ReadSeekable(static_cast<uint8_t*>(buffer), size);
        for (const Patch& p : patches) {
            for (int i = 0; i < p.size; ++i) {
                int64_t at = p.offset + i - start;
                if (at >= 0 && at < int64_t(got))
                    static_cast<uint8_t*>(buffer)[at] = p.bytes[i];
            }
        }
        return got;
    }

    size_t ReadSeekable(uint8_t* out, size_t size)
    {
        if (position != sourcePosition) {
            if (!source->Seek(position))
                return 0;
            sourcePosition = position;
        }
        size_t got = source->Read(out, size);
        taken += got;
        position += int64_t(got);
        sourcePosition = position;
        return got;
    }

    size_t ReadStream(uint8_t* out, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            if (position < head) {
                if (position >= int64_t(prefix.size())) {
                    lostAt = position;
                    break;
                }
                size_t take = std::min(size - done, size_t(int64_t(prefix.size()) - position));
                std::memcpy(out + done, prefix.data() + position, take);
                done += take;
                position += int64_t(take);
            } else if (position == head) {
                size_t want = size - done;
                size_t got;
                if (head < headerBytes) {
                    want = std::min(want, size_t(headerBytes - head));
                    got = Keep(want);
                    std::memcpy(out + done, prefix.data() + head - got, got);
                } else {
                    got = source->Read(out + done, want);
                    head += int64_t(got);
                    taken += got;
                }
                done += got;
                position += int64_t(got);
                if (got < want)
                    break;
            } else {
                if (position > headerBytes)
                    break;
                size_t want = size_t(position - head);
                if (Keep(want) < want)
                    break;
            }
        }
        return done;
    }

    // Takes size more bytes from the stream into the prefix.
    size_t Keep(size_t size)
    {
        size_t at = prefix.size();
        prefix.resize(at + size);
        size_t got = source->Read(prefix.data() + at, size);
        prefix.resize(at + got);
        head += int64_t(got);
        taken += got;
        return got;
    }

    size_t ReadAt(int64_t at, void* buffer, size_t size)
    {
        position = at;
        return Read(buffer, size);
    }

    static sf_count_t VioLength(void* self) { return static_cast<View*>(self)->Length(); }
    static sf_count_t VioSeek(sf_count_t offset, int whence, void* self)
    {
        View& v = *static_cast<View*>(self);
        // The end of a pipe that has not ended is nowhere yet. mpg123 seeks
        // there for a file's length (through a 32-bit offset): failing, it
        // reads the stream as a stream.
        if (whence == SEEK_END && v.Length() == kUnknownLength)
            return -1;
        int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v.position : v.Length();
        if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
            return -1;
        v.position = base + offset;
        return v.position;
    }
    static sf_count_t VioRead(void* buffer, sf_count_t count, void* self)
    {
        return count > 0 ? sf_count_t(static_cast<View*>(self)->Read(buffer, size_t(count))) : 0;
    }
    static sf_count_t VioTell(void* self) { return static_cast<View*>(self)->position; }
};

namespace {

struct ContainerFacts {
    bool found = false;
    int64_t dataStart = 0;
    int64_t declaredBytes = 0;
    bool unknownLength = false; // a size that a writer to a pipe leaves unset
};

const uint8_t kW64Riff[16] = { 'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 };
const uint8_t kW64Data[16] = { 'd', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A };

// Walks the chunks of the containers whose headers state the audio's size
// (RIFF, RIFX and RF64 WAVE, Sony Wave64, AIFF and AIFC) up to their audio,
// within the first megabyte. Anything else, or anything odd, finds nothing:
// libsndfile still reads it, only without this knowledge.
ContainerFacts ProbeContainer(AudioReader::View& view)
{
    const int64_t kHeaderBytes = view.stream ? view.headerBytes : ::kHeaderBytes;
    ContainerFacts facts;
    uint8_t head[40] = {};
    if (view.ReadAt(0, head, sizeof head) < 12)
        return facts;
    bool riff = !std::memcmp(head, "RIFF", 4), rifx = !std::memcmp(head, "RIFX", 4);
    bool rf64 = !std::memcmp(head, "RF64", 4);
    bool aiff = !std::memcmp(head, "FORM", 4) && (!std::memcmp(head + 8, "AIFF", 4) || !std::memcmp(head + 8, "AIFC", 4));
    if ((riff || rifx || rf64) && !std::memcmp(head + 8, "WAVE", 4)) {
        int64_t ds64Data = -1, ds64Field = 0;
        int64_t pos = 12;
        for (int n = 0; n < 256 && pos + 8 <= kHeaderBytes; ++n) {
            uint8_t chunk[8];
            if (view.ReadAt(pos, chunk, 8) < 8)
                break;
            uint32_t size = rifx ? Be32(chunk + 4) : Le32(chunk + 4);
            if (rf64 && !std::memcmp(chunk, "ds64", 4) && size >= 24) {
                uint8_t sizes[16];
                if (view.ReadAt(pos + 8, sizes, 16) == 16) {
                    ds64Data = int64_t(Le64(sizes + 8) & INT64_MAX);
                    ds64Field = pos + 16;
                }
            } else if (!std::memcmp(chunk, "data", 4)) {
                facts.found = true;
                facts.dataStart = pos + 8;
                facts.declaredBytes = size;
                if (rf64 && size == 0xFFFFFFFF && ds64Data >= 0) {
                    facts.declaredBytes = ds64Data;
                    if (ds64Data == 0 || ds64Data == INT64_MAX) {
                        facts.unknownLength = true;
                        view.patches.push_back({ ds64Field, { 0, 0, 0, 0, 0, 0, 0, 0x40 }, 8 });
                    }
                } else if (!rf64 && (size == 0 || size == 0xFFFFFFFF || size == 0x7FFFF000)) {
                    // 0x7FFFF000 is what sox writes to a pipe.
                    facts.unknownLength = true;
                    if (size == 0)
                        view.patches.push_back({ pos + 4, { 0xFF, 0xFF, 0xFF, 0xFF }, 4 });
                }
                break;
            }
            pos += 8 + int64_t(size) + (size & 1);
        }
    } else if (aiff) {
        int64_t pos = 12;
        for (int n = 0; n < 256 && pos + 8 <= kHeaderBytes; ++n) {
            uint8_t chunk[16] = {};
            size_t got = view.ReadAt(pos, chunk, 16);
            if (got < 8)
                break;
            uint32_t size = Be32(chunk + 4);
            if (!std::memcmp(chunk, "SSND", 4)) {
                if (got < 16)
                    break;
                uint32_t offset = Be32(chunk + 8);
                if (size < 8 || offset > size - 8)
                    break;
                facts.found = true;
                facts.dataStart = pos + 16 + offset;
                facts.declaredBytes = int64_t(size) - 8 - offset;
                break;
            }
            pos += 8 + int64_t(size) + (size & 1);
        }
    } else if (!std::memcmp(head, kW64Riff, 16) && !std::memcmp(head + 24, "wave", 4)) {
        int64_t pos = 40;
        for (int n = 0; n < 256 && pos + 24 <= kHeaderBytes; ++n) {
            uint8_t chunk[24];
            if (view.ReadAt(pos, chunk, 24) < 24)
                break;
            uint64_t size = Le64(chunk + 16);
            if (size < 24 || size > uint64_t(INT64_MAX / 2))
                break;
            if (!std::memcmp(chunk, kW64Data, 16)) {
                facts.found = true;
                facts.dataStart = pos + 24;
                facts.declaredBytes = int64_t(size) - 24;
                break;
            }
            pos += int64_t((size + 7) & ~uint64_t(7));
        }
    }
    return facts;
}

} // namespace

void ConvertInts(const int32_t* in, size_t count, int outputBits, uint8_t* out)
{
    switch (outputBits) {
    case 8:
        for (size_t i = 0; i < count; ++i)
            out[i] = uint8_t((in[i] >> 24) + 128);
        break;
    case 16:
        for (size_t i = 0; i < count; ++i) {
            int32_t v = in[i] >> 16;
            out[2 * i] = uint8_t(v);
            out[2 * i + 1] = uint8_t(v >> 8);
        }
        break;
    default:
        for (size_t i = 0; i < count; ++i) {
            // Rounded to the nearest 24-bit value; the top one stays in range.
            int64_t v = (int64_t(in[i]) + 128) >> 8;
            if (v > 0x7FFFFF)
                v = 0x7FFFFF;
            out[3 * i] = uint8_t(v);
            out[3 * i + 1] = uint8_t(v >> 8);
            out[3 * i + 2] = uint8_t(v >> 16);
        }
        break;
    }
}

void ConvertFloats(const float* in, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        float x = in[i] * 8388608.0f;
        int32_t v;
        if (!(x == x))
            v = 0;
        else if (x >= 8388607.0f)
            v = 0x7FFFFF;
        else if (x <= -8388608.0f)
            v = -0x800000;
        else
            v = int32_t(std::lrintf(x));
        out[3 * i] = uint8_t(v);
        out[3 * i + 1] = uint8_t(v >> 8);
        out[3 * i + 2] = uint8_t(v >> 16);
    }
}

AudioReader::AudioReader() : view_(new View) {}

AudioReader::~AudioReader()
{
    if (file_)
        sf_close(static_cast<SNDFILE*>(file_));
}

bool AudioReader::Open(std::unique_ptr<ByteSource> source, const std::string& name, std::string& error,
                       size_t streamHeaderBytes)
{
    view_->stream = !source->Seekable();
    view_->source = std::move(source);
    view_->headerBytes = int64_t(streamHeaderBytes);
    view_->Prefill();
    ContainerFacts facts = ProbeContainer(*view_);
    view_->position = 0;
    if (!view_->source->Error().empty()) {
        error = "cannot read the file: " + view_->source->Error();
        return false;
    }

    SF_VIRTUAL_IO io = { View::VioLength, View::VioSeek, View::VioRead, nullptr, View::VioTell };
    SF_INFO info = {};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, view_.get());
    if (file == nullptr) {
        if (!view_->source->Error().empty())
            error = "cannot read the file: " + view_->source->Error();
        else {
            error = std::string("not a sound file this program reads (libsndfile: ") + sf_strerror(nullptr) + ")";
            unrecognised_ = true;
        }
        return false;
    }
    file_ = file;
    format_.sampleRate = info.samplerate;
    format_.channels = info.channels;
    // An MPEG stream's length is the decoder's estimate from the file's size
    // unless a Xing or LAME frame states it: no promise to hold it to.
    bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    promisedFrames_ = info.frames >= 0 && info.frames < kImplausibleFrames && !facts.unknownLength && !mpeg
                          ? info.frames : -1;
    format_.frames = view_->stream ? -1 : info.frames;

    SF_FORMAT_INFO major = {}, minor = {};
    major.format = info.format & SF_FORMAT_TYPEMASK;
    minor.format = info.format & SF_FORMAT_SUBMASK;
    sf_command(file, SFC_GET_FORMAT_INFO, &major, sizeof major);
    sf_command(file, SFC_GET_FORMAT_INFO, &minor, sizeof minor);
    format_.description = std::string(major.name ? major.name : "unknown container") + ", " +
                          (minor.name ? minor.name : "unknown encoding");
    switch (minor.format) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        format_.outputBits = 8;
        break;
    case SF_FORMAT_PCM_16:
        format_.outputBits = 16;
        break;
    case SF_FORMAT_PCM_24:
        format_.outputBits = 24;
        break;
    case SF_FORMAT_PCM_32:
        format_.outputBits = 24;
        format_.converted = true;
        break;
    default:
        // Float, double, companded and compressed samples: 24 bits keep
        // everything the encoder can use.
        format_.outputBits = 24;
        format_.converted = true;
        floatPath_ = true;
        break;
    }
    if (!CheckFormat(name, error))
        return false;
    // Only containers of plain samples (FLAC reports its samples as PCM too).
    bool plain = major.format == SF_FORMAT_WAV || major.format == SF_FORMAT_WAVEX || major.format == SF_FORMAT_W64 ||
                 major.format == SF_FORMAT_RF64 || major.format == SF_FORMAT_AIFF || major.format == SF_FORMAT_CAF ||
                 major.format == SF_FORMAT_AU;
    bool asStored = minor.format == SF_FORMAT_PCM_16 || minor.format == SF_FORMAT_PCM_24 ||
                    minor.format == SF_FORMAT_PCM_U8;
    rawPath_ = plain && asStored && sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;

    // A file cut short: libsndfile reads what is there; say what is missing.
    int64_t length = view_->Length() == kUnknownLength ? -1 : view_->Length();
    if (facts.found && !facts.unknownLength && length >= 0) {
        int64_t available = length - facts.dataStart;
        if (available >= 0 && facts.declaredBytes > available) {
            double held = double(info.frames) / info.samplerate;
            double promised = available > 0 ? held * double(facts.declaredBytes) / double(available) : 0;
            warning_ = "the file is shorter than its header says: it holds " + Seconds(held) + " of the " +
                       Seconds(promised) + " promised; encoding up to its end";
            promisedFrames_ = -1;
        }
    }
    ints_.resize(kChunkFrames * size_t(format_.channels));
    if (floatPath_)
        floats_.resize(kChunkFrames * size_t(format_.channels));
    return true;
}

bool AudioReader::CheckFormat(const std::string& name, std::string& error)
{
    std::string quoted = "\"" + name + "\"";
    std::string stem = name == "-" ? "input" : name.substr(0, name.find_last_of('.'));
    if (format_.channels < 1 || format_.channels > 2) {
        error = std::to_string(format_.channels) + " channels; the encoder takes mono or stereo: mix it down " +
                "first, e.g. sox " + quoted + " -c 2 \"" + stem + "-stereo.wav\"";
        return false;
    }
    if (format_.sampleRate < 8000 || format_.sampleRate > 192000) {
        int to = format_.sampleRate < 8000 ? 8000 : 192000;
        error = "sample rate " + std::to_string(format_.sampleRate) + " Hz; the encoder takes 8000 to 192000 Hz: " +
                "resample it first, e.g. sox " + quoted + " -r " + std::to_string(to) + " \"" + stem + "-" +
                std::to_string(to) + ".wav\"";
        return false;
    }
    if (format_.frames == 0) {
        error = "no audio samples";
        return false;
    }
    return true;
}

size_t AudioReader::Read(uint8_t* out, size_t frames)
{
    SNDFILE* file = static_cast<SNDFILE*>(file_);
    size_t done = 0;
    while (done < frames && !ended_) {
        // Stored bytes come in one piece; decoders may give a large request
        // back short of its end, and conversions of our own need a buffer.
        size_t want = rawPath_ ? frames - done : std::min(frames - done, kChunkFrames);
        size_t got;
        uint8_t* to = out + done * FrameBytes();
        if (rawPath_) {
            // Whole frames only: a cut last frame is no sample.
            sf_count_t bytes = sf_read_raw(file, to, sf_count_t(want * FrameBytes()));
            got = bytes > 0 ? size_t(bytes) / FrameBytes() : 0;
        } else if (floatPath_) {
            got = size_t(sf_readf_float(file, floats_.data(), sf_count_t(want)));
            ConvertFloats(floats_.data(), got * size_t(format_.channels), to);
        } else {
            got = size_t(sf_readf_int(file, ints_.data(), sf_count_t(want)));
            ConvertInts(ints_.data(), got * size_t(format_.channels), format_.outputBits, to);
        }
        done += got;
        framesRead_ += got;
        if (got < want) {
            ended_ = true;
            NoteEnd();
        }
    }
    return done;
}

void AudioReader::NoteEnd()
{
    if (!warning_.empty() || !ReadError().empty())
        return;
    // Without a promised length only the decoder can tell that it stopped
    // short (an MPEG stream that changes its format).
    int error = sf_error(static_cast<SNDFILE*>(file_));
    if (promisedFrames_ < 0 && error != SF_ERR_NO_ERROR) {
        warning_ = "decoding stopped after " + Seconds(double(framesRead_) / format_.sampleRate) +
                   " (libsndfile: " + sf_error_number(error) + "); encoded what came before";
        return;
    }
    if (promisedFrames_ < 0 || int64_t(framesRead_) >= promisedFrames_)
        return;
    double rate = format_.sampleRate;
    warning_ = "the input ended after " + Seconds(double(framesRead_) / rate) + " of the " +
               Seconds(double(promisedFrames_) / rate) + " its header promises; encoded what arrived";
    if (error != SF_ERR_NO_ERROR)
        warning_ += std::string(" (libsndfile: ") + sf_error_number(error) + ")";
}

uint64_t AudioReader::Progress() const
{
    return view_->taken.load() + framesRead_.load();
}

std::string AudioReader::ReadError() const
{
    if (!view_->source)
        return std::string();
    if (!view_->source->Error().empty())
        return view_->source->Error();
    if (view_->lostAt >= 0)
        return "the input went back to byte " + std::to_string(view_->lostAt) +
               ", which a pipe no longer holds; give the file's name instead of a pipe";
    return std::string();
}

bool AudioReader::SameFileAs(const BY_HANDLE_FILE_INFORMATION& other) const
{
    BY_HANDLE_FILE_INFORMATION mine;
    return view_->source && view_->source->Identity(mine) && mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == other.nFileIndexHigh && mine.nFileIndexLow == other.nFileIndexLow;
}

bool ReadWholeAudio(std::unique_ptr<ByteSource> source, const std::string& name, AudioFormat& format,
                    std::vector<uint8_t>& data, std::string& warning, std::string& error)
{
    AudioReader reader;
    if (!reader.Open(std::move(source), name, error))
        return false;
    format = reader.Format();
    const size_t kBlockFrames = 65536;
    size_t frameBytes = reader.FrameBytes();
    data.clear();
    for (;;) {
        size_t at = data.size();
        data.resize(at + kBlockFrames * frameBytes);
        size_t got = reader.Read(data.data() + at, kBlockFrames);
        data.resize(at + got * frameBytes);
        if (got < kBlockFrames)
            break;
    }
    error = reader.ReadError();
    if (!error.empty())
        return false;
    warning = reader.Warning();
    if (data.empty()) {
        error = "no audio samples";
        return false;
    }
    format.frames = int64_t(data.size() / frameBytes);
    return true;
}
