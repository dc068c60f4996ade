"""End-to-end groups for MPEG audio input and for the tags carried over,
checked with Debian's mpg123, ffmpeg and ffprobe: "mpeg_input" (MP1, MP2 and
MP3 files and pipes, and the ffmpeg pipe a refusal proposes) and "tags"
(tags and covers from FLAC, WAV, AIFF and MP3 inputs, --tag and --no-tags,
and a stream unchanged by its tag). e2e.py runs them.
"""

import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import zlib

import mutagen.aiff
import mutagen.id3 as id3
import mutagen.oggvorbis
import mutagen.wave
import numpy as np

import e2e_analysis
import e2e_common as e2e

# Layer II at 192 kbit/s of an input that was MPEG already, against the
# decoded input (measured; the floor is e2e_analysis.py's margin below).
MPEG_INPUT_SNR = {"mp1": 39.1, "mp2": 39.0, "mp3": 40.9, "mp3-damaged": 35.5, "mp3-rate-change": 40.9,
                  "mp3-pipe-long": 52.8}


def mpg123_decode(path, work):
    """What mpg123 makes of a stream (gapless, as it reads a LAME tag)."""
    out = os.path.join(work, os.path.basename(path) + ".mpg123.wav")
    subprocess.run(["mpg123", "-q", "-e", "f32", "-w", out, path], check=True)
    _, samples = e2e.read_wav_float(out)
    os.remove(out)
    return samples


def report_value(out, key):
    m = re.search(r"^%s:\s+(.*)$" % key, out, re.M)
    return m.group(1) if m else ""


def check_transcode(install, work, name, path, stdin, reference, layer_name, warning=None):
    """Encodes one MPEG input into Layer II at 192 kbit/s and returns what is
    wrong: the run (silent, or the one warning given), the samples read (all
    the decoder gives, no more), and the stream against the decoded input."""
    output = os.path.join(work, name + ".out.mp2")
    if os.path.exists(output):
        os.remove(output)
    args = ["--layer", "2", "--rate", "44100", "--bitrate", "192", "--output", e2e.windows_path(output)]
    rc, out, err = install.encode("-" if stdin is not None else path, args, stdin)
    lines = err.strip().splitlines()
    if rc != 0 or (lines != [] if warning is None else len(lines) != 1 or
                   not lines[0].startswith("ruvexhost: warning: " + warning)):
        return ["rc %s, %r" % (rc, err.strip())], None
    fails = []
    if not report_value(out, "format").endswith("MPEG Layer " + layer_name):
        fails.append("format %r" % report_value(out, "format"))
    frames = int(re.search(r"(\d+) frames", report_value(out, "input")).group(1))
    slack = 2 * 1152 if "damaged" in name else 0
    if abs(frames - len(reference)) > slack:
        fails.append("%d sample frames read, mpg123 decodes %d" % (frames, len(reference)))
    decoded_path = os.path.join(work, name + ".out.wav")
    rc, err = e2e.decode(output, 2, 44100, decoded_path)
    if rc != 0 or err:
        return fails + ["decoder: %s" % err], None
    _, decoded = e2e.read_wav_float(decoded_path)
    os.remove(decoded_path)
    if "damaged" in name:
        # The spoiled frame shifts what follows it: each side on its own.
        third = len(reference) // 3
        quality = min(e2e_analysis.snr(decoded, part, e2e_analysis.align(decoded, part, max_lag=len(decoded)))[0]
                      for part in (reference[:third], reference[2 * third:]))
    else:
        quality, _ = e2e_analysis.snr(decoded, reference, e2e_analysis.align(decoded, reference))
    floor = MPEG_INPUT_SNR[name.split(":")[0]] - e2e_analysis.MARGIN_DB
    if quality < floor:
        fails.append("SNR %.1f dB below %.1f" % (quality, floor))
    return fails, quality


def group_mpeg_input(install, work):
    install.configure(2, 44100, 192, os.path.join(work, "from-settings.mp2"))
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    e2e.write_wav(base_wav, 44100, 2, 16)
    long_wav = os.path.join(work, "long.wav")
    e2e.write_wav(long_wav, 44100, 2, 16, seconds=70)

    # Layer III from lame (with its LAME tag: the decoders drop its delay),
    # Layer II from twolame, Layer I from the installation itself (Debian
    # has no other Layer I encoder). The long one passes a megabyte, the
    # part of a pipe the reader keeps for going back.
    mp3 = os.path.join(work, "in.mp3")
    subprocess.run(["lame", "--quiet", "-b", "128", base_wav, mp3], check=True)
    mp2 = os.path.join(work, "in.mp2")
    subprocess.run(["twolame", "--quiet", "-b", "192", base_wav, mp2], check=True)
    # Damage inside a stream: decoded on past it, silently, as mpg123 does
    # (to within the frame it spoils). Another stream at another rate after
    # the first: what came before it, with a warning.
    damaged = os.path.join(work, "damaged.mp3")
    data = open(mp3, "rb").read()
    with open(damaged, "wb") as f:
        f.write(data[:len(data) // 2] + bytes(range(7, 250)) * 3 + data[len(data) // 2:])
    other_wav, other_mp3 = os.path.join(work, "other.wav"), os.path.join(work, "other.mp3")
    e2e.write_wav(other_wav, 48000, 2, 16)
    subprocess.run(["lame", "--quiet", "-b", "128", other_wav, other_mp3], check=True)
    joined = os.path.join(work, "joined.mp3")
    with open(joined, "wb") as f:
        f.write(data + open(other_mp3, "rb").read())
    long_mp3 = os.path.join(work, "long.mp3")
    subprocess.run(["lame", "--quiet", "-b", "160", long_wav, long_mp3], check=True)
    mp1 = os.path.join(work, "in.mp1")
    if os.path.exists(mp1):
        os.remove(mp1)
    rc, _, err = install.encode(base_wav, ("--layer", "1", "--rate", "44100", "--bitrate", "384",
                                           "--output", e2e.windows_path(mp1)))
    if rc != 0:
        print("making the Layer I input failed: %s" % err)
        return 1

    print("%-22s %7s  %s" % ("input", "SNR dB", "result"))
    streams = {}
    for name, path, pipe, layer_name, warning in [
            ("mp1", mp1, False, "I", None), ("mp2", mp2, False, "II", None), ("mp3", mp3, False, "III", None),
            ("mp3:pipe", mp3, True, "III", None), ("mp3-damaged", damaged, False, "III", None),
            ("mp3-rate-change", joined, False, "III", "decoding stopped after 1.5"),
            ("mp3-pipe-long", long_mp3, True, "III", None)]:
        # Damage spoils a frame, and mpg123's player plays a false frame of
        # another rate in it: the undamaged stream is the measure there.
        reference = mpg123_decode(mp3 if name in ("mp3-damaged", "mp3-rate-change") else path, work)
        stdin = open(path, "rb").read() if pipe else None
        fails, quality = check_transcode(install, work, name, path, stdin, reference, layer_name, warning)
        output = os.path.join(work, name + ".out.mp2")
        # A pipe is read as the file is: the same stream.
        if not fails and pipe and name.split(":")[0] in streams and \
                open(output, "rb").read() != streams[name.split(":")[0]]:
            fails.append("stream differs from the file's")
        if not fails:
            streams[name] = open(output, "rb").read()
        print("%-22s %7s  %s" % (name, "%.1f" % quality if quality else "-", "; ".join(fails) or "ok"))
        failed += bool(fails)

    # What libsndfile cannot read is refused before anything is stored, and
    # the refusal gives the ffmpeg pipe that does the same run: run as given
    # (from the input's folder, with this installation's program), it must
    # make the stream the refused run would have made.
    print()
    m4a = os.path.join(work, "song.m4a")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", base_wav, "-c:a", "aac", "-b:a", "192k", m4a],
                   check=True)
    shutil.copy(base_wav, os.path.join(work, "first.wav"))
    env = install.environment()
    ruvexhost = os.path.join(install.folder, "ruvexhost.exe")
    # Alone, and named after another file with a relative --output-dir: by
    # then the first stream's folder is the current one.
    for name, args, expected_output in [
            ("unreadable-m4a", ["song.m4a"], os.path.join(work, "song.mp3")),
            ("unreadable-m4a-later", ["--jobs", "1", "--output-dir", "m4a-out", "first.wav", "song.m4a"],
             os.path.join(work, "m4a-out", "song.mp3"))]:
        alone = len(args) == 1
        settings_before = open(install.settings_file(), "rb").read()
        shutil.rmtree(os.path.join(work, "m4a-out"), ignore_errors=True)
        if os.path.exists(expected_output):
            os.remove(expected_output)
        p = subprocess.run(["wine", ruvexhost, "encode", "--layer", "3", *args], cwd=work, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        m = re.search(r"pipe it in: (ffmpeg .*)$", p.stderr.strip())
        fails = []
        if p.returncode != 1 or not m or "not a sound file" not in p.stderr:
            fails.append("rc %s, %r" % (p.returncode, p.stderr.strip()))
        elif (alone and open(install.settings_file(), "rb").read() != settings_before) or \
                os.path.exists(expected_output):
            fails.append("the refused run stored settings or wrote %s" % expected_output)
        else:
            # Pasted into a shell as it stands, from another folder.
            run = subprocess.run(["bash", "-c", m.group(1)], cwd="/", env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60)
            info, _ = e2e.probe(expected_output) if os.path.exists(expected_output) else ({}, "")
            if run.returncode != 0 or info.get("codec_name") != "mp3":
                fails.append("the proposed pipe %r: rc %s, %r, output %s" % (m.group(1), run.returncode,
                                                                         run.stderr.strip(), info))
        print("%-22s %s" % (name, "; ".join(fails) or "ok: " + p.stderr.strip()))
        failed += bool(fails)
    return failed


# ------------------------------------------------------------------- tags

FIELDS = ("title", "artist", "album", "album_artist", "track", "disc", "date", "genre", "comment")
# The ID3v2.3 frame that holds each field as ffprobe names it.
FRAMES = {"TIT2": "title", "TPE1": "artist", "TALB": "album", "TPE2": "album_artist", "TRCK": "track",
          "TPOS": "disc", "TYER": "date", "TCON": "genre"}


def png(rgb):
    """A 2 x 2 picture of one colour."""
    def part(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + bytes(rgb) * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            part(b"IDAT", zlib.compress(rows)) + part(b"IEND", b""))


def flac_with(flac, comments, pictures, pictures_first=False):
    """The FLAC stream with a Vorbis comment block of comments and picture
    blocks of (type, mime, data) in place of the metadata after STREAMINFO,
    the comments first unless pictures_first."""
    assert flac[:4] == b"fLaC"
    pos, streaminfo = 4, None
    while True:
        last, kind = flac[pos] & 0x80, flac[pos] & 0x7F
        length = int.from_bytes(flac[pos + 1:pos + 4], "big")
        if kind == 0:
            streaminfo = flac[pos + 4:pos + 4 + length]
        pos += 4 + length
        if last:
            break
    vendor = b"e2e"
    blocks = [(4, struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments)) +
               b"".join(struct.pack("<I", len(c.encode())) + c.encode() for c in comments))]
    for kind, mime, data in pictures:
        blocks.insert(len(blocks) if not pictures_first else len(blocks) - 1,
                      (6, struct.pack(">II", kind, len(mime)) + mime.encode() +
                       struct.pack(">IIIIII", 0, 2, 2, 24, 0, len(data)) + data))
    blocks.insert(0, (0, streaminfo))
    out = b"fLaC"
    for i, (kind, body) in enumerate(blocks):
        out += bytes([kind | (0x80 if i == len(blocks) - 1 else 0)]) + len(body).to_bytes(3, "big") + body
    return out + flac[pos:]


def id3v23(texts, picture=None):
    """An ID3v2.3 tag written here, not by the tag library under test: text
    frames in UTF-16, a comment, an attached front cover (mime, data)."""
    def frame(fid, payload):
        return fid.encode() + struct.pack(">IH", len(payload), 0) + payload
    body = b""
    for fid, text in texts:
        if fid == "COMM":
            body += frame(fid, b"\x01eng\xff\xfe\0\0" + b"\xff\xfe" + text.encode("utf-16-le"))
        else:
            body += frame(fid, b"\x01\xff\xfe" + text.encode("utf-16-le"))
    if picture:
        body += frame("APIC", b"\0" + picture[0].encode() + b"\0\x03\0" + picture[1])
    size = len(body)
    return b"ID3\x03\0\0" + bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F]) + body


def aiff_with_chunk(aiff, kind, body):
    out = aiff + kind + struct.pack(">I", len(body)) + body + (b"\0" if len(body) & 1 else b"")
    return out[:4] + struct.pack(">I", len(out) - 8) + out[8:]


def ffprobe_tags(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags:stream=codec_type,codec_name:"
                        "stream_disposition=attached_pic", "-of", "json", path], capture_output=True, text=True)
    info = json.loads(p.stdout or "{}")
    tags = {k: v for k, v in info.get("format", {}).get("tags", {}).items() if k in FIELDS}
    pictures = [s["codec_name"] for s in info.get("streams", []) if s.get("codec_type") == "video"
                and s.get("disposition", {}).get("attached_pic") == 1]
    return tags, pictures, p.stderr.strip()


def cover_bytes(path, work):
    out = os.path.join(work, "cover.out")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy", "-f", "data",
                    out], check=True)
    data = open(out, "rb").read()
    os.remove(out)
    return data


def id3_frames(path):
    """The version and the frames (id, payload) of the file's ID3v2 tag."""
    data = open(path, "rb").read()
    if data[:3] != b"ID3":
        return None, []
    size = 10 + len(data) - len(e2e.stream_bytes(path))
    pos, frames = 10, []
    while pos + 10 <= size and data[pos:pos + 4].strip(b"\0"):
        length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        frames.append((data[pos:pos + 4].decode(), data[pos + 10:pos + 10 + length]))
        pos += 10 + length
    return data[3], frames


def text_encoding_faults(frames, expected):
    """Each text frame must be Latin-1 (0) when its text fits, else UTF-16
    with a byte order mark (1): 2.3 knows no UTF-8."""
    fails = []
    for fid, payload in frames:
        field = FRAMES.get(fid) or ("comment" if fid == "COMM" else None)
        if field is None or field not in expected:
            continue
        try:
            expected[field].encode("latin-1")
            want = 0
        except UnicodeEncodeError:
            want = 1
        if payload[0] != want or (want == 1 and payload[1 + (3 if fid == "COMM" else 0):][:2] not in
                                  (b"\xff\xfe", b"\xfe\xff")):
            fails.append("%s in encoding %d, expected %d" % (fid, payload[0], want))
    return fails


def lame_frame_follows(path):
    """The first frame after the tag is the Xing/LAME frame a gapless
    decoder reads."""
    stream = e2e.stream_bytes(path)
    first = stream[:1044]
    return stream[:2] in (b"\xff\xfb", b"\xff\xfa", b"\xff\xf3", b"\xff\xf2") and \
        (b"Info" in first[:64] or b"Xing" in first[:64]) and b"LAME" in first


def decoded(path, work, decoder):
    out = os.path.join(work, "decoded.wav")
    if decoder == "mpg123":
        subprocess.run(["mpg123", "-q", "-e", "f32", "-w", out, path], check=True)
    else:
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a", "-c:a", "pcm_f32le",
                        out], check=True)
    _, samples = e2e.read_wav_float(out)
    os.remove(out)
    return samples


def flac_blocks(flac):
    """The metadata blocks of a FLAC stream: (type, offset, length)."""
    pos, blocks = 4, []
    while True:
        kind, length = flac[pos] & 0x7F, int.from_bytes(flac[pos + 1:pos + 4], "big")
        blocks.append((kind, pos, length))
        pos += 4 + length
        if flac[blocks[-1][1]] & 0x80:
            return blocks


def damaged_flacs(good, pictures_first):
    """Rows (name, file, block, its offset, what the warning says is wrong)
    made from good by byte surgery on its first comment or picture block:
    the damage that taggers and broken copies leave, each in the one block."""
    blocks = flac_blocks(good)
    comment = next(b for b in blocks if b[0] == 4)
    picture = next(b for b in blocks if b[0] == 6)

    def put(at, value, order):
        return good[:at] + value.to_bytes(4, order) + good[at + 4:]

    def with_length(block, length):
        """The block cut to length bytes, the rest of the file as it was."""
        _, at, old = block
        return good[:at + 1] + length.to_bytes(3, "big") + good[at + 4:at + 4 + length] + good[at + 4 + old:]

    pic, com = picture[1] + 4, comment[1] + 4
    mime = int.from_bytes(good[pic + 4:pic + 8], "big")
    vendor = int.from_bytes(good[com:com + 4], "little")
    third = com + 8 + vendor
    for _ in range(2):
        third += 4 + int.from_bytes(good[third:third + 4], "little")
    rows = [
        ("picture-cut-at-20", with_length(picture, 20), "PICTURE", picture[1],
         "its 20 bytes end before the length of its description"),
        ("picture-mime-2^31-1", put(pic + 4, 2**31 - 1, "big"), "PICTURE", picture[1],
         "its MIME type is said to be 2147483647 bytes long, but the block holds %d" % picture[2]),
        ("picture-data-2^32-1", put(pic + 8 + mime + 4 + 16, 2**32 - 1, "big"), "PICTURE", picture[1],
         "its picture data is said to be 4294967295 bytes long, but the block holds %d" % picture[2]),
        ("picture-empty", with_length(picture, 0), "PICTURE", picture[1],
         "its 0 bytes end before the length of its MIME type"),
        ("comment-count-2^31-1", put(com + 4 + vendor, 2**31 - 1, "little"), "VORBIS_COMMENT", comment[1],
         "it says it holds 2147483647 comments"),
        ("comment-vendor-2^32-1", put(com, 2**32 - 1, "little"), "VORBIS_COMMENT", comment[1],
         "its vendor string is said to be 4294967295 bytes long, but the block holds %d" % comment[2]),
        ("comment-3-length", put(third, 2**24, "little"), "VORBIS_COMMENT", comment[1],
         "comment 3 of 4 runs past the block's %d bytes" % comment[2]),
    ]
    suffix = ":pictures-first" if pictures_first else ""
    return [(name + suffix, data, block, at, what) for name, data, block, at, what in rows]


def check_damaged_metadata(install, work, flac_plain, front):
    """A FLAC whose comment or picture block is damaged is encoded, to the
    same samples as the undamaged file, without what the block held and
    with a warning naming the block; what the other blocks hold is kept."""
    comments = ["TITLE=Nocturne", "ARTIST=Zoë", "ALBUM=Nights", "GENRE=Piano"]
    everything = {"title": "Nocturne", "artist": "Zoë", "album": "Nights", "genre": "Piano"}
    first_two = {"title": "Nocturne", "artist": "Zoë"}
    failed = 0
    print("\n%-34s %s" % ("damaged FLAC metadata", "result"))
    for pictures_first in (False, True):
        good = flac_with(open(flac_plain, "rb").read(), comments, [(3, "image/png", front)], pictures_first)
        good_path = os.path.join(work, "undamaged.flac")
        with open(good_path, "wb") as f:
            f.write(good)
        reference_output = os.path.join(work, "undamaged.mp3")
        if os.path.exists(reference_output):
            os.remove(reference_output)
        rc, _, err = install.encode(good_path, ["--layer", "3", "--rate", "44100", "--bitrate", "128", "--output",
                                                e2e.windows_path(reference_output)])
        if rc != 0 or err.strip():
            print("%-34s the undamaged file: rc %s, %r" % ("undamaged", rc, err.strip()))
            return failed + 1
        reference = decoded(reference_output, work, "ffmpeg")
        for name, data, block, at, what in damaged_flacs(good, pictures_first):
            path = os.path.join(work, name.replace(":", "-").replace("^", "") + ".flac")
            with open(path, "wb") as f:
                f.write(data)
            output = path[:-5] + ".mp3"
            if os.path.exists(output):
                os.remove(output)
            rc, out, err = install.encode(path, ["--layer", "3", "--rate", "44100", "--bitrate", "128", "--output",
                                                 e2e.windows_path(output)])
            warning = "ruvexhost: warning: the FLAC %s block at byte %d cannot be read (%s" % (block, at, what)
            lines = err.strip().splitlines()
            if rc != 0 or len(lines) != 1 or not lines[0].startswith(warning):
                print("%-34s rc %s, %r; expected one line %r..." % (name, rc, err.strip(), warning))
                failed += 1
                continue
            fails = []
            want = dict(everything) if block == "PICTURE" else first_two if "comment-3" in name else {}
            tags, pictures, probe_err = ffprobe_tags(output)
            if tags != want:
                fails.append("tags %s, expected %s" % (tags, want))
            want_cover = block != "PICTURE"
            if (pictures == ["png"] and cover_bytes(output, work) == front) != want_cover or probe_err:
                fails.append("pictures %s (%s), expected %s" % (pictures, probe_err, "the cover" if want_cover
                                                                 else "none"))
            samples = decoded(output, work, "ffmpeg")
            if samples.shape != reference.shape or not np.array_equal(samples, reference):
                fails.append("samples %s differ from the undamaged file's %s" % (samples.shape, reference.shape))
            print("%-34s %s" % (name, "; ".join(fails) or "ok: " + lines[0][len("ruvexhost: warning: "):]))
            failed += bool(fails)
    return failed


# Each field people sort and play by, with the ID3v2.3 frame (as mutagen
# keys it) it must reach the output in, from every kind of input tag.
ALL_FIELDS = {
    "TIT2": "Nocturne", "TPE1": "Zoë", "TCOM": "李白", "TPOS": "2/3", "USLT::XXX": "Erste Zeile\nzweite Zeile",
    "TBPM": "128", "TCMP": "1", "TXXX:REPLAYGAIN_TRACK_GAIN": "-6.54 dB", "TXXX:REPLAYGAIN_TRACK_PEAK": "0.987654",
    "TXXX:REPLAYGAIN_ALBUM_GAIN": "-7.01 dB", "TXXX:REPLAYGAIN_ALBUM_PEAK": "0.999023", "TSOP": "Zoe",
    "TSOA": "Nights, The", "TSO2": "Various", "TORY": "1975", "TPUB": "Étiquette", "TSRC": "USRC17607839",
    "TXXX:MOOD": "calm", "TXXX:CATALOGNUMBER": "CAT-1", "TCOP": "2019 Étiquette",
}
# The same as Vorbis comments, with two more that are not carried (the old
# encoder, the old file's speaker mask).
ALL_COMMENTS = ["TITLE=Nocturne", "ARTIST=Zoë", "COMPOSER=李白", "DISCNUMBER=2", "DISCTOTAL=3",
                "LYRICS=Erste Zeile\nzweite Zeile", "BPM=128", "COMPILATION=1", "REPLAYGAIN_TRACK_GAIN=-6.54 dB",
                "REPLAYGAIN_TRACK_PEAK=0.987654", "REPLAYGAIN_ALBUM_GAIN=-7.01 dB", "REPLAYGAIN_ALBUM_PEAK=0.999023",
                "ARTISTSORT=Zoe", "ALBUMSORT=Nights, The", "ALBUMARTISTSORT=Various", "ORIGINALDATE=1975-03-01",
                "LABEL=Étiquette", "ISRC=USRC17607839", "MOOD=calm", "CATALOGNUMBER=CAT-1",
                "COPYRIGHT=2019 Étiquette", "ENCODER=Lavf59.27.100", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0003"]
# How ffprobe names each frame.
FFPROBE_NAMES = {"TIT2": "title", "TPE1": "artist", "TCOM": "composer", "TPOS": "disc", "USLT::XXX": "lyrics-XXX",
                 "TBPM": "TBPM", "TCMP": "compilation", "TSOP": "artist-sort", "TSOA": "album-sort", "TSO2": "TSO2",
                 "TSOT": "title-sort", "TORY": "TORY", "TPUB": "publisher", "TSRC": "TSRC", "TCOP": "copyright"}


def id3v24_frames():
    """ALL_FIELDS as an ID3v2.4 tag's frames, written by mutagen, with MOOD
    in 2.4's own frame and some that are not carried: the old encoder's
    settings and delay, the old length."""
    frames = [id3.TIT2(encoding=3, text="Nocturne"), id3.TPE1(encoding=3, text="Zoë"),
              id3.TCOM(encoding=3, text="李白"), id3.TPOS(encoding=3, text="2/3"),
              id3.USLT(encoding=3, lang="eng", desc="", text="Erste Zeile\nzweite Zeile"),
              id3.TBPM(encoding=3, text="128"), id3.TCMP(encoding=3, text="1"),
              id3.TSOP(encoding=3, text="Zoe"), id3.TSOA(encoding=3, text="Nights, The"),
              id3.TSO2(encoding=3, text="Various"), id3.TDOR(encoding=3, text="1975-03-01"),
              id3.TPUB(encoding=3, text="Étiquette"), id3.TSRC(encoding=3, text="USRC17607839"),
              id3.TMOO(encoding=3, text="calm"), id3.TCOP(encoding=3, text="2019 Étiquette"),
              id3.TXXX(encoding=3, desc="CATALOGNUMBER", text="CAT-1"),
              id3.TSSE(encoding=3, text="LAME 3.100"), id3.TENC(encoding=3, text="Ripper"),
              id3.TLEN(encoding=3, text="4000"),
              id3.COMM(encoding=3, lang="eng", desc="iTunSMPB", text=" 00000000 00000210 000003C4")]
    for name in ("TRACK_GAIN", "TRACK_PEAK", "ALBUM_GAIN", "ALBUM_PEAK"):
        frames.append(id3.TXXX(encoding=3, desc="REPLAYGAIN_" + name, text=ALL_FIELDS["TXXX:REPLAYGAIN_" + name]))
    return frames


def mutagen_faults(path, want):
    """What is wrong with the output's tag as mutagen reads it: version 2.3,
    exactly the frames of want with their values, each in Latin-1 when it
    fits and in UTF-16 otherwise."""
    try:
        tag = id3.ID3(path, translate=False)
    except id3.ID3NoHeaderError:
        return ["no ID3 tag"]
    fails = [] if tag.version == (2, 3, 0) else ["ID3v%s, expected 2.3.0" % ".".join(map(str, tag.version))]
    got = {key: str(frame) for key, frame in tag.items() if not key.startswith("APIC")}
    for key in sorted(set(got) | set(want)):
        if got.get(key) != want.get(key):
            fails.append("%s: %r, expected %r" % (key, got.get(key), want.get(key)))
        elif hasattr(tag[key], "encoding"):
            try:
                (want[key] + getattr(tag[key], "desc", "")).encode("latin-1")
                encoding = id3.Encoding.LATIN1
            except UnicodeEncodeError:
                encoding = id3.Encoding.UTF16
            if tag[key].encoding != encoding:
                fails.append("%s in %s, expected %s" % (key, tag[key].encoding, encoding))
    return fails


def ffprobe_faults(path, want):
    """ffprobe must show each field under its name for it, and the
    ReplayGain values as the gain it plays by."""
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags:stream_side_data=side_data_type",
                        "-of", "json", path], capture_output=True, text=True)
    info = json.loads(p.stdout or "{}")
    shown = info.get("format", {}).get("tags", {})
    fails = ["ffprobe: %s" % p.stderr.strip()] if p.stderr.strip() else []
    for key, value in want.items():
        name = key[5:] if key.startswith("TXXX:") else FFPROBE_NAMES.get(key)
        if name is not None and shown.get(name) != value:
            fails.append("ffprobe %s: %r, expected %r" % (name, shown.get(name), value))
    side = [d.get("side_data_type") for s in info.get("streams", []) for d in s.get("side_data_list", [])]
    if any(k.startswith("TXXX:REPLAYGAIN_") for k in want) and "Replay Gain" not in side:
        fails.append("ffprobe reads no ReplayGain from the tag (side data %s)" % side)
    return fails


def check_all_fields(install, work, base_wav, flac_plain):
    """Every field of the input's tag reaches the output's ID3v2.3 tag in
    its own frame or as a TXXX of its name, as mutagen and ffprobe read it,
    from Vorbis comments (FLAC, Ogg), ID3v2.4 (MP3, WAV and AIFF chunks) and
    RIFF INFO; --tag sets the named ones."""
    plain = open(flac_plain, "rb").read()
    inputs = {}

    def path_of(name):
        return os.path.join(work, "fields-" + name)

    def write(name, data):
        with open(path_of(name), "wb") as f:
            f.write(data)
        return path_of(name)

    inputs["flac"] = write("vorbis.flac", flac_with(plain, ALL_COMMENTS, []))
    ogg = path_of("vorbis.ogg")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", base_wav, "-map_metadata", "-1", "-c:a",
                    "libvorbis", ogg], check=True)
    vorbis = mutagen.oggvorbis.OggVorbis(ogg)
    for comment in ALL_COMMENTS + ["R128_TRACK_GAIN=-512"]:
        name, value = comment.split("=", 1)
        vorbis.tags[name] = value
    vorbis.save()
    inputs["ogg"] = ogg
    mp3 = path_of("id3v24.mp3")
    subprocess.run(["lame", "--quiet", "-b", "192", base_wav, mp3], check=True)
    aiff = path_of("id3v24.aiff")
    subprocess.run(["sox", "-V1", base_wav, aiff], check=True)
    wav = path_of("id3v24.wav")
    shutil.copy(base_wav, wav)
    for path, kind in ((mp3, None), (aiff, mutagen.aiff.AIFF), (wav, mutagen.wave.WAVE)):
        if kind is None:
            tag = id3.ID3()
        else:
            holder = kind(path)
            holder.add_tags()
            tag = holder.tags
        for frame in id3v24_frames():
            tag.add(frame)
        tag.save(path, v2_version=4)
    inputs.update({"mp3-id3v2.4": mp3, "aiff-id3v2.4": aiff, "wav-id3v2.4": wav})
    info = b"INFO" + b"".join(e2e.chunk(k, v.encode() + b"\0") for k, v in [
        (b"INAM", "Nocturne"), (b"IART", "Zoë"), (b"IMUS", "李白"), (b"ICOP", "2019 Étiquette"),
        (b"IENG", "Ana"), (b"ISFT", "Lavf59.27.100"), (b"IXYZ", "own field"), (b"IPRT", "4"), (b"ITRK", "4"),
        (b"ICRD", "2004-05-03")])
    inputs["wav-info"] = path_of("info.wav")
    e2e.write_wav(inputs["wav-info"], 44100, 2, 16, after_fmt=[e2e.chunk(b"LIST", info)])
    info_fields = {"TIT2": "Nocturne", "TPE1": "Zoë", "TCOM": "李白", "TCOP": "2019 Étiquette", "TXXX:ENGINEER": "Ana",
                   "TXXX:IXYZ": "own field", "TRCK": "4", "TYER": "2004", "TDAT": "0305"}
    # Values the named frames cannot hold go as a TXXX of their name; the
    # --tag that names the field replaces them.
    odd = write("odd.flac", flac_with(plain, ["TITLE=Odd", "DATE=Spring 1999", "BPM=98.6", "COMPILATION=yes",
                                              "ORIGINALDATE=circa 1970"], []))
    odd_fields = {"TIT2": "Odd", "TXXX:DATE": "Spring 1999", "TBPM": "99", "TXXX:COMPILATION": "yes",
                  "TXXX:ORIGINALDATE": "circa 1970"}
    named = [("composer", "Ravel", "TCOM"), ("bpm", "96", "TBPM"), ("compilation", "1", "TCMP"),
             ("lyrics", "Là-haut", "USLT::XXX"), ("artistsort", "Ravel, Maurice", "TSOP"),
             ("albumsort", "Boléro", "TSOA"), ("albumartistsort", "Orchestre", "TSO2"),
             ("titlesort", "Bolero", "TSOT"), ("composersort", "Ravel", "TSOC"), ("originaldate", "1928", "TORY"),
             ("label", "Disques 東", "TPUB"), ("isrc", "FRZ039800212", "TSRC")]
    options = [o for field, value, _ in named for o in ("--tag", "%s=%s" % (field, value))]
    cases = [(name, path, [], ALL_FIELDS) for name, path in inputs.items() if name != "wav-info"] + [
        ("wav-info", inputs["wav-info"], [], info_fields),
        ("odd-values", odd, [], odd_fields),
        ("odd-values-with-tag", odd, ["--tag", "date=1999", "--tag", "compilation=0", "--tag", "bpm=",
                                      "--tag", "originaldate=1970"],
         {"TIT2": "Odd", "TYER": "1999", "TCMP": "0", "TORY": "1970"}),
        ("tag-named-fields", flac_plain, ["--no-tags"] + options, {frame: value for _, value, frame in named}),
    ]
    failed = 0
    print("\n%-22s %s" % ("every field", "result"))
    for name, path, extra, want in cases:
        output = path_of(name + ".out.mp3")
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = install.encode(path, ["--layer", "3", "--rate", "44100", "--bitrate", "128", "--output",
                                             e2e.windows_path(output), *extra])
        if rc != 0 or err.strip():
            print("%-22s rc %s, %r" % (name, rc, err.strip()))
            failed += 1
            continue
        fails = mutagen_faults(output, want) + ffprobe_faults(output, want)
        print("%-22s %s" % (name, "; ".join(fails) or "ok: %d fields" % len(want)))
        failed += bool(fails)

    for option, message in [("bpm=fast", "takes a whole number"), ("compilation=yes", "takes 1 (part of"),
                            ("originaldate=1975-03-01", "takes a year, YYYY")]:
        output = path_of("refused.mp3")
        rc, out, err = install.encode(flac_plain, ["--layer", "3", "--output", e2e.windows_path(output), "--tag",
                                                   option])
        ok = rc == 1 and message in err and len(err.strip().splitlines()) == 1 and not os.path.exists(output)
        print("%-22s %s" % ("--tag " + option, "ok: " + err.strip() if ok else "rc %s, %r" % (rc, err.strip())))
        failed += not ok
    return failed


def group_tags(install, work):
    install.configure(2, 44100, 192, os.path.join(work, "from-settings.mp2"))
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    reference = e2e.write_wav(base_wav, 44100, 2, 16)
    front, back = png((200, 30, 30)), png((30, 30, 200))
    flac_plain = os.path.join(work, "plain.flac")
    subprocess.run(["sox", "-V1", base_wav, flac_plain], check=True)

    # The inputs, each with what ffprobe must show of the output's tags and
    # the cover it must hold. The FLAC's back cover comes first: the front
    # one is the one taken.
    flac_tags = {"title": "夜曲", "artist": "Zoë Ångström", "album": "Ein Album", "album_artist": "Various",
                 "track": "3/12", "disc": "1/2", "date": "2019-05-03", "genre": "Jazz", "comment": "first take"}
    flac = os.path.join(work, "tagged.flac")
    with open(flac, "wb") as f:
        f.write(flac_with(open(flac_plain, "rb").read(),
                          ["TITLE=夜曲", "ARTIST=Zoë Ångström", "ALBUM=Ein Album", "ALBUMARTIST=Various",
                           "TRACKNUMBER=3", "TRACKTOTAL=12", "DISCNUMBER=1", "DISCTOTAL=2", "DATE=2019-05-03",
                           "GENRE=Jazz", "COMMENT=first take"],
                          [(4, "image/png", back), (3, "image/png", front)]))
    # Other names for two fields, as some taggers write them.
    flac_other_names = os.path.join(work, "other-names.flac")
    with open(flac_other_names, "wb") as f:
        f.write(flac_with(open(flac_plain, "rb").read(), ["TITLE=x", "ALBUM ARTIST=Orchester", "YEAR=1984"], []))
    info_wav = os.path.join(work, "info.wav")
    info = b"INFO" + b"".join(e2e.chunk(k, v.encode("latin-1") + b"\0") for k, v in [
        (b"INAM", "Canción"), (b"IART", "Ana"), (b"IPRD", "Discos"), (b"ICRD", "2004"), (b"IGNR", "Folk"),
        (b"ICMT", "live"), (b"IPRT", "7")])
    e2e.write_wav(info_wav, 44100, 2, 16, after_fmt=[e2e.chunk(b"LIST", info)])
    info_tags = {"title": "Canción", "artist": "Ana", "album": "Discos", "date": "2004", "genre": "Folk",
                 "comment": "live", "track": "7"}
    id3_texts = [("TIT2", "Lied für dich"), ("TPE1", "李白"), ("TALB", "Poems"), ("TRCK", "2/9"),
                 ("TYER", "1990"), ("COMM", "from an id3 chunk")]
    id3_tags = {"title": "Lied für dich", "artist": "李白", "album": "Poems", "track": "2/9", "date": "1990",
                "comment": "from an id3 chunk"}
    tag = id3v23(id3_texts, ("image/png", front))
    id3_wav = os.path.join(work, "id3.wav")
    e2e.write_wav(id3_wav, 44100, 2, 16, after_fmt=[e2e.chunk(b"id3 ", tag)])
    aiff = os.path.join(work, "id3.aiff")
    subprocess.run(["sox", "-V1", base_wav, aiff], check=True)
    with open(aiff, "r+b") as f:
        contents = aiff_with_chunk(f.read(), b"ID3 ", tag)
        f.seek(0)
        f.write(contents)
    cover_png = os.path.join(work, "front.png")
    with open(cover_png, "wb") as f:
        f.write(front)
    mp3 = os.path.join(work, "tagged.mp3")
    subprocess.run(["lame", "--quiet", "-b", "192", "--id3v2-only", "--tt", "Río", "--ta", "Band", "--tl", "LP",
                    "--ty", "2011", "--tn", "4/10", "--tg", "Rock", "--tv", "TPE2=Band and friends", "--tv",
                    "TPOS=2/2", "--ti", cover_png, base_wav, mp3], check=True)
    mp3_tags = {"title": "Río", "artist": "Band", "album": "LP", "date": "2011", "track": "4/10", "genre": "Rock",
                "album_artist": "Band and friends", "disc": "2/2"}

    # A name no ANSI code page here can hold: the tags are read by the
    # name as typed.
    flac_named = os.path.join(work, "夜曲 – Zoë.flac")
    shutil.copy(flac, flac_named)

    replaced = dict(flac_tags, title="Anders")
    del replaced["comment"]
    # (name, input, layer, options, tags, cover; stdin pipes the input in)
    cases = [
        ("flac", flac, 3, [], flac_tags, front),
        ("flac-named-in-chinese", flac_named, 3, [], flac_tags, front),
        ("flac-other-names", flac_other_names, 3, [], {"title": "x", "album_artist": "Orchester", "date": "1984"},
         None),
        ("wav-info", info_wav, 2, [], info_tags, None),
        ("wav-id3", id3_wav, 3, [], id3_tags, front),
        ("aiff-id3", aiff, 3, [], id3_tags, front),
        ("mp3", mp3, 2, [], mp3_tags, front),
        ("tag-replaces", flac, 3, ["--tag", "title=Anders", "--tag", "comment="], replaced, front),
        ("tag-adds", info_wav, 2, ["--tag", "ALBUM_ARTIST=Coro", "--tag", "track=8/11", "--tag", "disc=1",
                                   "--tag", "year=1999"], dict(info_tags, album_artist="Coro", track="8/11",
                                                                   disc="1", date="1999"), None),
        ("tag-chinese", info_wav, 2, ["--tag", "title=雨の歌", "--tag", "genre=民谣"],
         dict(info_tags, title="雨の歌", genre="民谣"), None),
        ("no-tags", flac, 3, ["--no-tags"], {}, None),
        ("no-tags-with-tag", flac, 3, ["--no-tags", "--tag", "artist=Solo"], {"artist": "Solo"}, None),
        ("stdin", "-", 3, [], {}, None),
        ("stdin-with-tag", "-", 3, ["--tag", "title=Piped"], {"title": "Piped"}, None),
    ]
    print("%-22s %s" % ("case", "result"))
    bare = {}
    for name, path, layer, options, want, cover in cases:
        output = os.path.join(work, name + ".mp%d" % layer)
        if os.path.exists(output):
            os.remove(output)
        stdin = open(flac, "rb").read() if path == "-" else None
        args = ["--layer", str(layer), "--rate", "44100", "--bitrate", "128", "--output", e2e.windows_path(output),
                *options]
        rc, out, err = install.encode(path, args, stdin)
        if rc != 0 or err.strip():
            print("%-22s rc %s, %r" % (name, rc, err.strip()))
            failed += 1
            continue
        fails = []
        tags, pictures, probe_err = ffprobe_tags(output)
        if tags != want:
            fails.append("tags %s, expected %s" % (tags, want))
        if probe_err:
            fails.append("ffprobe: %s" % probe_err)
        if cover is None and pictures:
            fails.append("a picture where none belongs")
        elif cover is not None and (pictures != ["png"] or cover_bytes(output, work) != cover):
            fails.append("pictures %s, not the input's front cover" % pictures)
        version, frames = id3_frames(output)
        if not want and not cover and version is not None:
            fails.append("an ID3 tag where none belongs")
        elif want and version != 3:
            fails.append("ID3v2.%s, expected 2.3" % version)
        fails += text_encoding_faults(frames, want)
        # The stream is the one without tags, byte for byte.
        key = (path, layer)
        if key not in bare:
            bare_output = os.path.join(work, name + ".bare.mp%d" % layer)
            if os.path.exists(bare_output):
                os.remove(bare_output)
            args = ["--layer", str(layer), "--rate", "44100", "--bitrate", "128", "--output",
                    e2e.windows_path(bare_output), "--no-tags"]
            install.encode(path, args, stdin)
            bare[key] = bare_output
        if e2e.stream_bytes(output) != open(bare[key], "rb").read():
            fails.append("the stream differs from the one without tags")
        if layer == 3 and not lame_frame_follows(output):
            fails.append("no Xing/LAME frame first after the tag")
        print("%-22s %s" % (name, "; ".join(fails) or "ok: " + report_value(out, "tags")))
        failed += bool(fails)

    # Gapless as before: both decoders give the same samples with the tag as
    # without it, and exactly as many as went in.
    print()
    tagged, untagged = os.path.join(work, "flac.mp3"), bare[(flac, 3)]
    for decoder in ("mpg123", "ffmpeg"):
        fails = []
        if os.path.exists(tagged):
            a, b = decoded(tagged, work, decoder), decoded(untagged, work, decoder)
            if a.shape != b.shape or not np.array_equal(a, b):
                fails.append("%s and %s samples differ" % (a.shape, b.shape))
            elif len(a) != len(reference):
                fails.append("%d samples decoded from %d" % (len(a), len(reference)))
        else:
            fails.append("no tagged stream")
        print("%-22s %s" % ("gapless-" + decoder, "; ".join(fails) or "ok"))
        failed += bool(fails)

    # A tag that cannot be written (the file size limit lets the stream
    # through, not the stream and a 100 kB cover): the run fails, saying so,
    # and leaves the stream as it came, with no file of the attempt beside it.
    print()
    folder = os.path.join(work, "limited")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    big = os.path.join(folder, "big-cover.flac")
    with open(big, "wb") as f:
        f.write(flac_with(open(flac_plain, "rb").read(), ["TITLE=big"], [(3, "image/png", front + os.urandom(100000))]))
    output = os.path.join(folder, "big-cover.mp3")
    args = ["encode", "--quiet", "--layer", "3", "--rate", "44100", "--bitrate", "128", "--output",
            e2e.windows_path(output), e2e.windows_path(big)]
    p = subprocess.run(["bash", "-c", "trap '' XFSZ; ulimit -f 64; exec wine \"$@\"", "-",
                        os.path.join(install.folder, "ruvexhost.exe"), *args], env=install.environment(),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    stream = b""
    if os.path.exists(output):
        stream = open(output, "rb").read()
        os.rename(output, output + ".limited")
    install.run(args[:-1] + ["--no-tags", args[-1]])
    left = sorted(set(os.listdir(folder)) - {"big-cover.flac", "big-cover.mp3", "big-cover.mp3.limited"})
    ok = p.returncode == 1 and "cannot write the tag before the stream" in p.stderr and \
        "the stream itself is complete" in p.stderr and stream == open(output, "rb").read() and not left
    print("%-22s %s" % ("tag-beyond-file-limit", "ok: " + p.stderr.strip() if ok else
                        "rc %s, %r, %d bytes of %d, left %s" % (p.returncode, p.stderr.strip(), len(stream),
                                                               os.path.getsize(output), left)))
    failed += not ok

    # A --tag that cannot be written as asked is refused before anything is
    # stored or written.
    print()
    output = os.path.join(work, "refused.mp3")
    before = open(install.settings_file(), "rb").read()
    for option, message in [("nosuch=1", 'no field "nosuch"'), ("title", "takes FIELD=VALUE"),
                            ("=x", "takes FIELD=VALUE"), ("track=two", "takes a number, or NUMBER/TOTAL"),
                            ("disc=1/x", "takes a number, or NUMBER/TOTAL"),
                            ("date=May 2019", "takes YYYY or YYYY-MM-DD"),
                            ("year=1999-12", "takes YYYY or YYYY-MM-DD")]:
        rc, out, err = install.encode(flac, ["--layer", "3", "--output", e2e.windows_path(output), "--tag", option])
        ok = rc == 1 and message in err and len(err.strip().splitlines()) == 1 and not os.path.exists(output) and \
            open(install.settings_file(), "rb").read() == before
        print("%-22s %s" % ("--tag " + option, "ok: " + err.strip() if ok else "rc %s, %r" % (rc, err.strip())))
        failed += not ok

    failed += check_damaged_metadata(install, work, flac_plain, front)
    failed += check_all_fields(install, work, base_wav, flac_plain)
    return failed
