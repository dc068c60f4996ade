#!/usr/bin/env python3
"""Writes the fuzzing harness's corpus: small real files of every container
and sample format the host reads, and expected.txt with what the reader must
make of each (rate, channels, output bits, frames, FNV-1a hash of the
converted samples, 0 for a lossy stream, and the tags found, "3+cover" for
three fields and a front cover).

    fuzz_corpus.py FOLDER
"""

import os
import struct
import subprocess
import sys

import numpy as np

sys.dont_write_bytecode = True  # no bytecode beside the sources
from e2e_common import pcm_bytes as le_bytes, quantise as ints  # noqa: E402
from e2e_tags import damaged_flacs, flac_with, id3v23, png  # noqa: E402

RATE = 22050
FRAMES = 1000


def signal(channels, frames=FRAMES):
    t = np.arange(frames) / RATE
    left = 0.5 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3000 * t)
    cols = [left, 0.6 * np.sin(2 * np.pi * 660 * t + 1)][:channels]
    return np.stack(cols, axis=1)


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def fmt(channels, bits, tag=1, extensible=False, subformat=1):
    align = channels * bits // 8
    if extensible:
        guid = struct.pack("<H", subformat) + bytes.fromhex("000000001000800000aa00389b71")
        return struct.pack("<HHIIHHHHI", 0xFFFE, channels, RATE, RATE * align, align, bits, 22, bits,
                           (1 << channels) - 1) + guid
    return struct.pack("<HHIIHH", tag, channels, RATE, RATE * align, align, bits)


def wav(channels, bits, data, **kw):
    body = b"WAVE" + chunk(b"fmt ", fmt(channels, bits, **kw)) + chunk(b"LIST", b"INFOISFT\4\0\0\0fuzz") \
        + chunk(b"data", data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def rf64(channels, bits, data):
    ds64 = struct.pack("<QQQI", 0, len(data), len(data) // (channels * bits // 8), 0)
    body = b"WAVE" + chunk(b"ds64", ds64) + chunk(b"fmt ", fmt(channels, bits)) + b"data" + \
        struct.pack("<I", 0xFFFFFFFF) + data
    out = b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body
    return out[:20] + struct.pack("<Q", len(out) - 8) + out[28:]


W64_GUID_TAIL = bytes.fromhex("f3acd3118cd100c04f8edb8a")


def w64(channels, bits, data):
    def w64chunk(tag, body):
        pad = b"\0" * (-len(body) % 8)
        return tag + W64_GUID_TAIL + struct.pack("<Q", 24 + len(body)) + body + pad
    body = b"wave" + W64_GUID_TAIL + w64chunk(b"fmt ", fmt(channels, bits)) + w64chunk(b"data", data)
    riff = b"riff" + bytes.fromhex("2e91cf11a5d628db04c10000")
    return riff + struct.pack("<Q", 24 + len(body)) + body


def aiff(channels, q16):
    frames = len(q16)
    # 80-bit extended 22050.0
    exponent, mantissa = 16383 + 14, int(RATE * (1 << (63 - 14)))
    comm = struct.pack(">hIh", channels, frames, 16) + struct.pack(">HQ", exponent, mantissa)
    data = q16.reshape(-1).astype(">i2").tobytes()
    ssnd = struct.pack(">II", 0, 0) + data
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    return b"FORM" + struct.pack(">I", len(body)) + body


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    entries = []

    def add(name, contents, channels, bits, out_bytes, tags="0"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(contents)
        entries.append((name, RATE, channels, bits, len(out_bytes) // (channels * bits // 8), fnv(out_bytes), tags))

    mono, stereo = signal(1), signal(2)
    for bits in (8, 16, 24):
        q = ints(stereo, bits)
        add("pcm%d.wav" % bits, wav(2, bits, le_bytes(q, bits)), 2, bits, le_bytes(q, bits))
    q16m = ints(mono, 16)
    add("pcm16-mono.wav", wav(1, 16, le_bytes(q16m, 16)), 1, 16, le_bytes(q16m, 16))
    q24 = ints(stereo, 24)
    add("extensible24.wav", wav(2, 24, le_bytes(q24, 24), extensible=True), 2, 24, le_bytes(q24, 24))
    # Float beyond full scale must clip, not wrap.
    loud = np.concatenate([stereo * 1.0, stereo[:100] * 3.0])
    f32 = loud.astype("<f4")
    expected = np.clip(np.rint(f32.astype(np.float64) * 8388608.0), -8388608, 8388607).astype(np.int64)
    add("float32.wav", wav(2, 32, f32.tobytes(), tag=3), 2, 24, le_bytes(expected, 24))
    add("float32-extensible.wav", wav(2, 32, f32.tobytes(), extensible=True, subformat=3), 2, 24,
        le_bytes(expected, 24))
    q32 = ints(stereo, 32)
    r24 = np.minimum((q32 + 128) >> 8, 0x7FFFFF)
    add("pcm32.wav", wav(2, 32, le_bytes(q32, 32)), 2, 24, le_bytes(r24, 24))
    q16 = ints(stereo, 16)
    add("rf64.wav", rf64(2, 16, le_bytes(q16, 16)), 2, 16, le_bytes(q16, 16))
    add("w64.w64", w64(2, 16, le_bytes(q16, 16)), 2, 16, le_bytes(q16, 16))
    add("aiff.aiff", aiff(2, q16), 2, 16, le_bytes(q16, 16))
    src = os.path.join(folder, "flac-source.wav")
    with open(src, "wb") as f:
        f.write(wav(2, 16, le_bytes(q16, 16)))
    flac16 = os.path.join(folder, "flac16.flac")
    subprocess.run(["sox", "-V1", src, flac16], check=True)
    entries.append(("flac16.flac", RATE, 2, 16, FRAMES, fnv(le_bytes(q16, 16)), "1"))  # sox's comment

    # Tags for the tag reader: comments and pictures in FLAC, INFO and an
    # id3 chunk in WAV, ID3v2 before MPEG audio.
    cover = png((9, 99, 199))
    tagged_flac = flac_with(open(flac16, "rb").read(), ["TITLE=t", "ARTIST=a", "TRACKNUMBER=1", "TRACKTOTAL=2"],
                            [(3, "image/png", cover)])
    add("tagged.flac", tagged_flac, 2, 16, le_bytes(q16, 16), "3+cover")
    # A damaged picture or comment block: the same samples, the tags without
    # what the block held.
    kept = {"picture-cut-at-20": "3", "picture-data-2^32-1": "3", "comment-count-2^31-1": "0+cover",
            "comment-vendor-2^32-1": "0+cover", "comment-3-length": "2+cover"}
    for name, data, _, _, _ in damaged_flacs(tagged_flac, False):
        if name in kept:
            add("damaged-%s.flac" % name.replace("^", ""), data, 2, 16, le_bytes(q16, 16), kept[name])
    info = b"INFO" + chunk(b"INAM", b"t\0") + chunk(b"IART", b"a\0")
    tag = id3v23([("TIT2", "t"), ("TALB", "b"), ("COMM", "c")], ("image/png", cover))
    body = b"WAVE" + chunk(b"fmt ", fmt(2, 16)) + chunk(b"LIST", info) + chunk(b"id3 ", tag) + \
        chunk(b"data", le_bytes(q16, 16))
    add("tagged.wav", b"RIFF" + struct.pack("<I", len(body)) + body, 2, 16, le_bytes(q16, 16), "4+cover")
    # MPEG audio, whose decoded samples only have to stay the same; the
    # frames are mpg123's (for the MP3 without the encoder's delay). A
    # decoder wants more than a frame or two: a quarter of a second.
    q16_long = ints(signal(2, RATE // 4), 16)
    with open(src, "wb") as f:
        f.write(wav(2, 16, le_bytes(q16_long, 16)))
    for name, command, tags in [("layer2.mp2", ["twolame", "--quiet", "-b", "64"], "0"),
                                ("layer3.mp3", ["lame", "--quiet", "-b", "64", "--tt", "t", "--ta", "a"], "2")]:
        path = os.path.join(folder, name)
        subprocess.run(command + [src, path], check=True)
        out = subprocess.run(["mpg123", "-q", "-s", path], capture_output=True, check=True).stdout
        entries.append((name, RATE, 2, 24, len(out) // 4, 0, tags))
    os.remove(src)

    with open(os.path.join(folder, "expected.txt"), "w") as f:
        for e in entries:
            f.write("%s %d %d %d %d %016x %s\n" % e)
    print("fuzz corpus: %d files in %s" % (len(entries), folder))


if __name__ == "__main__":
    main()
