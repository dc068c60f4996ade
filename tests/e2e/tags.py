#!/usr/bin/env python3
"""End-to-end runs of MPEG audio input under Wine, through ruvexhost.exe, the
real Ruvex.dll and the real Tobrel.dll, checked with Debian's mpg123, ffmpeg
and ffprobe.

    tags.py --build BUILD_DIR --work WORK_DIR GROUP

GROUP is "mpeg-input" (MP1, MP2 and MP3 files and pipes, and the ffmpeg
pipe a refusal proposes). The installation and the prefix are e2e.py's.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

# Layer II at 192 kbit/s of an input that was MPEG already, against the
# decoded input (measured; the floor is e2e.py's margin below).
MPEG_INPUT_SNR = {"mp1": 39.1, "mp2": 39.0, "mp3": 40.9, "mp3-pipe-long": 52.8}


def mpg123_decode(path, work):
    """What mpg123 makes of a stream (gapless, as it reads a LAME tag)."""
    out = os.path.join(work, os.path.basename(path) + ".mpg123.wav")
    subprocess.run(["mpg123", "-q", "-e", "f32", "-w", out, path], check=True)
    _, samples = e2e.read_wav_float(out)
    os.remove(out)
    return samples


def report_value(out, key):
    m = re.search(r"^%s:\s+(.*)$" % key, out, re.M)
    return m.group(1) if m else ""


def check_transcode(install, work, name, path, stdin, reference, layer_name):
    """Encodes one MPEG input into Layer II at 192 kbit/s and returns what is
    wrong: the run, the samples read (all the decoder gives, no more), and
    the stream against the decoded input."""
    output = os.path.join(work, name + ".out.mp2")
    if os.path.exists(output):
        os.remove(output)
    args = ["--layer", "2", "--rate", "44100", "--bitrate", "192", "--output", e2e.windows_path(output)]
    rc, out, err = install.encode("-" if stdin is not None else path, args, stdin)
    if rc != 0 or err.strip():
        return ["rc %s, %r" % (rc, err.strip())], None
    fails = []
    if not report_value(out, "format").endswith("MPEG Layer " + layer_name):
        fails.append("format %r" % report_value(out, "format"))
    frames = int(re.search(r"(\d+) frames", report_value(out, "input")).group(1))
    if frames != len(reference):
        fails.append("%d sample frames read, mpg123 decodes %d" % (frames, len(reference)))
    decoded_path = os.path.join(work, name + ".out.wav")
    rc, err = e2e.decode(output, 2, 44100, decoded_path)
    if rc != 0 or err:
        return fails + ["decoder: %s" % err], None
    _, decoded = e2e.read_wav_float(decoded_path)
    os.remove(decoded_path)
    lag = e2e.align(decoded, reference)
    quality, _ = e2e.snr(decoded, reference, lag)
    floor = MPEG_INPUT_SNR[name.split(":")[0]] - e2e.MARGIN_DB
    if quality < floor:
        fails.append("SNR %.1f dB below %.1f" % (quality, floor))
    return fails, quality


def group_mpeg_input(install, work):
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    e2e.write_wav(base_wav, 44100, 2, 16)
    long_wav = os.path.join(work, "long.wav")
    e2e.write_wav(long_wav, 44100, 2, 16, seconds=70)

    # Layer III from lame (with its LAME tag: the decoders drop its delay),
    # Layer II from twolame, Layer I from the installation itself (Debian
    # has no other Layer I encoder). The long one passes a megabyte, the
    # part of a pipe the reader keeps for going back.
    mp3 = os.path.join(work, "in.mp3")
    subprocess.run(["lame", "--quiet", "-b", "128", base_wav, mp3], check=True)
    mp2 = os.path.join(work, "in.mp2")
    subprocess.run(["twolame", "--quiet", "-b", "192", base_wav, mp2], check=True)
    long_mp3 = os.path.join(work, "long.mp3")
    subprocess.run(["lame", "--quiet", "-b", "160", long_wav, long_mp3], check=True)
    mp1 = os.path.join(work, "in.mp1")
    if os.path.exists(mp1):
        os.remove(mp1)
    rc, _, err = install.encode(base_wav, ("--layer", "1", "--rate", "44100", "--bitrate", "384",
                                           "--output", e2e.windows_path(mp1)))
    if rc != 0:
        print("making the Layer I input failed: %s" % err)
        return 1

    print("%-22s %7s  %s" % ("input", "SNR dB", "result"))
    streams = {}
    for name, path, pipe, layer_name in [
            ("mp1", mp1, False, "I"), ("mp2", mp2, False, "II"), ("mp3", mp3, False, "III"),
            ("mp3:pipe", mp3, True, "III"), ("mp3-pipe-long", long_mp3, True, "III")]:
        reference = mpg123_decode(path, work)
        stdin = open(path, "rb").read() if pipe else None
        fails, quality = check_transcode(install, work, name, path, stdin, reference, layer_name)
        output = os.path.join(work, name + ".out.mp2")
        # A pipe is read as the file is: the same stream.
        if not fails and pipe and name.split(":")[0] in streams and \
                open(output, "rb").read() != streams[name.split(":")[0]]:
            fails.append("stream differs from the file's")
        if not fails:
            streams[name] = open(output, "rb").read()
        print("%-22s %7s  %s" % (name, "%.1f" % quality if quality else "-", "; ".join(fails) or "ok"))
        failed += bool(fails)

    # What libsndfile cannot read is refused before anything is stored, and
    # the refusal gives the ffmpeg pipe that does the same run: run as given
    # (from the input's folder, with this installation's program), it must
    # make the stream the refused run would have made.
    print()
    m4a = os.path.join(work, "song.m4a")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", base_wav, "-c:a", "aac", "-b:a", "192k", m4a],
                   check=True)
    settings_before = open(install.settings_file(), "rb").read()
    expected_output = os.path.join(work, "song.mp3")
    if os.path.exists(expected_output):
        os.remove(expected_output)
    env = install.environment()
    ruvexhost = os.path.join(install.folder, "ruvexhost.exe")
    p = subprocess.run(["wine", ruvexhost, "encode", "--layer", "3", "song.m4a"], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    m = re.search(r"pipe it in: (ffmpeg .*) \| ruvexhost (encode .*)$", p.stderr.strip())
    fails = []
    if p.returncode != 1 or not m or "not a sound file" not in p.stderr:
        fails.append("rc %s, %r" % (p.returncode, p.stderr.strip()))
    elif open(install.settings_file(), "rb").read() != settings_before or os.path.exists(expected_output):
        fails.append("the refused run stored settings or wrote %s" % expected_output)
    else:
        feed = subprocess.Popen(shlex.split(m.group(1)), cwd=work, stdout=subprocess.PIPE)
        run = subprocess.run(["wine", ruvexhost, *shlex.split(m.group(2).replace("\\", "\\\\"))], cwd=work,
                             env=env, stdin=feed.stdout, capture_output=True, text=True, timeout=60)
        feed.stdout.close()
        feed.wait()
        info, _ = e2e.probe(expected_output) if os.path.exists(expected_output) else ({}, "")
        if run.returncode != 0 or feed.returncode != 0 or info.get("codec_name") != "mp3":
            fails.append("the proposed pipe: rc %s/%s, %r, output %s" % (feed.returncode, run.returncode,
                                                                         run.stderr.strip(), info))
    print("%-22s %s" % ("unreadable-m4a", "; ".join(fails) or "ok: " + p.stderr.strip()))
    failed += bool(fails)
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("group")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    install = e2e.Installation(args.build)
    install.configure(2, 44100, 192, os.path.join(args.work, "from-settings.mp2"))
    if args.group == "mpeg-input":
        failed = group_mpeg_input(install, args.work)
    else:
        parser.error("unknown group " + args.group)
    print("\n%s" % ("all passed" if not failed else "%d failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
