#!/usr/bin/env python3
"""SNR of a decoded file against the reference signal.

snr.py REF.f32 DECODED.wav CHANNELS [--gain]

Finds the decoder's lag by cross-correlation over lags 0..2000, then prints
"lag snr_db decoded_extra" where decoded_extra is how many samples the
decoded file has beyond the lagged reference (negative: audio was lost).
--gain fits a least-squares gain first (for encoders that scale the level).
"""
import array
import math
import sys
import wave


def main():
    ref_path, dec_path, channels = sys.argv[1], sys.argv[2], int(sys.argv[3])
    fit_gain = "--gain" in sys.argv[4:]
    ref = array.array("f")
    with open(ref_path, "rb") as f:
        ref.frombytes(f.read())
    with wave.open(dec_path, "rb") as w:
        if w.getnchannels() != channels or w.getsampwidth() != 2:
            sys.exit("decoded file has %d channels, %d-byte samples" % (w.getnchannels(), w.getsampwidth()))
        dec = array.array("h")
        dec.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        dec.byteswap()
        ref.byteswap()
    n_ref = len(ref) // channels
    n_dec = len(dec) // channels
    left_ref = ref[0::channels]
    left_dec = [v / 32768.0 for v in dec[0::channels]]

    # Correlate a stretch from the middle of the reference; a periodic
    # signal matches at many lags, so those within 0.1 % of the best are
    # told apart by correlating the whole signal (thinned out), where the
    # silence before and after the audio counts.
    start = min(4096, n_ref // 4)
    seg = left_ref[start:start + 2048]
    scores = []
    for lag in range(0, 2001):
        if start + lag + len(seg) > n_dec:
            break
        d = left_dec[start + lag:start + lag + len(seg)]
        scores.append((sum(a * b for a, b in zip(seg, d)), lag))
    top = max(scores)[0]
    best_lag, best = 0, None
    for c, lag in scores:
        if c < 0.999 * top:
            continue
        full = sum(left_ref[i] * left_dec[i + lag] for i in range(0, min(n_ref, n_dec - lag), 5))
        if best is None or full > best:
            best, best_lag = full, lag

    lo, hi = 1024, n_ref - 1024
    hi = min(hi, n_dec - best_lag)
    num = den = cross = 0.0
    for ch in range(channels):
        r = ref[ch::channels]
        d = dec[ch::channels]
        for i in range(lo, hi):
            a = r[i]
            b = d[i + best_lag] / 32768.0
            num += a * a
            den += b * b
            cross += a * b
    gain = cross / den if fit_gain and den > 0 else 1.0
    err = 0.0
    for ch in range(channels):
        r = ref[ch::channels]
        d = dec[ch::channels]
        for i in range(lo, hi):
            e = r[i] - gain * d[i + best_lag] / 32768.0
            err += e * e
    snr = 10 * math.log10(num / err) if err > 0 else 200.0
    print("%d %.2f %d" % (best_lag, snr, n_dec - best_lag - n_ref))


if __name__ == "__main__":
    main()
