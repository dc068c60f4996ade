"""Encodes sweeps through Tobrel.dll (tobrel_probe under Wine) and checks the
streams with two independent decoders, mpg123 and ffmpeg: stream info, the
channel mode rule, level per channel, quality, and that the end of the input
is in the decoded output (the flush at close).

usage: decode-check.py TOBREL_PROBE.exe WORK_DIR [--report]
"""
import os
import shutil
import subprocess
import sys
import wave

import numpy as np

F0, F1 = 100.0, 2500.0
LEVEL = (0.5, 0.25)

# layer, output rate, kbit/s, input rate, channels, bits, minimum SNR in dB
CASES = [
    (1, 44100, 192, 44100, 2, 16, 30),
    (1, 22050, 64, 22050, 1, 8, 25),
    (1, 32000, 128, 96000, 2, 16, 25),
    (2, 48000, 256, 48000, 2, 24, 30),
    (2, 44100, 56, 44100, 2, 16, 15),   # stereo mixed down to mono
    (2, 32000, 320, 32000, 1, 16, 30),  # mono carried in both channels
    (2, 22050, 64, 22050, 1, 16, 25),
    (2, 48000, 192, 44100, 2, 16, 30),
    (3, 44100, 128, 44100, 2, 16, 30),
    (3, 24000, 64, 24000, 2, 16, 20),
    (3, 22050, 32, 44100, 1, 24, 15),   # too small a frame for lame's tag
    (3, 48000, 56, 48000, 2, 8, 20),    # the same
    (3, 48000, 320, 8000, 1, 16, 25),
]


def coded_channels(layer, rate, kbps, channels):
    if layer == 2 and rate >= 32000:
        if kbps in (32, 48, 56, 80):
            return 1
        if kbps >= 224:
            return 2
    return channels


def expected(layer, rate, kbps, in_rate, channels, frames):
    """The sweep at the output rate, one row per coded channel."""
    n = int(round(frames * rate / in_rate))
    duration = frames / in_rate
    t = np.arange(n) / rate
    v = np.sin(2 * np.pi * (F0 * t + (F1 - F0) * t * t / (2 * duration)))
    levels = list(LEVEL[:channels])
    coded = coded_channels(layer, rate, kbps, channels)
    if coded == 1 and channels == 2:
        levels = [sum(levels) / 2]
    elif coded == 2 and channels == 1:
        levels = levels * 2
    return np.array([level * v for level in levels])


def expected_lag(layer, rate, kbps, coded):
    """Delay of the decoded output, in samples at the output rate.

    Layers I and II: the analysis plus synthesis filterbank, 481. Layer III:
    0 when lame's LAME/Xing tag fits into a frame of the stream's bitrate
    (the decoders then drop lame's delay), else 1105.
    """
    if layer != 3:
        return 481
    mpeg1 = rate >= 32000
    side_info = (17 if coded == 1 else 32) if mpeg1 else (9 if coded == 1 else 17)
    frame_bytes = (144000 if mpeg1 else 72000) * kbps // rate
    return 0 if frame_bytes >= side_info + 156 else 1105


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2, path
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        return w.getframerate(), w.getnchannels(), data.reshape(-1, w.getnchannels()).T


def find_lag(decoded, reference, max_lag=4000):
    size = 1 << int(np.ceil(np.log2(len(decoded) + len(reference) + max_lag)))
    corr = np.fft.irfft(np.fft.rfft(decoded, size) * np.conj(np.fft.rfft(reference, size)), size)
    window = np.concatenate([corr[-100:], corr[: max_lag + 1]])
    return int(np.argmax(window)) - 100


def windows_path(path):
    """Inside the checkout, drive R: that tools/wine-env.sh maps there, a path
    any ANSI code page can express; elsewhere Z:."""
    path = os.path.realpath(path)
    root, drive = os.environ.get("RUVEX_WINE_DRIVE_ROOT"), os.environ.get("RUVEX_WINE_DRIVE")
    if root and drive and (path + "/").startswith(root + "/"):
        return drive + "\\" + path[len(root):].lstrip("/").replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def check_case(probe, work, case, report):
    layer, rate, kbps, in_rate, channels, bits, min_snr = case
    name = "L%d_%d_%d_from%d_%dch_%dbit" % (layer, rate, kbps, in_rate, channels, bits)
    prefix = os.path.join(work, name)
    frames = in_rate + 123
    code, out = run(["wine", probe, windows_path(prefix), str(layer), str(rate), str(kbps), str(in_rate),
                     str(channels), str(bits), str(frames)])
    if code != 0:
        return ["%s: tobrel_probe failed (%d): %s" % (name, code, out.strip())]
    ref = expected(layer, rate, kbps, in_rate, channels, frames)
    coded = ref.shape[0]
    failures = []
    decoders = {
        "mpg123": ["mpg123", "-q", "-e", "s16", "-w", prefix + ".mpg123.wav", prefix + ".mpa"],
        "ffmpeg": ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", prefix + ".mpa",
                   "-c:a", "pcm_s16le", prefix + ".ffmpeg.wav"],
    }
    for decoder, command in decoders.items():
        where = "%s, %s" % (name, decoder)
        code, out = run(command)
        if code != 0 or (decoder == "ffmpeg" and out.strip()):
            failures.append("%s: decoder failed: %s" % (where, out.strip()[:300]))
            continue
        got_rate, got_channels, dec = read_wav(prefix + "." + decoder + ".wav")
        if got_rate != rate or got_channels != coded:
            failures.append("%s: %d Hz, %d channels; expected %d Hz, %d channels"
                            % (where, got_rate, got_channels, rate, coded))
            continue
        lag = find_lag(dec[0], ref[0])
        n = ref.shape[1]
        covered = dec.shape[1] - lag
        line = "%s: lag %d, decoded %d of %d samples" % (where, lag, covered, n)
        if covered < n:
            failures.append("%s: the end is missing (%s)" % (where, line))
            continue
        want_lag = expected_lag(layer, rate, kbps, coded)
        if abs(lag - want_lag) > 1:
            failures.append("%s: lag %d, expected %d" % (where, lag, want_lag))
        if want_lag == 0 and covered != n:
            failures.append("%s: with the tag the decoded length should be exact (%s)" % (where, line))
        for c in range(coded):
            d = dec[c, lag:lag + n]
            r = ref[c]
            gain = float(np.dot(d, r) / np.dot(r, r))
            snr = 10 * np.log10(np.dot(gain * r, gain * r) / max(np.dot(d - gain * r, d - gain * r), 1e-20))
            # The last 20 ms, where a lost tail would show.
            tail = slice(n - rate // 50, n)
            tail_ratio = float(np.dot(d[tail], r[tail]) / np.dot(r[tail], r[tail]))
            line += "; ch%d gain %.3f SNR %.1f dB tail %.2f" % (c, gain, snr, tail_ratio)
            if not 0.85 < gain < 1.1:
                failures.append("%s: channel %d level %.3f of the expected" % (where, c, gain))
            # 24 kHz Layer III: ffmpeg's decoder differs from lame's own there.
            if snr < min_snr and not (decoder == "ffmpeg" and layer == 3 and rate == 24000):
                failures.append("%s: channel %d SNR %.1f dB, below %d" % (where, c, snr, min_snr))
            if tail_ratio < 0.7:
                failures.append("%s: channel %d ends weak (%.2f): audio lost at the end"
                                % (where, c, tail_ratio))
        if report:
            print(line)
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    probe, work = sys.argv[1], sys.argv[2]
    report = "--report" in sys.argv[3:]
    for tool in ("wine", "mpg123", "ffmpeg"):
        if shutil.which(tool) is None:
            print("decode-check: %s not found" % tool)
            return 1
    os.makedirs(work, exist_ok=True)
    failures = []
    for case in CASES:
        failures += check_case(probe, work, case, report)
    for failure in failures:
        print("FAIL " + failure)
    print("decode-check: %d cases, %d failures" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
