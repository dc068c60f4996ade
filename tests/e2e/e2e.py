#!/usr/bin/env python3
"""End-to-end runs under Wine: a WAV file goes through ruvexhost.exe, the real
Ruvex.dll and the real Tobrel.dll into an MPEG audio file, which Debian's own
ffprobe, ffmpeg and mpg123 then read back as independent oracles.

    e2e.py --build BUILD_DIR --work WORK_DIR GROUP

GROUP is "rates" (every layer at every sample rate), "bitrates:ROW" (every
bitrate of one row, ROW as in ROWS), "input" (what the host does with the
files it is given: every container and sample format, pipes, cut files),
"host" (its settings: refusals, warnings, options, outputs, names in any
script) or "runs" (block order, a stuck encoder, Ctrl-C).
WINEPREFIX must name a prefix with a running wineserver; the installation
is laid out in it afresh. For the code page 936 cases E2E_LOCPATH names a
folder holding a compiled zh_CN.UTF-8 locale.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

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


# The input and host groups' own cases (an input in another container or
# through a pipe gives the very stream of its 16 or 24-bit twin, checked
# byte for byte, so only the analysed originals need a figure here).
MEASURED_SNR.update({
    "cut-mid-frame": 42.9, "cut-long-pipe": 46.4, "pcm32-L1-384": 58.5, "float-beyond-full-scale": 28.4,
    "options-L3-32000-112": 56.3, "name-base": 38.9,
})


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
        self.build = build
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

    def settings_file(self):
        return os.path.join(self.folder, "DllFile", "DLLCONFIG.INI")

    def environment(self, locale=None, extra_env=None):
        # Wine takes the ANSI code page from the locale: 1252 for C.UTF-8.
        env = dict(os.environ, LC_ALL="C.UTF-8")
        if locale == "zh_CN":
            env.update(LC_ALL="zh_CN.UTF-8", LOCPATH=os.environ.get("E2E_LOCPATH", ""))
        env.update(extra_env or {})
        return env

    def run(self, args, stdin=None, locale=None, folder=None, extra_env=None, timeout=60):
        """Runs ruvexhost.exe with args; stdin is bytes to pipe in, locale
        "zh_CN" runs it under code page 936, folder is another installation
        folder with the same settings. Returns (rc, stdout, stderr); rc is
        None when the run did not end within timeout seconds."""
        env = self.environment(locale, extra_env)
        cmd = ["wine", os.path.join(folder or self.folder, "ruvexhost.exe"), *args]
        try:
            p = subprocess.run(cmd, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return None, "", "timed out"
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def encode(self, wav, extra=(), stdin=None, locale=None):
        name = wav if wav == "-" or "\\" in wav else windows_path(wav)
        return self.run(["encode", "--quiet", *extra, name], stdin, locale)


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


def stream_bytes(path):
    """The file's bytes after an ID3v2 tag before the stream, if any: the
    tags the host carries over from the input are no part of the stream."""
    data = open(path, "rb").read()
    if data[:3] == b"ID3" and len(data) >= 10:
        size = 10 + ((data[6] & 0x7F) << 21 | (data[7] & 0x7F) << 14 | (data[8] & 0x7F) << 7 | (data[9] & 0x7F))
        return data[size:]
    return data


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
                 extra=(), same_as=None, stdin=None, warning=None, locale=None, output=None):
        self.name, self.layer, self.rate, self.kbps = name, layer, rate, kbps
        self.wav, self.reference, self.input_rate = wav, reference, input_rate
        self.input_channels, self.extra, self.same_as = input_channels, extra, same_as
        # stdin: bytes piped in (wav is then "-"); warning: what the one line
        # on stderr must say, None for a silent run.
        self.stdin, self.warning, self.locale = stdin, warning, locale
        self.output = output  # where the settings or options send the stream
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
    size = len(stream_bytes(case.output))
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
            default = os.path.join(work, case.name + (".mp%d" % case.layer))
            case.output = case.output or default
            for path in {case.output, default}:
                if os.path.exists(path):
                    os.remove(path)
            install.configure(case.layer, case.rate, case.kbps, default)
            # A file's stream would go beside it; several cases share a file.
            extra = case.extra
            if case.wav != "-" and "--output" not in extra:
                extra = ("--output", windows_path(default), *extra)
            rc, out, err = install.encode(case.wav, extra, case.stdin, case.locale)
            if rc != 0 or not os.path.exists(case.output):
                case.result = (["ruvexhost: rc %s, %s" % (rc, err.strip())], {})
                continue
            lines = err.splitlines()
            if case.warning is None and lines:
                case.result = (["unexpected stderr %r" % err.strip()], {})
                continue
            if case.warning is not None and (len(lines) != 1 or not lines[0].startswith("ruvexhost: warning: ")
                                             or case.warning not in lines[0]):
                case.result = (["stderr %r, expected one warning with %r" % (err.strip(), case.warning)], {})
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
        if case.same_as is not None and not fails:
            other = byname[case.same_as].output
            if not os.path.exists(other):
                fails.append("no stream of %s to compare with" % case.same_as)
            else:
                if stream_bytes(case.output) != stream_bytes(other):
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


def check_refusal(name, rc, err, output, message):
    """One line on stderr with every part of message, a failed exit and no
    output file; prints the row and returns 1 if any of it is wrong."""
    lines = [l for l in err.splitlines() if l.strip()]
    problems = []
    if rc in (0, None):
        problems.append("exit status %s" % rc)
    if len(lines) != 1 or not lines[0].startswith("ruvexhost: ") or any(m not in lines[0] for m in message):
        problems.append("message %r, expected one line with %r" % (err.strip(), message))
    if output and os.path.exists(output):
        problems.append("an output file was written")
    print("%-26s %s" % (name, "ok: " + lines[0] if not problems else "; ".join(problems)))
    return bool(problems)


def with_data_size(wav_bytes, data_size, riff_size=None):
    """The same file with the data chunk's size field (and the RIFF size)
    set as a writer to a pipe leaves them."""
    b = bytearray(wav_bytes)
    at = b.find(b"data")
    b[at + 4:at + 8] = struct.pack("<I", data_size)
    if riff_size is not None:
        b[4:8] = struct.pack("<I", riff_size)
    return bytes(b)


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
    failed += check_refusal("folder-as-input", rc, err, output, ["cannot open the file"])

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
    output = os.path.join(work, "progress.mp2")
    install.configure(2, 44100, 192, output)
    for name, args, stdin, shows, never in [("progress-file", [windows_path(base_wav)], None, "100%", " s"),
                                            ("progress-pipe", ["-"], base, "1.5 s", "%")]:
        rc, out, err = install.run(["encode", "--overwrite", *args], stdin)
        last = err.split("\r")[-1].strip()
        ok = rc == 0 and shows in last and never not in err
        print("%-26s %s" % (name, "ok: %r" % last if ok else "rc %s, %r" % (rc, err)))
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


# --------------------------------------------------------------- the host group

def names_output(out, path):
    """Whether the report's output line names path as Windows does and, in
    brackets, by a Unix path that leads to it (through Wine's drive links
    for a drive other than Z:)."""
    m = re.search(r"^output:   (.*) \((/.*)\)$", out, re.M)
    return bool(m) and m.group(1) == windows_path(path) and os.path.realpath(m.group(2)) == os.path.realpath(path)


def read_ini(path):
    """The RUVEX section's keys and values, and the raw bytes."""
    raw = open(path, "rb").read() if os.path.exists(path) else b""
    values = {}
    for line in raw.split(b"\r\n"):
        if b"=" in line:
            k, v = line.split(b"=", 1)
            values[k.decode()] = v
    return values, raw


def group_host(install, work):
    """Settings as a user meets them: what is refused before Open and why,
    replaced values, settings from the command line, names in any script."""
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    reference = write_wav(base_wav, 44100, 2, 16)
    output = os.path.join(work, "must-not-exist.mp2")

    # Standard input, so that the stored OUTFILENAME is the output (a
    # file's stream goes beside it).
    base = open(base_wav, "rb").read()
    print("%-26s %s" % ("refused settings", "result"))
    folder = os.path.join(work, "a-folder")
    os.makedirs(folder, exist_ok=True)
    too_long = os.path.join(work, "x" * (295 - len(windows_path(work))) + ".mp2")
    for name, layer, rate, kbps, out, message in [
            ("bitrate-not-in-row", 2, 44100, 200, output,
             ["ENCBITRATE 200 is not a Layer II bitrate at 44100 Hz", "192 below and 224 above",
              "32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384"]),
            ("bitrate-above-row", 1, 22050, 288, output, ["nearest is 256 below"]),
            ("bitrate-below-row", 3, 48000, 8, output, ["nearest is 32 above"]),
            ("rate-not-mpeg", 2, 96000, 192, output, ["ENCFREQ 96000", "48000, 44100 or 32000", "24000 or 22050"]),
            # The file's text, beside the value the plug-in's reader makes of it.
            ("rate-beyond-32-bits", 2, 99999999999, 192, output,
             ["ENCFREQ 99999999999 (which the plug-in reads as 1215752191) is not a rate"]),
            ("layer-4", 4, 44100, 192, output, ["ENCLAYER 4 is not a layer: use 1, 2 or 3"]),
            ("no-such-folder", 2, 44100, 192, os.path.join(work, "no-such-folder", "x.mp2"),
             ["the output folder", "no-such-folder", "does not exist"]),
            ("output-is-a-folder", 2, 44100, 192, folder, ["is a folder"]),
            # The plug-in would cut it to 259 bytes and lose ".mp2".
            ("output-300-bytes", 2, 44100, 192, too_long,
             ["is too long: it takes 300 bytes in the ANSI code page (1252 here)", "keeps at most 259"])]:
        install.configure(layer, rate, kbps, out)
        if out != folder and os.path.isfile(out):
            os.remove(out)
        rc, _, err = install.encode("-", stdin=base)
        failed += check_refusal(name, rc, err, None if out == folder else out, message)
    install.configure(2, 44100, 192, output)
    values, raw = read_ini(install.settings_file())
    for name, value, locale, message in [
            ("question-mark-in-output", b"C:\\Music\\?.mp2", None, ["holds '?'", "ANSI code page"]),
            # 259 characters, 511 bytes in code page 936.
            ("output-259-chars-936", ("C:\\" + "测" * 252 + ".mp2").encode("gbk"), "zh_CN",
             ["is too long: it takes 511 bytes in the ANSI code page (936 here)"])]:
        with open(install.settings_file(), "wb") as f:
            f.write(raw.replace(values["OUTFILENAME"], value))
        rc, _, err = install.encode("-", stdin=base, locale=locale)
        failed += check_refusal(name, rc, err, None, message)

    # The plug-in cannot open without its encoder: the host says what was
    # asked, what was loaded and where the encoder is looked for.
    install.configure(2, 44100, 192, output)
    tobrel = os.path.join(install.folder, "Tobrel.dll")
    os.rename(tobrel, tobrel + ".away")
    try:
        rc, _, err = install.encode("-", stdin=base)
    finally:
        os.rename(tobrel + ".away", tobrel)
    failed += check_refusal("no-encoder", rc, err, output,
                            ["the plug-in refused to open: asked for Layer II, 44100 Hz, 192 kbit/s", "Ruvex.dll",
                             "Tobrel.dll did not load", "beside Ruvex.dll, in C:\\%s\\" % INSTALL_FOLDER,
                             "then by the Windows library search", "DLLCONFIG.INI"])

    failed += host_outputs(install, work, base_wav)

    # Values the plug-in replaces by its defaults are named; the run goes on.
    print("\n%-26s %s" % ("warnings", "result"))
    for name, text, warnings, expect in [
            ("rate-below-bound", b"ENCFREQ=16000", ["ENCFREQ 16000 is below 22050; using 44100"], "44100"),
            ("rate-wraps-negative", b"ENCFREQ=2147483648",
             ["ENCFREQ 2147483648 (which the plug-in reads as -2147483648) is below 22050; using 44100"], "44100"),
            ("bitrate-not-a-number", b"ENCBITRATE=fast", ['ENCBITRATE "fast" is not a number; using 128'], "44100")]:
        install.configure(2, 44100, 192, output)
        values, raw = read_ini(install.settings_file())
        key = text.split(b"=")[0]
        with open(install.settings_file(), "wb") as f:
            f.write(raw.replace(key + b"=" + values[key.decode()], text))
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = install.encode("-", stdin=base)
        lines = err.splitlines()
        ok = rc == 0 and len(lines) == len(warnings) and all(w in l for w, l in zip(warnings, lines)) and \
            probe(output)[0].get("sample_rate") == expect
        print("%-26s %s" % (name, "ok: " + err.strip() if ok else "rc %s, %r" % (rc, err.strip())))
        failed += not ok

    # No kolmar.ini: the plug-in takes C:\ as its installation; say so.
    windows = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows")
    record = os.path.join(windows, "kolmar.ini")
    noname = os.path.join(os.environ["WINEPREFIX"], "drive_c", "NONAME.MP2")
    os.rename(record, record + ".away")
    try:
        if os.path.exists(noname):
            os.remove(noname)
        rc, out, err = install.encode("-", stdin=base)
        rc2, out2, err2 = install.run(["settings"])
    finally:
        os.rename(record + ".away", record)
    ok = rc == 0 and "kolmar.ini is missing" in err and "defaults apply" in err and \
        "settings file: C:\\DllFile\\DLLCONFIG.INI (missing: defaults)" in out and os.path.exists(noname) and \
        "OUTFILENAME=C:\\NONAME.MP2" in out2 and "ENCBITRATE=128" in out2 and "kolmar.ini is missing" in err2
    print("%-26s %s" % ("no-kolmar-ini", "ok" if ok else "rc %s, %r %r / %r" % (rc, out, err, out2)))
    failed += not ok
    if os.path.exists(noname):
        os.remove(noname)

    # Options are stored like the dialog's OK, all four keys, then used;
    # an option that fails the checks stores nothing.
    print("\n%-26s %s" % ("options", "result"))
    install.configure(2, 44100, 192, os.path.join(work, "before.mp2"))
    stored = os.path.join(work, "stored.mp3")
    cases = [Case("options-L3-32000-112", 3, 32000, 112, base_wav, reference, 44100, 2, output=stored,
                  extra=("--layer", "3", "--rate", "32000", "--bitrate", "112", "--output", windows_path(stored)))]
    # run_cases writes the settings first; the options must win.
    failed += run_cases(cases, install, work)
    values, raw = read_ini(install.settings_file())
    want = {"ENCLAYER": b"3", "ENCFREQ": b"32000", "ENCBITRATE": b"112",
            "OUTFILENAME": windows_path(stored).encode()}
    ok = values == want and os.path.exists(stored)
    print("%-26s %s" % ("options-stored", "ok" if ok else "settings file holds %r" % values))
    failed += not ok
    rc, out, err = install.run(["settings"])
    ok = rc == 0 and not err and all(l in out.splitlines() for l in [
        "settings file: C:\\%s\\DllFile\\DLLCONFIG.INI" % INSTALL_FOLDER, "ENCLAYER=3  (Layer III)",
        "ENCFREQ=32000  (Hz)", "ENCBITRATE=112  (kbit/s)", "OUTFILENAME=" + windows_path(stored), "check:    ok"])
    print("%-26s %s" % ("settings-command", "ok" if ok else "rc %s, %r %r" % (rc, out, err)))
    failed += not ok
    for name, args, message in [
            ("option-bitrate-not-in-row", ["--bitrate", "100"],
             ["--bitrate 100 is not a Layer III bitrate at 32000 Hz", "96 below and 112 above", "nothing was stored"]),
            ("option-layer-stored-bitrate", ["--layer", "1"],
             ["ENCBITRATE 112 is not a Layer I bitrate at 32000 Hz", "nothing was stored"]),
            ("option-rate-16000", ["--rate", "16000"], ["--rate 16000 is not a rate", "nothing was stored"]),
            ("option-output-no-folder", ["--output", windows_path(os.path.join(work, "nowhere", "x.mp2"))],
             ["does not exist", "nothing was stored"]),
            ("option-output-code-page", ["--output", "C:\\测试.mp2"],
             ["ANSI code page (1252 here)", "测 (U+6D4B)", "nothing was stored"])]:
        before = read_ini(install.settings_file())[1]
        rc, out, err = install.run(["encode", "--quiet", *args, windows_path(base_wav)])
        failed += check_refusal(name, rc, err, None, message)
        if read_ini(install.settings_file())[1] != before:
            print("%-26s the settings file changed" % name)
            failed += 1
    install.configure(2, 44100, 200, output)
    rc, out, err = install.run(["settings"])
    ok = rc == 1 and "check:    refused: ENCBITRATE 200 is not a Layer II bitrate" in out
    print("%-26s %s" % ("settings-command-refusal", "ok" if ok else "rc %s, %r" % (rc, out)))
    failed += not ok

    # Input names in any script, under code page 1252 and 936; the output
    # path goes through the plug-in's ANSI settings, so under 936 a Chinese
    # one works and one in a script outside it is refused by name.
    print("\n%-26s %s" % ("names", "result"))
    named = os.path.join(work, "测试 ก Grüße.wav")
    shutil.copy(base_wav, named)
    chinese_out = os.path.join(work, "输出.mp2")
    cases = [Case("name-base", 2, 44100, 192, base_wav, reference, 44100, 2),
             Case("name-1252", 2, 44100, 192, named, reference, 44100, 2, same_as="name-base"),
             Case("name-936", 2, 44100, 192, named, reference, 44100, 2, same_as="name-base", locale="zh_CN"),
             Case("output-name-936", 2, 44100, 192, named, reference, 44100, 2, same_as="name-base",
                  locale="zh_CN", extra=("--output", windows_path(chinese_out)), output=chinese_out)]
    failed += run_cases(cases, install, work)
    ok = os.path.exists(chinese_out) and \
        read_ini(install.settings_file())[0].get("OUTFILENAME", b"").endswith("输出.mp2".encode("gbk"))
    print("%-26s %s" % ("output-name-936-stored", "ok" if ok else "missing %s or not in GBK" % chinese_out))
    failed += not ok
    before = read_ini(install.settings_file())[1]
    rc, out, err = install.run(["encode", "--quiet", "--output", "C:\\ก.mp2", windows_path(named)], locale="zh_CN")
    failed += check_refusal("output-code-page-936", rc, err, None, ["(936 here)", "ก (U+0E01)"])
    return failed

def host_outputs(install, work, base_wav):
    """Where a run writes: beside a file input unless --output names a file,
    an existing file only with --overwrite, and the settings left as the
    user stored them whatever happens."""
    failed = 0
    print("\n%-26s %s" % ("outputs", "result"))
    song = os.path.join(work, "song.flac")
    if not os.path.exists(song):
        subprocess.run(["sox", "-V1", base_wav, song], check=True)
    stored = os.path.join(work, "stored.mp3")
    beside = os.path.join(work, "song.mp3")
    settings = install.settings_file()

    def report(name, problems, detail):
        print("%-26s %s" % (name, "; ".join(problems) if problems else "ok: " + detail))
        return bool(problems)

    # Beside the input with the layer's extension; OUTFILENAME stays as
    # stored; the path is shown as Windows and as the shell name it.
    for path in (beside, stored):
        if os.path.exists(path):
            os.remove(path)
    install.configure(3, 44100, 128, stored)
    before = read_ini(settings)[0]
    rc, out, err = install.encode(song)
    problems = [p for p, bad in [
        ("rc %s, %r" % (rc, err.strip()), rc != 0 or err),
        ("no stream at %s" % beside, probe(beside)[0].get("codec_name") != "mp3"),
        ("%s was written" % stored, os.path.exists(stored)),
        ("OUTFILENAME changed: %r" % read_ini(settings)[0], read_ini(settings)[0] != before),
        ("%s not named in %r" % (beside, out), not names_output(out, beside))] if bad]
    failed += report("beside-the-input", problems, windows_path(beside))

    # Not replaced unless asked; then replaced.
    size = os.path.getsize(beside)
    with open(beside, "wb") as f:
        f.write(b"the user's own file")
    rc, out, err = install.encode(song)
    failed += check_refusal("output-exists", rc, err, None,
                            ["the output %s exists: add --overwrite to replace it" % windows_path(beside)])
    if open(beside, "rb").read() != b"the user's own file":
        print("%-26s the existing file was touched" % "output-exists")
        failed += 1
    rc, out, err = install.encode(song, ["--overwrite"])
    failed += report("overwrite", [] if rc == 0 and os.path.getsize(beside) == size else
                     ["rc %s, %r, %d bytes" % (rc, err.strip(), os.path.getsize(beside))], "replaced")

    # An Open that fails still puts OUTFILENAME back.
    install.configure(3, 44100, 128, stored)
    before = read_ini(settings)[0]
    tobrel = os.path.join(install.folder, "Tobrel.dll")
    os.rename(tobrel, tobrel + ".away")
    try:
        rc, out, err = install.encode(song, ["--overwrite"])
    finally:
        os.rename(tobrel + ".away", tobrel)
    problems = [] if rc not in (0, None) and "refused to open" in err else ["rc %s, %r" % (rc, err.strip())]
    if read_ini(settings)[0] != before:
        problems.append("OUTFILENAME not put back: %r" % read_ini(settings)[0])
    failed += report("open-fails-beside", problems, "settings as stored")

    # The output named as the input: refused before anything is stored.
    raw = read_ini(settings)[1]
    rc, out, err = install.encode(song, ["--output", windows_path(song)])
    failed += check_refusal("output-is-the-input", rc, err, None,
                            ["--output", "is the input file", "nothing was stored"])
    if read_ini(settings)[1] != raw:
        print("%-26s the settings file changed" % "output-is-the-input")
        failed += 1

    # No settings file: the plug-in is handed the path through one, which
    # is gone again after the Open.
    os.remove(settings)
    for path in (beside, os.path.join(work, "song.mp2")):
        if os.path.exists(path):
            os.remove(path)
    rc, out, err = install.encode(song)
    failed += report("no-settings-file", [] if rc == 0 and os.path.exists(os.path.join(work, "song.mp2")) and
                     not os.path.exists(settings) and "does not exist: defaults apply" in err else
                     ["rc %s, %r, settings file %s" % (rc, err.strip(), os.path.exists(settings))], "song.mp2")

    # A settings file that cannot take the path: no folder for it, or a
    # folder in its place.
    dllfile = os.path.dirname(settings)
    os.rename(dllfile, dllfile + ".away")
    try:
        rc, out, err = install.encode(song, ["--overwrite"])
        rc2, out2, err2 = install.encode(song, ["--bitrate", "128", "--overwrite"])
    finally:
        os.rename(dllfile + ".away", dllfile)
    os.makedirs(settings)
    try:
        rc3, out3, err3 = install.encode(song, ["--overwrite"])
        rc4, out4, err4 = install.run(["settings"])
    finally:
        os.rmdir(settings)
    for name, (rc, out, err), message in [
            ("settings-folder-missing", (rc, out, err),
             ["cannot be created: its folder", "does not exist", "output cannot go beside the input"]),
            ("settings-folder-missing-store", (rc2, out2, err2),
             ["cannot be created: its folder", "the options cannot be stored; nothing was stored"]),
            ("settings-file-is-a-folder", (rc3, out3, err3), ["is a folder, not a file", "cannot go beside"])]:
        # After the warning that the settings file is missing or a folder.
        lines = err.strip().splitlines()
        ok = rc not in (0, None) and len(lines) == 2 and "warning" in lines[0] and all(m in lines[1] for m in message)
        failed += report(name, [] if ok else ["rc %s, %r" % (rc, err)], lines[-1] if lines else "")
    check = out4.splitlines()[-1] if out4 else ""
    ok = rc4 == 1 and check.startswith("check:    refused: the settings file") and "is a folder, not a file" in check
    failed += report("settings-command-folder", [] if ok else ["rc %s, %r %r" % (rc4, out4, err4)], check)

    # The main job checks its arguments before it sets up, builds or
    # stores anything.
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for args, message in [(["3", "44100", "130"], "KBPS 130 is not a Layer III bitrate at 44100 Hz: it takes 32, 40"),
                          (["2", "16000"], "RATE 16000 is not a rate"), (["0"], "LAYER 0 is not a layer")]:
        p = subprocess.Popen(["bash", os.path.join(source, "tools", "main-job.sh"), *args], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                             env=dict(os.environ, RUVEX_BUILD_DIR=os.path.join(work, "no-build")))
        try:
            out, err = p.communicate(timeout=20)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err, rc = p.communicate()[0], b"timed out", None
        err = err.decode()
        ok = rc == 2 and not out and err.startswith("main-job: " + message) and "nothing was run" in err
        failed += report("main-job " + " ".join(args), [] if ok else ["rc %s, %r %r" % (rc, out, err)], err.strip())

    # configure without a display: said, and a failed exit.
    rc, out, err = install.run(["configure"], extra_env={"DISPLAY": ""})
    failed += check_refusal("configure-no-display", rc, err, None,
                            ["the settings dialog could not be shown: there is no display"])
    return failed


# --------------------------------------------------------------- the runs group

def side_folder(install, name, files):
    """Another installation folder with the same settings: ruvexhost.exe and
    the given files of the build, such as stand-ins for the DLLs."""
    folder = os.path.join(os.path.dirname(install.folder), INSTALL_FOLDER + "-" + name)
    os.makedirs(folder, exist_ok=True)
    for f in ["host/ruvexhost.exe", *files]:
        shutil.copy(os.path.join(install.build, f), folder)
    return folder


def interrupt(install, args, stdin, ready):
    """Runs ruvexhost with args, writes stdin to it and keeps the pipe open;
    once ready(stderr so far) holds, sends SIGINT to the process, as a
    terminal's Ctrl-C does. Returns (rc, stdout, stderr); rc None: no end."""
    p = subprocess.Popen(["wine", os.path.join(install.folder, "ruvexhost.exe"), *args], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=install.environment())
    streams = {p.stdout: bytearray(), p.stderr: bytearray()}

    def drain(stream):
        while True:
            data = stream.read1(65536)
            if not data:
                return
            streams[stream].extend(data)
    readers = [threading.Thread(target=drain, args=(f,)) for f in streams]
    for r in readers:
        r.start()
    p.stdin.write(stdin)
    p.stdin.flush()
    deadline = time.time() + 30
    while not ready(streams[p.stderr].decode("utf-8", "replace")) and time.time() < deadline:
        time.sleep(0.05)
    os.kill(p.pid, signal.SIGINT)
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = None
    p.stdin.close()
    for r in readers:
        r.join()
    return rc, streams[p.stdout].decode("utf-8", "replace"), streams[p.stderr].decode("utf-8", "replace")


def group_runs(install, work):
    """A run as it goes: the order of the blocks, a stuck encoder, Ctrl-C."""
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    write_wav(base_wav, 44100, 2, 16)
    samples = open(base_wav, "rb").read()[44:]

    # A stand-in plug-in records every block and lets the pump in before
    # its first Write returns: the samples must arrive once each, in order.
    print("%-26s %s" % ("block order", "result"))
    recorder = side_folder(install, "recording", ["tests/e2e/e2e_recording_plugin/Ruvex.dll"])
    record = os.path.join(work, "blocks.raw")
    install.configure(2, 44100, 192, os.path.join(work, "unused.mp2"))
    for name, block in [("blocks-in-order", 4608), ("blocks-in-order-1001", 1001)]:
        if os.path.exists(record):
            os.remove(record)
        rc, out, err = install.run(["encode", "--quiet", "--overwrite", "--block", str(block), windows_path(base_wav)],
                                   folder=recorder, extra_env={"RUVEX_STANDIN_RECORD": windows_path(record)})
        got = open(record, "rb").read() if os.path.exists(record) else b""
        blocks = [samples[i:i + block] for i in range(0, len(samples), block)]
        order = []
        for i in range(0, min(len(got), 8 * block), block):
            piece = got[i:i + block]
            order.append(blocks.index(piece) if piece in blocks else "?")
        ok = rc == 0 and got == samples
        print("%-26s %s" % (name, "ok: %d blocks" % len(blocks) if ok else
                            "rc %s, %r, %d of %d bytes, blocks %s" % (rc, err.strip(), len(got), len(samples),
                                                                     " ".join(map(str, order)))))
        failed += not ok

    # An encoder stuck inside a Write holds the plug-in's Close for ever;
    # the host reports the stall and ends.
    print("\n%-26s %s" % ("stall", "result"))
    stuck = side_folder(install, "stuck", ["bin/Ruvex.dll", "tests/e2e/e2e_stuck_tobrel/Tobrel.dll"])
    started = time.time()
    rc, out, err = install.run(["encode", "--quiet", "--overwrite", windows_path(base_wav)], folder=stuck,
                               extra_env={"RUVEX_STANDIN_STALL_AFTER": "3", "RUVEXHOST_STALL_SECONDS": "2"},
                               timeout=40)
    message = ["the plug-in stopped calling hostPump for 2 s", "Close did not return within 2 s", "base.mp2"]
    ok = rc not in (0, None) and "output:   " + windows_path(os.path.join(work, "base.mp2")) in out
    failed += check_refusal("stuck-encoder", rc if ok else None, err, None, message)
    print("%-26s %.1f s" % ("", time.time() - started))

    # Ctrl-C: during the run the plug-in closes what was encoded, and the
    # host says how much; before the run nothing is written.
    print("\n%-26s %s" % ("ctrl-c", "result"))
    long_wav = os.path.join(work, "long.wav")
    write_wav(long_wav, 44100, 2, 16, seconds=8)
    stream = with_data_size(open(long_wav, "rb").read(), 0xFFFFFFFF)  # as from a pipe: no length
    output = os.path.join(work, "interrupted.mp2")

    def seconds_shown(err):
        shown = re.findall(r"([0-9]+\.[0-9]) s", err)
        return float(shown[-1]) if shown else 0.0
    for name, stdin, ready, expect in [
            ("ctrl-c-during-run", stream, lambda err: seconds_shown(err) >= 5, "interrupted: "),
            # Half a header: the host waits for the input and shows nothing,
            # so it gets three seconds to start and reach that wait.
            ("ctrl-c-before-run", stream[:20], lambda err: time.sleep(3) or True,
             "interrupted before the run started: nothing was written")]:
        install.configure(2, 44100, 192, output)
        settings = read_ini(install.settings_file())[1]
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = interrupt(install, ["encode", "-"], stdin, ready)
        last = err.strip().splitlines()[-1] if err.strip() else ""
        problems = [] if rc == 130 and last.startswith("ruvexhost: " + expect) else ["rc %s, %r" % (rc, err[-300:])]
        if read_ini(install.settings_file())[1] != settings:
            problems.append("the settings file changed")
        if name == "ctrl-c-during-run" and not problems:
            said = float(re.search(r"interrupted: ([0-9.]+) s of audio encoded into (.*)$", last).group(1))
            frames = int(probe(output)[0].get("nb_read_packets", "0") or 0)
            decoded = frames * 1152 / 44100.0
            if not 5 <= said <= 8 or not said <= decoded <= said + 0.1:
                problems.append("said %.3f s, the output holds %.3f s" % (said, decoded))
            if windows_path(output) not in last or not names_output(out, output):
                problems.append("output not named: %r %r" % (last, out))
        elif not problems and os.path.exists(output):
            problems.append("an output file was written")
        print("%-26s %s" % (name, "; ".join(problems) if problems else "ok: " + last))
        failed += bool(problems)
    return failed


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
    elif args.group == "host":
        failed = group_host(install, args.work)
    elif args.group == "runs":
        failed = group_runs(install, args.work)
    else:
        parser.error("unknown group " + args.group)
    print("\n%s" % ("all passed" if not failed else "%d failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
