#!/usr/bin/env python3
"""Wall time, CPU time and memory of a whole command, worker processes included.

    runstat.py [--prefix WINEPREFIX] [--log FILE] [--stdin] -- COMMAND...

Prints one line, "WALL CPU PEAK_MB SUM_MB PROCESSES LARGEST", and exits with
the command's status. The command's own output goes to FILE (or is dropped);
its input is empty unless --stdin passes this program's on. LARGEST names
the process of PEAK_MB.

CPU is user plus system time of every process of the run: the command and
what it waits for (its rusage), and every other process found in /proc, every
20 ms while the command runs, whose environment holds this run's tag or, with
--prefix, WINEPREFIX=WINEPREFIX. Wine starts a program's child processes
through a double fork, so `time` never counts them; their last utime+stime
seen is kept instead, which misses at most the last 20 ms of each. Processes
of the prefix that were there before the command (the wineserver, the
desktop) count by what they used while it ran. PEAK_MB is the largest peak
resident size of one process (VmHWM, as last seen; not the command's
ru_maxrss, which keeps the peak of the interpreter forked for it), SUM_MB
the largest sum of the resident sizes of the processes the run started, at
one sample.
"""
import os
import subprocess
import sys
import time
import uuid

TICK = os.sysconf("SC_CLK_TCK")
PERIOD = 0.02


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def stat(pid):
    """(start time, CPU seconds, parent) of a process, or None once it is gone."""
    text = read("/proc/%d/stat" % pid)
    if text is None:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[19]), (int(fields[11]) + int(fields[12])) / TICK, int(fields[1])


def memory(pid):
    """(VmHWM, VmRSS) in kB."""
    text = read("/proc/%d/status" % pid) or ""
    values = {}
    for line in text.splitlines():
        if line.startswith(("VmHWM:", "VmRSS:")):
            values[line[:5]] = int(line.split()[1])
    return values.get("VmHWM", 0), values.get("VmRSS", 0)


class Sampler:
    def __init__(self, marks, exclude):
        self.marks = marks
        self.exclude = exclude
        self.child = None
        self.parent = {}  # (pid, start) -> parent pid when first seen
        self.known = {}   # (pid, start) -> whether the process is the run's
        self.first = {}   # (pid, start) -> CPU when first seen
        self.last = {}    # (pid, start) -> CPU when last seen
        self.before = set()
        self.hwm = 0
        self.largest = "-"
        self.peak_sum = 0

    def ours(self, pid):
        env = read("/proc/%d/environ" % pid, "rb")
        return env is not None and any(m in env.split(b"\0") for m in self.marks)

    def sample(self, initial=False):
        rss_sum = 0
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            if pid in self.exclude:
                continue
            if pid == self.child:
                hwm, rss = memory(pid)
                self.peak(pid, hwm)
                rss_sum += rss
                continue
            s = stat(pid)
            if s is None:
                continue
            key = (pid, s[0])
            self.parent.setdefault(key, s[2])
            if key not in self.known:
                self.known[key] = self.ours(pid)
                if self.known[key]:
                    self.first[key] = s[1]
                    if initial:
                        self.before.add(key)
            if not self.known[key]:
                continue
            self.last[key] = s[1]
            hwm, rss = memory(pid)
            if key not in self.before:
                self.peak(pid, hwm)
                rss_sum += rss
        self.peak_sum = max(self.peak_sum, rss_sum)

    def peak(self, pid, hwm):
        if hwm > self.hwm:
            self.hwm = hwm
            self.largest = (read("/proc/%d/comm" % pid) or "?").strip().replace(" ", "_") or "?"

    def cpu(self):
        # What the command waits for (xargs's encoders) is in its rusage
        # already; only what left its tree (Wine's double fork) is added.
        waited = {self.child}
        grew = True
        while grew:
            grew = False
            for key in self.last:
                if key[0] not in waited and self.parent[key] in waited:
                    waited.add(key[0])
                    grew = True
        return sum(self.last[k] - (self.first[k] if k in self.before else 0)
                   for k in self.last if k[0] not in waited)


def main():
    args = sys.argv[1:]
    prefix = log = None
    stdin = subprocess.DEVNULL
    while args and args[0] != "--":
        if args[0] == "--prefix" and len(args) > 1:
            prefix, args = args[1], args[2:]
        elif args[0] == "--log" and len(args) > 1:
            log, args = args[1], args[2:]
        elif args[0] == "--stdin":
            stdin, args = None, args[1:]
        else:
            break
    if not args or args[0] != "--" or len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    command = args[1:]
    tag = "RUNSTAT_TAG=" + uuid.uuid4().hex
    marks = [tag.encode()]
    if prefix:
        marks.append(b"WINEPREFIX=" + os.path.realpath(prefix).encode())
        if os.path.realpath(prefix) != prefix:
            marks.append(b"WINEPREFIX=" + prefix.encode())
    env = dict(os.environ)
    env["RUNSTAT_TAG"] = tag.split("=", 1)[1]
    out = open(log, "wb") if log else subprocess.DEVNULL
    sampler = Sampler(marks, {os.getpid()})
    sampler.sample(initial=True)
    start = time.monotonic()
    child = subprocess.Popen(command, stdin=stdin, stdout=out, stderr=subprocess.STDOUT, env=env)
    sampler.child = child.pid
    status = None
    while status is None:
        sampler.sample()
        pid, status_word, usage = os.wait4(child.pid, os.WNOHANG)
        if pid == 0:
            status = None
            time.sleep(PERIOD)
            continue
        wall = time.monotonic() - start
        status = os.waitstatus_to_exitcode(status_word)
    child.returncode = status
    # The command's last ticks come exact from its rusage; what it started
    # and left running (or that ended since the last sample) as sampled.
    sampler.sample()
    cpu = usage.ru_utime + usage.ru_stime + sampler.cpu()
    print("%.3f %.3f %.1f %.1f %d %s" % (wall, cpu, sampler.hwm / 1024.0, sampler.peak_sum / 1024.0,
                                         1 + sum(1 for k in sampler.last if k not in sampler.before),
                                         sampler.largest))
    return status


if __name__ == "__main__":
    sys.exit(main())
