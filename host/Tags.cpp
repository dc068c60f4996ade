#include "host/Tags.h"

#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "host/reader/ByteSource.h"
#include "host/HostSupport.h"

namespace {

// How a field's text goes into its ID3v2.3 frame.
enum FieldKind {
    kText,
    kNumber,   // NUMBER or NUMBER/TOTAL; Vorbis comments keep the total apart
    kDate,     // starts with YYYY: TYER, and TDAT for a whole date
    kYear,     // 2.3's original date, TORY, holds a year only
    kInteger,  // 2.3's TBPM holds a whole number
    kFlag,     // TCMP: 1 or 0
    kComment,  // COMM
    kLyrics,   // USLT
    kUserText, // TXXX, described by the field's first name
};

// The fields in TagField order: the name --tag takes and another it takes
// too; the tag library's names for it, the first one present taken (the
// others are names taggers give the same field in Vorbis comments:
// foobar2000's ALBUM ARTIST and UNSYNCEDLYRICS, an old YEAR, the Vorbis
// standard's ORGANIZATION for the label); the fields that keep the total
// of a number apart; the ID3v2.3 frame.
struct FieldRow {
    const char* option;
    const char* alias;
    const char* properties[3];
    const char* totals[2];
    const char* frame;
    FieldKind kind;
};
const FieldRow kFields[kTagFieldCount] = {
    { "title", nullptr, { "TITLE" }, {}, "TIT2", kText },
    { "artist", nullptr, { "ARTIST" }, {}, "TPE1", kText },
    { "album", nullptr, { "ALBUM" }, {}, "TALB", kText },
    { "albumartist", "album_artist", { "ALBUMARTIST", "ALBUM ARTIST" }, {}, "TPE2", kText },
    { "track", "tracknumber", { "TRACKNUMBER" }, { "TRACKTOTAL", "TOTALTRACKS" }, "TRCK", kNumber },
    { "disc", "discnumber", { "DISCNUMBER" }, { "DISCTOTAL", "TOTALDISCS" }, "TPOS", kNumber },
    { "date", "year", { "DATE", "YEAR" }, {}, "TDRC", kDate }, // written as TYER and TDAT in 2.3
    { "genre", nullptr, { "GENRE" }, {}, "TCON", kText },
    { "comment", nullptr, { "COMMENT" }, {}, "COMM", kComment },
    { "composer", nullptr, { "COMPOSER" }, {}, "TCOM", kText },
    { "bpm", nullptr, { "BPM" }, {}, "TBPM", kInteger },
    { "compilation", nullptr, { "COMPILATION" }, {}, "TCMP", kFlag },
    { "lyrics", nullptr, { "LYRICS", "UNSYNCEDLYRICS" }, {}, "USLT", kLyrics },
    // The sort names are iTunes frames that 2.3 readers know too.
    { "artistsort", nullptr, { "ARTISTSORT" }, {}, "TSOP", kText },
    { "albumsort", nullptr, { "ALBUMSORT" }, {}, "TSOA", kText },
    { "albumartistsort", nullptr, { "ALBUMARTISTSORT" }, {}, "TSO2", kText },
    { "titlesort", nullptr, { "TITLESORT" }, {}, "TSOT", kText },
    { "composersort", nullptr, { "COMPOSERSORT" }, {}, "TSOC", kText },
    { "originaldate", "originalyear", { "ORIGINALDATE", "ORIGINALYEAR" }, {}, "TORY", kYear },
    { "label", "publisher", { "LABEL", "ORGANIZATION", "PUBLISHER" }, {}, "TPUB", kText },
    { "isrc", nullptr, { "ISRC" }, {}, "TSRC", kText },
    { "replaygain_track_gain", nullptr, { "REPLAYGAIN_TRACK_GAIN" }, {}, "TXXX", kUserText },
    { "replaygain_track_peak", nullptr, { "REPLAYGAIN_TRACK_PEAK" }, {}, "TXXX", kUserText },
    { "replaygain_album_gain", nullptr, { "REPLAYGAIN_ALBUM_GAIN" }, {}, "TXXX", kUserText },
    { "replaygain_album_peak", nullptr, { "REPLAYGAIN_ALBUM_PEAK" }, {}, "TXXX", kUserText },
};

// Fields of the input that are not carried: they describe how the input
// itself was made, or would be wrong for the new stream.
const char* const kNotCarried[] = {
    // The program, settings, person and time that encoded the input, its
    // file type and length: this stream is another encoding, with a
    // length of its own.
    "ENCODER", "ENCODING", "ENCODEDBY", "ENCODER_OPTIONS", "ENCODERSETTINGS", "ENCODINGTIME", "FILETYPE", "LENGTH",
    // The input encoder's delay and padding: a player would cut this
    // stream's samples by them.
    "ITUNSMPB", "COMMENT:ITUNSMPB",
    // Changes mp3gain made to the input's own frames, for undoing them.
    "MP3GAIN_MINMAX", "MP3GAIN_ALBUM_MINMAX", "MP3GAIN_UNDO",
    // Opus gains, relative to the output gain in an Opus header.
    "R128_TRACK_GAIN", "R128_ALBUM_GAIN",
    // The input's speaker positions; the stream states its own channels.
    "WAVEFORMATEXTENSIBLE_CHANNEL_MASK",
};

// The ID3v2.3 text frames another field may go into, by the tag library's
// name for it (COPYRIGHT is TCOP): the named fields' frames, 2.3's parts of
// a date and those of kNotCarried are left out; what is not here goes into
// a TXXX frame. 2.4's own frames (TMOO, TSST, TDRL) are not 2.3 frames.
const char* const kOtherFrames[] = {
    "TCOP", "TDLY", "TEXT", "TIT1", "TIT3", "TKEY", "TLAN", "TMED", "TOAL", "TOFN", "TOLY", "TOPE", "TOWN",
    "TPE3", "TPE4", "TRSN", "TRSO",
};

// RIFF INFO chunks by the names the other tags use: the ones the RIFF
// standard defines, and IPRT and ITRK for the track, IMUS (music by) and
// IWRI (written by) as later writers use them. INFO's ISRC is the source
// of the recording, not a recording code. Others keep their own id.
const char* const kInfoNames[][2] = {
    { "INAM", "TITLE" }, { "IART", "ARTIST" }, { "IPRD", "ALBUM" }, { "ICMT", "COMMENT" }, { "IGNR", "GENRE" },
    { "ICRD", "DATE" }, { "IPRT", "TRACKNUMBER" }, { "ITRK", "TRACKNUMBER" }, { "IMUS", "COMPOSER" },
    { "IWRI", "LYRICIST" }, { "ICOP", "COPYRIGHT" }, { "ILNG", "LANGUAGE" }, { "IMED", "MEDIA" },
    { "IENG", "ENGINEER" }, { "ITCH", "TECHNICIAN" }, { "IKEY", "KEYWORDS" }, { "ISBJ", "SUBJECT" },
    { "ISRC", "SOURCE" }, { "ISRF", "SOURCE FORM" }, { "IARL", "ARCHIVAL LOCATION" }, { "ICMS", "COMMISSIONED" },
    { "ISFT", "ENCODER" },
};

std::string Text(const TagLib::String& s) { return s.to8Bit(true); }
TagLib::String TagText(const std::string& utf8) { return TagLib::String(utf8, TagLib::String::UTF8); }

bool IsCount(const std::string& text)
{
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool Digits(const std::string& text, size_t at, size_t count)
{
    return text.size() >= at + count && text.find_first_not_of("0123456789", at) >= at + count;
}

// ID3v2.3 keeps a date as a year (TYER) and a day and month (TDAT): other
// text has no place there.
bool StartsWithYear(const std::string& date) { return Digits(date, 0, 4); }

bool IsDate(const std::string& date)
{
    return StartsWithYear(date) && (date.size() == 4 || (date.size() == 10 && date[4] == '-' && Digits(date, 5, 2) &&
                                                          date[7] == '-' && Digits(date, 8, 2)));
}

// A tempo as taggers write it ("120", "98.5"), rounded to the whole number
// TBPM holds; empty when the text is no number.
std::string WholeTempo(const std::string& text)
{
    size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    if (!IsCount(whole) || (point != std::string::npos && point + 1 < text.size() &&
                            text.find_first_not_of("0123456789", point + 1) != std::string::npos))
        return std::string();
    return std::to_string(std::lround(std::strtod(text.c_str(), nullptr)));
}

bool Equal(const std::string& a, const char* b) { return b != nullptr && a == b; }

bool NotCarried(const std::string& name)
{
    for (const char* n : kNotCarried)
        if (name == n)
            return true;
    return false;
}

// The value as the field's frame holds it; empty when it cannot (a date
// that is no date), and the field then goes as a TXXX of its name.
std::string FrameText(const FieldRow& row, const std::string& value, TagLib::PropertyMap& map)
{
    switch (row.kind) {
    case kNumber:
        if (value.find('/') == std::string::npos) {
            for (const char* key : row.totals) {
                if (key != nullptr && map.contains(key) && !map[key].isEmpty()) {
                    std::string n = Text(map[key].front());
                    if (IsCount(n))
                        return value + "/" + n;
                }
            }
        }
        return value;
    case kDate:
        return StartsWithYear(value) ? value : std::string();
    case kYear:
        return StartsWithYear(value) ? value.substr(0, 4) : std::string();
    case kInteger:
        return WholeTempo(value);
    case kFlag:
        return value == "1" || value == "0" ? value : std::string();
    default:
        return value;
    }
}

// Takes the fields of one tag after another, the first tag that has a
// field winning; a name once taken is not taken again.
class FieldCollector {
public:
    explicit FieldCollector(Tags& tags) : tags_(tags) {}

    void Take(TagLib::PropertyMap map)
    {
        for (int f = 0; f < kTagFieldCount; ++f) {
            const FieldRow& row = kFields[f];
            if (!tags_.text[f].empty())
                continue;
            for (const char* key : row.properties) {
                if (key == nullptr || !map.contains(key))
                    continue;
                // Several values of one field (two ARTIST comments) become one text.
                std::string value = Text(map[key].toString("; "));
                if (value.empty())
                    continue;
                std::string text = FrameText(row, value, map);
                if (text.empty()) {
                    AddOther(key, value);
                    continue;
                }
                tags_.text[f] = text;
                for (const char* name : row.properties)
                    if (name != nullptr)
                        taken_.insert(name);
                for (const char* name : row.totals)
                    if (name != nullptr)
                        taken_.insert(name);
                break;
            }
        }
        for (const auto& entry : map) {
            std::string value = Text(entry.second.toString("; "));
            if (!value.empty())
                AddOther(Text(entry.first), value);
        }
    }

private:
    void AddOther(const std::string& name, const std::string& value)
    {
        if (NotCarried(name) || !taken_.insert(name).second)
            return;
        tags_.other.push_back({ name, value });
    }

    Tags& tags_;
    std::set<std::string> taken_;
};

// Tag::properties() is not virtual in this TagLib: through a Tag* it gives
// only the basic fields (the track without its total, the year alone), so
// each kind of tag is read as itself.
template <class Kind>
void TakeText(const Kind* tag, FieldCollector& fields)
{
    if (tag != nullptr && !tag->isEmpty())
        fields.Take(tag->properties());
}

// This TagLib's INFO tag gives only the basic fields as properties.
void TakeText(const TagLib::RIFF::Info::Tag* tag, FieldCollector& fields)
{
    if (tag == nullptr || tag->isEmpty())
        return;
    TagLib::PropertyMap map;
    for (const auto& field : tag->fieldListMap()) {
        TagLib::String name(field.first, TagLib::String::Latin1);
        for (const auto& known : kInfoNames)
            if (field.first == TagLib::ByteVector(known[0]))
                name = known[1];
        // IPRT and ITRK are one field: the first one wins.
        if (!field.second.isEmpty() && !map.contains(name))
            map.insert(name, TagLib::StringList(field.second));
    }
    fields.Take(map);
}

// Some pictures name no type (Other): taken when none says front cover.
struct CoverChoice {
    int rank = 0; // 2 front cover, 1 other
    TagLib::String mime;
    TagLib::ByteVector data;

    void Offer(int type, const TagLib::String& offeredMime, const TagLib::ByteVector& offeredData)
    {
        int offered = type == 3 ? 2 : type == 0 ? 1 : 0;
        if (offered <= rank || offeredData.isEmpty() || offeredMime == "-->") // "-->" is a link, not a picture
            return;
        rank = offered;
        mime = offeredMime;
        data = offeredData;
    }
};

void OfferPictures(const TagLib::ID3v2::Tag* tag, CoverChoice& cover)
{
    if (tag == nullptr)
        return;
    const TagLib::ID3v2::FrameList& frames = tag->frameList("APIC");
    for (TagLib::ID3v2::Frame* frame : frames) {
        auto picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (picture)
            cover.Offer(picture->type(), picture->mimeType(), picture->picture());
    }
}

void OfferPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures, CoverChoice& cover)
{
    for (TagLib::FLAC::Picture* picture : pictures)
        cover.Offer(picture->type(), picture->mimeType(), picture->data());
}

// A picture that names no type of data gets one from its first bytes.
std::string PictureMime(const TagLib::String& named, const TagLib::ByteVector& data)
{
    std::string mime = Text(named);
    if (!mime.empty() && mime.find('/') != std::string::npos)
        return mime;
    if (data.startsWith(TagLib::ByteVector("\x89PNG", 4)))
        return "image/png";
    if (data.startsWith(TagLib::ByteVector("\xFF\xD8", 2)))
        return "image/jpeg";
    return mime == "PNG" || mime == "png" ? "image/png" : "image/jpeg";
}

bool ValidUtf8(const TagLib::ByteVector& data)
{
    const unsigned size = data.size();
    for (unsigned i = 0; i < size;) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        unsigned more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2
                                                                   : c >= 0xF0 && c < 0xF5 ? 3 : 4;
        if (more == 4 || size - i <= more)
            return false;
        for (unsigned k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

// RIFF INFO text states no encoding. The tag library reads UTF-8, which
// newer writers use, and drops what is not; older ones wrote the Windows
// code page, almost always 1252, which is read as such then.
class InfoText : public TagLib::RIFF::Info::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override
    {
        if (ValidUtf8(data))
            return TagLib::String(data, TagLib::String::UTF8);
        int length = MultiByteToWideChar(1252, 0, data.data(), int(data.size()), nullptr, 0);
        std::wstring text(size_t(length > 0 ? length : 0), L'\0');
        if (length > 0)
            MultiByteToWideChar(1252, 0, data.data(), int(data.size()), &text[0], length);
        return TagLib::String(text.c_str()); // up to a NUL that ends the field
    }
};

uint32_t Le32(const TagLib::ByteVector& data, unsigned at) { return data.toUInt(at, false); }
uint32_t Be32(const TagLib::ByteVector& data, unsigned at) { return data.toUInt(at, true); }

// What is wrong with a FLAC PICTURE block, or empty when every length in
// it fits inside it, so that the tag library reads it as it is.
std::string PictureFault(const TagLib::ByteVector& block)
{
    const unsigned size = block.size();
    const std::string holds = "the block holds " + std::to_string(size);
    if (size < 8)
        return "its " + std::to_string(size) + " bytes end before the length of its MIME type";
    uint32_t mime = Be32(block, 4);
    if (mime > size - 8)
        return "its MIME type is said to be " + std::to_string(mime) + " bytes long, but " + holds;
    unsigned at = 8 + mime;
    if (size - at < 4)
        return "its " + std::to_string(size) + " bytes end before the length of its description";
    uint32_t description = Be32(block, at);
    at += 4;
    if (description > size - at)
        return "its description is said to be " + std::to_string(description) + " bytes long, but " + holds;
    at += description;
    if (size - at < 20)
        return "its " + std::to_string(size) + " bytes end before the length of its picture data";
    uint32_t length = Be32(block, at + 16);
    at += 20;
    if (length > size - at)
        return "its picture data is said to be " + std::to_string(length) + " bytes long, but " + holds;
    return std::string();
}

// What is wrong with a FLAC VORBIS_COMMENT block, or empty. The comments
// before the first one whose length runs past the block are read (kept
// holds them, as a block of its own); an absurd vendor string length or
// comment count leaves no comment to trust.
std::string CommentFault(const TagLib::ByteVector& block, TagLib::ByteVector& kept)
{
    const unsigned size = block.size();
    const std::string holds = "the block holds " + std::to_string(size);
    kept.clear();
    if (size < 8)
        return "its " + std::to_string(size) + " bytes cannot hold a vendor string length and a comment count";
    uint32_t vendor = Le32(block, 0);
    if (vendor > size - 8)
        return "its vendor string is said to be " + std::to_string(vendor) + " bytes long, but " + holds;
    unsigned at = 8 + vendor;
    uint32_t count = Le32(block, at - 4);
    if (count > (size - at) / 4)
        return "it says it holds " + std::to_string(count) + " comments, but its " + std::to_string(size) +
               " bytes have room for " + std::to_string((size - at) / 4) + " at most";
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = size - at >= 4 ? Le32(block, at) : UINT32_MAX;
        if (size - at < 4 || length > size - at - 4) {
            kept = block.mid(0, 4 + vendor) + TagLib::ByteVector::fromUInt(i, false) +
                   block.mid(8 + vendor, at - 8 - vendor);
            return "comment " + std::to_string(i + 1) + " of " + std::to_string(count) + " runs past the block's " +
                   std::to_string(size) + " bytes";
        }
        at += 4 + length;
    }
    kept = block;
    return std::string();
}

// The comments and pictures of a FLAC file, read block by block as the
// metadata chain lays them out, each checked before the tag library
// parses it: its parsers skip a damaged block without a word, or misread
// one whose lengths wrap around.
struct FlacMetadata {
    bool haveComment = false;
    TagLib::ByteVector comment;
    std::vector<TagLib::ByteVector> pictures;
};

// Reads the metadata of a native FLAC stream (after an ID3v2 tag, if any);
// false when the stream is none.
bool ReadFlacMetadata(TagLib::IOStream& stream, FlacMetadata& metadata, std::vector<std::string>& warnings)
{
    stream.seek(0);
    TagLib::ByteVector head = stream.readBlock(10);
    long pos = 0;
    if (head.size() == 10 && head.startsWith("ID3")) {
        long size = (head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F);
        pos = 10 + size + ((head[5] & 0x10) ? 10 : 0);
        stream.seek(pos);
        head = stream.readBlock(4);
    }
    if (!head.startsWith("fLaC"))
        return false;
    pos += 4;
    for (bool last = false; !last;) {
        stream.seek(pos);
        TagLib::ByteVector header = stream.readBlock(4);
        if (header.size() < 4)
            break;
        const int type = header[0] & 0x7F;
        last = (header[0] & 0x80) != 0;
        const unsigned length = header.toUInt(1, 3, true);
        TagLib::ByteVector block = stream.readBlock(length);
        if (block.size() < length)
            break; // a file cut inside its metadata has no audio to encode
        std::string where = " block at byte " + std::to_string(pos);
        if (type == 4 && !metadata.haveComment) {
            // The format has one comment block; the tag library, too, reads the first.
            metadata.haveComment = true;
            std::string fault = CommentFault(block, metadata.comment);
            if (!fault.empty())
                warnings.push_back("the FLAC VORBIS_COMMENT" + where + " cannot be read (" + fault + "); " +
                                   (metadata.comment.isEmpty() ? "its comments are left out"
                                                               : "the comments from there on are left out"));
        } else if (type == 6) {
            std::string fault = PictureFault(block);
            if (fault.empty())
                metadata.pictures.push_back(block);
            else
                warnings.push_back("the FLAC PICTURE" + where + " cannot be read (" + fault +
                                   "); the picture is left out");
        }
        pos += 4 + long(length);
    }
    return true;
}

// The ID3 tags some writers put around a FLAC stream, read without the tag
// library's FLAC parser: that one reads the metadata blocks checked above
// on its own.
class PlainFile : public TagLib::File {
public:
    explicit PlainFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

void ReadFlac(TagLib::IOStream& stream, const FlacMetadata& metadata, FieldCollector& fields, CoverChoice& cover)
{
    if (metadata.haveComment && !metadata.comment.isEmpty()) {
        TagLib::Ogg::XiphComment comment(metadata.comment);
        TakeText(&comment, fields);
    }
    for (const TagLib::ByteVector& block : metadata.pictures) {
        TagLib::FLAC::Picture picture(block);
        cover.Offer(picture.type(), picture.mimeType(), picture.data());
    }
    PlainFile file(&stream);
    file.seek(0);
    if (file.readBlock(3) == "ID3") {
        TagLib::ID3v2::Tag id3v2(&file, 0);
        TakeText(&id3v2, fields);
        OfferPictures(&id3v2, cover);
    }
    long length = file.length();
    if (length >= 128) {
        file.seek(length - 128);
        if (file.readBlock(3) == "TAG") {
            TagLib::ID3v1::Tag id3v1(&file, length - 128);
            TakeText(&id3v1, fields);
        }
    }
}

bool WriteAll(HANDLE file, const char* data, size_t size)
{
    while (size > 0) {
        DWORD chunk = DWORD(size < (1u << 20) ? size : (1u << 20)), done = 0;
        if (!WriteFile(file, data, chunk, &done, nullptr) || done == 0)
            return false;
        data += done;
        size -= done;
    }
    return true;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The tag library's frame for a property name, and the TXXX description it
// gives one with no frame of its own (its names for the MusicBrainz ids).
struct FrameNames : TagLib::ID3v2::Frame {
    using TagLib::ID3v2::Frame::keyToFrameID;
    using TagLib::ID3v2::Frame::keyToTXXX;
};

// A field of its own name: 2.3's frame for it where it has one, else TXXX.
void AddOtherFrame(TagLib::ID3v2::Tag& tag, const OtherTag& field)
{
    using namespace TagLib;
    if (StartsWith(field.name, "COMMENT:")) {
        auto comment = new ID3v2::CommentsFrame(String::Latin1);
        comment->setLanguage("XXX");
        comment->setDescription(TagText(field.name.substr(8)));
        comment->setText(TagText(field.value));
        tag.addFrame(comment);
        return;
    }
    if (StartsWith(field.name, "LYRICS:")) {
        auto lyrics = new ID3v2::UnsynchronizedLyricsFrame(String::Latin1);
        lyrics->setLanguage("XXX");
        lyrics->setDescription(TagText(field.name.substr(7)));
        lyrics->setText(TagText(field.value));
        tag.addFrame(lyrics);
        return;
    }
    ByteVector id = FrameNames::keyToFrameID(TagText(field.name));
    for (const char* frame : kOtherFrames) {
        if (id == frame) {
            auto text = new ID3v2::TextIdentificationFrame(id, String::Latin1);
            text->setText(TagText(field.value));
            tag.addFrame(text);
            return;
        }
    }
    auto text = new ID3v2::UserTextIdentificationFrame(String::Latin1);
    text->setDescription(FrameNames::keyToTXXX(TagText(field.name)));
    text->setText(TagText(field.value));
    tag.addFrame(text);
}

} // namespace

bool Tags::Empty() const
{
    for (const std::string& t : text)
        if (!t.empty())
            return false;
    return other.empty() && cover.empty();
}

std::string Tags::Summary() const
{
    std::string result;
    for (int f = 0; f < kTagFieldCount; ++f)
        if (!text[f].empty())
            result += std::string(result.empty() ? "" : ", ") + kFields[f].option;
    for (const OtherTag& field : other)
        result += std::string(result.empty() ? "" : ", ") + field.name;
    if (!cover.empty())
        result += std::string(result.empty() ? "" : ", ") + "front cover (" + coverMime + ", " +
                  std::to_string(cover.size()) + " bytes)";
    return result.empty() ? "none" : result;
}

bool ParseTagSetting(const std::wstring& text, TagSetting& setting, std::string& error)
{
    std::string names;
    for (const FieldRow& row : kFields)
        if (row.kind != kUserText)
            names += std::string(names.empty() ? "" : ", ") + row.option;
    std::string utf8 = Utf8(text);
    size_t equals = utf8.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "--tag takes FIELD=VALUE, FIELD one of " + names + " (an empty VALUE removes the field)";
        return false;
    }
    std::string name = utf8.substr(0, equals);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    for (int f = 0; f < kTagFieldCount; ++f) {
        const FieldRow& row = kFields[f];
        // The ReplayGain values come from measuring the audio, not from a user.
        if (row.kind == kUserText || (name != row.option && !Equal(name, row.alias)))
            continue;
        setting.field = TagField(f);
        setting.value = utf8.substr(equals + 1);
        const std::string& value = setting.value;
        if (value.empty())
            return true;
        const char* takes = nullptr;
        if (row.kind == kNumber) {
            size_t slash = value.find('/');
            if (!IsCount(value.substr(0, slash)) || (slash != std::string::npos && !IsCount(value.substr(slash + 1))))
                takes = "a number, or NUMBER/TOTAL (e.g. 3/12)";
        } else if (row.kind == kDate && !IsDate(value)) {
            takes = "YYYY or YYYY-MM-DD, the dates an ID3v2.3 tag holds";
        } else if (row.kind == kYear && !(value.size() == 4 && StartsWithYear(value))) {
            takes = "a year, YYYY, the original date an ID3v2.3 tag holds";
        } else if (row.kind == kInteger && !IsCount(value)) {
            takes = "a whole number of beats per minute";
        } else if (row.kind == kFlag && value != "1" && value != "0") {
            takes = "1 (part of a compilation) or 0";
        }
        if (takes != nullptr) {
            error = "--tag " + name + " takes " + takes + ", not \"" + value + "\"";
            return false;
        }
        return true;
    }
    error = "--tag: no field \"" + utf8.substr(0, equals) + "\"; the fields are " + names;
    return false;
}

namespace {

Tags ReadTagsFrom(TagLib::IOStream& stream)
{
    Tags tags;
    static const InfoText infoText;
    TagLib::RIFF::Info::Tag::setStringHandler(&infoText);
    FieldCollector fields(tags);
    CoverChoice cover;
    FlacMetadata flacMetadata;
    if (ReadFlacMetadata(stream, flacMetadata, tags.warnings)) {
        ReadFlac(stream, flacMetadata, fields, cover);
    } else {
        // The RIFF reader starts where the stream stands.
        stream.seek(0);
        TagLib::FileRef ref(&stream, false);
        TagLib::File* file = ref.file();
        if (file == nullptr || !file->isValid())
            return tags;
        if (auto flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
            // A FLAC stream further on than the metadata walk looks.
            TakeText(flac->xiphComment(), fields);
            TakeText(flac->ID3v2Tag(), fields);
            TakeText(flac->ID3v1Tag(), fields);
            OfferPictures(flac->pictureList(), cover);
            OfferPictures(flac->ID3v2Tag(), cover);
        } else if (auto wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
            TakeText(wav->ID3v2Tag(), fields);
            TakeText(wav->InfoTag(), fields);
            OfferPictures(wav->ID3v2Tag(), cover);
        } else if (auto aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
            TakeText(aiff->tag(), fields);
            OfferPictures(aiff->tag(), cover);
        } else if (auto mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
            TakeText(mpeg->ID3v2Tag(), fields);
            TakeText(mpeg->APETag(), fields);
            TakeText(mpeg->ID3v1Tag(), fields);
            OfferPictures(mpeg->ID3v2Tag(), cover);
        } else if (auto xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag())) {
            // Ogg Vorbis, Opus, Speex and FLAC: one comment block, pictures in it.
            TakeText(xiph, fields);
            OfferPictures(xiph->pictureList(), cover);
        } else {
            TakeText(file->tag(), fields);
        }
    }
    if (cover.rank > 0) {
        tags.coverMime = PictureMime(cover.mime, cover.data);
        tags.cover.assign(cover.data.data(), cover.data.data() + cover.data.size());
    }
    return tags;
}

} // namespace

Tags ReadTags(const std::wstring& path)
{
    TagLib::FileStream stream(path.c_str(), true);
    return stream.isOpen() ? ReadTagsFrom(stream) : Tags();
}

Tags ReadTags(const uint8_t* data, size_t size)
{
    TagLib::ByteVector bytes(reinterpret_cast<const char*>(data), unsigned(size));
    TagLib::ByteVectorStream stream(bytes);
    return ReadTagsFrom(stream);
}

void ApplyTagSettings(const std::vector<TagSetting>& settings, Tags& tags)
{
    for (const TagSetting& s : settings) {
        tags.text[s.field] = s.value;
        // The value replaces the input's under any name, one its frame
        // could not hold too.
        for (const char* name : kFields[s.field].properties) {
            for (size_t i = 0; name != nullptr && i < tags.other.size();) {
                if (tags.other[i].name == name)
                    tags.other.erase(tags.other.begin() + long(i));
                else
                    ++i;
            }
        }
    }
}

bool WriteTaggedCopy(const std::wstring& stream, const std::wstring& target, const Tags& tags, std::string& error)
{
    using namespace TagLib;
    // Frames made as Latin-1 are written so when their text fits, and as
    // UTF-16 with a byte order mark otherwise (2.3 has no UTF-8).
    ID3v2::Tag tag;
    for (int f = 0; f < kTagFieldCount; ++f) {
        if (tags.text[f].empty())
            continue;
        const FieldRow& row = kFields[f];
        const String value = TagText(tags.text[f]);
        if (row.kind == kComment) {
            auto comment = new ID3v2::CommentsFrame(String::Latin1);
            comment->setLanguage("XXX"); // unknown
            comment->setText(value);
            tag.addFrame(comment);
        } else if (row.kind == kLyrics) {
            auto lyrics = new ID3v2::UnsynchronizedLyricsFrame(String::Latin1);
            lyrics->setLanguage("XXX");
            lyrics->setText(value);
            tag.addFrame(lyrics);
        } else if (row.kind == kUserText) {
            auto text = new ID3v2::UserTextIdentificationFrame(String::Latin1);
            text->setDescription(row.properties[0]);
            text->setText(value);
            tag.addFrame(text);
        } else {
            auto frame = new ID3v2::TextIdentificationFrame(ByteVector(row.frame), String::Latin1);
            frame->setText(value);
            tag.addFrame(frame);
        }
    }
    for (const OtherTag& field : tags.other)
        AddOtherFrame(tag, field);
    if (!tags.cover.empty()) {
        auto picture = new ID3v2::AttachedPictureFrame;
        picture->setTextEncoding(String::Latin1);
        picture->setMimeType(tags.coverMime);
        picture->setType(ID3v2::AttachedPictureFrame::FrontCover);
        picture->setPicture(ByteVector(tags.cover.data(), unsigned(tags.cover.size())));
        tag.addFrame(picture);
    }
    ByteVector rendered = tag.render(ID3v2::v3);

    HANDLE in = CreateFileW(stream.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
              WriteAll(out, rendered.data(), rendered.size());
    std::vector<char> buffer(1 << 20);
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(in, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        ok = WriteAll(out, buffer.data(), got);
    }
    DWORD why = GetLastError();
    if (ok && !FlushFileBuffers(out)) {
        ok = false;
        why = GetLastError();
    }
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (!ok) {
        if (out != INVALID_HANDLE_VALUE)
            DeleteFileW(target.c_str());
        error = "cannot write the tag before the stream: " + SystemMessage(why);
    }
    return ok;
}
