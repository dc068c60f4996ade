#!/usr/bin/env python3
"""The tables of valid settings that users read, README.md's and
INSTALL.txt's, and the one tools/main-job.sh checks its arguments with,
against the standard's table the code uses, interface/MpegBitrates.h:
every layer, both rate groups, every bitrate.

    check_tables.py SOURCE_DIR
"""

import os
import re
import sys

LAYERS = {"I": 1, "II": 2, "III": 3}
MPEG1, LOW = (48000, 44100, 32000), (24000, 22050)


def header_rows(source):
    text = open(os.path.join(source, "interface", "MpegBitrates.h")).read()
    body = re.search(r"kMpegBitrates\[[^]]*\]\[[^]]*\]\s*=\s*\{(.*?)\};", text, re.S).group(1)
    rows = [[int(v) for v in r.split(",") if v.strip()] for r in re.findall(r"\{([^{}]*)\}", body)]
    # Row 2 x (layer - 1) + lsf, as MpegBitrateRow says.
    return {(layer, rates): rows[2 * (layer - 1) + (rates == LOW)] for layer in (1, 2, 3) for rates in (MPEG1, LOW)}


def numbers(text):
    return [int(v) for v in re.findall(r"\d+", text)]


def readme_rows(source):
    rows = {}
    for line in open(os.path.join(source, "README.md"), encoding="utf-8"):
        m = re.match(r"\|\s*(I|II|III)\s*\|([^|]*)\|([^|]*)\|\s*$", line)
        if m:
            rows[(LAYERS[m.group(1)], tuple(numbers(m.group(2))))] = numbers(m.group(3))
    return rows


def install_rows(source):
    rows = {}
    for line in open(os.path.join(source, "packaging", "INSTALL.txt"), encoding="utf-8"):
        m = re.match(r"\s+(I|II|III)\s+((?:\d{5}\s+)+)((?:\d+\s*)+)$", line)
        if m:
            rows[(LAYERS[m.group(1)], tuple(numbers(m.group(2))))] = numbers(m.group(3))
    return rows


def main_job_rows(source):
    rows = {}
    for line in open(os.path.join(source, "tools", "main-job.sh"), encoding="utf-8"):
        m = re.match(r"\s+\[([123])-(mpeg1|low)\]=\"([\d ]+)\"\s*$", line)
        if m:
            rows[(int(m.group(1)), MPEG1 if m.group(2) == "mpeg1" else LOW)] = numbers(m.group(3))
    return rows


def main():
    source = sys.argv[1]
    want = header_rows(source)
    failed = 0
    for name, rows in (("README.md", readme_rows(source)), ("INSTALL.txt", install_rows(source)),
                       ("tools/main-job.sh", main_job_rows(source))):
        if rows == want:
            print("%s: the %d rows match interface/MpegBitrates.h" % (name, len(rows)))
            continue
        failed += 1
        for key in sorted(set(want) | set(rows)):
            if rows.get(key) != want.get(key):
                print("%s: Layer %d at %s: %s, the standard's table has %s"
                      % (name, key[0], key[1], rows.get(key), want.get(key)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
