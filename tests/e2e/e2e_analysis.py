"""An encoded stream checked against its input: the fields ffprobe reports,
the decoded length, the alignment and the SNR against the measured floors."""

import concurrent.futures
import os
import struct
import subprocess

import numpy as np

from e2e_common import (chunk, decode, expected_channels, probe, read_wav_float, riff, samples_per_frame,
                        windows_path)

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
                with open(case.output, "rb") as a, open(other, "rb") as b:
                    if a.read() != b.read():
                        fails.append("stream differs from %s's" % case.same_as)
        floor = m.get("floor")
        print("%-26s %6s %5s %6s %7s %6s %7s  %s" % (
            case.name, m.get("frames", "-"), m.get("lag", "-"), m.get("tail", "-"),
            "%.1f" % m["snr"] if "snr" in m else "-", "%.0f" % floor if floor else "-",
            "%.3f" % m["gain"] if "gain" in m else "-", "ok" if not fails else "; ".join(fails)))
        failed += bool(fails)
    return failed
