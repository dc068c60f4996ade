"""The rates group (every layer at every sample rate) and the bitrates groups
(every bitrate of one row)."""

import os

from e2e_analysis import Case, run_cases
from e2e_common import is_lsf, write_wav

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
