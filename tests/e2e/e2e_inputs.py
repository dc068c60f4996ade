"""The input group: what the host does with the files it is given, every
container and sample format, pipes, cut files and inputs it must refuse."""

import os
import re
import shlex
import struct
import subprocess

import numpy as np

from e2e_analysis import Case, run_cases
from e2e_common import (check_refusal, chunk, fmt_body, pcm_bytes, probe, quantise, riff, windows_path,
                        with_data_size, write_wav)

def bad_inputs(work):
    """(name, file contents or None for no file, what the message must say)."""
    good = open(os.path.join(work, "base.wav"), "rb").read()
    fmt16 = chunk(b"fmt ", fmt_body(44100, 2, 16))
    some = chunk(b"data", b"\0\1" * 4000)
    return [
        ("missing-file", None, ["cannot open the file"]),
        ("not-riff", b"This is plain text, not audio.\n", ["not a sound file"]),
        ("big-endian-rifx", b"RIFX" + good[4:], ["not a sound file"]),
        ("empty-file", b"", ["not a sound file"]),
        ("compressed", riff([chunk(b"fmt ", fmt_body(44100, 2, 16, tag=0x55)), some]), ["not a sound file"]),
        ("three-channels", riff([chunk(b"fmt ", fmt_body(44100, 3, 16)), chunk(b"data", b"\0" * 6000)]),
         ["3 channels", "mono or stereo", "sox ", "-c 2"]),
        ("rate-4000", riff([chunk(b"fmt ", fmt_body(4000, 2, 16)), some]),
         ["sample rate 4000 Hz", "8000 to 192000", "sox ", "-r 8000"]),
        ("rate-384000", riff([chunk(b"fmt ", fmt_body(384000, 2, 16)), some]), ["-r 192000"]),
        ("short-fmt", riff([chunk(b"fmt ", fmt_body(44100, 2, 16)[:14]), some]), ["Short 'fmt ' chunk"]),
        ("truncated-in-fmt", good[:30], ["not a sound file"]),
        ("no-data-chunk", riff([fmt16]), ["No 'data' chunk"]),
        ("no-fmt-chunk", riff([some]), ["not a sound file"]),
        ("empty-data", riff([fmt16, chunk(b"data", b"")]), ["no audio samples"]),
    ]


def rf64_file(wav_bytes):
    """RF64: sizes in a ds64 chunk, 0xFFFFFFFF in the RIFF and data fields."""
    fmt = wav_bytes[12:12 + 8 + struct.unpack_from("<I", wav_bytes, 16)[0]]
    data = wav_bytes[wav_bytes.find(b"data") + 8:]
    ds64 = struct.pack("<QQQI", 0, len(data), len(data) // 4, 0)
    body = b"WAVE" + chunk(b"ds64", ds64) + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF) + data
    out = b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body
    return out[:20] + struct.pack("<Q", len(out) - 8) + out[28:]


def w64_file(wav_bytes):
    tail = bytes.fromhex("f3acd3118cd100c04f8edb8a")

    def w64chunk(tag, body):
        return tag + tail + struct.pack("<Q", 24 + len(body)) + body + b"\0" * (-len(body) % 8)
    fmt = wav_bytes[20:20 + struct.unpack_from("<I", wav_bytes, 16)[0]]
    data = wav_bytes[wav_bytes.find(b"data") + 8:]
    body = b"wave" + tail + w64chunk(b"fmt ", fmt) + w64chunk(b"data", data)
    return b"riff" + bytes.fromhex("2e91cf11a5d628db04c10000") + struct.pack("<Q", 24 + len(body)) + body


def float_wav(path, samples, rate, bits=32):
    """IEEE float samples (32 or 64-bit) in a plain WAV."""
    data = samples.astype("<f4" if bits == 32 else "<f8").tobytes()
    channels = samples.shape[1]
    with open(path, "wb") as f:
        f.write(riff([chunk(b"fmt ", struct.pack("<HHIIHH", 3, channels, rate, rate * channels * bits // 8,
                                                 channels * bits // 8, bits)), chunk(b"data", data)]))


def group_input(install, work):
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    reference = write_wav(base_wav, 44100, 2, 16)
    base = open(base_wav, "rb").read()

    # Anything wrong with the input ends before Open: one line, a non-zero
    # exit and no output file.
    print("%-26s %s" % ("bad input", "result"))
    output = os.path.join(work, "must-not-exist.mp2")
    install.configure(2, 44100, 192, output)
    for name, contents, message in bad_inputs(work):
        path = os.path.join(work, "bad-" + name + ".wav")
        if contents is not None:
            with open(path, "wb") as f:
                f.write(contents)
        elif os.path.exists(path):
            os.remove(path)
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = install.encode(path)
        failed += check_refusal(name, rc, err, output, message)
    for name, stdin, message in [("empty-pipe", b"", ["standard input: not a sound file"]),
                                 ("pipe-without-samples", with_data_size(base[:44], 0xFFFFFFFF),
                                  ["standard input: no audio samples"])]:
        rc, out, err = install.encode("-", stdin=stdin)
        failed += check_refusal(name, rc, err, output, message)
    os.makedirs(os.path.join(work, "a-folder"), exist_ok=True)
    rc, out, err = install.encode(os.path.join(work, "a-folder"))
    failed += check_refusal("folder-as-input", rc, err, output,
                            ["a-folder: no sound files in this folder", "not its subfolders"])

    # Good inputs in every form the host reads. The same samples in another
    # container, through a pipe, or written in other block sizes (3 bytes
    # splits samples, 1001 splits frames), must give the very same stream.
    def variant(name, **kw):
        path = os.path.join(work, name + ".wav")
        return path, write_wav(path, **kw)

    def sox(src, name, *args):
        path = os.path.join(work, name)
        subprocess.run(["sox", "-V1", src, *args, path], check=True)
        return path

    def write(name, contents):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(contents)
        return path

    odd_wav, _ = variant("odd-chunks", rate=44100, channels=2, bits=16,
                         before_fmt=[chunk(b"junk", b"abc")], after_fmt=[chunk(b"LIST", b"INFOx")])
    ext16_wav, _ = variant("ext16", rate=44100, channels=2, bits=16, extensible=True)
    pcm8_wav, pcm8 = variant("pcm8-mono", rate=44100, channels=1, bits=8)
    ext24_wav, ext24 = variant("ext24", rate=44100, channels=2, bits=24, extensible=True)
    in48_wav, in48 = variant("in-48000", rate=48000, channels=2, bits=16)
    mono_wav, mono = variant("mono16", rate=44100, channels=1, bits=16)
    flac16 = sox(base_wav, "base.flac")
    float32 = os.path.join(work, "float32.wav")
    float_wav(float32, ext24, 44100)
    float64 = os.path.join(work, "float64.wav")
    float_wav(float64, ext24, 44100, bits=64)
    # Three times the level: float beyond full scale must clip, not wrap.
    loud = np.clip(reference * 3.0, -1.0, 1.0 - 2.0 ** -23)
    loud_wav = os.path.join(work, "float-loud.wav")
    float_wav(loud_wav, reference * 3.0, 44100)
    pcm32_wav = os.path.join(work, "pcm32.wav")
    q32 = quantise(ext24, 32)
    with open(pcm32_wav, "wb") as f:
        f.write(riff([chunk(b"fmt ", fmt_body(44100, 2, 32)), chunk(b"data", pcm_bytes(q32, 32))]))
    # A file cut short inside a sample frame, 60 % of the way through.
    cut = base[:44 + (len(base) - 44) * 3 // 5 + 3]
    cut_wav = write("cut.wav", cut)
    cut_reference = reference[:(len(cut) - 44) // 4]
    long_wav = os.path.join(work, "long.wav")
    long_reference = write_wav(long_wav, 44100, 2, 16, seconds=8)
    long_bytes = open(long_wav, "rb").read()
    long_cut = long_bytes[:44 + (len(long_bytes) - 44) * 9 // 10]
    cases = [
        Case("base-L2-192", 2, 44100, 192, base_wav, reference, 44100, 2),
        Case("block-3-bytes", 2, 44100, 192, base_wav, reference, 44100, 2, ("--block", "3"),
             same_as="base-L2-192"),
        Case("block-1001-bytes", 2, 44100, 192, base_wav, reference, 44100, 2, ("--block", "1001"),
             same_as="base-L2-192"),
        Case("odd-sized-chunks", 2, 44100, 192, odd_wav, reference, 44100, 2, same_as="base-L2-192"),
        Case("extensible-16", 2, 44100, 192, ext16_wav, reference, 44100, 2, same_as="base-L2-192"),
        Case("rf64-16", 2, 44100, 192, write("rf64.wav", rf64_file(base)), reference, 44100, 2,
             same_as="base-L2-192"),
        Case("w64-16", 2, 44100, 192, write("base.w64", w64_file(base)), reference, 44100, 2,
             same_as="base-L2-192"),
        Case("aiff-16", 2, 44100, 192, sox(base_wav, "base.aiff"), reference, 44100, 2, same_as="base-L2-192"),
        Case("flac-16", 2, 44100, 192, flac16, reference, 44100, 2, same_as="base-L2-192"),
        Case("pipe-wav", 2, 44100, 192, "-", reference, 44100, 2, stdin=base, same_as="base-L2-192"),
        Case("pipe-flac", 2, 44100, 192, "-", reference, 44100, 2, stdin=open(flac16, "rb").read(),
             same_as="base-L2-192"),
        Case("data-size-ffffffff", 2, 44100, 192, write("unknown-ffff.wav", with_data_size(base, 0xFFFFFFFF)),
             reference, 44100, 2, same_as="base-L2-192"),
        Case("data-size-0", 2, 44100, 192, write("unknown-0.wav", with_data_size(base, 0, 36)), reference,
             44100, 2, same_as="base-L2-192"),
        Case("sox-pipe-sizes", 2, 44100, 192,
             write("sox-pipe.wav", with_data_size(base, 0x7FFFF000, 0x7FFFF024)), reference, 44100, 2,
             same_as="base-L2-192"),
        Case("cut-mid-frame", 2, 44100, 192, cut_wav, cut_reference, 44100, 2,
             warning="shorter than its header says"),
        # Short, a pipe is read whole and is known to be cut before Open;
        # past a megabyte only its end shows it.
        Case("cut-pipe", 2, 44100, 192, "-", cut_reference, 44100, 2, stdin=cut,
             warning="shorter than its header says", same_as="cut-mid-frame"),
        Case("cut-long-pipe", 2, 44100, 192, "-", long_reference[:(len(long_cut) - 44) // 4], 44100, 2,
             stdin=long_cut, warning="the input ended after 7.200 s of the 8.000 s its header promises"),
        Case("pcm8-mono-L3-128", 3, 44100, 128, pcm8_wav, pcm8, 44100, 1),
        Case("aiff-8-mono", 3, 44100, 128, sox(pcm8_wav, "pcm8-mono.aiff"), pcm8, 44100, 1,
             same_as="pcm8-mono-L3-128"),
        Case("extensible-24-L1-384", 1, 44100, 384, ext24_wav, ext24, 44100, 2),
        Case("flac-24", 1, 44100, 384, sox(ext24_wav, "ext24.flac"), ext24, 44100, 2,
             same_as="extensible-24-L1-384"),
        Case("float32", 1, 44100, 384, float32, ext24, 44100, 2, same_as="extensible-24-L1-384"),
        Case("float64", 1, 44100, 384, float64, ext24, 44100, 2, same_as="extensible-24-L1-384"),
        Case("pcm32-L1-384", 1, 44100, 384, pcm32_wav, ext24, 44100, 2),
        Case("float-beyond-full-scale", 2, 44100, 192, loud_wav, loud, 44100, 2),
        Case("in-48000-L2-192", 2, 44100, 192, in48_wav, in48, 48000, 2),
        Case("mono-L2-256", 2, 44100, 256, mono_wav, mono, 44100, 1),
        Case("stereo-L2-56", 2, 44100, 56, base_wav, reference, 44100, 2),
    ]
    print()
    failed += run_cases(cases, install, work)

    # Progress: a percentage for a file, seconds done for a pipe, which has
    # no length to measure against.
    # The progress bar: on a console only (here a terminal that script(1)
    # gives Wine), never in a redirected standard error.
    output = os.path.join(work, "progress.mp2")
    install.configure(2, 44100, 192, output)
    for name, args, stdin, shows, never in [("progress-file", [windows_path(base_wav)], None, "100%", " s"),
                                            ("progress-pipe", ["-"], base, "1.5 s", "%")]:
        rc, out, err = install.run(["encode", "--overwrite", *args], stdin)
        ok = rc == 0 and "\r" not in err and shows not in err
        print("%-26s %s" % (name + "-redirected", "ok: no bar" if ok else "rc %s, %r" % (rc, err)))
        failed += not ok
    command = "wine %s encode --overwrite %s" % (shlex.quote(os.path.join(install.folder, "ruvexhost.exe")),
                                               shlex.quote(windows_path(base_wav)))
    p = subprocess.run(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL, capture_output=True,
                       env=install.environment(), timeout=60)
    # Wine's console draws through escape sequences, between the characters too.
    screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", p.stdout.decode("utf-8", "replace"))
    shown = [int(x) for x in re.findall(r"([0-9]+)%", screen)]
    ok = p.returncode == 0 and shown and shown[-1] == 100 and shown == sorted(shown)
    print("%-26s %s" % ("progress-console", "ok: %d%% last" % shown[-1] if ok else "rc %s, %r" % (p.returncode, screen[-500:])))
    failed += not ok

    # Other containers cut short, each at 60 % of its file: encoded up to
    # the end with the warning (the samples are those of cut-mid-frame's
    # kind, so length and warning are what is checked here). FLAC's header
    # promises a sample count, which only its end shows to fall short of.
    print()
    flac = open(flac16, "rb").read()
    for name, contents, warning, low, high in [
            ("cut-rf64", rf64_file(base), "shorter than its header says", 0.85, 0.95),
            ("cut-w64", w64_file(base), "shorter than its header says", 0.85, 0.95),
            ("cut-aiff", open(os.path.join(work, "base.aiff"), "rb").read(), "shorter than its header says",
             0.85, 0.95),
            ("cut-flac", flac, "the input ended after", 0.5, 1.0)]:
        path = write(name + ".in", contents[:len(contents) * 3 // 5])
        output = os.path.join(work, name + ".mp2")  # beside the input
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = install.encode(path)
        seconds = float(re.search(r"duration: ([0-9.]+) s", out).group(1)) if "duration:" in out else 0
        ok = rc == 0 and err.startswith("ruvexhost: warning: ") and warning in err and len(err.splitlines()) == 1 and \
            low < seconds < high and probe(output)[0].get("codec_name") == "mp2"
        print("%-26s %s" % (name, "ok: %.3f s, %s" % (seconds, err.strip()) if ok
                            else "rc %s, %.3f s, %r" % (rc, seconds, err.strip())))
        failed += not ok
    return failed
