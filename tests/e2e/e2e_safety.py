"""The safety group: the converter keeps every file safe when two programs
run at once, when it is killed, when the disk fills, when another program
holds an output open, at a Ctrl-C at any moment, and whatever a file is
named. Every check looks at the files themselves: an output is either the
file that was there before, byte for byte, or a whole new stream of its own
input's length; the settings file is always whole.

RUVEX_STRESS=1 runs more kill trials."""

import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import threading
import time

from e2e_common import INSTALL_FOLDER, interrupt_when, read_ini, windows_path, write_wav

STRESS = os.environ.get("RUVEX_STRESS") == "1"
SAMPLE_RATE = 44100
CODECS = {1: "mp1", 2: "mp2", 3: "mp3"}


def report(name, problems, detail):
    print("%-28s %s" % (name, "; ".join(problems[:6]) if problems else "ok: " + detail))
    return bool(problems)


def make_tracks(folder, lengths, prefix="t"):
    """WAV files of the given lengths in seconds, each length its own, so
    that a stream shows which input it came from."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    names = []
    for i, seconds in enumerate(lengths):
        name = "%s%02d.wav" % (prefix, i + 1)
        write_wav(os.path.join(folder, name), SAMPLE_RATE, 2, 16, seconds=seconds)
        names.append(name)
    return names


def tracks_with_older_outputs(folder, lengths):
    """Tracks as make_tracks makes them, each with an older file where its
    Layer II stream goes ("an older file N"); the outputs' paths."""
    outputs = [os.path.join(folder, n[:-4] + ".mp2") for n in make_tracks(folder, lengths)]
    for i, path in enumerate(outputs):
        with open(path, "wb") as f:
            f.write(b"an older file %d" % i)
    return outputs


def decoded(path):
    """(codec, seconds) of a stream as ffmpeg decodes it; (None, 0) when it
    does not."""
    p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                        "-of", "default=nw=1:nk=1", path], capture_output=True, text=True)
    codec = p.stdout.strip() or None
    if codec is None:
        return None, 0.0
    p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-"],
                       capture_output=True)
    return codec, len(p.stdout) / 2.0 / SAMPLE_RATE


def whole_stream(path, seconds, layer):
    """Why path is not a whole stream of seconds at layer, or None."""
    if not os.path.exists(path):
        return "%s is missing" % os.path.basename(path)
    codec, got = decoded(path)
    # Layers I and II end with the filterbank's delay and the last frame's
    # rest; Layer III's tag makes it gapless.
    if codec != CODECS[layer] or not seconds - 0.002 <= got <= seconds + 3 * 1152.0 / SAMPLE_RATE:
        return "%s: %s, %.3f s, expected %s of %.3f s" % (os.path.basename(path), codec, got, CODECS[layer], seconds)
    return None


def contents(path):
    return open(path, "rb").read() if os.path.exists(path) else None


def leftovers(folder):
    return sorted(f for f in os.listdir(folder) if f.startswith("~ruvexhost-") or f.endswith(".tmp"))


def settings_whole(raw):
    """Whether the settings file's bytes hold the section and all four keys."""
    values = {}
    for line in raw.split(b"\r\n"):
        if b"=" in line:
            k, v = line.split(b"=", 1)
            values[k] = v
    return raw.startswith(b"[RUVEX]") and all(k in values for k in (b"ENCFREQ", b"ENCBITRATE", b"ENCLAYER",
                                                                     b"OUTFILENAME"))


class Watcher(threading.Thread):
    """Reads the settings file over and over while others run: each read
    must find it whole."""

    def __init__(self, path):
        super().__init__()
        self.path, self.stop, self.reads, self.torn = path, False, 0, 0

    def run(self):
        while not self.stop:
            try:
                raw = open(self.path, "rb").read()
            except FileNotFoundError:
                raw = b""
            self.reads += 1
            self.torn += not settings_whole(raw)
            time.sleep(0.001)


def workers_left(install):
    """The worker processes of this prefix's ruvexhost still running."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = open("/proc/%s/cmdline" % pid, "rb").read()
            environ = open("/proc/%s/environ" % pid, "rb").read()
        except OSError:
            continue
        if b"--worker" in cmdline and b"ruvexhost" in cmdline and \
                b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode() + b"\0" in environ:
            left.append(int(pid))
    return left


def no_workers_after(install, seconds=10):
    """Waits until no worker is left; those still there after seconds."""
    deadline = time.time() + seconds
    while workers_left(install) and time.time() < deadline:
        time.sleep(0.1)
    return workers_left(install)


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def start_to_files(install, args, folder):
    """Like start, with standard output and error in files: a process that
    outlives the run cannot keep a pipe of ours open."""
    out, err = open(os.path.join(folder, "run.out"), "wb+"), open(os.path.join(folder, "run.err"), "wb+")
    p = subprocess.Popen(["wine", os.path.join(install.folder, "ruvexhost.exe"), *args], stdin=subprocess.DEVNULL,
                         stdout=out, stderr=err, env=install.environment())
    return p, out, err


def finish_files(p, out, err, timeout=30):
    """Waits (or kills after timeout: returncode None); the texts are each
    file's first and last 32 KB, however much a runaway process wrote."""
    try:
        p.wait(timeout=timeout)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = None
    texts = []
    for f in (out, err):
        size = f.seek(0, os.SEEK_END)
        f.seek(0)
        text = f.read(65536)
        if size > 65536:
            f.seek(max(65536, size - 32768))
            text = text[:32768] + b"\n...\n" + f.read()
        texts.append(text.decode("utf-8", "replace"))
        f.close()
    return (rc,) + tuple(texts)


def start(install, args, env=None, cwd=None, stdin=subprocess.DEVNULL):
    return subprocess.Popen(["wine", os.path.join(install.folder, "ruvexhost.exe"), *args], stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env or install.environment(),
                            cwd=cwd)


def finish(p, timeout=120):
    try:
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def summary(out):
    m = re.search(r"^summary:  (.*)$", out, re.M)
    return m.group(1) if m else ""


def concurrent_runs(install, work):
    """Two batches on one settings file, one of them storing an option, and
    another host of the plug-in opening during them: each batch keeps the
    settings it started with, each stream lands in its own file, the other
    host's in the stored OUTFILENAME, and the settings file is never seen
    torn."""
    failed = 0
    stored = os.path.join(work, "stored.mp2")
    install.configure(2, SAMPLE_RATE, 192, stored)
    lengths_a = [0.30 + 0.02 * i for i in range(12)]
    lengths_b = [0.55 + 0.02 * i for i in range(12)]
    dir_a, dir_b = os.path.join(work, "batch-a"), os.path.join(work, "batch-b")
    names_a, names_b = make_tracks(dir_a, lengths_a, "a"), make_tracks(dir_b, lengths_b, "b")
    out_a, out_b = os.path.join(work, "out-a"), os.path.join(work, "out-b")
    for d in (out_a, out_b):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    if os.path.exists(stored):
        os.remove(stored)
    watcher = Watcher(install.settings_file())
    watcher.start()
    a = start(install, ["encode", "--quiet", "--output-dir", windows_path(out_a), windows_path(dir_a)])
    # B starts once A has read the settings (its first line says where from)
    # and stores Layer I for itself and for later runs.
    first = a.stdout.readline().decode()
    b = start(install, ["encode", "--quiet", "--layer", "1", "--output-dir", windows_path(out_b),
                        windows_path(dir_b)])
    # Another host of the plug-in, as a user's program, meanwhile: it reads
    # the stored settings and writes where they say.
    foreign = subprocess.run(["wine", os.path.join(install.build, "bin", "foreign_host.exe"),
                              "C:\\%s\\Ruvex.dll" % INSTALL_FOLDER, "1"], capture_output=True,
                             env=install.environment(), timeout=60)
    rc_a, rest_a, err_a = finish(a)
    rc_b, out_b_text, err_b = finish(b)
    watcher.stop = True
    watcher.join()
    out_a_text = first + rest_a
    problems = []
    for rc, out, err, n in ((rc_a, out_a_text, err_a, "A"), (rc_b, out_b_text, err_b, "B")):
        if rc != 0 or err.strip() or not summary(out).startswith("12 of 12 files encoded, 0 skipped, 0 failed"):
            problems.append("batch %s: rc %s, %r, %r" % (n, rc, summary(out), err.strip()[-300:]))
    for folder, names, lengths, layer in ((out_a, names_a, lengths_a, 2), (out_b, names_b, lengths_b, 1)):
        for name, seconds in zip(names, lengths):
            why = whole_stream(os.path.join(folder, name[:-4] + ".mp%d" % layer), seconds, layer)
            if why:
                problems.append(why)
        if os.path.isdir(folder) and leftovers(folder):
            problems.append("left in %s: %r" % (folder, leftovers(folder)))
    values = read_ini(install.settings_file())[0]
    if values != {"ENCFREQ": b"44100", "ENCBITRATE": b"192", "ENCLAYER": b"1",
                  "OUTFILENAME": windows_path(stored).encode()}:
        problems.append("the settings file holds %r" % values)
    if foreign.returncode != 0 or decoded(stored)[0] not in ("mp1", "mp2"):
        problems.append("the other host: rc %s, %r, its stream %s" % (foreign.returncode, foreign.stdout[-200:],
                                                                     decoded(stored)))
    if watcher.torn:
        problems.append("the settings file was read torn %d times in %d reads" % (watcher.torn, watcher.reads))
    failed += report("two-batches-and-a-host", problems,
                     "24 streams in their own files, settings whole in %d reads" % watcher.reads)
    return failed


def concurrent_stores(install, work):
    """Eight runs at once, each storing its own bitrate and rate: the
    settings file ends whole, with one run's set and the rest of the file
    kept, and was never seen torn."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    with open(install.settings_file(), "ab") as f:
        f.write(b"[OTHER]\r\nKEPT=yes\r\n")
    src = os.path.join(work, "store.wav")
    write_wav(src, SAMPLE_RATE, 2, 16, seconds=0.3)
    sets = [(r, k) for r in (44100, 48000) for k in (128, 160, 192, 224)]
    watcher = Watcher(install.settings_file())
    watcher.start()
    runs = [start(install, ["encode", "--quiet", "--overwrite", "--rate", str(r), "--bitrate", str(k), "--output",
                            windows_path(os.path.join(work, "store-%d-%d.mp2" % (r, k))), windows_path(src)])
            for r, k in sets]
    results = [finish(p) for p in runs]
    watcher.stop = True
    watcher.join()
    values, raw = read_ini(install.settings_file())
    problems = ["rc %s, %r" % (rc, err.strip()) for rc, _, err in results if rc != 0]
    chosen = (int(values.get("ENCFREQ", b"0")), int(values.get("ENCBITRATE", b"0")))
    if chosen not in sets or values.get("OUTFILENAME") != windows_path(
            os.path.join(work, "store-%d-%d.mp2" % chosen)).encode() or b"[OTHER]\r\nKEPT=yes" not in raw:
        problems.append("the settings file holds %r" % raw)
    if watcher.torn:
        problems.append("the settings file was read torn %d times in %d reads" % (watcher.torn, watcher.reads))
    return report("eight-stores-at-once", problems, "%r stored, whole in %d reads" % (chosen, watcher.reads))


def kills(install, work):
    """SIGTERM and SIGKILL at random moments of a batch that replaces older
    outputs, and of a run that stores options: every output is the old file
    or a whole new stream, no empty file appears, the settings file stays
    whole, and the next run removes what the killed ones left and names it."""
    failed = 0
    rng = random.Random(20261231)
    trials = 60 if STRESS else 10
    stored = os.path.join(work, "stored.mp2")
    install.configure(2, SAMPLE_RATE, 192, stored)
    folder = os.path.join(work, "killed")
    lengths = [8.0 + 0.5 * i for i in range(6)]
    outputs = tracks_with_older_outputs(folder, lengths)
    problems, replaced, seen, named = [], 0, set(), set()
    unborn = 0
    scratch = os.path.join(work, "killed-runs")
    os.makedirs(scratch, exist_ok=True)

    def cleaned(out):
        return set(re.findall(r"^cleaned:  .*\\(~ruvexhost-[^,]*), ", out, re.M))
    for trial in range(trials):
        before = [contents(p) for p in outputs]
        settings_before = contents(install.settings_file())
        how = (signal.SIGTERM, signal.SIGKILL)[trial % 2]
        storing = trial % 3 == 2
        args = ["encode", "--quiet", "--overwrite"] + (["--bitrate", ("160", "192")[trial % 2]] if storing else [])
        p, out, err = start_to_files(install, args + [windows_path(folder)], scratch)
        time.sleep(rng.uniform(0.03, 0.25) if storing else rng.uniform(0.05, 0.8))
        p.send_signal(how)
        named |= cleaned(finish_files(p, out, err)[1])
        # The workers of a killed batch end with it. One whose parent was
        # killed while Wine was still making it stays in Wine's start-up,
        # with one thread, before any code of ours has run: counted, and
        # ended here.
        for pid in no_workers_after(install):
            if threads_of(pid) <= 1:
                unborn += 1
                os.kill(pid, signal.SIGKILL)
            else:
                problems.append("trial %d (%s): worker %d still runs" % (trial, how.name, pid))
        for i, path in enumerate(outputs):
            if contents(path) == before[i]:
                continue
            why = whole_stream(path, lengths[i], 2)
            if why:
                problems.append("trial %d (%s): %s" % (trial, how.name, why))
            replaced += 1
        for f in os.listdir(folder):
            if os.path.getsize(os.path.join(folder, f)) == 0 and not f.startswith("~ruvexhost-"):
                problems.append("trial %d: %s is empty" % (trial, f))
        raw = contents(install.settings_file()) or b""
        if not settings_whole(raw) or (not storing and raw != settings_before):
            problems.append("trial %d: the settings file holds %r" % (trial, raw))
        seen |= set(leftovers(folder))
    rc, out, err = install.run(["encode", "--quiet", "--overwrite", windows_path(folder)])
    named |= cleaned(out)
    # Every temporary file a killed run left is named as the next run
    # removes it, and none is left after a run that ends.
    if rc != 0 or leftovers(folder) or not seen <= named:
        problems.append("the run after: rc %s, left %r, unnamed %r, %r" % (rc, leftovers(folder), seen - named,
                                                                         err.strip()[-300:]))
    failed += report("killed-%d-times" % trials, problems,
                     "%d outputs replaced whole, the rest as they were; %d leftovers named and removed; "
                     "%d workers left in Wine's start-up" % (replaced, len(seen), unborn))
    return failed


def full_disk(install, work):
    """A disk that fills (a file size limit makes every new stream fail
    part-way): the older outputs --overwrite was to replace stay as they
    were, nothing else is left, and each failure says why."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    folder = os.path.join(work, "full")
    outputs = tracks_with_older_outputs(folder, [3.0 + 0.1 * i for i in range(20)])
    # 32 kB, a little more than one second of the new streams.
    command = "trap '' XFSZ; ulimit -f 64; exec wine %s encode --quiet --overwrite %s" % (
        shlex.quote(os.path.join(install.folder, "ruvexhost.exe")), shlex.quote(windows_path(folder)))
    p = subprocess.run(["bash", "-c", command], capture_output=True, env=install.environment(), timeout=120)
    out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    problems = []
    kept = sum(contents(p_) == b"an older file %d" % i for i, p_ in enumerate(outputs))
    if kept != len(outputs):
        problems.append("%d of %d older outputs kept" % (kept, len(outputs)))
    lines = [l for l in err.splitlines() if l.startswith("ruvexhost: ")]
    if p.returncode != 1 or len(lines) != 20 or not all("the encoder: " in l and "is as it was" in l for l in lines):
        problems.append("rc %s, %r" % (p.returncode, lines[:2]))
    if leftovers(folder):
        problems.append("left: %r" % leftovers(folder))
    # The older outputs are named like the inputs: taken for earlier streams.
    if not summary(out).startswith("0 of 40 files encoded, 20 skipped, 20 failed"):
        problems.append("summary %r" % summary(out))
    return report("disk-fills", problems, lines[0] if lines else "")


def held_output(install, work):
    """Another program holds one output open: that file fails and says so,
    the file is left alone, and every later file goes into its own output."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    folder = os.path.join(work, "held")
    lengths = [0.4 + 0.1 * i for i in range(5)]
    outputs = tracks_with_older_outputs(folder, lengths)
    holder = subprocess.Popen(["wine", os.path.join(install.build, "tests", "e2e", "e2e_hold_file.exe"),
                               windows_path(outputs[1])], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=install.environment())
    held = holder.stdout.readline().decode().strip()
    try:
        rc, out, err = install.run(["encode", "--quiet", "--overwrite", windows_path(folder)])
    finally:
        holder.stdin.close()
        holder.wait()
    problems = [] if held == "held" else ["the holder says %r" % held]
    lines = err.strip().splitlines()
    if rc != 1 or len(lines) != 1 or "cannot be replaced" not in lines[0] or "t02.wav" not in lines[0]:
        problems.append("rc %s, %r" % (rc, err.strip()))
    if contents(outputs[1]) != b"an older file 1":
        problems.append("the held file changed")
    for i, (path, seconds) in enumerate(zip(outputs, lengths)):
        why = None if i == 1 else whole_stream(path, seconds, 2)
        if why:
            problems.append(why)
    if leftovers(folder):
        problems.append("left: %r" % leftovers(folder))
    if not summary(out).startswith("4 of 10 files encoded, 5 skipped, 1 failed"):
        problems.append("summary %r" % summary(out))
    return report("output-held-open", problems, lines[0] if lines else "")


def output_made_meanwhile(install, work):
    """Another program makes a file under a later output's name while a
    batch runs: it stays as it is, and that input fails and says so, or
    with --skip-existing is skipped; every other file gets its stream."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    folder, out_dir = os.path.join(work, "meanwhile"), os.path.join(work, "meanwhile-out")
    lengths = [4.0 + 0.1 * i for i in range(6)]
    names = make_tracks(folder, lengths)
    failed = 0
    for options, rc_wanted, counts, said in (([], 1, "0 skipped, 1 failed", "was made by another program"),
                                             (["--skip-existing"], 0, "1 skipped, 0 failed", "skipped:  ")):
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        late = os.path.join(out_dir, "t06.mp2")
        p = start(install, ["encode", "--quiet", "--jobs", "1", "--output-dir", windows_path(out_dir)] + options +
                  [windows_path(folder)])
        first = ""
        while not first.startswith("encoded:"):
            line = p.stdout.readline().decode()
            if not line:
                break
            first = line if line.startswith("encoded:") else first + line
        with open(late, "wb") as f:
            f.write(b"made meanwhile")
        rc, rest, err = finish(p)
        problems = [] if first.startswith("encoded:") and "t01.wav" in first else ["before the first file: %r" % first]
        told = [l for l in (err + rest).splitlines() if "t06" in l and said in l]
        if rc != rc_wanted or len(told) != 1 or (options and err.strip()):
            problems.append("rc %s, %r, %r" % (rc, err.strip(), rest.strip()[-300:]))
        if contents(late) != b"made meanwhile":
            problems.append("the other program's file changed")
        for name, seconds in zip(names[:5], lengths):
            why = whole_stream(os.path.join(out_dir, name[:-4] + ".mp2"), seconds, 2)
            if why:
                problems.append(why)
        if leftovers(out_dir):
            problems.append("left: %r" % leftovers(out_dir))
        if not summary(first + rest).startswith("5 of 6 files encoded, " + counts):
            problems.append("summary %r" % summary(first + rest))
        failed += report("output-made-meanwhile" + "".join(options), problems, told[0] if told else "")
    return failed


def killed_workers(install, work):
    """Every worker of a batch killed twice in the middle: the files they
    had fail and say so, new workers take the rest, the batch ends, and
    each output is a whole stream or not there."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    folder, out_dir = os.path.join(work, "workers-killed"), os.path.join(work, "workers-killed-out")
    lengths = [2.0 + 0.05 * i for i in range(40)]
    names = make_tracks(folder, lengths)
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    p = start(install, ["encode", "--quiet", "--jobs", "2", "--output-dir", windows_path(out_dir),
                        windows_path(folder)])
    killed, seen = 0, 0
    while killed < 2:
        line = p.stdout.readline().decode()
        if not line:
            break
        seen += line.startswith("encoded:")
        if seen == 5 * (killed + 1):
            for pid in workers_left(install):
                os.kill(pid, signal.SIGKILL)
            killed += 1
    rc, rest, err = finish(p, timeout=60)
    failed_names = re.findall(r"^ruvexhost: .*\\(t\d+)\.wav: the worker process encoding it ended", err, re.M)
    problems = [] if killed == 2 else ["the workers were killed %d times" % killed]
    if rc != 1 or not 1 <= len(failed_names) <= 4 or len(err.strip().splitlines()) != len(failed_names):
        problems.append("rc %s, %r" % (rc, err.strip()[-400:]))
    expected = "%d of 40 files encoded, 0 skipped, %d failed" % (40 - len(failed_names), len(failed_names))
    if not summary(rest).startswith(expected):
        problems.append("summary %r, not %r" % (summary(rest), expected))
    for name, seconds in zip(names, lengths):
        path = os.path.join(out_dir, name[:-4] + ".mp2")
        # A killed worker may have named its stream just before it died.
        why = None if name[:-4] in failed_names and not os.path.exists(path) else whole_stream(path, seconds, 2)
        if why:
            problems.append(why)
    if leftovers(out_dir):
        problems.append("left: %r" % leftovers(out_dir))
    return report("workers-killed-twice", problems, "%d files failed with their workers, %s" %
                  (len(failed_names), summary(rest)))


def wav_header(seconds):
    data = int(seconds * SAMPLE_RATE) * 4
    return b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE" + b"fmt " + struct.pack(
        "<IHHIIHH", 16, 1, 2, SAMPLE_RATE, SAMPLE_RATE * 4, 4, 16) + b"data" + struct.pack("<I", data)


def interrupts(install, work):
    """Ctrl-C at the moments a batch can block or is half-way: waiting for
    an input that never opens (a FIFO nobody writes), in the middle of a
    file that arrives slowly; names Windows gives devices; and the rerun
    that finishes what was cut."""
    failed = 0
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))

    # Ctrl-C in the first tenth of a second, when the process is still being
    # made: never "done" when nothing was written.
    src = os.path.join(work, "start.wav")
    write_wav(src, SAMPLE_RATE, 2, 16, seconds=20.0)
    out_path = os.path.join(work, "start.mp2")
    rng = random.Random(7)
    problems = []
    wine_faults = 0
    for trial in range(25):
        if os.path.exists(out_path):
            os.remove(out_path)
        p, out_file, err_file = start_to_files(install, ["encode", "--quiet", "--overwrite", windows_path(src)],
                                               work)
        time.sleep(rng.uniform(0.0, 0.15))
        p.send_signal(signal.SIGINT)
        rc, out, err = finish_files(p, out_file, err_file, 30)
        if rc is None and "Fatal glibc error: malloc assertion failure" in err[:2000]:
            # Wine's own SIGINT handler makes a thread, which allocates: a
            # signal that lands while Wine's Unix side is in malloc (its
            # start-up mostly is) breaks that heap, and the process repeats
            # the error until it is killed. Windows delivers Ctrl-C without
            # a signal; counted, not charged to ruvexhost.
            wine_faults += 1
            why = "an output was written" if os.path.exists(out_path) else None
        elif rc == 130 and os.path.exists(out_path):
            m = re.search(r"interrupted: ([0-9.]+) s of audio encoded into", err)
            why = whole_stream(out_path, float(m.group(1)), 2) if m else "no word of what was kept: %r" % err
        elif rc == 130:
            why = None if "nothing was written" in err else "no word of it: %r" % err
        elif rc == -signal.SIGINT:
            # Wine's launcher, before it has become the program, takes the
            # signal's own action: a shell sees status 130 too.
            why = "an output was written" if os.path.exists(out_path) else None
        else:
            # The signal can come before the process exists; then the run
            # goes to its end.
            why = None if rc == 0 and not whole_stream(out_path, 20.0, 2) else "rc %s, %r" % (rc, err.strip())
        if why:
            problems.append("trial %d: %s" % (trial, why))
    failed += report("ctrl-c-at-start-25-times", problems, "130 or a whole run, every time; %d of Wine's "
                     "start-up faults" % wine_faults)

    # A FIFO whose writer stalls: reading its header blocks.
    folder = os.path.join(work, "fifo")
    make_tracks(folder, [0.5, 0.6])
    os.rename(os.path.join(folder, "t02.wav"), os.path.join(folder, "t03.wav"))
    os.mkfifo(os.path.join(folder, "t02.wav"))
    stalled = os.open(os.path.join(folder, "t02.wav"), os.O_RDWR)  # a writer that writes nothing
    try:
        # One at a time: the file after the blocked one waits.
        p = start(install, ["encode", "--quiet", "--jobs", "1", windows_path(folder)])
        rc, out, err, took = interrupt_when(p, lambda o: "t01.mp2" in o and time.sleep(1.5) is None)
    finally:
        os.close(stalled)
    problems = []
    if rc != 130 or took > 5:
        problems.append("rc %s after %.1f s" % (rc, took))
    if "t02.wav was not started: nothing of it was written; the file after it was not encoded" not in err:
        problems.append("stderr %r" % err.strip())
    if not summary(out).startswith("1 of 3 files encoded, 0 skipped, 0 failed, 2 not started"):
        problems.append("summary %r" % summary(out))
    failed += report("ctrl-c-blocked-open", problems, "exit 130 %.1f s after the signal" % took)

    # Device names: refused by name, before anything opens them.
    folder = os.path.join(work, "devices")
    names = make_tracks(folder, [0.5, 0.5, 0.5])
    os.rename(os.path.join(folder, names[0]), os.path.join(folder, "AUX.wav"))
    os.rename(os.path.join(folder, names[1]), os.path.join(folder, "com1.flac.wav"))
    rc, out, err = install.run(["encode", "--quiet", windows_path(folder)], timeout=30)
    lines = err.strip().splitlines()
    ok = rc == 1 and len(lines) == 2 and all("Windows gives a device" in l for l in lines) and \
        summary(out).startswith("1 of 3 files encoded, 0 skipped, 2 failed")
    failed += report("device-names", [] if ok else ["rc %s, %r %r" % (rc, out, err)], lines[0] if lines else "")

    # Half-way through a file that arrives slowly: the cut stream is kept
    # marked, the summary comes, and --skip-existing finishes the rest.
    folder = os.path.join(work, "cut")
    lengths = [0.5, 16.0, 0.7]
    make_tracks(folder, lengths)
    slow = os.path.join(folder, "t02.wav")
    whole = open(slow, "rb").read()
    os.remove(slow)
    os.mkfifo(slow)

    def feed():
        try:
            # At 2.5 times real time: the reader holds the first megabyte
            # (6 s) of a pipe before the run starts.
            with open(slow, "wb") as f:
                f.write(wav_header(16.0))
                samples = whole[44:]
                for at in range(0, len(samples), 44100):
                    f.write(samples[at:at + 44100])
                    f.flush()
                    time.sleep(0.1)
        except OSError:
            pass  # the reader went away
    feeder = threading.Thread(target=feed)
    feeder.start()
    p = start(install, ["encode", "--quiet", "--jobs", "1", windows_path(folder)])
    rc, out, err, took = interrupt_when(p, lambda o: "t01.mp2" in o and time.sleep(4.0) is None)
    try:
        os.close(os.open(slow, os.O_RDONLY | os.O_NONBLOCK))  # lets a blocked writer go
    except OSError:
        pass
    feeder.join()
    partial = os.path.join(folder, "t02.mp2.partial")
    problems = []
    m = re.search(r"the first ([0-9.]+) s of audio are kept in (.*), cut short; a rerun with --skip-existing", err)
    if rc != 130 or not m or not os.path.exists(partial) or os.path.exists(os.path.join(folder, "t02.mp2")):
        problems.append("rc %s, %r, files %r" % (rc, err.strip(), sorted(os.listdir(folder))))
    elif whole_stream(partial, float(m.group(1)), 2) or windows_path(partial) != m.group(2):
        problems.append("the cut stream: %s (said %s s in %s)" % (whole_stream(partial, float(m.group(1)), 2),
                                                                  m.group(1), m.group(2)))
    if not summary(out).startswith("1 of 3 files encoded, 0 skipped, 0 failed, 1 cut short, 1 not started"):
        problems.append("summary %r" % summary(out))
    os.remove(slow)
    with open(slow, "wb") as f:
        f.write(whole)
    rc, out, err = install.run(["encode", "--quiet", "--skip-existing", windows_path(folder)])
    # Skipped: t01.mp2 as the stream of t01.wav, t01.wav for it, and the
    # cut stream, named as such.
    cut_named = re.search(r"^skipped:  .*t02\.mp2\.partial: the stream of an interrupted run", out, re.M)
    if rc != 0 or not summary(out).startswith("2 of 5 files encoded, 3 skipped, 0 failed") or not cut_named or \
            os.path.exists(partial) or whole_stream(os.path.join(folder, "t02.mp2"), 16.0, 2):
        problems.append("the rerun: rc %s, %r, %r, files %r" % (rc, summary(out), err.strip(),
                                                                sorted(os.listdir(folder))))
    failed += report("ctrl-c-mid-file-and-rerun", problems, m.group(0)[:60] if m else "")
    return failed


def interrupt_in_parallel(install, work):
    """Ctrl-C while two workers encode side by side: every file is named
    once, encoded whole, cut and kept as NAME.partial, or not started; the
    summary counts them so; no worker is left; and the rerun with
    --skip-existing finishes them."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    folder = os.path.join(work, "parallel")
    lengths = [12.0 + 0.5 * i for i in range(8)]
    names = make_tracks(folder, lengths)
    p = start(install, ["encode", "--quiet", windows_path(folder)])
    rc, out, err, took = interrupt_when(p, lambda o: "encoded:  " in o)
    problems = [] if rc == 130 else ["rc %s, %r" % (rc, err.strip()[-300:])]
    encoded = re.findall(r"^encoded:  .*\\(t[0-9]+)\.wav -> ", out, re.M)
    cut = re.findall(r"interrupted: .*\\(t[0-9]+)\.wav: the first ([0-9.]+) s of audio are kept in ", err)
    not_started = len(names) - len(encoded) - len(cut)
    for name in encoded:
        why = whole_stream(os.path.join(folder, name + ".mp2"), lengths[int(name[1:]) - 1], 2)
        if why:
            problems.append(why)
    for name, seconds in cut:
        why = whole_stream(os.path.join(folder, name + ".mp2.partial"), float(seconds), 2)
        if why:
            problems.append(why)
    want = "%d of %d files encoded, 0 skipped, 0 failed%s%s;" % (
        len(encoded), len(names), ", %d cut short" % len(cut) if cut else "",
        ", %d not started" % not_started if not_started else "")
    if not summary(out).startswith(want[:-1]) or not encoded:
        problems.append("summary %r, expected %r; %r" % (summary(out), want, err.strip()[-600:]))
    if leftovers(folder) or no_workers_after(install):
        problems.append("left: %r, workers %r" % (leftovers(folder), workers_left(install)))
    rc, out2, err2 = install.run(["encode", "--quiet", "--skip-existing", windows_path(folder)])
    for name, seconds in zip(names, lengths):
        why = whole_stream(os.path.join(folder, name[:-4] + ".mp2"), seconds, 2)
        if why:
            problems.append("after the rerun: " + why)
    if rc != 0 or any(f.endswith(".partial") for f in os.listdir(folder)):
        problems.append("the rerun: rc %s, %r, files %r" % (rc, err2.strip(), sorted(os.listdir(folder))))
    return report("ctrl-c-two-workers", problems, "%d encoded, %d cut, %d not started, then finished" %
                  (len(encoded), len(cut), not_started))


def names(install, work):
    """Names the ANSI code page (1252 here) cannot spell, in files and in a
    folder above them, and a Unix folder path given while Wine's current
    drive is another (the checkout is R:)."""
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    base = os.path.join(work, "names")
    folder = os.path.join(base, "音乐", "Album Ä")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(folder)
    src = os.path.join(base, "src.wav")
    write_wav(src, SAMPLE_RATE, 2, 16, seconds=0.6)
    for name, ext in (("01 序曲", "flac"), ("09 Ветер", "ogg"), ("10 ก", "wav")):
        subprocess.run(["sox", "-V1", src, os.path.join(folder, name + "." + ext)], check=True)
    problems = []
    # From inside the checkout, whose folders Wine puts on R:, to a folder
    # given as a Unix path outside it (Z:).
    outside = os.path.join("/tmp", "ruvex-e2e-names-%d" % os.getpid())
    shutil.rmtree(outside, ignore_errors=True)
    shutil.copytree(os.path.join(base, "音乐"), outside)
    try:
        for where, target in ((windows_path(folder), folder), (os.path.join(outside, "Album Ä"),
                                                               os.path.join(outside, "Album Ä"))):
            rc, out, err = finish(start(install, ["encode", "--quiet", where], cwd=work))
            if rc != 0 or err.strip() or not summary(out).startswith("3 of 3 files encoded"):
                problems.append("%s: rc %s, %r %r" % (where, rc, summary(out), err.strip()))
            for name in ("01 序曲", "09 Ветер", "10 ก"):
                why = whole_stream(os.path.join(target, name + ".mp2"), 0.6, 2)
                if why:
                    problems.append(why)
    finally:
        shutil.rmtree(outside, ignore_errors=True)
    return report("names-in-code-page-1252", problems, "6 streams, from R: and Z:")


def originals(install, work):
    """No output replaces an input of the command, with or without
    --overwrite: an original MP3 beside the Layer II stream made from it,
    and a file and its would-be output named together."""
    failed = 0
    install.configure(2, SAMPLE_RATE, 192, os.path.join(work, "stored.mp2"))
    folder = os.path.join(work, "originals")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    src = os.path.join(folder, "src.wav")
    write_wav(src, SAMPLE_RATE, 2, 16, seconds=1.0)
    song = os.path.join(folder, "song.mp3")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", src, "-c:a", "libmp3lame", "-b:a", "128k",
                    "-id3v2_version", "4", "-metadata", "title=Original", song], check=True)
    os.remove(src)
    original = open(song, "rb").read()
    rc1, out1, err1 = install.run(["encode", "--quiet", "--layer", "2", windows_path(folder)])
    rc2, out2, err2 = install.run(["encode", "--quiet", "--layer", "3", "--overwrite", windows_path(folder)])
    rc3, out3, err3 = install.run(["encode", "--quiet", "--layer", "3", windows_path(folder)])
    problems = []
    if rc1 != 0 or not os.path.exists(os.path.join(folder, "song.mp2")):
        problems.append("first run: rc %s, %r" % (rc1, err1.strip()))
    for rc, out, err in ((rc2, out2, err2), (rc3, out3, err3)):
        if rc != 1 or "song.mp2: its output %s is an input of this command" % windows_path(song) not in err or \
                "song.mp3: it would be its own output at this layer" not in out:
            problems.append("rc %s, %r %r" % (rc, out.strip()[-300:], err.strip()))
    if contents(song) != original:
        problems.append("the original song.mp3 changed")
    failed += report("original-beside-earlier-stream", problems, "song.mp3 as it was")

    a_wav, a_mp2 = os.path.join(folder, "a.wav"), os.path.join(folder, "a.mp2")
    write_wav(a_wav, SAMPLE_RATE, 2, 16, seconds=0.5)
    with open(a_mp2, "wb") as f:
        f.write(b"the user's own a.mp2")
    rc, out, err = install.run(["encode", "--quiet", "--layer", "2", "--overwrite", windows_path(a_wav),
                                windows_path(a_mp2)])
    lines = err.strip().splitlines()
    ok = rc == 1 and contents(a_mp2) == b"the user's own a.mp2" and len(lines) == 2 and \
        "is an input of this command" in lines[0] and "is the input file" in lines[1]
    failed += report("input-and-its-output-named", [] if ok else ["rc %s, %r" % (rc, err.strip())],
                     "a.mp2 as it was")
    return failed


def group_safety(install, work):
    failed = 0
    print("%-28s %s" % ("safety", "result"))
    for part in (concurrent_runs, concurrent_stores, kills, full_disk, held_output, output_made_meanwhile,
                 killed_workers, interrupts, interrupt_in_parallel, names, originals):
        failed += part(install, work)
    return failed
