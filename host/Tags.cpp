#include "host/Tags.h"

#include <windows.h>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "host/reader/ByteSource.h"
#include "host/HostSupport.h"

namespace {

// The fields in TagField order: the name --tag takes, another it takes too,
// the tag library's property name and another name Vorbis comments use for
// it (foobar2000's ALBUM ARTIST, an old YEAR), and the ID3v2 frame.
struct FieldRow {
    const char* option;
    const char* alias;
    const char* property;
    const char* property2;
    const char* frame;
};
const FieldRow kFields[kTagFieldCount] = {
    { "title", nullptr, "TITLE", nullptr, "TIT2" },
    { "artist", nullptr, "ARTIST", nullptr, "TPE1" },
    { "album", nullptr, "ALBUM", nullptr, "TALB" },
    { "albumartist", "album_artist", "ALBUMARTIST", "ALBUM ARTIST", "TPE2" },
    { "track", "tracknumber", "TRACKNUMBER", nullptr, "TRCK" },
    { "disc", "discnumber", "DISCNUMBER", nullptr, "TPOS" },
    { "date", "year", "DATE", "YEAR", "TDRC" }, // written as TYER and TDAT in 2.3
    { "genre", nullptr, "GENRE", nullptr, "TCON" },
    { "comment", nullptr, "COMMENT", nullptr, "COMM" },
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

// Vorbis comments keep the total apart (TRACKTOTAL=12); ID3 says "3/12".
std::string WithTotal(const std::string& number, TagLib::PropertyMap& map, const char* total, const char* total2)
{
    if (number.find('/') != std::string::npos)
        return number;
    for (const char* key : { total, total2 }) {
        if (map.contains(key) && !map[key].isEmpty()) {
            std::string n = Text(map[key].front());
            if (IsCount(n))
                return number + "/" + n;
        }
    }
    return number;
}

// Tag::properties() is not virtual in this TagLib: through a Tag* it gives
// only the basic fields (the track without its total, the year alone), so
// each kind of tag is read as itself.
template <class Kind>
void TakeText(const Kind* tag, Tags& tags)
{
    if (tag == nullptr || tag->isEmpty())
        return;
    TagLib::PropertyMap map = tag->properties();
    for (int f = 0; f < kTagFieldCount; ++f) {
        const char* key = map.contains(kFields[f].property) ? kFields[f].property : kFields[f].property2;
        if (!tags.text[f].empty() || key == nullptr || !map.contains(key))
            continue;
        // Several values of one field (two ARTIST comments) become one text.
        std::string value = Text(map[key].toString("; "));
        if (value.empty() || (f == kTagDate && !StartsWithYear(value)))
            continue;
        if (f == kTagTrack)
            value = WithTotal(value, map, "TRACKTOTAL", "TOTALTRACKS");
        else if (f == kTagDisc)
            value = WithTotal(value, map, "DISCTOTAL", "TOTALDISCS");
        tags.text[f] = value;
    }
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

} // namespace

bool Tags::Empty() const
{
    for (const std::string& t : text)
        if (!t.empty())
            return false;
    return cover.empty();
}

std::string Tags::Summary() const
{
    std::string result;
    for (int f = 0; f < kTagFieldCount; ++f)
        if (!text[f].empty())
            result += std::string(result.empty() ? "" : ", ") + kFields[f].option;
    if (!cover.empty())
        result += std::string(result.empty() ? "" : ", ") + "front cover (" + coverMime + ", " +
                  std::to_string(cover.size()) + " bytes)";
    return result.empty() ? "none" : result;
}

bool ParseTagSetting(const std::wstring& text, TagSetting& setting, std::string& error)
{
    std::string names;
    for (const FieldRow& row : kFields)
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
        if (name != kFields[f].option && !(kFields[f].alias && name == kFields[f].alias))
            continue;
        setting.field = TagField(f);
        setting.value = utf8.substr(equals + 1);
        if ((f == kTagTrack || f == kTagDisc) && !setting.value.empty()) {
            size_t slash = setting.value.find('/');
            bool ok = IsCount(setting.value.substr(0, slash)) &&
                      (slash == std::string::npos || IsCount(setting.value.substr(slash + 1)));
            if (!ok) {
                error = "--tag " + name + " takes a number, or NUMBER/TOTAL (e.g. 3/12), not \"" + setting.value +
                        "\"";
                return false;
            }
        }
        if (f == kTagDate && !setting.value.empty() && !IsDate(setting.value)) {
            error = "--tag " + name + " takes YYYY or YYYY-MM-DD, the dates an ID3v2.3 tag holds, not \"" +
                    setting.value + "\"";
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
    TagLib::FileRef ref(&stream, false);
    TagLib::File* file = ref.file();
    if (file == nullptr || !file->isValid())
        return tags;

    CoverChoice cover;
    if (auto flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        TakeText(flac->xiphComment(), tags);
        TakeText(flac->ID3v2Tag(), tags);
        TakeText(flac->ID3v1Tag(), tags);
        OfferPictures(flac->pictureList(), cover);
        OfferPictures(flac->ID3v2Tag(), cover);
    } else if (auto wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        TakeText(wav->ID3v2Tag(), tags);
        TakeText(wav->InfoTag(), tags);
        OfferPictures(wav->ID3v2Tag(), cover);
    } else if (auto aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        TakeText(aiff->tag(), tags);
        OfferPictures(aiff->tag(), cover);
    } else if (auto mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        TakeText(mpeg->ID3v2Tag(), tags);
        TakeText(mpeg->APETag(), tags);
        TakeText(mpeg->ID3v1Tag(), tags);
        OfferPictures(mpeg->ID3v2Tag(), cover);
    } else if (auto xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag())) {
        // Ogg Vorbis, Opus, Speex and FLAC: one comment block, pictures in it.
        TakeText(xiph, tags);
        OfferPictures(xiph->pictureList(), cover);
    } else {
        TakeText(file->tag(), tags);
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
    for (const TagSetting& s : settings)
        tags.text[s.field] = s.value;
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
        if (f == kTagComment) {
            auto comment = new ID3v2::CommentsFrame(String::Latin1);
            comment->setLanguage("XXX"); // unknown
            comment->setText(TagText(tags.text[f]));
            tag.addFrame(comment);
        } else {
            auto frame = new ID3v2::TextIdentificationFrame(ByteVector(kFields[f].frame), String::Latin1);
            frame->setText(TagText(tags.text[f]));
            tag.addFrame(frame);
        }
    }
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
