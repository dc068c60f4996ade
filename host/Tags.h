// What ruvexhost carries from the input to the output about the music: its
// text fields and the front cover, read from the input's own tags (FLAC
// and Vorbis comments, FLAC pictures, WAV INFO and id3 chunks, AIFF, MPEG)
// and written before the stream as an ID3v2.3 tag, the version old players
// read. The tag library does the parsing and the frame layout.
#ifndef RUVEX_HOST_TAGS_H
#define RUVEX_HOST_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

// The fields with a frame of their own (the ReplayGain values: a TXXX of
// the name taggers give them), in the order they are reported.
enum TagField { kTagTitle, kTagArtist, kTagAlbum, kTagAlbumArtist, kTagTrack, kTagDisc, kTagDate, kTagGenre,
                kTagComment, kTagComposer, kTagBpm, kTagCompilation, kTagLyrics, kTagArtistSort, kTagAlbumSort,
                kTagAlbumArtistSort, kTagTitleSort, kTagComposerSort, kTagOriginalDate, kTagLabel, kTagIsrc,
                kTagTrackGain, kTagTrackPeak, kTagAlbumGain, kTagAlbumPeak, kTagFieldCount };

// Any other field of the input, by the tag library's name for it (MOOD,
// CATALOGNUMBER, COMMENT:DESCRIPTION): written as the ID3v2.3 frame of that
// name where there is one, else as a TXXX frame that the name describes.
struct OtherTag {
    std::string name;
    std::string value; // UTF-8
};

struct Tags {
    std::string text[kTagFieldCount]; // UTF-8; empty: not set
    std::vector<OtherTag> other;
    std::string coverMime;            // empty: no cover
    std::vector<char> cover;
    // The input's tags that could not be read and are left out, one
    // message each naming the block and what is wrong with it.
    std::vector<std::string> warnings;

    bool Empty() const;
    // "title, artist, track, MOOD, front cover (image/png, 1234 bytes)", or "none".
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
