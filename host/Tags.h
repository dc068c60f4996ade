// What ruvexhost carries from the input to the output about the music: a
// few text fields and the front cover, read from the input's own tags (FLAC
// and Vorbis comments, FLAC pictures, WAV INFO and id3 chunks, AIFF, MPEG)
// and written before the stream as an ID3v2.3 tag, the version old players
// read. The tag library does the parsing and the frame layout.
#ifndef RUVEX_HOST_TAGS_H
#define RUVEX_HOST_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

enum TagField { kTagTitle, kTagArtist, kTagAlbum, kTagAlbumArtist, kTagTrack, kTagDisc, kTagDate, kTagGenre,
                kTagComment, kTagFieldCount };

struct Tags {
    std::string text[kTagFieldCount]; // UTF-8; empty: not set
    std::string coverMime;            // empty: no cover
    std::vector<char> cover;

    bool Empty() const;
    // "title, artist, track, front cover (image/png, 1234 bytes)", or "none".
    std::string Summary() const;
};

// One --tag FIELD=VALUE: an empty VALUE removes the field.
struct TagSetting {
    TagField field;
    std::string value;
};

// Parses the text after --tag; on refusal error says what would work.
bool ParseTagSetting(const std::wstring& text, TagSetting& setting, std::string& error);

// What the file's own tags say, the first tag that has a field winning
// (ID3v2 before INFO or ID3v1); empty when the tag library does not know
// the file. The file is opened for reading only.
Tags ReadTags(const std::wstring& path);
// The same of a file in memory, found by its contents (for the fuzzing harness).
Tags ReadTags(const uint8_t* data, size_t size);

void ApplyTagSettings(const std::vector<TagSetting>& settings, Tags& tags);

// Writes the ID3v2.3 tag of tags, then the stream in the file stream, into
// the new file target; on failure removes what it made of target.
bool WriteTaggedCopy(const std::wstring& stream, const std::wstring& target, const Tags& tags, std::string& error);

#endif
