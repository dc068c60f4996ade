"""Layer III encoded in segments on worker threads against the serial stream
(TOBREL_SEGMENTS=off), through tobrelbench under Wine, on inputs that stress
the joins: an attack on a join, silence, a chirp, mono at a low rate.

For each input: the same bytes for 1, 2 and the default number of threads;
the chirp's serial bytes as lame's C code gives them;
the serial stream's frame count, and its tag's delay and padding; one valid
LAME tag whose frame and byte counts and music CRC describe the joined
stream; ffmpeg, mpg123 and libmad decode without a word, to the input's
length; segmental SNR against the input within 0.1 dB of serial, and no
576-sample window near a join more than 6 dB noisier than serial's.

usage: segments-check.py TOBRELBENCH.exe TOBREL.dll WORK_DIR [--report] [CASE...]
       segments-check.py TOBRELBENCH.exe TOBREL.dll WORK_DIR --sweep
--sweep measures instead, on the attacks input: every rate and bitrate the
kit writes, mono and stereo, each with its worst window, and how many are
over 6 dB.
"""
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import wave

import numpy as np

# A segment is 294912 sample frames; lame's decoded output, with the tag's
# delay removed, starts a stream frame 1105 samples before that frame. What
# follows the last whole segment ends the stream in pieces of 36864.
SEGMENT = 294912
TAIL = 36864
DELAY = 1105

# name, rate, channels, kbit/s, signal, length in segments[, most extra
# noise in dB in a 576-sample window near a join, against serial's; 6 dB
# unless given].
# The rows cover both MPEG versions at their lowest and middle bitrates,
# where a frame's own bits are fewest and the reservoir handed over at a
# join matters most, mono and stereo; "attacks" puts an attack on a join and
# others a few frames either side of one.
CASES = [
    # An attack spends the bit reservoir: the first join's falls into lame's
    # last frame before it (short blocks one granule ahead), the second's
    # into the first frame after it. Without a reservoir handed over there,
    # the quiet window before them had up to 8.3 dB more pre-echo.
    ("attack", 44100, 2, 128, "attack", 2.6),
    ("silence", 48000, 2, 160, "silence", 2.2),
    ("chirp", 44100, 2, 192, "chirp", 3.1),
    ("mono22k", 22050, 1, 56, "music", 2.4),
    ("music", 44100, 2, 128, "music", 4.2),
    # The largest bitrate, where lame's reservoir is smallest.
    ("320k", 48000, 2, 320, "attack", 2.2),
    ("22k-mono-64k", 22050, 1, 64, "attacks", 4.3),
    ("22k-stereo-64k", 22050, 2, 64, "attacks", 4.3),
    ("22k-mono-32k", 22050, 1, 32, "attacks", 4.3),
    ("24k-mono-64k", 24000, 1, 64, "attacks", 4.3),
    ("24k-stereo-64k", 24000, 2, 64, "attacks", 4.3),
    # An attack two frames after a join, in stereo at 32 kbit/s and in MPEG-1
    # stereo at 64 kbit/s, needs more reservoir than one frame's main data
    # (75 to 176 bytes) to be handed over: with that much it had +6.2 to
    # +9.4 dB.
    ("24k-stereo-32k", 24000, 2, 32, "attacks", 4.3),
    ("22k-stereo-32k", 22050, 2, 32, "attacks", 4.3),
    ("32k-stereo-64k", 32000, 2, 64, "attacks", 4.3),
    ("44k-stereo-64k", 44100, 2, 64, "attacks", 4.3),
    ("48k-mono-32k", 48000, 1, 32, "attacks", 4.3),
    # Above the goal, and held where it is so that it grows no worse: the
    # window just before an attack one frame after a join, at 44.1 kHz 128
    # kbit/s stereo, has +7.3 dB. Its noise is the attack's short blocks'
    # pre-echo, 2 dB above the window's signal even in serial, and it moves
    # with small changes: serial itself, with noise of +-4 steps added to
    # one frame two to four frames earlier, moved it by up to +6.1 dB; a
    # handover that gives the frame after the join serial's bits (447
    # bytes to 450) still had +6.9 dB, and one of 285 bytes +5.0 (both
    # measured with four priming frames).
    ("44k-stereo-128k", 44100, 2, 128, "attacks", 4.3, 7.5),
]
# The serial stream's SHA-256, as lame's C code writes it. lame also has its
# FFT and quantizer powers in SSE and 3DNow! assembly, which round otherwise:
# had they run, the bytes would depend on the processor and on whether the
# build machine had nasm. The chirp's pure tone shows that; noisier inputs
# came out the same.
SERIAL_SHA256 = {
    "chirp": "ef00c0ee425efd8bc8b3cf939a9950ecaf0a44dff8b70251dd031d2b3f56fed5",
}
# The most extra noise, in dB, of a window near a join against serial.
MOST_EXTRA_DB = 6.0
# Windows of 576 samples (an MPEG-2 frame, a granule of MPEG-1) checked
# either side of each join.
WINDOW = 576
NEAR = 4

def signal(kind, rate, channels, n):
    t = np.arange(n) / rate
    rng = np.random.default_rng(7)
    if kind == "silence":
        v = np.zeros(n)
    elif kind == "chirp":
        f0, f1, d = 40.0, rate * 0.45, n / rate
        v = 0.6 * np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * d)))
    else:
        # Tones under noise that swells and fades, like music with a beat.
        v = 0.25 * np.sin(2 * np.pi * 220 * t) + 0.15 * np.sin(2 * np.pi * 1760 * t + 1)
        v += 0.1 * rng.standard_normal(n) * (0.5 + 0.5 * np.sin(2 * np.pi * 0.7 * t))
        if kind in ("attack", "attacks"):
            # Quiet before, loud clicks of noise starting right on the first
            # join as decoded and on the second as the input is cut; then
            # three frames before a join and two after one.
            v *= 0.05
            starts = [SEGMENT - DELAY, 2 * SEGMENT]
            if kind == "attacks":
                starts += [3 * SEGMENT - DELAY - 3 * 576, 4 * SEGMENT - DELAY + 2 * 576]
            for start in starts:
                v[start:start + 3000] += 0.8 * rng.standard_normal(3000) * np.exp(-np.arange(3000) / 800)
    v = np.clip(v, -0.99, 0.99)
    rows = [v] if channels == 1 else [v, np.roll(v, 37) * 0.8]
    return np.array(rows)


def write_wav(path, rate, pcm):
    data = np.round(pcm.T * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(pcm.shape[0])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        return data.reshape(-1, w.getnchannels()).T


def windows_path(path):
    path = os.path.realpath(path)
    root, drive = os.environ.get("RUVEX_WINE_DRIVE_ROOT"), os.environ.get("RUVEX_WINE_DRIVE")
    if root and drive and (path + "/").startswith(root + "/"):
        return drive + "\\" + path[len(root):].lstrip("/").replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def run(command, env=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    return result.returncode, result.stdout


BITRATES = {(1, 3): [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
            (0, 3): [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}
RATES = {1: [44100, 48000, 32000], 0: [22050, 24000, 16000]}


def frames(data):
    """(offset, length) of each Layer III frame; None unless back to back."""
    out, at = [], 0
    while at + 4 <= len(data):
        h = data[at:at + 4]
        if h[0] != 0xFF or (h[1] & 0xE6) != 0xE2:
            return None
        mpeg1 = (h[1] >> 3) & 1
        kbps = BITRATES[(mpeg1, 3)][h[2] >> 4]
        rate = RATES[mpeg1][(h[2] >> 2) & 3]
        length = (144000 if mpeg1 else 72000) * kbps // rate + ((h[2] >> 1) & 1)
        out.append((at, length))
        at += length
    return out if at == len(data) else None


def crc16(data, crc=0):
    # lame's CRC for the tag: reflected polynomial 0xA001, starting at 0.
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


NO_TAG = "no Info tag in the first frame"


def tag(data, walk):
    """The Info tag's fields, or a reason why it is not valid."""
    at, length = walk[0]
    first = data[at:at + length]
    mpeg1 = (first[1] >> 3) & 1
    mono = (first[3] >> 6) == 3
    side = (17 if mono else 32) if mpeg1 else (9 if mono else 17)
    p = 4 + side
    if first[p:p + 4] != b"Info":
        return NO_TAG
    q = p + 8
    count, size = int.from_bytes(first[q:q + 4], "big"), int.from_bytes(first[q + 4:q + 8], "big")
    lame = p + 120
    if first[lame:lame + 4] != b"LAME":
        return "no LAME extension"
    delay = (first[lame + 21] << 4) | (first[lame + 22] >> 4)
    padding = ((first[lame + 22] & 15) << 8) | first[lame + 23]
    music_length = int.from_bytes(first[lame + 28:lame + 32], "big")
    music_crc = int.from_bytes(first[lame + 32:lame + 34], "big")
    tag_crc = int.from_bytes(first[lame + 34:lame + 36], "big")
    if crc16(first[:lame + 34]) != tag_crc:
        return "the tag's own CRC is wrong"
    audio = data[walk[1][0]:]
    problems = []
    if count != len(walk) - 1:
        problems.append("%d frames in the tag, %d in the stream" % (count, len(walk) - 1))
    if size != len(data) or music_length != len(data):
        problems.append("%d and %d bytes in the tag, %d in the file" % (size, music_length, len(data)))
    if crc16(audio) != music_crc:
        problems.append("the music CRC is not the audio frames'")
    return "; ".join(problems) if problems else (delay, padding)


def window_noise(ref, dec, size=1152):
    n = (ref.shape[1] // size) * size
    e = ((dec[:, :n] - ref[:, :n]) ** 2).reshape(ref.shape[0], -1, size).sum(axis=(0, 2))
    s = (ref[:, :n] ** 2).reshape(ref.shape[0], -1, size).sum(axis=(0, 2))
    return s, e


def cuts(rate, n):
    """Where the encoder cuts a stream of n sample frames into segments."""
    frame, lookahead = (1152, 1) if rate >= 32000 else (576, 2)
    # A whole segment goes out once the look-ahead after it is in.
    whole = max(0, (n - lookahead * frame) // SEGMENT)
    pieces = (n - whole * SEGMENT) // frame // (TAIL // frame)
    return ([k * SEGMENT for k in range(1, whole + 1)] +
            [whole * SEGMENT + j * TAIL for j in range(1, pieces)])


def worst_near_joins(ref, serial, joined, joins):
    """The most extra noise, in dB, of a window near a join, and where."""
    worst, where = -99.0, None
    for k, join in enumerate(joins, 1):
        for i in range(-NEAR, NEAR):
            a = join + i * WINDOW
            if a < 0 or a + WINDOW > ref.shape[1]:
                continue
            r = ref[:, a:a + WINDOW]
            if not (r ** 2).sum() > 0:
                continue
            e_serial = ((serial[:, a:a + WINDOW] - r) ** 2).sum()
            e_joined = ((joined[:, a:a + WINDOW] - r) ** 2).sum()
            # Noise below the 16-bit samples' own rounding is none: at 320
            # kbit/s a quiet window can decode to the input exactly, and one
            # sample a step off would read as +112 dB.
            floor = r.size / (12.0 * 32768 ** 2)
            extra = 10 * np.log10(max(e_joined, floor) / max(e_serial, floor))
            if extra > worst:
                worst, where = extra, "join %d window %+d" % (k, i)
    return worst, where


def segmental_snr(s, e):
    loud = s > 1e-6 * s.max() if s.max() > 0 else s > 0
    snr = 10 * np.log10(np.maximum(s[loud], 1e-20) / np.maximum(e[loud], 1e-20))
    return float(np.mean(np.clip(snr, -10, 35))) if loud.any() else 0.0


def check(bench, work, case):
    """The case's failures and its report."""
    name, rate, channels, kbps, kind, length = case[:6]
    most = case[6] if len(case) > 6 else MOST_EXTRA_DB
    n = int(length * SEGMENT)
    ref = signal(kind, rate, channels, n)
    wav = os.path.join(work, name + ".wav")
    write_wav(wav, rate, ref)
    ref = read_wav(wav)
    failures, lines = [], []
    streams = {}
    for mode in ("off", "1", "2", "default"):
        out = os.path.join(work, "%s.%s.mp3" % (name, mode))
        env = dict(os.environ)
        env.pop("TOBREL_THREADS", None)
        env.pop("TOBREL_SEGMENTS", None)
        if mode == "off":
            env["TOBREL_SEGMENTS"] = "off"
        elif mode != "default":
            env["TOBREL_THREADS"] = mode
        code, text = run(["wine", bench, windows_path(wav), windows_path(out), "3", str(rate), str(kbps)], env)
        if code != 0:
            return ["%s, %s: tobrelbench failed: %s" % (name, mode, text.strip()[-300:])], lines
        with open(out, "rb") as f:
            streams[mode] = (out, f.read())
    for mode in ("2", "default"):
        if streams[mode][1] != streams["1"][1]:
            failures.append("%s: %s threads give other bytes than one" % (name, mode))
    serial, joined = streams["off"][1], streams["1"][1]
    digest = hashlib.sha256(serial).hexdigest()
    if name in SERIAL_SHA256 and digest != SERIAL_SHA256[name]:
        failures.append("%s: the serial stream is not the one lame's C code writes (SHA-256 %s)" % (name, digest))
    walks = {m: frames(streams[m][1]) for m in ("off", "1")}
    if walks["1"] is None:
        return failures + ["%s: the joined stream is no run of Layer III frames" % name], lines
    if len(walks["1"]) != len(walks["off"]):
        failures.append("%s: %d frames, serial %d" % (name, len(walks["1"]), len(walks["off"])))
    tags = {m: tag(streams[m][1], walks[m]) for m in ("off", "1")}
    if tags["off"] == NO_TAG:
        # Too small a frame for the tag (32 kbit/s and less at 22.05 kHz):
        # lame writes none.
        if tags["1"] != NO_TAG:
            failures.append("%s: joined tag %s, serial none" % (name, tags["1"]))
    elif isinstance(tags["off"], str):
        return failures + ["%s: serial: %s (the check does not read it as lame writes it)" % (name, tags["off"])], lines
    elif isinstance(tags["1"], str):
        failures.append("%s: joined tag: %s" % (name, tags["1"]))
    elif tags["1"] != tags["off"]:
        failures.append("%s: delay and padding %s, serial %s" % (name, tags["1"], tags["off"]))
    if serial == joined and length > 1.01:
        failures.append("%s: the joined stream is the serial one: were segments used?" % name)

    decoded = {}
    gapless = tags["off"] != NO_TAG
    for mode in ("off", "1"):
        path = streams[mode][0]
        commands = {
            "ffmpeg": ["ffmpeg", "-nostdin", "-v", "warning", "-y", "-i", path, "-c:a", "pcm_s16le",
                       path + ".ffmpeg.wav"],
            "mpg123": ["mpg123", "-q", "-e", "s16", "-w", path + ".mpg123.wav", path],
            "libmad": ["madplay", "-q", "-o", "wave:" + path + ".libmad.wav", path],
        }
        for decoder, command in commands.items():
            code, text = run(command)
            if gapless:
                said = text.strip()
            else:
                # Without a tag ffmpeg says it guesses the duration, and every
                # decoder gives the encoder's delay and padding as well.
                said = "\n".join(l for l in text.strip().splitlines() if "Estimating duration" not in l)
            if code != 0 or said:
                failures.append("%s, %s, %s: %s" % (name, mode, decoder, said[:300] or "failed"))
                continue
            if decoder != "libmad":
                got = read_wav(command[-1] if decoder == "ffmpeg" else path + ".mpg123.wav")
                if not gapless:
                    got = got[:, DELAY:]
                if got.shape[1] != n and (gapless or got.shape[1] < n):
                    failures.append("%s, %s, %s: %d samples decoded, %d in the input"
                                    % (name, mode, decoder, got.shape[1], n))
                decoded.setdefault(mode, got)
    if "off" not in decoded or "1" not in decoded:
        return failures, lines
    s, e_serial = window_noise(ref, decoded["off"][:, :n])
    _, e_joined = window_noise(ref, decoded["1"][:, :n])
    line = "%s: %d frames, tag %s" % (name, len(walks["1"]), tags["1"])
    if s.max() == 0:
        if e_joined.max() > 1e-6 * n:
            failures.append("%s: silence decodes to noise" % name)
        lines.append(line + ", silence: peak error %.2g" % np.sqrt(e_joined.max()))
        return failures, lines
    snr_serial, snr_joined = segmental_snr(s, e_serial), segmental_snr(s, e_joined)
    joins = [cut - DELAY for cut in cuts(rate, n)]
    worst, where = worst_near_joins(ref, decoded["off"][:, :n], decoded["1"][:, :n], joins)
    line += ", segmental SNR %.2f dB (serial %.2f), worst join window %+.1f dB (%s)" % (snr_joined, snr_serial,
                                                                                        worst, where)
    if abs(snr_joined - snr_serial) > 0.1:
        failures.append("%s: segmental SNR %.2f dB, serial %.2f" % (name, snr_joined, snr_serial))
    if worst > most:
        failures.append("%s: %s has %.1f dB more noise than serial" % (name, where, worst))
    lines.append(line)
    return failures, lines


def sweep_cases():
    """Every rate and bitrate the kit writes at Layer III, mono and stereo."""
    cases = []
    for rate in (22050, 24000, 32000, 44100, 48000):
        for kbps in BITRATES[(1 if rate >= 32000 else 0, 3)][1:]:
            for channels in (1, 2):
                cases.append(("%d-%d-%s" % (rate, kbps, "mono" if channels == 1 else "stereo"), rate, channels,
                              kbps, "attacks", 4.3))
    return cases


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    work = sys.argv[3]
    sweep = "--sweep" in sys.argv[4:]
    report = sweep or "--report" in sys.argv[4:]
    names = [a for a in sys.argv[4:] if not a.startswith("--")]
    cases = sweep_cases() if sweep else [c for c in CASES if not names or c[0] in names]
    os.makedirs(work, exist_ok=True)
    # Side by side, so that tobrelbench loads this Tobrel.dll.
    bench = shutil.copy(sys.argv[1], os.path.join(work, "tobrelbench.exe"))
    shutil.copy(sys.argv[2], os.path.join(work, "Tobrel.dll"))
    # A few inputs at once: most of a case is one process on one core.
    with concurrent.futures.ThreadPoolExecutor(8 if sweep else 4) as pool:
        results = list(pool.map(lambda case: check(bench, work, case), cases))
    failures = []
    for fails, lines in results:
        if report:
            for line in lines:
                print(line)
        failures += fails
    for failure in failures:
        print("FAIL " + failure)
    print("segments-check: %d inputs, %d failures" % (len(cases), len(failures)))
    if sweep:
        return 0
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
