"""What every group of the end-to-end runs shares: the test signal and the
WAV files made from it, the installation in the Wine prefix and ruvexhost
runs in it, Debian's decoders as oracles, and the checks of a refusal."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np

SECONDS = 1.5
INSTALL_FOLDER = "RuvexE2E"


def is_lsf(rate):
    return rate < 32000


def samples_per_frame(layer, rate):
    if layer == 1:
        return 384
    if layer == 3 and is_lsf(rate):
        return 576
    return 1152


def expected_channels(layer, rate, kbps, input_channels):
    # MPEG-1 Layer II allows only single channel at the lowest bitrates and
    # forbids it at the highest; the encoder mixes down or duplicates.
    if layer == 2 and not is_lsf(rate):
        if kbps in (32, 48, 56, 80):
            return 1
        if kbps in (224, 256, 320, 384):
            return 2
    return input_channels


# ---------------------------------------------------------------- input files


def test_signal(rate, channels, seconds=SECONDS):
    """Two steady tones and a logarithmic sweep, 100 Hz to 8 kHz.

    The sweep makes the cross-correlation peak unique (tones alone repeat
    every period); the signal runs at full level to the last sample, so audio
    lost at the end shows as a drop in SNR as well as in length.
    """
    n = int(round(rate * seconds))
    t = np.arange(n) / rate
    f0, f1 = 100.0, 8000.0
    k = np.log(f1 / f0) / seconds
    sweep = 0.2 * np.sin(2 * np.pi * f0 * (np.exp(k * t) - 1) / k)
    left = 0.25 * np.sin(2 * np.pi * 440 * t) + sweep
    if channels == 1:
        return left[:, None]
    right = 0.25 * np.sin(2 * np.pi * 660 * t + 0.5) + sweep
    return np.stack([left, right], axis=1)


def quantise(signal, bits):
    scale = float(1 << (bits - 1))
    q = np.clip(np.round(signal * scale), -scale, scale - 1).astype(np.int64)
    return q


def pcm_bytes(q, bits):
    flat = q.reshape(-1)
    if bits == 8:
        return (flat + 128).astype(np.uint8).tobytes()
    if bits == 16:
        return flat.astype("<i2").tobytes()
    if bits == 24:
        u = (flat & 0xFFFFFF).astype("<u4").tobytes()
        return b"".join(u[i:i + 3] for i in range(0, len(u), 4))
    if bits == 32:
        return flat.astype("<i4").tobytes()
    raise ValueError(bits)


def chunk(tag, body):
    pad = b"\0" if len(body) & 1 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def fmt_body(rate, channels, bits, tag=1, extensible=False, subformat=1):
    align = channels * bits // 8
    if extensible:
        guid = struct.pack("<H", subformat) + bytes.fromhex("000000001000800000aa00389b71")
        mask = 0x4 if channels == 1 else 0x3
        return struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * align, align, bits,
                           22, bits, mask) + guid
    return struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)


def riff(chunks, riff_size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


def write_wav(path, rate, channels, bits, extensible=False, before_fmt=(), after_fmt=(),
              seconds=SECONDS):
    q = quantise(test_signal(rate, channels, seconds), bits)
    data = pcm_bytes(q, bits)
    chunks = list(before_fmt) + [chunk(b"fmt ", fmt_body(rate, channels, bits, extensible=extensible))]
    chunks += list(after_fmt) + [chunk(b"data", data)]
    with open(path, "wb") as f:
        f.write(riff(chunks))
    return q / float(1 << (bits - 1))


# ------------------------------------------------------------ the installation


def windows_path(path):
    """The path under which Wine programs see a Unix path: inside the
    checkout, drive R: that tools/wine-env.sh maps there (any code page can
    express it), elsewhere Z:."""
    path = os.path.realpath(path)
    root, drive = os.environ.get("RUVEX_WINE_DRIVE_ROOT"), os.environ.get("RUVEX_WINE_DRIVE")
    if root and drive and (path + "/").startswith(root + "/"):
        return drive + "\\" + path[len(root):].lstrip("/").replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


class Installation:
    def __init__(self, build):
        prefix = os.environ.get("WINEPREFIX")
        if not prefix or not os.path.isdir(prefix):
            sys.exit("e2e: WINEPREFIX must name an existing Wine prefix")
        self.build = build
        self.folder = os.path.join(prefix, "drive_c", INSTALL_FOLDER)
        os.makedirs(os.path.join(self.folder, "DllFile"), exist_ok=True)
        for f in ("bin/Ruvex.dll", "tobrel/Tobrel.dll", "host/ruvexhost.exe"):
            shutil.copy(os.path.join(build, f), self.folder)
        # Every test writes the shared installation record first: another
        # test may have pointed it elsewhere.
        windows = os.path.join(prefix, "drive_c", "windows")
        with open(os.path.join(windows, "kolmar.ini"), "w", newline="\r\n") as f:
            f.write("[INSTALL]\nINSTALLPATH=C:\\%s\\\n" % INSTALL_FOLDER)

    def configure(self, layer, rate, kbps, output):
        with open(os.path.join(self.folder, "DllFile", "DLLCONFIG.INI"), "w", newline="\r\n") as f:
            f.write("[RUVEX]\nENCFREQ=%d\nENCBITRATE=%d\nENCLAYER=%d\nOUTFILENAME=%s\n"
                    % (rate, kbps, layer, windows_path(output)))

    def settings_file(self):
        return os.path.join(self.folder, "DllFile", "DLLCONFIG.INI")

    def environment(self, locale=None, extra_env=None):
        # Wine takes the ANSI code page from the locale: 1252 for C.UTF-8.
        env = dict(os.environ, LC_ALL="C.UTF-8")
        if locale == "zh_CN":
            env.update(LC_ALL="zh_CN.UTF-8", LOCPATH=os.environ.get("E2E_LOCPATH", ""))
        env.update(extra_env or {})
        return env

    def run(self, args, stdin=None, locale=None, folder=None, extra_env=None, timeout=60, cwd=None):
        """Runs ruvexhost.exe with args; stdin is bytes to pipe in, locale
        "zh_CN" runs it under code page 936, folder is another installation
        folder with the same settings, cwd the folder it starts in. Returns
        (rc, stdout, stderr); rc is None when the run did not end within
        timeout seconds."""
        env = self.environment(locale, extra_env)
        cmd = ["wine", os.path.join(folder or self.folder, "ruvexhost.exe"), *args]
        try:
            p = subprocess.run(cmd, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, env=env, cwd=cwd)
        except subprocess.TimeoutExpired:
            return None, "", "timed out"
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def encode(self, wav, extra=(), stdin=None, locale=None):
        name = wav if wav == "-" or "\\" in wav else windows_path(wav)
        return self.run(["encode", "--quiet", *extra, name], stdin, locale)


# --------------------------------------------------------------- oracles

def read_wav_float(path):
    with open(path, "rb") as f:
        raw = f.read()
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        body = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            data = body
        pos += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    if tag == 3 or (tag == 0xFFFE and bits == 32):
        x = np.frombuffer(data, "<f4").astype(np.float64)
    else:
        x = np.frombuffer(data, "<i2").astype(np.float64) / 32768.0
    return rate, x.reshape(-1, channels)


def probe(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "a:0",
                        "-show_entries", "stream=codec_name,sample_rate,channels,bit_rate,nb_read_packets",
                        "-of", "default=nw=1", path], capture_output=True, text=True)
    info = dict(line.split("=", 1) for line in p.stdout.split() if "=" in line)
    return info, p.stderr.strip()


def stream_bytes(path):
    """The file's bytes after an ID3v2 tag before the stream, if any: the
    tags the host carries over from the input are no part of the stream."""
    data = open(path, "rb").read()
    if data[:3] == b"ID3" and len(data) >= 10:
        size = 10 + ((data[6] & 0x7F) << 21 | (data[7] & 0x7F) << 14 | (data[8] & 0x7F) << 7 | (data[9] & 0x7F))
        return data[size:]
    return data


def decode(path, layer, rate, out):
    # ffmpeg and mpg123 disagree on Layer III at 24 kHz; mpg123 matches the
    # reference decoder there.
    if layer == 3 and rate == 24000:
        cmd = ["mpg123", "-q", "-e", "f32", "-w", out, path]
    else:
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-err_detect", "crccheck", "-y", "-i", path,
               "-c:a", "pcm_f32le", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.returncode, p.stderr.strip()


# ---------------------------------------------------------------- checks

def check_refusal(name, rc, err, output, message):
    """One line on stderr with every part of message, a failed exit and no
    output file; prints the row and returns 1 if any of it is wrong."""
    lines = [l for l in err.splitlines() if l.strip()]
    problems = []
    if rc in (0, None):
        problems.append("exit status %s" % rc)
    if len(lines) != 1 or not lines[0].startswith("ruvexhost: ") or any(m not in lines[0] for m in message):
        problems.append("message %r, expected one line with %r" % (err.strip(), message))
    if output and os.path.exists(output):
        problems.append("an output file was written")
    print("%-26s %s" % (name, "ok: " + lines[0] if not problems else "; ".join(problems)))
    return bool(problems)


def with_data_size(wav_bytes, data_size, riff_size=None):
    """The same file with the data chunk's size field (and the RIFF size)
    set as a writer to a pipe leaves them."""
    b = bytearray(wav_bytes)
    at = b.find(b"data")
    b[at + 4:at + 8] = struct.pack("<I", data_size)
    if riff_size is not None:
        b[4:8] = struct.pack("<I", riff_size)
    return bytes(b)


def names_output(out, path):
    """Whether the report's output line names path as Windows does and, in
    brackets, by a Unix path that leads to it (through Wine's drive links
    for a drive other than Z:)."""
    m = re.search(r"^output:   (.*) \((/.*)\)$", out, re.M)
    return bool(m) and m.group(1) == windows_path(path) and os.path.realpath(m.group(2)) == os.path.realpath(path)


def read_ini(path):
    """The RUVEX section's keys and values, and the raw bytes."""
    raw = open(path, "rb").read() if os.path.exists(path) else b""
    values = {}
    for line in raw.split(b"\r\n"):
        if b"=" in line:
            k, v = line.split(b"=", 1)
            values[k.decode()] = v
    return values, raw


def interrupt_when(p, ready, watch="stdout", feed=None, timeout=30):
    """Writes feed to the running p's standard input, if given, and keeps it
    open; once ready(what p wrote so far to the stream watch names) holds,
    sends SIGINT, as a terminal's Ctrl-C does. Returns (rc, stdout, stderr,
    seconds from the signal to the end); rc None: no end."""
    streams = {p.stdout: bytearray(), p.stderr: bytearray()}

    def drain(stream):
        for data in iter(lambda: stream.read1(65536), b""):
            streams[stream].extend(data)
    readers = [threading.Thread(target=drain, args=(f,)) for f in streams]
    for r in readers:
        r.start()
    if feed is not None:
        p.stdin.write(feed)
        p.stdin.flush()
    watched = streams[p.stdout if watch == "stdout" else p.stderr]
    deadline = time.time() + timeout
    while not ready(watched.decode("utf-8", "replace")) and time.time() < deadline and p.poll() is None:
        time.sleep(0.05)
    sent = time.time()
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        rc = None
    took = time.time() - sent
    if feed is not None:
        p.stdin.close()
    for r in readers:
        r.join()
    return rc, streams[p.stdout].decode("utf-8", "replace"), streams[p.stderr].decode("utf-8", "replace"), took
