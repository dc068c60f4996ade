#!/usr/bin/env python3
"""End-to-end runs under Wine: a WAV file goes through ruvexhost.exe, the real
Ruvex.dll and the real Tobrel.dll into an MPEG audio file, which Debian's own
ffprobe, ffmpeg and mpg123 then read back as independent oracles.

    e2e.py --build BUILD_DIR --work WORK_DIR GROUP

GROUP is "rates" (every layer at every sample rate), "bitrates:ROW" (every
bitrate of one row, ROW as in ROWS), "input" (what the host does with the
files it is given: every container and sample format, pipes, cut files),
"host" (its settings: refusals, warnings, options, outputs, names in any
script), "runs" (block order, a stuck encoder, Ctrl-C), "batch" (several
inputs and folders in one command) or "safety" (two programs at once,
kills, a full disk, an output held open, Ctrl-C at any moment, any name).
WINEPREFIX must name a prefix with a running wineserver; the installation
is laid out in it afresh. For the code page 936 cases E2E_LOCPATH names a
folder holding a compiled zh_CN.UTF-8 locale.
"""

import argparse
import os
import sys

# The groups' modules sit beside this file; no bytecode in the source tree.
sys.dont_write_bytecode = True

from e2e_batch import group_batch
from e2e_common import Installation
from e2e_host import group_host
from e2e_inputs import group_input
from e2e_runs import group_runs
from e2e_safety import group_safety
from e2e_streams import ROWS, group_bitrates, group_rates
from e2e_tags import group_mpeg_input, group_tags


# Each group by the name ctest gives it; bitrates:ROW takes its row.
GROUPS = {
    "rates": group_rates,
    "input": group_input,
    "host": group_host,
    "runs": group_runs,
    "batch": group_batch,
    "safety": group_safety,
    "mpeg_input": group_mpeg_input,
    "tags": group_tags,
}
GROUPS.update({"bitrates:" + row: (lambda install, work, row=row: group_bitrates(install, work, row))
               for row in ROWS})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    failed = GROUPS[args.group](Installation(args.build), args.work)
    print("\n%s" % ("all passed" if not failed else "%d failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
