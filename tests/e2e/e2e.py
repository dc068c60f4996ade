#!/usr/bin/env python3
"""End-to-end runs under Wine: a WAV file goes through ruvexhost.exe, the real
Ruvex.dll and the real Tobrel.dll into an MPEG audio file, which Debian's own
ffprobe, ffmpeg and mpg123 then read back as independent oracles.

    e2e.py --build BUILD_DIR --work WORK_DIR GROUP

GROUP is "rates" (every layer at every sample rate), "bitrates:ROW" (every
bitrate of one row, ROW as in ROWS) or "input" (what the host does with the
WAV files it is given). WINEPREFIX must name a prefix with a running
wineserver; the installation is laid out in it afresh.
"""

import argparse
import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys

import numpy as np

# Bitrate rows (kbit/s) and the rate each row is swept at. 44100 and 22050 Hz
# are the rates that need padding slots, the part of the frame layout most
# easily got wrong.
ROWS = {
    "L1-mpeg1": (1, 44100, [32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448]),
    "L1-lsf": (1, 22050, [32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256]),
    "L2-mpeg1": (2, 44100, [32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384]),
    "L2-lsf": (2, 22050, [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]),
    "L3-mpeg1": (3, 44100, [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]),
    "L3-lsf": (3, 22050, [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]),
}
RATES = [48000, 44100, 32000, 24000, 22050]
# A common bitrate per layer for the rate sweep: (MPEG-1, low rates).
TYPICAL_KBPS = {1: (192, 128), 2: (192, 64), 3: (128, 64)}

SECONDS = 1.5
INSTALL_FOLDER = "RuvexE2E"


def is_lsf(rate):
    return rate < 32000


def samples_per_frame(layer, rate):
    if layer == 1:
        return 384
    if layer == 3 and is_lsf(rate):
        return 576
    return 1152


def expected_channels(layer, rate, kbps, input_channels):
    # MPEG-1 Layer II allows only single channel at the lowest bitrates and
    # forbids it at the highest; the encoder mixes down or duplicates.
    if layer == 2 and not is_lsf(rate):
        if kbps in (32, 48, 56, 80):
            return 1
        if kbps in (224, 256, 320, 384):
            return 2
    return input_channels


# SNR in dB of each case, measured with this test signal after alignment and
# gain matching. Where the same settings exist in Debian's packaged encoders
# they give the same figures on this signal (twolame 192k at 44.1 kHz 38.9,
# lame 128k 52.8, twolame 64k at 22.05 kHz 17.6), so these are the codec's
# figures, not a faulty encoder's. Runs are deterministic (the same bytes
# every time); the floor sits MARGIN_DB below the measurement to leave room
# for tuning of the encoders and other decoder versions, while the faults
# this guards against cost far more: a channel swap or a lost last frame
# (which caps SNR near 18 dB for a 1.5 s input), a wrong scale, a broken
# allocation or a bad resampler. The low figures are no fault: at 32 kbit/s
# stereo Layer I the allocation fields alone fill the frame, and MPEG-1
# Layer II at 48 kbit/s or less per channel uses the tables that stop near
# 7 kHz, which drops the top of the sweep (hence also 64 and 96 kbit/s
# stereo below 56 and 80 mono). Below MARGIN_DB no floor applies; the
# stream must still decode and line up.
MARGIN_DB = 4.0
MEASURED_SNR = {
    "base-L2-192": 38.9, "block-3-bytes": 38.9, "block-1001-bytes": 38.9, "odd-sized-chunks": 38.9,
    "extensible-16": 38.9, "pcm8-mono-L3-128": 47.0, "extensible-24-L1-384": 58.5,
    "in-48000-L2-192": 39.1, "mono-L2-256": 41.6, "stereo-L2-56": 31.2, "L1-mpeg1-32": 1.7,
    "L1-mpeg1-64": 13.0, "L1-mpeg1-96": 31.6, "L1-mpeg1-128": 39.7, "L1-mpeg1-160": 42.0,
    "L1-mpeg1-192": 46.1, "L1-mpeg1-224": 48.5, "L1-mpeg1-256": 51.7, "L1-mpeg1-288": 53.2,
    "L1-mpeg1-320": 55.9, "L1-mpeg1-352": 56.4, "L1-mpeg1-384": 58.5, "L1-mpeg1-416": 59.8,
    "L1-mpeg1-448": 60.6, "L1-lsf-32": 9.3, "L1-lsf-48": 24.0, "L1-lsf-56": 29.4,
    "L1-lsf-64": 32.6, "L1-lsf-80": 35.1, "L1-lsf-96": 37.7, "L1-lsf-112": 40.3,
    "L1-lsf-128": 41.6, "L1-lsf-144": 42.0, "L1-lsf-160": 44.7, "L1-lsf-176": 45.7,
    "L1-lsf-192": 47.0, "L1-lsf-224": 52.5, "L1-lsf-256": 55.4, "L2-mpeg1-32": 12.6,
    "L2-mpeg1-48": 13.0, "L2-mpeg1-56": 31.2, "L2-mpeg1-64": 14.5, "L2-mpeg1-80": 36.9,
    "L2-mpeg1-96": 14.7, "L2-mpeg1-112": 33.3, "L2-mpeg1-128": 33.7, "L2-mpeg1-160": 38.8,
    "L2-mpeg1-192": 38.9, "L2-mpeg1-224": 39.2, "L2-mpeg1-256": 41.5, "L2-mpeg1-320": 47.4,
    "L2-mpeg1-384": 47.8, "L2-lsf-8": -2.5, "L2-lsf-16": 6.5, "L2-lsf-24": 9.8, "L2-lsf-32": 15.5,
    "L2-lsf-40": 16.9, "L2-lsf-48": 17.4, "L2-lsf-56": 17.8, "L2-lsf-64": 18.4, "L2-lsf-80": 18.5,
    "L2-lsf-96": 19.8, "L2-lsf-112": 20.0, "L2-lsf-128": 25.7, "L2-lsf-144": 25.9,
    "L2-lsf-160": 28.2, "L3-mpeg1-32": 12.5, "L3-mpeg1-40": 14.0, "L3-mpeg1-48": 18.2,
    "L3-mpeg1-56": 24.6, "L3-mpeg1-64": 29.9, "L3-mpeg1-80": 41.4, "L3-mpeg1-96": 46.9,
    "L3-mpeg1-112": 48.4, "L3-mpeg1-128": 52.8, "L3-mpeg1-160": 56.5, "L3-mpeg1-192": 60.1,
    "L3-mpeg1-224": 62.8, "L3-mpeg1-256": 63.7, "L3-mpeg1-320": 65.0, "L3-lsf-8": 2.9,
    "L3-lsf-16": 10.8, "L3-lsf-24": 11.2, "L3-lsf-32": 14.5, "L3-lsf-40": 18.4, "L3-lsf-48": 23.5,
    "L3-lsf-56": 40.0, "L3-lsf-64": 42.3, "L3-lsf-80": 45.4, "L3-lsf-96": 46.5, "L3-lsf-112": 50.5,
    "L3-lsf-128": 48.6, "L3-lsf-144": 52.5, "L3-lsf-160": 55.8, "L1-48000-192": 44.3,
    "L1-44100-192": 46.1, "L1-32000-192": 47.9, "L1-24000-128": 44.4, "L1-22050-128": 41.5,
    "L2-48000-192": 39.1, "L2-44100-192": 38.9, "L2-32000-192": 33.8, "L2-24000-64": 24.3,
    "L2-22050-64": 18.4, "L3-48000-128": 51.5, "L3-44100-128": 52.8, "L3-32000-128": 59.6,
    "L3-24000-64": 39.7, "L3-22050-64": 43.2,
}


def snr_floor(case):
    measured = MEASURED_SNR.get(case.name)
    if measured is None or measured < MARGIN_DB:
        return None
    return measured - MARGIN_DB


# ---------------------------------------------------------------- input files

def test_signal(rate, channels, seconds=SECONDS):
    """Two steady tones and a logarithmic sweep, 100 Hz to 8 kHz.

    The sweep makes the cross-correlation peak unique (tones alone repeat
    every period); the signal runs at full level to the last sample, so audio
    lost at the end shows as a drop in SNR as well as in length.
    """
    n = int(round(rate * seconds))
    t = np.arange(n) / rate
    f0, f1 = 100.0, 8000.0
    k = np.log(f1 / f0) / seconds
    sweep = 0.2 * np.sin(2 * np.pi * f0 * (np.exp(k * t) - 1) / k)
    left = 0.25 * np.sin(2 * np.pi * 440 * t) + sweep
    if channels == 1:
        return left[:, None]
    right = 0.25 * np.sin(2 * np.pi * 660 * t + 0.5) + sweep
    return np.stack([left, right], axis=1)


def quantise(signal, bits):
    scale = float(1 << (bits - 1))
    q = np.clip(np.round(signal * scale), -scale, scale - 1).astype(np.int64)
    return q


def pcm_bytes(q, bits):
    flat = q.reshape(-1)
    if bits == 8:
        return (flat + 128).astype(np.uint8).tobytes()
    if bits == 16:
        return flat.astype("<i2").tobytes()
    if bits == 24:
        u = (flat & 0xFFFFFF).astype("<u4").tobytes()
        return b"".join(u[i:i + 3] for i in range(0, len(u), 4))
    if bits == 32:
        return flat.astype("<i4").tobytes()
    raise ValueError(bits)


def chunk(tag, body):
    pad = b"\0" if len(body) & 1 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def fmt_body(rate, channels, bits, tag=1, extensible=False, subformat=1):
    align = channels * bits // 8
    if extensible:
        guid = struct.pack("<H", subformat) + bytes.fromhex("000000001000800000aa00389b71")
        mask = 0x4 if channels == 1 else 0x3
        return struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * align, align, bits,
                           22, bits, mask) + guid
    return struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)


def riff(chunks, riff_size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def write_wav(path, rate, channels, bits, extensible=False, before_fmt=(), after_fmt=(),
              seconds=SECONDS):
    q = quantise(test_signal(rate, channels, seconds), bits)
    data = pcm_bytes(q, bits)
    chunks = list(before_fmt) + [chunk(b"fmt ", fmt_body(rate, channels, bits, extensible=extensible))]
    chunks += list(after_fmt) + [chunk(b"data", data)]
    with open(path, "wb") as f:
        f.write(riff(chunks))
    return q / float(1 << (bits - 1))


# ------------------------------------------------------------ the installation

def windows_path(path):
    """The path under which Wine programs see a Unix path: inside the
    checkout, drive R: that tools/wine-env.sh maps there (any code page can
    express it), elsewhere Z:."""
    path = os.path.realpath(path)
    root, drive = os.environ.get("RUVEX_WINE_DRIVE_ROOT"), os.environ.get("RUVEX_WINE_DRIVE")
    if root and drive and (path + "/").startswith(root + "/"):
        return drive + "\\" + path[len(root):].lstrip("/").replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


class Installation:
    def __init__(self, build):
        prefix = os.environ.get("WINEPREFIX")
        if not prefix or not os.path.isdir(prefix):
            sys.exit("e2e: WINEPREFIX must name an existing Wine prefix")
        self.folder = os.path.join(prefix, "drive_c", INSTALL_FOLDER)
        os.makedirs(os.path.join(self.folder, "DllFile"), exist_ok=True)
        for f in ("bin/Ruvex.dll", "tobrel/Tobrel.dll", "host/ruvexhost.exe"):
            shutil.copy(os.path.join(build, f), self.folder)
        # Every test writes the shared installation record first: another
        # test may have pointed it elsewhere.
        windows = os.path.join(prefix, "drive_c", "windows")
        with open(os.path.join(windows, "kolmar.ini"), "w", newline="\r\n") as f:
            f.write("[INSTALL]\nINSTALLPATH=C:\\%s\\\n" % INSTALL_FOLDER)

    def configure(self, layer, rate, kbps, output):
        with open(os.path.join(self.folder, "DllFile", "DLLCONFIG.INI"), "w", newline="\r\n") as f:
            f.write("[RUVEX]\nENCFREQ=%d\nENCBITRATE=%d\nENCLAYER=%d\nOUTFILENAME=%s\n"
                    % (rate, kbps, layer, windows_path(output)))

    def encode(self, wav, extra=()):
        cmd = ["wine", os.path.join(self.folder, "ruvexhost.exe"), "encode", "--quiet", *extra,
               wav if "\\" in wav else windows_path(wav)]
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=60)
        except subprocess.TimeoutExpired:
            return None, "", "timed out"
        return p.returncode, p.stdout, p.stderr


# ------------------------------------------------------------------- analysis

def read_wav_float(path):
    with open(path, "rb") as f:
        raw = f.read()
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            data = body
        pos += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    if tag == 3 or (tag == 0xFFFE and bits == 32):
        x = np.frombuffer(data, "<f4").astype(np.float64)
    else:
        x = np.frombuffer(data, "<i2").astype(np.float64) / 32768.0
    return rate, x.reshape(-1, channels)


def probe(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "a:0",
                        "-show_entries", "stream=codec_name,sample_rate,channels,bit_rate,nb_read_packets",
                        "-of", "default=nw=1", path], capture_output=True, text=True)
    info = dict(line.split("=", 1) for line in p.stdout.split() if "=" in line)
    return info, p.stderr.strip()


def decode(path, layer, rate, out):
    # ffmpeg and mpg123 disagree on Layer III at 24 kHz; mpg123 matches the
    # reference decoder there.
    if layer == 3 and rate == 24000:
        cmd = ["mpg123", "-q", "-e", "f32", "-w", out, path]
    else:
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-err_detect", "crccheck", "-y", "-i", path,
               "-c:a", "pcm_f32le", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.returncode, p.stderr.strip()


def resample(reference, from_rate, to_rate, work):
    if from_rate == to_rate:
        return reference
    src, dst = work + ".ref-in.wav", work + ".ref-out.wav"
    with open(src, "wb") as f:
        data = reference.astype("<f4").tobytes()
        ch = reference.shape[1]
        f.write(riff([chunk(b"fmt ", struct.pack("<HHIIHH", 3, ch, from_rate, from_rate * 4 * ch,
                                                 4 * ch, 32)), chunk(b"data", data)]))
    subprocess.run(["sox", "-V1", "-D", src, "-e", "floating-point", "-b", "32", dst, "rate", "-v",
                    str(to_rate)], check=True)
    _, x = read_wav_float(dst)
    os.remove(src)
    os.remove(dst)
    return x


def align(decoded, reference, max_lag=5000):
    """The lag (decoded sample index of reference sample 0) that maximises
    the cross-correlation of the channel sums, searched from -64 to max_lag."""
    d, r = decoded.sum(axis=1), reference.sum(axis=1)
    n = 1 << int(np.ceil(np.log2(len(d) + len(r))))
    xc = np.fft.irfft(np.fft.rfft(d, n) * np.conj(np.fft.rfft(r, n)), n)
    lags = np.arange(-64, max_lag + 1)
    return int(lags[np.argmax(xc[lags % n])])


def snr(decoded, reference, lag):
    n = len(reference)
    seg = np.zeros_like(reference)
    lo, hi = max(lag, 0), min(lag + n, len(decoded))
    if hi > lo:
        seg[lo - lag:hi - lag] = decoded[lo:hi]
    gain = float(np.sum(seg * reference) / np.sum(reference * reference))
    noise = np.sum((seg - gain * reference) ** 2)
    signal = np.sum((gain * reference) ** 2)
    return (10 * np.log10(signal / noise) if noise > 0 else 200.0), gain


class Case:
    """One encode: its settings, the input and what the checks expect."""

    def __init__(self, name, layer, rate, kbps, wav, reference, input_rate, input_channels,
                 extra=(), same_as=None):
        self.name, self.layer, self.rate, self.kbps = name, layer, rate, kbps
        self.wav, self.reference, self.input_rate = wav, reference, input_rate
        self.input_channels, self.extra, self.same_as = input_channels, extra, same_as
        self.output = None
        self.result = None


def analyse(case, work):
    """Checks one encoded file; returns (failures, measurements)."""
    fails = []
    m = {}
    layer, rate, kbps = case.layer, case.rate, case.kbps
    spf = samples_per_frame(layer, rate)
    channels = expected_channels(layer, rate, kbps, case.input_channels)

    info, err = probe(case.output)
    codec = "mp%d" % layer
    want = {"codec_name": codec, "sample_rate": str(rate), "channels": str(channels),
            "bit_rate": str(kbps * 1000)}
    for key, value in want.items():
        if info.get(key) != value:
            fails.append("%s is %s, expected %s" % (key, info.get(key), value))
    # Packets, not decoded frames: a gapless decoder drops the frames that
    # hold only encoder delay. A Layer III tag frame is not a packet.
    frames = int(info.get("nb_read_packets", "0") or 0)
    m["frames"] = frames

    decoded_path = os.path.join(work, case.name + ".dec.wav")
    rc, err = decode(case.output, layer, rate, decoded_path)
    if rc != 0 or err:
        fails.append("decoder: rc %d, %s" % (rc, err.splitlines()[0] if err else ""))
        return fails, m
    _, decoded = read_wav_float(decoded_path)
    os.remove(decoded_path)

    reference = resample(case.reference, case.input_rate, rate, os.path.join(work, case.name))
    if channels == 1 and reference.shape[1] == 2:
        reference = reference.mean(axis=1, keepdims=True)
    elif channels == 2 and reference.shape[1] == 1:
        reference = np.repeat(reference, 2, axis=1)
    if decoded.shape[1] != reference.shape[1]:
        fails.append("decoded %d channels" % decoded.shape[1])
        return fails, m

    lag = align(decoded, reference)
    quality, gain = snr(decoded, reference, lag)
    m.update(lag=lag, snr=quality, gain=gain, decoded=len(decoded), input=len(reference))

    # Every input sample is in the stream, and no more than one frame of
    # padding follows it once the codec's delay is taken off.
    tail = len(decoded) - lag - len(reference)
    m["tail"] = tail
    if not 0 <= tail <= spf:
        fails.append("decoded length %d = delay %d + input %d + %d (expected 0..%d)"
                     % (len(decoded), lag, len(reference), tail, spf))
    # Enough frames for the input and the encoder's delay, but no more than
    # two frames of flush after that (Layer III: 576 samples of encoder
    # delay plus its 529 of decoder delay, before the decoder trims them).
    delay = 481 if layer < 3 else 1105
    if not len(reference) + delay <= frames * spf <= len(reference) + delay + 2 * spf:
        fails.append("%d frames for %d samples" % (frames, len(reference)))
    # The file is those frames at the nominal bitrate, to within one frame
    # (a tag frame, rounding of padding).
    frame_bytes = spf * kbps * 125.0 / rate
    size = os.path.getsize(case.output)
    m["size"] = size
    if abs(size - frames * frame_bytes) > frame_bytes + 4:
        fails.append("file has %d bytes, %d frames at %d kbit/s make %.0f"
                     % (size, frames, kbps, frames * frame_bytes))
    # Only where the codec keeps most of the band: below that, what it
    # drops lowers the fitted gain without any fault.
    if quality >= 20 and not 0.9 <= gain <= 1.05:
        fails.append("level changed: gain %.3f" % gain)
    floor = snr_floor(case)
    m["floor"] = floor
    if floor is not None and quality < floor:
        fails.append("SNR %.1f dB below the floor of %.1f dB" % (quality, floor))
    return fails, m


def analyse_safely(case, work):
    try:
        return analyse(case, work)
    except Exception as e:  # one broken file must not hide the others' results
        return ["analysis failed: %s: %s" % (type(e).__name__, e)], {}


def run_cases(cases, install, work, jobs=4):
    """Encodes one case at a time (they share the settings file) and checks
    each one in the background while the next encodes."""
    failed = 0
    futures = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for case in cases:
            case.output = os.path.join(work, case.name + (".mp%d" % case.layer))
            if os.path.exists(case.output):
                os.remove(case.output)
            install.configure(case.layer, case.rate, case.kbps, case.output)
            rc, out, err = install.encode(case.wav, case.extra)
            if rc != 0 or not os.path.exists(case.output):
                case.result = (["ruvexhost: rc %s, %s" % (rc, err.strip())], {})
                continue
            futures[case.name] = pool.submit(analyse_safely, case, work)
        for case in cases:
            if case.name in futures:
                case.result = futures[case.name].result()
    byname = {c.name: c for c in cases}
    print("%-26s %6s %5s %6s %7s %6s %7s  result" % ("case", "frames", "lag", "tail", "SNR dB",
                                                    "floor", "gain"))
    for case in cases:
        fails, m = case.result
        if case.same_as is not None:
            with open(case.output, "rb") as a, open(byname[case.same_as].output, "rb") as b:
                if a.read() != b.read():
                    fails.append("stream differs from %s's" % case.same_as)
        floor = m.get("floor")
        print("%-26s %6s %5s %6s %7s %6s %7s  %s" % (
            case.name, m.get("frames", "-"), m.get("lag", "-"), m.get("tail", "-"),
            "%.1f" % m["snr"] if "snr" in m else "-", "%.0f" % floor if floor else "-",
            "%.3f" % m["gain"] if "gain" in m else "-", "ok" if not fails else "; ".join(fails)))
        failed += bool(fails)
    return failed


# --------------------------------------------------------------------- groups

def group_rates(install, work):
    wav = os.path.join(work, "in-44100.wav")
    reference = write_wav(wav, 44100, 2, 16)
    cases = []
    for layer in (1, 2, 3):
        for rate in RATES:
            kbps = TYPICAL_KBPS[layer][is_lsf(rate)]
            cases.append(Case("L%d-%d-%d" % (layer, rate, kbps), layer, rate, kbps, wav, reference,
                              44100, 2))
    return run_cases(cases, install, work)


def group_bitrates(install, work, row):
    layer, rate, bitrates = ROWS[row]
    wav = os.path.join(work, "in-%d.wav" % rate)
    reference = write_wav(wav, rate, 2, 16)
    cases = [Case("%s-%d" % (row, kbps), layer, rate, kbps, wav, reference, rate, 2)
             for kbps in bitrates]
    return run_cases(cases, install, work)


def bad_inputs(work):
    """(name, file contents or None for no file, what the message must say)."""
    good = open(os.path.join(work, "base.wav"), "rb").read()
    fmt16 = chunk(b"fmt ", fmt_body(44100, 2, 16))
    some = chunk(b"data", b"\0\1" * 4000)
    return [
        ("missing-file", None, "cannot open"),
        ("not-riff", b"This is plain text, not audio.\n", "not a RIFF/WAVE file"),
        ("big-endian-rifx", b"RIFX" + good[4:], "not a RIFF/WAVE file"),
        ("empty-file", b"", "not a RIFF/WAVE file"),
        ("float-samples", riff([chunk(b"fmt ", fmt_body(44100, 2, 32, tag=3)), some]), "floating-point"),
        ("extensible-float", riff([chunk(b"fmt ", fmt_body(44100, 2, 32, extensible=True, subformat=3)),
                                   some]), "subtype"),
        ("compressed", riff([chunk(b"fmt ", fmt_body(44100, 2, 16, tag=0x55)), some]), "compressed"),
        ("pcm-32-bit", riff([chunk(b"fmt ", fmt_body(44100, 2, 32)), some]), "32 bits"),
        ("three-channels", riff([chunk(b"fmt ", fmt_body(44100, 3, 16)), chunk(b"data", b"\0" * 6000)]),
         "3 channels"),
        ("rate-4000", riff([chunk(b"fmt ", fmt_body(4000, 2, 16)), some]), "sample rate 4000"),
        ("short-fmt", riff([chunk(b"fmt ", fmt_body(44100, 2, 16)[:14]), some]), "fmt chunk too short"),
        ("wrong-block-align", riff([chunk(b"fmt ", fmt_body(44100, 2, 16)[:12] + b"\x02\x00\x10\x00"),
                                    some]), "block align"),
        ("truncated-data", good[:len(good) // 2], "truncated file: data chunk"),
        ("truncated-in-fmt", good[:30], "truncated file: fmt chunk"),
        ("no-data-chunk", riff([fmt16]), "no data chunk"),
        ("no-fmt-chunk", riff([some]), "no fmt chunk"),
        ("empty-data", riff([fmt16, chunk(b"data", b"")]), "no audio samples"),
        ("partial-frame", riff([fmt16, chunk(b"data", b"\0" * 4002)]), "inside a sample frame"),
    ]


def group_input(install, work):
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    reference = write_wav(base_wav, 44100, 2, 16)

    # Anything wrong with the input ends before Open: one line, a non-zero
    # exit and no output file.
    print("%-22s %s" % ("bad input", "result"))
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
        lines = [l for l in err.splitlines() if l.strip()]
        problems = []
        if rc in (0, None):
            problems.append("exit status %s" % rc)
        if len(lines) != 1 or not lines[0].startswith("ruvexhost: ") or message not in lines[0]:
            problems.append("message %r, expected one line with %r" % (err.strip(), message))
        if os.path.exists(output):
            problems.append("an output file was written")
        print("%-22s %s" % (name, "ok: " + lines[0] if not problems and lines else "; ".join(problems)))
        failed += bool(problems)

    # Settings the encoder refuses make Open fail: the host says so.
    print("\n%-22s %s" % ("refused run", "result"))
    for name, layer, rate, kbps, out in [
            ("bitrate-not-in-row", 2, 44100, 200, output),
            ("rate-not-mpeg", 2, 96000, 192, output),
            ("no-such-folder", 2, 44100, 192, os.path.join(work, "no-such-folder", "x.mp2"))]:
        install.configure(layer, rate, kbps, out)
        if os.path.exists(out):
            os.remove(out)
        rc, _, err = install.encode(base_wav)
        ok = rc not in (0, None) and "refused to open" in err and not os.path.exists(out)
        print("%-22s %s" % (name, "ok" if ok else "rc %s, %r" % (rc, err.strip())))
        failed += not ok

    # Good inputs in every form the host reads. The same audio in another
    # container, or written in other block sizes (3 bytes splits samples,
    # 1001 splits frames), must give the very same stream.
    def variant(name, **kw):
        path = os.path.join(work, name + ".wav")
        return path, write_wav(path, **kw)

    odd_wav, _ = variant("odd-chunks", rate=44100, channels=2, bits=16,
                         before_fmt=[chunk(b"junk", b"abc")], after_fmt=[chunk(b"LIST", b"INFOx")])
    ext16_wav, _ = variant("ext16", rate=44100, channels=2, bits=16, extensible=True)
    pcm8_wav, pcm8 = variant("pcm8-mono", rate=44100, channels=1, bits=8)
    ext24_wav, ext24 = variant("ext24", rate=44100, channels=2, bits=24, extensible=True)
    in48_wav, in48 = variant("in-48000", rate=48000, channels=2, bits=16)
    mono_wav, mono = variant("mono16", rate=44100, channels=1, bits=16)
    cases = [
        Case("base-L2-192", 2, 44100, 192, base_wav, reference, 44100, 2),
        Case("block-3-bytes", 2, 44100, 192, base_wav, reference, 44100, 2, ("--block", "3"),
             same_as="base-L2-192"),
        Case("block-1001-bytes", 2, 44100, 192, base_wav, reference, 44100, 2, ("--block", "1001"),
             same_as="base-L2-192"),
        Case("odd-sized-chunks", 2, 44100, 192, odd_wav, reference, 44100, 2, same_as="base-L2-192"),
        Case("extensible-16", 2, 44100, 192, ext16_wav, reference, 44100, 2, same_as="base-L2-192"),
        Case("pcm8-mono-L3-128", 3, 44100, 128, pcm8_wav, pcm8, 44100, 1),
        Case("extensible-24-L1-384", 1, 44100, 384, ext24_wav, ext24, 44100, 2),
        Case("in-48000-L2-192", 2, 44100, 192, in48_wav, in48, 48000, 2),
        Case("mono-L2-256", 2, 44100, 256, mono_wav, mono, 44100, 1),
        Case("stereo-L2-56", 2, 44100, 56, base_wav, reference, 44100, 2),
    ]
    print()
    return failed + run_cases(cases, install, work)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("group")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    install = Installation(args.build)
    if args.group == "rates":
        failed = group_rates(install, args.work)
    elif args.group.startswith("bitrates:") and args.group[9:] in ROWS:
        failed = group_bitrates(install, args.work, args.group[9:])
    elif args.group == "input":
        failed = group_input(install, args.work)
    else:
        parser.error("unknown group " + args.group)
    print("\n%s" % ("all passed" if not failed else "%d failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
