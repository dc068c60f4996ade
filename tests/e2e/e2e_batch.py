"""The batch group: several inputs and folders in one encode command, each
file a run of its own through the plug-in, a line per file, a summary, and
failures that leave the other files alone."""

import os
import re
import shutil
import subprocess
import time

from e2e_common import check_refusal, probe, read_ini, windows_path, write_wav

# Inputs of different lengths, so that each stream shows which input it
# came from: a run that wrote into an earlier file's output shows as a
# missing stream and a wrong length.
ALBUM = [("01 intro.flac", 1.0), ("02 Song.wav", 1.5), ("03 end.aiff", 2.0)]


def seconds_of(path):
    """The audio a Layer II stream holds, from its packets, in seconds."""
    packets = int(probe(path)[0].get("nb_read_packets", "0") or 0)
    return packets * 1152 / 44100.0


def make_album(work, name):
    """A folder of three sound files, a picture and a text file, and a
    subfolder with a sound file of its own, which is not taken."""
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "extra"))
    for file, seconds in ALBUM:
        wav = os.path.join(work, "src-%s.wav" % seconds)
        write_wav(wav, 44100, 2, 16, seconds=seconds)
        subprocess.run(["sox", "-V1", wav, os.path.join(folder, file)], check=True)
    for other in ("cover.jpg", "notes.txt"):
        with open(os.path.join(folder, other), "wb") as f:
            f.write(b"not audio")
    shutil.copy(os.path.join(work, "src-1.0.wav"), os.path.join(folder, "extra", "bonus.wav"))
    return folder


def beside(folder, file, ext=".mp2"):
    return os.path.join(folder, os.path.splitext(file)[0] + ext)


def summary(out):
    m = re.search(r"^summary:  (.*)$", out, re.M)
    return m.group(1) if m else ""


def encoded_lines(out):
    return re.findall(r"^encoded:  (.*?) -> (.*?) \(/.*\), ([0-9.]+) s of audio, [0-9.]+x real time$", out, re.M)


def skipped_lines(out):
    return re.findall(r"^skipped:  (.*?): (.*)$", out, re.M)


def counts(out):
    """(encoded, total, skipped, failed) from the summary."""
    m = re.match(r"([0-9]+) of ([0-9]+) files? encoded, ([0-9]+) skipped, ([0-9]+) failed", summary(out))
    return tuple(map(int, m.groups())) if m else None


def group_batch(install, work):
    failed = 0
    settings = install.settings_file()

    def report(name, problems, detail):
        print("%-26s %s" % (name, "; ".join(problems) if problems else "ok: " + detail))
        return bool(problems)

    def run(*args):
        return install.run(["encode", "--quiet", *args])

    print("%-26s %s" % ("batch", "result"))
    stored = os.path.join(work, "stored.mp2")
    install.configure(2, 44100, 192, stored)
    before = read_ini(settings)[1]

    # A folder: its sound files in order of name, each beside itself, not
    # its subfolder's; the stored output path stays as it was.
    album = make_album(work, "album")
    rc, out, err = run(windows_path(album))
    lines = encoded_lines(out)
    want = [(windows_path(os.path.join(album, f)), windows_path(beside(album, f)), "%.3f" % s) for f, s in ALBUM]
    # Every entry of the folder is named: the other files and the subfolder
    # as skipped, with why.
    others = sorted(n for n, _ in skipped_lines(out))
    want_others = sorted(windows_path(os.path.join(album, n)) for n in ("cover.jpg", "notes.txt", "extra"))
    problems = [p for p, bad in [
        ("rc %s, %r" % (rc, err.strip()), rc != 0 or err),
        ("lines %r, expected %r" % (lines, want), [(a, b) for a, b, _ in lines] != [(a, b) for a, b, _ in want]),
        ("skipped %r" % others, others != want_others),
        ("summary %r" % summary(out), not summary(out).startswith("3 of 6 files encoded, 3 skipped, 0 failed; "
                                                                  "4.500 s of audio in ")),
        ("the subfolder's file was encoded", os.path.exists(os.path.join(album, "extra", "bonus.mp2"))),
        ("%s was written" % stored, os.path.exists(stored)),
        ("the settings file changed", read_ini(settings)[1] != before)] if bad]
    for file, seconds in ALBUM:
        got = seconds_of(beside(album, file)) if os.path.exists(beside(album, file)) else 0
        # Layer II holds the input, the filterbank's delay and at most a frame more.
        if not seconds <= got <= seconds + 2 * 1152 / 44100.0:
            problems.append("%s holds %.3f s, its input %.1f s" % (beside(album, file), got, seconds))
    failed += report("folder", problems, summary(out))

    # The same stream as the file on its own.
    single = os.path.join(work, "single.mp2")
    if os.path.exists(single):
        os.remove(single)
    rc, out, err = run("--output", windows_path(single), windows_path(os.path.join(album, ALBUM[1][0])))
    install.configure(2, 44100, 192, stored)
    same = rc == 0 and os.path.exists(beside(album, ALBUM[1][0])) and \
        open(single, "rb").read() == open(beside(album, ALBUM[1][0]), "rb").read()
    failed += report("same-as-single-run", [] if same else ["rc %s, %r, streams differ" % (rc, err.strip())],
                     "byte for byte")

    # One worker takes the files one after another through one load of the
    # plug-in; its streams are those of the folder run above.
    in_turn = os.path.join(work, "in-turn")
    shutil.rmtree(in_turn, ignore_errors=True)
    rc, out, err = run("--jobs", "1", "--output-dir", windows_path(in_turn), windows_path(album))
    differ = [f for f, _ in ALBUM if not os.path.exists(beside(in_turn, f)) or
              open(beside(in_turn, f), "rb").read() != open(beside(album, f), "rb").read()]
    failed += report("one-worker-same-streams", [] if rc == 0 and not differ else
                     ["rc %s, %r, differ: %r" % (rc, err.strip(), differ)], "byte for byte")

    # The plug-in's Close sleeps 30 ms at least, its pump looks for its
    # release every 100 ms: ruvexhost ends those sleeps once what they wait
    # for has happened, so a short run takes less than one of them.
    short = os.path.join(work, "short.wav")
    write_wav(short, 44100, 2, 16, seconds=0.1)
    times = []
    for _ in range(3):
        rc, out, err = run("--overwrite", "--output", windows_path(os.path.join(work, "short.mp2")),
                           windows_path(short))
        m = re.search(r"^time:     ([0-9.]+) s$", out, re.M)
        times.append(float(m.group(1)) if rc == 0 and m else 99)
    install.configure(2, 44100, 192, stored)
    failed += report("short-run-no-sleeps", [] if min(times) < 0.025 else ["runs took %r s" % times],
                     "runs of %s s" % ", ".join("%.3f" % t for t in times))

    # Again: the streams of the first run are no inputs, and each existing
    # one is reported while the others still go; --overwrite replaces them.
    rc, out, err = run(windows_path(album))
    errs = err.strip().splitlines()
    earlier = [n for n, why in skipped_lines(out) if "from an earlier run" in why]
    ok = rc == 1 and len(errs) == 3 and all("exists: add --overwrite to replace it" in l for l in errs) and \
        counts(out) == (0, 9, 6, 3) and len(earlier) == 3 and "; failed: " in summary(out)
    failed += report("folder-again", [] if ok else ["rc %s, %r %r" % (rc, out, err)], summary(out))
    rc, out, err = run("--skip-existing", windows_path(album))
    failed += report("folder-skip-existing", [] if rc == 0 and not err and counts(out) == (0, 9, 9, 0) else
                     ["rc %s, %r %r" % (rc, out, err)], summary(out))
    rc, out, err = run("--overwrite", windows_path(album))
    failed += report("folder-overwrite", [] if rc == 0 and counts(out) == (3, 9, 6, 0) else
                     ["rc %s, %r %r" % (rc, out, err)], summary(out))

    # Files named one by one, a broken one between: it is reported by name
    # and the others are encoded.
    loose = os.path.join(work, "loose")
    shutil.rmtree(loose, ignore_errors=True)
    os.makedirs(loose)
    first, broken, missing, last = (os.path.join(loose, n) for n in ("a.wav", "b.wav", "c.wav", "d.flac"))
    shutil.copy(os.path.join(work, "src-1.0.wav"), first)
    with open(broken, "wb") as f:
        f.write(b"This is plain text, not audio.\n")
    shutil.copy(os.path.join(album, ALBUM[0][0]), last)
    rc, out, err = run(*map(windows_path, (first, broken, missing, last)))
    errs = err.strip().splitlines()
    problems = [p for p, bad in [
        ("rc %s" % rc, rc != 1),
        ("stderr %r" % err, len(errs) != 2 or not errs[0].startswith("ruvexhost: %s: not a sound file" %
                                                                       windows_path(broken)) or
         not errs[1].startswith("ruvexhost: %s: cannot open the file" % windows_path(missing))),
        ("outputs missing", not (os.path.exists(beside(loose, "a.wav")) and os.path.exists(beside(loose, "d.flac")))),
        ("summary %r" % summary(out), not summary(out).endswith("; failed: %s, %s" % (windows_path(broken),
                                                                                    windows_path(missing))) or
         counts(out) != (2, 4, 0, 2))] if bad]
    failed += report("bad-file-between", problems, summary(out))

    # Files named from the folder the command starts in, their streams in
    # another: the output's folder stays current across the runs, and the
    # second input is still the one named.
    elsewhere = os.path.join(work, "elsewhere")
    shutil.rmtree(elsewhere, ignore_errors=True)
    os.makedirs(elsewhere)
    rc, out, err = install.run(["encode", "--quiet", "--jobs", "1", "--output-dir", windows_path(elsewhere),
                                "a.wav", "d.flac"], cwd=loose)
    made = sorted(os.listdir(elsewhere))
    failed += report("relative-names", [] if rc == 0 and not err and made == ["a.mp2", "d.mp2"] and
                     counts(out) == (2, 2, 0, 0) else ["rc %s, %r %r, made %r" % (rc, out, err, made)],
                     ", ".join(made))

    # A \\?\ name is taken as it stands: a trailing dot, which any other
    # name loses, stays, and the file is found.
    odd = os.path.join(loose, "odd.wav.")
    shutil.copy(first, odd)
    rc, out, err = run("--jobs", "1", "--overwrite", "\\\\?\\" + windows_path(odd), windows_path(first))
    failed += report("literal-name", [] if rc == 0 and not err and counts(out) == (2, 2, 0, 0) and
                     os.path.exists(os.path.join(loose, "odd.mp2")) else ["rc %s, %r %r" % (rc, out, err)],
                     summary(out))

    # Two folders whose names differ in case only, which Wine keeps apart:
    # each stream goes into its own, whole.
    cased = os.path.join(work, "cased")
    shutil.rmtree(cased, ignore_errors=True)
    inputs = [os.path.join(cased, "Disc", "a.wav"), os.path.join(cased, "disc", "b.wav")]
    for path in inputs:
        os.makedirs(os.path.dirname(path))
        shutil.copy(first, path)
    rc, out, err = run("--jobs", "1", *map(windows_path, inputs))
    made = [sorted(os.listdir(os.path.dirname(path))) for path in inputs]
    held = [seconds_of(beside(os.path.dirname(path), os.path.basename(path))) for path in inputs
            if os.path.exists(beside(os.path.dirname(path), os.path.basename(path)))]
    whole = len(held) == 2 and all(1.0 <= got <= 1.0 + 2 * 1152 / 44100.0 for got in held)
    failed += report("folders-differing-in-case", [] if rc == 0 and not err and whole and
                     made == [["a.mp2", "a.wav"], ["b.mp2", "b.wav"]] else
                     ["rc %s, %r, made %r, seconds %r" % (rc, err.strip(), made, held)],
                     ", ".join("%.3f s" % got for got in held))

    # Two inputs with one output: the second is refused, not written over
    # the first's stream.
    shutil.copy(first, os.path.join(loose, "d.wav"))
    rc, out, err = run("--overwrite", windows_path(last), windows_path(os.path.join(loose, "d.wav")))
    failed += check_refusal("same-output-twice", rc, err, None,
                            ["%s: its output %s is already that of %s" % (windows_path(os.path.join(loose, "d.wav")),
                                                                          windows_path(beside(loose, "d.wav")),
                                                                          windows_path(last))])

    # Into one folder with --output-dir, options stored once for all files.
    outdir = os.path.join(work, "outdir")
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    rc, out, err = run("--layer", "3", "--bitrate", "128", "--output-dir", windows_path(outdir), windows_path(album))
    made = sorted(os.listdir(outdir))
    values = read_ini(settings)[0]
    problems = [p for p, bad in [
        ("rc %s, %r" % (rc, err.strip()), rc != 0 or err),
        ("made %r" % made, made != sorted(os.path.splitext(f)[0] + ".mp3" for f, _ in ALBUM)),
        ("codec %r" % probe(os.path.join(outdir, made[0]))[0].get("codec_name") if made else "none",
         not made or probe(os.path.join(outdir, made[0]))[0].get("codec_name") != "mp3"),
        ("stored lines %d" % out.count("stored:   "), out.count("stored:   ") != 1),
        ("settings %r" % values, values.get("ENCLAYER") != b"3" or values.get("ENCBITRATE") != b"128" or
         values.get("OUTFILENAME") != windows_path(stored).encode())] if bad]
    failed += report("output-dir", problems, ", ".join(made))

    # A folder --output-dir names that is not there yet is made, with the
    # folders above it, and said.
    install.configure(2, 44100, 192, stored)
    made_dir = os.path.join(work, "new", "mp2 here")
    shutil.rmtree(os.path.join(work, "new"), ignore_errors=True)
    rc, out, err = run("--output-dir", windows_path(made_dir), windows_path(first))
    ok = rc == 0 and not err and os.path.exists(os.path.join(made_dir, "a.mp2")) and \
        "created:  %s" % windows_path(made_dir) in out
    failed += report("output-dir-created", [] if ok else ["rc %s, %r %r" % (rc, out, err)], windows_path(made_dir))

    # Refused before any file: what would refuse every one of them.
    install.configure(2, 44100, 192, stored)
    before = read_ini(settings)[1]
    for name, args, message in [
            ("output-with-several", ["--output", windows_path(stored), windows_path(first), windows_path(last)],
             ["--output names one file, and there are 2 inputs: use --output-dir DIR", "nothing was stored"]),
            ("output-with-folder", ["--output", windows_path(stored), windows_path(album)],
             ["is a folder of inputs: use --output-dir DIR"]),
            ("output-and-output-dir", ["--output", windows_path(stored), "--output-dir", windows_path(outdir),
                                       windows_path(first)], ["--output and --output-dir cannot go together"]),
            ("pipe-among-several", ["-", windows_path(first)], ["- (standard input) can only be the one input"]),
            ("bitrate-for-all", ["--bitrate", "100", windows_path(album)],
             ["--bitrate 100 is not a Layer II bitrate at 44100 Hz", "nothing was stored; no file was encoded"])]:
        rc, out, err = run(*args)
        failed += check_refusal(name, rc, err, None, message)
        if read_ini(settings)[1] != before:
            failed += report(name, ["the settings file changed"], "")

    # Without an encoder no file can be encoded: the first says why, and
    # the rest are not tried (one at a time, so that there is one first).
    tobrel = os.path.join(install.folder, "Tobrel.dll")
    os.rename(tobrel, tobrel + ".away")
    try:
        rc, out, err = run("--overwrite", "--jobs", "1", windows_path(album))
    finally:
        os.rename(tobrel + ".away", tobrel)
    lines = err.strip().splitlines()
    ok = rc == 1 and len(lines) == 1 and "Tobrel.dll did not load" in lines[0] and \
        "without an encoder, the files after it were not tried" in lines[0] and \
        re.match(r"0 of 9 files encoded, [0-9]+ skipped, 1 failed, [0-9]+ not started", summary(out))
    failed += report("no-encoder-once", [] if ok else ["rc %s, %r %r" % (rc, summary(out), err)], summary(out))

    # What the batch keeps of each file is a few names: 3000 files cost the
    # parent no more memory than a few do. Empty files, so that each is
    # refused at once by the one worker; the parent's peak resident size is
    # read while it runs.
    folder = os.path.join(work, "many")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    peaks = []
    for count in (3, 3000):
        for i in range(len(os.listdir(folder)), count):
            open(os.path.join(folder, "t%04d.wav" % i), "wb").close()
        p = subprocess.Popen(["wine", os.path.join(install.folder, "ruvexhost.exe"), "encode", "--quiet",
                              "--jobs", "1", windows_path(folder)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=install.environment())
        peak = 0
        while p.poll() is None:
            try:
                status = open("/proc/%d/status" % p.pid).read()
                peak = max(peak, int(re.search(r"^VmHWM:\s+([0-9]+) kB", status, re.M).group(1)))
            except (OSError, AttributeError):
                pass
            time.sleep(0.02)
        peaks.append(peak / 1024.0)
    ok = 0 < peaks[0] and peaks[1] < peaks[0] + 16
    failed += report("many-files-little-memory", [] if ok else ["the parent's peak: %.1f MB for 3 files, %.1f MB "
                                                                "for 3000" % tuple(peaks)],
                     "the parent's peak: %.1f MB for 3 files, %.1f MB for 3000" % tuple(peaks))
    return failed
