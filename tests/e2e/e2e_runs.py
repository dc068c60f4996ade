"""The runs group: a run as it goes, the order of the blocks, a stuck
encoder, Ctrl-C."""

import os
import re
import shutil
import subprocess
import time

from e2e_common import (INSTALL_FOLDER, check_refusal, interrupt_when, names_output, probe, read_ini,
                        windows_path, with_data_size, write_wav)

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
    once ready(stderr so far) holds, sends SIGINT. Returns (rc, stdout,
    stderr); rc None: no end."""
    p = subprocess.Popen(["wine", os.path.join(install.folder, "ruvexhost.exe"), *args], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=install.environment())
    return interrupt_when(p, ready, watch="stderr", feed=stdin)[:3]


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
    if os.path.exists(os.path.join(work, "base.mp2")):
        os.remove(os.path.join(work, "base.mp2"))
    started = time.time()
    # Blocks of one frame: the encoder's fourth Write never returns.
    rc, out, err = install.run(["encode", "--quiet", "--overwrite", "--block", "4608", windows_path(base_wav)],
                               folder=stuck,
                               extra_env={"RUVEX_STANDIN_STALL_AFTER": "3", "RUVEXHOST_STALL_SECONDS": "2"},
                               timeout=40)
    # Held in the plug-in's pump thread, or in the host's own before the
    # pump's first call, by when the fourth Write comes.
    held = "did not return within 2 s" if "a Write into the plug-in" in err else "Close did not return within 2 s"
    message = [held, "run abandoned", "nothing was written to " + windows_path(os.path.join(work, "base.mp2"))]
    failed += check_refusal("stuck-encoder", rc, err, os.path.join(work, "base.mp2"), message)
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
