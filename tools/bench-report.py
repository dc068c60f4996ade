#!/usr/bin/env python3
"""The two halves of tools/bench-report.sh.

    bench-report.py quality --build BUILD --work WORK --png PNG --table MD
        Encodes every bitrate of each Layer I, II and III row at 44.1 and
        22.05 kHz with Tobrel.dll (tobrelbench.exe under Wine; WINEPREFIX
        must name a prefix with a running wineserver) and with Debian's
        twolame and lame, decodes all of them, draws SNR against bitrate to
        PNG and writes the figures as Markdown tables to MD.
    bench-report.py goals --kv KV
        Prints the speed goals tools/bench-goals.sh measured, each beside
        its figure, met or not.
    bench-report.py page --kv KV --quality MD --out MD [--native-log LOG]
        Writes the benchmark page from the key=value lines the benchmark
        scripts appended to KV (one line per pair of runs where they pair).

Alignment, SNR and decoding are the end-to-end tests' own (tests/e2e/), so the
picture and the tests measure quality the same way.
"""

import argparse
import concurrent.futures
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True  # no bytecode beside the tests' sources
import e2e_analysis as analysis  # noqa: E402
import e2e_common as common  # noqa: E402
import e2e_streams as streams  # noqa: E402

SECONDS = 10
RATES = (44100, 22050)
ROMAN = {1: "I", 2: "II", 3: "III"}
NATIVE = {2: "twolame", 3: "lame"}
# Header channel modes and the letters the native encoders take for them.
MODES = {0: ("stereo", "s", "s"), 1: ("joint stereo", "j", "j"), 2: ("dual channel", "d", "d"),
         3: ("mono", "m", "m")}


def run(cmd, timeout=120, env=None):
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None, "timed out after %d s: %s" % (timeout, " ".join(cmd))
    return p.returncode, p.stderr.strip()


def make_input(work, rate):
    """Tones plus pink noise as tools/bench-encode.sh makes its input (440 Hz
    left, 1250 Hz right at -9 dB, pink noise at -24 dB), at RATE directly so
    that the reference needs no resampling; repeatable noise (sox -R)."""
    path = os.path.join(work, "input-%d.wav" % rate)
    tones, noise = path + ".tones.wav", path + ".noise.wav"
    fmt = ["-r", str(rate), "-c", "2", "-b", "16"]
    for cmd in (["sox", "-R", "-n", *fmt, tones, "synth", str(SECONDS), "sine", "440", "sine", "1250",
                 "remix", "1", "2", "gain", "-9"],
                ["sox", "-R", "-n", *fmt, noise, "synth", str(SECONDS), "pinknoise", "gain", "-24"],
                ["sox", "-R", "-m", tones, noise, path]):
        subprocess.run(cmd, check=True)
    os.remove(tones)
    os.remove(noise)
    return path


def stream_mode(path):
    """The channel mode of the first frame header of an MPEG audio file."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:3] == b"ID3" and len(data) >= 10:
        size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
        data = data[10 + size:]
    for i in range(len(data) - 3):
        if data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0:
            return data[i + 3] >> 6
    return None


def frames(data):
    """The frames of an MPEG audio stream (as common.stream_bytes reads it),
    as byte strings."""
    kbit = {(1, 1): (0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448),
            (1, 2): (0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384),
            (1, 3): (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
            (2, 1): (0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256),
            (2, 2): (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)}
    out, i = [], 0
    while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0:
        mpeg1 = (data[i + 1] >> 3) & 3 == 3
        layer = 4 - ((data[i + 1] >> 1) & 3)
        rate = {0: 44100, 1: 48000, 2: 32000}.get((data[i + 2] >> 2) & 3)
        if rate is None or layer not in (1, 2, 3) or not data[i + 2] >> 4:
            break
        rate = rate if mpeg1 else rate // 2 if (data[i + 1] >> 3) & 3 == 2 else rate // 4
        kbps = kbit[(1 if mpeg1 else 2, layer if mpeg1 or layer == 1 else 2)][data[i + 2] >> 4]
        pad = (data[i + 2] >> 1) & 1
        if layer == 1:
            size = (12000 * kbps // rate + pad) * 4
        else:
            size = (144000 if mpeg1 or layer == 2 else 72000) * kbps // rate + pad
        out.append(data[i:i + size])
        i += size
    return out


# Fields of lame's Info tag, by their offset from its "Info" or "Xing" mark.
TAG_FIELDS = [(131, 4, "peak amplitude"), (135, 2, "Radio ReplayGain"), (137, 2, "Audiophile ReplayGain"),
              (152, 2, "music CRC"), (154, 2, "tag CRC")]


def compare(ours, native):
    """How two streams differ: (the number of the first audio frame that
    differs, or None; the names of the fields of lame's Info tag, in a first
    frame that holds one, that differ)."""
    a, b = frames(ours), frames(native)
    tag = lambda f: max(f.find(b"Info"), f.find(b"Xing")) if f else -1
    start = 1 if a and b and tag(a[0]) >= 0 and tag(b[0]) >= 0 else 0
    first = next((i for i in range(start, min(len(a), len(b))) if a[i] != b[i]), None)
    if first is None and len(a) != len(b):
        first = min(len(a), len(b))
    fields = []
    if start:
        mark = tag(a[0])
        for i in (i for i in range(min(len(a[0]), len(b[0]))) if a[0][i] != b[0][i]):
            name = next((n for o, k, n in TAG_FIELDS if o <= i - mark < o + k), "byte %d" % i)
            if name not in fields:
                fields.append(name)
    return first, fields, (len(a), len(b))


def native_command(layer, rate, kbps, mode, wav, out):
    letter = MODES[mode][1]
    if layer == 2:
        # Padding on, as our encoder has it, for the exact bitrate.
        return ["twolame", "--quiet", "-b", str(kbps), "-m", letter, "-d", *(["-a"] if letter == "m" else []),
                wav, out]
    # lame picks its own output rate at low bitrates unless told.
    return ["lame", "--quiet", "-b", str(kbps), "--resample", "%g" % (rate / 1000.0), "-m", letter, wav,
            out]


def measure(path, layer, rate, reference):
    """(SNR dB, lag, gain) of an encoded file against the reference, or an
    error message."""
    decoded_path = path + ".dec.wav"
    rc, err = common.decode(path, layer, rate, decoded_path)
    if rc != 0:
        return "decoder: rc %s, %s" % (rc, err.splitlines()[0] if err else "")
    _, decoded = common.read_wav_float(decoded_path)
    os.remove(decoded_path)
    if decoded.shape[1] == 1 and reference.shape[1] == 2:
        reference = reference.mean(axis=1, keepdims=True)
    lag = analysis.align(decoded, reference)
    # The codec's quality, not how an encoder ends the stream: Debian's
    # twolame leaves out the last few hundred samples, which the analysis
    # filter still holds at the end (ours flushes them), and counted as
    # noise they would cap its figure near 31 dB. The last two frames of the
    # input are therefore not compared, for any encoder.
    quality, gain = analysis.snr(decoded, reference[:len(reference) - 2 * 1152], lag)
    return quality, lag, gain


def one_case(layer, rate, kbps, wav, reference, tools, work):
    """Ours and, where Debian has one, the native encoder at one bitrate."""
    result = {"layer": layer, "rate": rate, "kbps": kbps}
    ours = os.path.join(work, "L%d-%d-%d.mp%d" % (layer, rate, kbps, layer))
    if os.path.exists(ours):
        os.remove(ours)
    rc, err = run(["wine", os.path.join(tools, "tobrelbench.exe"), common.windows_path(wav),
                   common.windows_path(ours), str(layer), str(rate), str(kbps)], timeout=60)
    if rc != 0 or not os.path.exists(ours):
        result["error"] = "tobrelbench: rc %s, %s" % (rc, err)
        return result
    mode = stream_mode(ours)
    result["mode"] = MODES[mode][0] if mode in MODES else "?"
    m = measure(ours, layer, rate, reference)
    if isinstance(m, str):
        result["error"] = m
        return result
    result["ours"] = m
    if layer in NATIVE:
        # The same encoder on the caller's thread, in one piece: which of
        # the differences from the native stream come from the joins.
        serial = os.path.join(work, "L%d-%d-%d-serial.mp%d" % (layer, rate, kbps, layer))
        env = dict(os.environ, TOBREL_SEGMENTS="off")
        env.pop("TOBREL_THREADS", None)
        rc, err = run(["wine", os.path.join(tools, "tobrelbench.exe"), common.windows_path(wav),
                       common.windows_path(serial), str(layer), str(rate), str(kbps)], timeout=60, env=env)
        if rc != 0 or not os.path.exists(serial):
            result["error"] = "tobrelbench, TOBREL_SEGMENTS=off: rc %s, %s" % (rc, err)
            return result
        joined, alone = common.stream_bytes(ours), common.stream_bytes(serial)
        # The tag's music CRC covers the audio; the audio frames say where.
        result["joined_from"] = compare(joined, alone)[0]
        result["frames"] = len(frames(joined))
        if result["joined_from"] is None:
            result["serial"] = m
        else:
            m = measure(serial, layer, rate, reference)
            if isinstance(m, str):
                result["error"] = "serial: " + m
                return result
            result["serial"] = m
    if layer in NATIVE and mode in MODES:
        native = os.path.join(work, "L%d-%d-%d-native.mp%d" % (layer, rate, kbps, layer))
        rc, err = run(native_command(layer, rate, kbps, mode, wav, native))
        if rc != 0:
            result["native_error"] = "%s: rc %s, %s" % (NATIVE[layer], rc, err)
        else:
            m = measure(native, layer, rate, reference)
            result["native" if not isinstance(m, str) else "native_error"] = m
            result["serial_vs_native"] = compare(common.stream_bytes(serial), common.stream_bytes(native))
    return result


def quality(args):
    os.makedirs(args.work, exist_ok=True)
    tools = os.path.join(args.work, "tobrel")
    os.makedirs(tools, exist_ok=True)
    # tobrelbench loads Tobrel.dll from its own folder.
    shutil.copy(os.path.join(args.build, "host", "tobrelbench.exe"), tools)
    shutil.copy(os.path.join(args.build, "tobrel", "Tobrel.dll"), tools)
    inputs = {rate: make_input(args.work, rate) for rate in RATES}
    references = {rate: common.read_wav_float(inputs[rate])[1] for rate in RATES}
    cases = []
    for layer in (1, 2, 3):
        for rate in RATES:
            row = streams.ROWS["L%d-%s" % (layer, "lsf" if common.is_lsf(rate) else "mpeg1")]
            assert row[0] == layer and row[1] == rate
            cases += [(layer, rate, kbps) for kbps in row[2]]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda c: one_case(*c, inputs[c[1]], references[c[1]], tools, args.work),
                                cases))
    failed = [r for r in results if "error" in r or "native_error" in r]
    for r in failed:
        print("bench-report: L%d %d Hz %dk: %s" % (r["layer"], r["rate"], r["kbps"],
                                                   r.get("error") or r.get("native_error")),
              file=sys.stderr)
    plot(results, args.png)
    with open(args.table, "w") as f:
        f.write(tables(results))
    return 1 if failed else 0


def plot(results, png):
    import matplotlib
    import numpy as np
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FixedLocator, NullLocator

    colours = {1: "#1f77b4", 2: "#d62728", 3: "#2ca02c"}
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.6), sharey=True)
    for ax, rate in zip(axes, RATES):
        mono_x, mono_y = [], []
        for layer in (1, 2, 3):
            rows = sorted((r for r in results if r["layer"] == layer and r["rate"] == rate),
                          key=lambda r: r["kbps"])
            ours = [(r["kbps"], r["ours"][0]) for r in rows if "ours" in r]
            native = [(r["kbps"], r["native"][0]) for r in rows if "native" in r]
            # Wide and pale under the native curve, which often lies on it.
            if ours:
                ax.plot(*zip(*ours), "-o", color=colours[layer], lw=3.5, ms=7, alpha=0.55)
            if native:
                ax.plot(*zip(*native), "--s", color=colours[layer], lw=1.3, ms=5, mfc="white")
            mono = [(r["kbps"], r["ours"][0]) for r in rows if "ours" in r and r.get("mode") == "mono"]
            mono_x += [k for k, _ in mono]
            mono_y += [s for _, s in mono]
        if mono_x:
            ax.scatter(mono_x, mono_y, s=180, facecolors="none", edgecolors="black", lw=1.2, zorder=5)
        kbps = sorted({r["kbps"] for r in results if r["rate"] == rate})
        # A square-root axis spaces the standard's rows about evenly.
        ax.set_xscale("function", functions=(np.sqrt, np.square))
        ax.xaxis.set_major_locator(FixedLocator(kbps))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_xticklabels([str(k) for k in kbps], rotation=60, fontsize=9)
        ax.set_xlim(kbps[0] * 0.8, kbps[-1] * 1.06)
        ax.grid(True, which="major", alpha=0.3)
        ax.set_title("%g kHz (%s)" % (rate / 1000.0, "MPEG-2 low rate" if common.is_lsf(rate) else "MPEG-1"))
        ax.set_xlabel("bitrate, kbit/s (every bitrate of the layer's row)")
    axes[0].set_ylabel("SNR after alignment and gain matching, dB")
    handles = []
    for layer in (1, 2, 3):
        handles.append(Line2D([], [], color=colours[layer], lw=3.5, marker="o", ms=7, alpha=0.55,
                              label="Layer %s, Tobrel.dll" % ROMAN[layer]))
        if layer in NATIVE:
            handles.append(Line2D([], [], color=colours[layer], lw=1.3, ls="--", marker="s", ms=5,
                                  mfc="white", label="Layer %s, Debian's %s (native)" % (ROMAN[layer],
                                                                                       NATIVE[layer])))
        else:
            handles.append(Line2D([], [], ls="none", label="(no Layer I encoder in Debian)"))
    handles.append(Line2D([], [], ls="none", marker="o", ms=12, mfc="none", mec="black",
                          label="mono stream (MPEG-1 Layer II at 32, 48, 56, 80 kbit/s),\n"
                                "measured against the mono downmix"))
    fig.legend(handles=handles, loc="lower center", ncol=4, fontsize=9, frameon=False)
    fig.suptitle("Quality against bitrate: %d s of stereo 16-bit tones (440 Hz left, 1250 Hz right, -9 dB) "
                 "plus pink noise (-24 dB)" % SECONDS, fontsize=11)
    fig.tight_layout(rect=(0, 0.13, 1, 0.96))
    fig.savefig(png, dpi=100)


def tables(results):
    out = [differences(results), "\n\n"]
    for rate in RATES:
        for layer in (1, 2, 3):
            rows = sorted((r for r in results if r["layer"] == layer and r["rate"] == rate),
                          key=lambda r: r["kbps"])
            out.append("Layer %s, %g kHz, SNR in dB:\n\n" % (ROMAN[layer], rate / 1000.0))
            out.append("| kbit/s | " + " | ".join(str(r["kbps"]) for r in rows) + " |\n")
            out.append("|---" * (len(rows) + 1) + "|\n")
            cell = lambda r, key: "%.1f" % r[key][0] if key in r else "fail"
            out.append("| Tobrel.dll | " + " | ".join(
                cell(r, "ours") + ("<sup>m</sup>" if r.get("mode") == "mono" else "") for r in rows) + " |\n")
            if any(r.get("joined_from") is not None for r in rows):
                out.append("| Tobrel.dll, TOBREL_SEGMENTS=off | " + " | ".join(cell(r, "serial") for r in rows)
                           + " |\n")
            if layer in NATIVE:
                out.append("| %s | " % NATIVE[layer] + " | ".join(cell(r, "native") for r in rows) + " |\n")
            out.append("\n")
    return "".join(out)


def rows_named(rows):
    """"44.1 kHz 32, 48 and 56k; 22.05 kHz 8k" for a list of results."""
    by_rate = {}
    for r in sorted(rows, key=lambda r: r["kbps"]):
        by_rate.setdefault(r["rate"], []).append(str(r["kbps"]))
    named = []
    for rate, kbps in sorted(by_rate.items(), reverse=True):
        named.append("%g kHz %s%sk" % (rate / 1000.0, ", ".join(kbps[:-1]), (" and " if len(kbps) > 1 else "")
                                       + kbps[-1]))
    return "; ".join(named)


def span(values):
    return "%d" % min(values) if min(values) == max(values) else "%d to %d" % (min(values), max(values))


def differences(results):
    """What differs between Tobrel.dll's rows and the native encoder's, and
    why, as this run's streams show it."""
    w = ["What differs between the Tobrel.dll rows and twolame's and lame's, from this run's streams. "
         "Tobrel.dll's Layer II and Layer III encoders are twolame and lame, built by "
         "`tools/build-thirdparty.sh` from the same Debian source packages as the programs beside them, with "
         "SSE2 arithmetic as Debian's amd64 build has it; what the figures can differ by is how Tobrel.dll "
         "drives them. Each row was also encoded with `TOBREL_SEGMENTS=off` (one encoder on the caller's "
         "thread, in one piece) and the three streams compared frame by frame:\n"]
    for layer in (2, 3):
        rows = [r for r in results if r["layer"] == layer and "serial_vs_native" in r]
        if not rows:
            continue
        same = [r for r in rows if r["serial_vs_native"][:2] == (None, [])]
        tagged = [r for r in rows if r["serial_vs_native"][0] is None and r["serial_vs_native"][1]]
        longer = [r for r in rows if r["serial_vs_native"][0] == min(r["serial_vs_native"][2])]
        other = [r for r in rows if r not in same and r not in tagged and r not in longer]
        text = "\n- Layer %s, in one piece: " % ROMAN[layer]
        if len(same) == len(rows):
            text += "every row's stream is %s's, byte for byte." % NATIVE[layer]
        else:
            parts = []
            if same:
                parts.append("%d of %d rows are %s's stream byte for byte" % (len(same), len(rows), NATIVE[layer]))
            if tagged:
                fields = sorted({f for r in tagged for f in r["serial_vs_native"][1]})
                parts.append("%s %d rows every audio frame is %s's, and only the first frame, the Info tag, "
                             "differs, in %s" % ("in the other" if same else "in all", len(tagged),
                                                 NATIVE[layer], " and ".join(fields)))
                if "Radio ReplayGain" in fields:
                    parts[-1] += (": the lame program analyses the loudness as it encodes and writes the "
                                  "gain into the tag (its default, `--replaygain-fast`); Tobrel.dll does "
                                  "not ask the library for that analysis, leaves the field empty, and so "
                                  "its tag's checksum differs too. The decoded audio is the same")
            if longer:
                extra = sorted({r["serial_vs_native"][2][0] - r["serial_vs_native"][2][1] for r in longer})
                parts.append("at %s every frame of %s's stream is ours, and ours ends %s frame%s later: "
                             "the samples its filterbank still holds at the end, which %s leaves out "
                             "(above), and the SNR leaves out too" % (
                                 rows_named(longer), NATIVE[layer], "/".join("%+d" % e for e in extra),
                                 "" if extra == [1] else "s", NATIVE[layer]))
            if other:
                mono = all(r.get("mode") == "mono" for r in other)
                parts.append("at %s the audio frames differ, from frame %s on%s" % (
                    rows_named(other), span([r["serial_vs_native"][0] for r in other]),
                    ": these are the mono streams, for which each mixes the stereo input down its own way "
                    "(Tobrel.dll in floating point before the encoder, %s with `-a`), so the encoders are "
                    "given other samples" % NATIVE[layer] if mono else ""))
            text += "; ".join(parts) + "."
        joined = [r for r in results if r["layer"] == layer and r.get("joined_from") is not None]
        if joined:
            deltas = [r["ours"][0] - r["serial"][0] for r in joined]
            shown = [r for r in joined if "%.1f" % r["ours"][0] != "%.1f" % r.get("native", r["serial"])[0]]
            rates = sorted({r["rate"] for r in joined})
            text += (" As the table is written, in segments on worker threads: at %s the %d s input is longer "
                     "than one of Tobrel.dll's segments, so the stream is two or more encodes joined. It is the "
                     "one-piece stream up to the frames before the first join (frame %s of %s, the tag being 0) and the "
                     "next segment's own frames after it: the joined stream scores %+.2f to %+.2f dB against "
                     "the one-piece one" % (
                         " and ".join("%g kHz" % (r / 1000.0) for r in rates), SECONDS,
                         span([r["joined_from"] for r in joined]), joined[0]["frames"], min(deltas), max(deltas)))
            if shown:
                text += (", which the table's one decimal shows at %s (the `TOBREL_SEGMENTS=off` row "
                         "beside it is %s's figure)" % (rows_named(shown), NATIVE[layer]))
            text += (". Its bytes are the same for any number of worker threads (the join check below holds it "
                     "to that); how close a join stays to "
                     "serial is what the join table below measures.")
            others = sorted({r["rate"] for r in results if r["layer"] == layer} - set(rates))
            if others:
                text += " At %s the input fits in one segment: no join, and the rows are the one-piece stream." % (
                    " and ".join("%g kHz" % (r / 1000.0) for r in others))
        else:
            text += " In segments on worker threads, as the table is written, the streams are the one-piece ones."
        w.append(text)
    w.append("\n\nLayer I is Tobrel's own encoder, and Debian has none to set beside it.")
    return "".join(w)


# ------------------------------------------------------------------- the page

def read_kv(path):
    kv = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                kv.setdefault(key, []).append(value)
    return kv


def number(text):
    try:
        return float(text)
    except ValueError:
        return text


def pairs(kv, key):
    return [[number(x) for x in v.split()] for v in kv.get(key, [])]


def med(values):
    return statistics.median(values) if values else float("nan")


def spread(ratios, percent=False):
    """The lowest and the highest pair's ratio, as a cost in per cent or as
    a ratio."""
    if not ratios:
        return "?"
    if percent:
        return "%+.1f to %+.1f" % ((min(ratios) - 1) * 100, (max(ratios) - 1) * 100)
    return "%.2f to %.2f" % (min(ratios), max(ratios))


def setting_name(label):
    """"L2-44100-192" -> "Layer II, 44.1 kHz, 192k"."""
    try:
        layer, rate, kbps = label.split("-")
        return "Layer %s, %g kHz, %sk" % (ROMAN[int(layer[1:])], int(rate) / 1000.0, kbps)
    except (ValueError, KeyError):
        return label


def native_name(label):
    """The native command a whole-process pair is measured against."""
    layer = label.split("-")[0]
    return "lame -b 128" if layer == "L3" else "twolame -b 192"


def page(args):
    kv = read_kv(args.kv)
    one = lambda key, default="?": kv.get(key, [default])[-1]
    kv.setdefault("native_script", ["tools/bench-native.sh"])
    w = []
    w.append("# Benchmarks\n\n")
    w.append("Written by `bash tools/bench-report.sh` on %s, from commit %s.\n\n" % (one("date"), one("commit")))
    w.append("- Machine: %s, %s cores; load average %s at the start (shared by both sides of a ratio, "
             "since they alternate). %s; %s.\n" % (one("cpu"), one("cores"), one("load"), one("os"), one("wine")))
    w.append("- Native encoders and decoders: %s.\n" % one("tools"))
    w.append("- Input of the timings: 60 s of stereo 44.1 kHz 16-bit, tones (440 Hz left, 1250 Hz right, "
             "-9 dB) plus pink noise (-24 dB), as `tools/bench-encode.sh` makes it; the Layer I core table "
             "uses `tools/bench-layer1.sh`'s own input (below).\n")
    w.append("- Method: the two commands of a ratio run side by side in one run, alternately (A B A B ...); "
             "each table gives the median of each side and the median of the per-pair ratios, with the lowest "
             "and the highest pair's ratio in brackets, and says over how many pairs. CPU times are process "
             "times in 10 ms ticks.\n")
    w.append("- Reading the ratios: a ratio or cost column is the median of the ratios of the pairs, not the "
             "ratio of the two median times beside it. Each pair's two runs follow each other under the same "
             "load, so their ratio is the fair comparison; the two median times are taken over each side on "
             "its own. When the pairs scatter more than the sides differ (see the brackets), the two readings "
             "can disagree, even in sign: then the difference is within what this machine's load moves, and "
             "neither side is measurably faster.\n\n")
    w.append("What each table compares:\n\n"
             "- *The speed goals*: each goal of the speed work beside its figure, met or not: one 10-minute "
             "file, an album and a folder of short files against what a user would run instead, and the CPU "
             "the workers cost.\n"
             "- *Whole process*: what a user waits for, `ruvexhost encode` from start to exit (Wine, the "
             "plug-in, the encoder, reading the file) against Debian's own encoder program on the same file.\n"
             "- *Layer I core*: our Layer I encoder alone, timed inside its process, against the whole native "
             "twolame process (Layer II, the nearest Debian has) and lame.\n"
             "- *What the plug-in costs*: the same encoder, input and settings, once through Ruvex.dll as a "
             "host drives it and once called directly: the price of the plug-in's pump thread and calls.\n"
             "- *Per call*: the plug-in's own time per Write and per hostPump call, with a do-nothing "
             "encoder.\n"
             "- *Quality*: SNR of the decoded stream against the input, for every bitrate, beside Debian's "
             "encoders.\n"
             "- *Joins*: Layer III encoded in segments on worker threads against the same encoder in one "
             "piece, at the windows next to each join.\n\n")
    w.append(goals_section(kv))

    w.append("## Whole process: `ruvexhost encode` against the native encoder\n\n")
    native = sorted((k.split(".")[1], pairs(kv, k)) for k in kv if k.startswith("native.") and k.endswith(".pair"))
    if native:
        w.append("%d pairs. Each side is the whole process: ruvexhost.exe -> Ruvex.dll -> Tobrel.dll under "
                 "Wine, against Debian's native x86-64 encoder. CPU: user plus system time of the process and "
                 "its children. Debian has no Layer I encoder: Layer I is set against twolame's Layer II.\n\n"
                 % min(len(ps) for _, ps in native))
        w.append("| setting | ruvexhost wall s | native wall s | wall ratio | ruvexhost CPU s | native CPU s | "
                 "CPU ratio |\n|---|---|---|---|---|---|---|\n")
        for label, ps in native:
            name = one("native.%s.name" % label, "%s vs `%s`" % (setting_name(label), native_name(label)))
            walls, cpus = [p[0] / p[2] for p in ps], [p[1] / p[3] for p in ps if p[3] > 0]
            w.append("| %s | %.3f | %.3f | %.2f (%s) | %.3f | %.3f | %.2f (%s) |\n" % (
                name, med([p[0] for p in ps]), med([p[2] for p in ps]), med(walls), spread(walls),
                med([p[1] for p in ps]), med([p[3] for p in ps]), med(cpus), spread(cpus)))
        w.append("\nRatio: ruvexhost time / native time, the median over the pairs (below 1: ours is "
                 "faster). The native side is an x86-64 program; ours runs as 32-bit Windows code under Wine "
                 "and includes Wine's start.\n\n")
    elif args.native_log and os.path.exists(args.native_log):
        w.append("As `%s` printed it:\n\n```\n%s\n```\n\n" % (one("native_script"),
                                                             open(args.native_log).read().strip()))
    else:
        w.append("Not measured: this checkout has no `%s`, the script that times the pairs.\n\n"
                 % one("native_script"))

    w.append("## Layer I core against twolame\n\n")
    ps = pairs(kv, "layer1.pair")
    if ps:
        setting = one("layer1.setting", "44100 192").split()
        w.append("`tools/bench-layer1.sh`, %d runs that take turns (Layer I, twolame, lame): 60 s of stereo "
                 "%s Hz 16-bit, pink noise and four tones (its own input). Layer I %sk encoding only, timed "
                 "inside `layer1_writer.exe` under Wine, against the whole native `twolame -b 192` process "
                 "(Layer II), and `lame -b 128` beside them. SNR after alignment by cross-correlation, first "
                 "10 s decoded by mpg123; lame's level matched first.\n\n"
                 % (len(ps), setting[0], setting[1]))
        inner, two = med([p[0] for p in ps]), med([p[1] for p in ps])
        w.append("| encoder | time s | x real time | speed / twolame | SNR sine dB | SNR mix dB |\n"
                 "|---|---|---|---|---|---|\n")
        snr = lambda k: (one("layer1.snr.%s" % k, "? ?").split() + ["?", "?"])[:2]
        w.append("| Layer I %sk, encoding only (Wine) | %.3f | %.0f | %.2f | %s | %s |\n" % (
            setting[1], inner, 60 / inner, med([p[1] / p[0] for p in ps]), *snr("layer1")))
        w.append("| twolame -b 192 (native) | %.3f | %.0f | 1 | %s | %s |\n" % (two, 60 / two, *snr("twolame")))
        lames = [p for p in ps if len(p) > 2]
        if lames:
            lam = med([p[2] for p in lames])
            w.append("| lame -b 128 (native, gain matched) | %.3f | %.0f | %.2f | %s | %s |\n\n" % (
                lam, 60 / lam, med([p[1] / p[2] for p in lames]), *snr("lame")))
        else:
            w.append("| lame -b 128 (native, gain matched; not timed) | | | | %s | %s |\n\n" % tuple(snr("lame")))
    else:
        w.append("Not measured (no figures from `tools/bench-layer1.sh`).\n\n")

    scaling = scaling_table(kv)
    if scaling:
        w.append("## One stream on every core\n\n")
        w.append("`tools/bench-scaling.sh`: `ruvexhost encode` of %s s of the timing input, whole process, "
                 "with Tobrel's worker threads (`TOBREL_THREADS`) from 1 up to the machine's cores, beside "
                 "`TOBREL_SEGMENTS=off` (one encoder on the caller's thread) and Debian's native encoder, "
                 "all in turn in every round; medians over %d rounds. CPU: every process of the run, the "
                 "wineserver's share too; peak: the largest peak resident size of one process of the run, as "
                 "`bench/runstat.py` finds them.\n\n![wall and CPU time against threads](scaling.png)"
                 "\n\n" % (one("scaling_seconds", "600"), min(len(v) for k, v in kv.items() if k.startswith("scaling.L"))))
        w.append(scaling)
    w.append("## What the plug-in costs\n\n")
    rows = sorted((k.split(".")[1], pairs(kv, k)) for k in kv if k.startswith("encode.") and k.endswith(".pair"))
    if rows:
        w.append("`tools/bench-encode.sh`, %d pairs: the same encoder, input and block size through the plug-in "
                 "(ruvexhost.exe -> Ruvex.dll -> Tobrel.dll) and called directly (tobrelbench.exe -> "
                 "Tobrel.dll), timed inside each process from Open to Close. ruvexhost reads its input on a "
                 "thread of its own while it runs, so its side includes that reading; tobrelbench reads all "
                 "of it before the clock starts.\n\n" % min(len(ps) for _, ps in rows))
        w.append("| setting | plug-in wall s | direct wall s | wall cost | plug-in CPU s | direct CPU s "
                 "| CPU cost |\n|---|---|---|---|---|---|---|\n")
        for label, ps in rows:
            walls, cpus = [p[0] / p[2] for p in ps], [p[1] / p[3] for p in ps if p[3] > 0]
            w.append("| %s | %.3f | %.3f | %+.1f %% (%s) | %.3f | %.3f | %+.1f %% (%s) |\n" % (
                setting_name(label), med([p[0] for p in ps]), med([p[2] for p in ps]), (med(walls) - 1) * 100,
                spread(walls, True), med([p[1] for p in ps]), med([p[3] for p in ps]), (med(cpus) - 1) * 100,
                spread(cpus, True)))
        w.append("\nCost: plug-in time / direct time - 1, the median over the pairs, with the lowest and the "
                 "highest pair in brackets. A cost whose bracket spans zero is no measurable cost: the "
                 "plug-in's share is then smaller than what the machine's load moves between runs.\n\n")
    ws, pumps = pairs(kv, "plugin.write"), pairs(kv, "plugin.pump")
    if ws and pumps:
        w.append("`tools/bench-plugin.sh`, %d runs, median (each run times both sides alternately in one "
                 "process and keeps its best round), with a recording fake encoder:\n\n" % len(ws))
        w.append("| call | through the plug-in | without it | difference |\n|---|---|---|---|\n")
        w.append("| Write, ns per call | %.2f | %.2f (entry 8 called directly) | +%.2f ns |\n" % (
            med([p[0] for p in ws]), med([p[1] for p in ws]), med([p[0] - p[1] for p in ws])))
        w.append("| hostPump, calls per second | %.3g (pump thread) | %.3g (bare loop) | ratio %.3f |\n\n" % (
            med([p[0] for p in pumps]), med([p[1] for p in pumps]), med([p[0] / p[1] for p in pumps])))

    w.append("## Quality\n\n![SNR against bitrate](quality.png)\n\n")
    w.append("SNR after aligning by cross-correlation (lag search) and matching the gain (lame scales the "
             "level at some bitrates), on 10 s of the timing input's mix made at each rate. Ours: Tobrel.dll "
             "through tobrelbench.exe under Wine; beside it Debian's twolame (Layer II) and lame (Layer III) "
             "at the same bitrate and in the channel mode of our stream (twolame with padding on); Debian "
             "has no Layer I encoder. Decoded by ffmpeg. MPEG-1 Layer II is mono at 32, 48, 56 and "
             "80 kbit/s (<sup>m</sup>; ringed in the picture), measured there against the mono downmix. "
             "The last two frames of the input are left out of every figure: Debian's twolame ends its "
             "stream without the samples its filterbank still holds (ours flushes them), and counting "
             "those as noise would measure the ending, not the codec.\n\n")
    w.append("The low points: at 22.05 kHz and 8 kbit/s a Layer III frame is 26 bytes, of which the header "
             "and the stereo side information take 21, leaving about 5 bytes (1.6 kbit/s) for the spectra of "
             "both channels. The tones survive but smeared in time and leaking into the other channel, so the "
             "error is as large as the signal; lame, writing the same stream, scores the same. A mono stream "
             "at that bitrate keeps 13 bytes for its one channel and reaches about 23 dB on this input; the "
             "16 kbit/s point beside it shows the same encoder with room to work. Layer I at 32 kbit/s "
             "stereo and 44.1 kHz is low for a like reason: the allocation fields alone take most of the "
             "frame.\n\n")
    if os.path.exists(args.quality):
        with open(args.quality) as f:
            w.append(f.read())
    else:
        w.append("The quality run failed: no figures.\n")
    w.append("\n\n" + joins_section(args.segments))
    w.append(sweep_section(args.sweep))
    with open(args.out, "w") as f:
        f.write("".join(w).rstrip("\n") + "\n")
    return 0


def scaling_runs(kv):
    """{layer: {run: (wall, cpu, peak)}}, medians; run is "off", "native" or a thread count."""
    out = {}
    for key, values in kv.items():
        parts = key.split(".")
        if len(parts) == 3 and parts[0] == "scaling" and parts[1].startswith("L"):
            ps = [[float(x) for x in v.split()] for v in values]
            out.setdefault(int(parts[1][1:]), {})[parts[2]] = (
                med([p[1] for p in ps]), med([p[0] for p in ps]), med([p[2] for p in ps]))
    return out


def scaling_table(kv):
    runs = scaling_runs(kv)
    if not runs:
        return ""
    w = ["| setting | run | wall s | wall / native | wall / off | CPU s | CPU / off | peak MB |\n",
         "|---|---|---|---|---|---|---|---|\n"]
    for layer in sorted(runs):
        r = runs[layer]
        threads = sorted(int(k) for k in r if k.isdigit())
        native = "twolame -b 192" if layer == 2 else "lame -b 128"
        for run in ["off"] + [str(n) for n in threads] + ["native"]:
            if run not in r:
                continue
            wall, cpu, peak = r[run]
            name = {"off": "TOBREL_SEGMENTS=off", "native": "%s (native)" % native}.get(run, "%s threads" % run)
            w.append("| Layer %s, %s | %s | %.2f | %.3f | %.3f | %.2f | %.3f | %.0f |\n" % (
                ROMAN[layer], "192k" if layer == 2 else "128k", name, wall, wall / r["native"][0],
                wall / r["off"][0], cpu, cpu / r["off"][1], peak))
    w.append("\nThe goals these figures are held to, and the runs that measure them in pairs, are in the "
             "first section, *The speed goals*.\n\n")
    return "".join(w)


def scaling_plot(args):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    runs = scaling_runs(read_kv(args.kv))
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    colours = {2: "tab:blue", 3: "tab:red"}
    for layer, r in sorted(runs.items()):
        threads = sorted(int(k) for k in r if k.isdigit())
        native = "twolame" if layer == 2 else "lame"
        for ax, index, what in ((axes[0], 0, "wall"), (axes[1], 1, "CPU")):
            ax.plot(threads, [r[str(n)][index] for n in threads], "-o", color=colours[layer],
                    label="ruvexhost, Layer %s" % ROMAN[layer])
            ax.axhline(r["off"][index], color=colours[layer], ls=":", lw=1.2,
                       label="Layer %s, TOBREL_SEGMENTS=off" % ROMAN[layer])
            ax.axhline(r["native"][index], color=colours[layer], ls="--", lw=1.2,
                       label="native %s" % native)
            ax.set_title("%s time, %s s input" % (what, args.seconds))
    for ax in axes:
        ax.set_xlabel("TOBREL_THREADS")
        ax.set_ylabel("seconds")
        ax.set_xscale("log", base=2)
        allthreads = sorted({int(k) for r in runs.values() for k in r if k.isdigit()})
        ax.set_xticks(allthreads)
        ax.set_xticklabels([str(n) for n in allthreads])
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
    axes[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(args.png, dpi=110)
    return 0


# ------------------------------------------------------------------- the goals

def goal_rows(kv):
    """The speed goals from tools/bench-goals.sh's goals.* lines: a list of
    (section, figure, ours, theirs, measured, goal, met) with met True,
    False or None (not measured)."""
    rows = []
    cores = int(float(kv.get("goals.cores", ["0"])[-1]))

    def add(section, figure, ours, theirs, measured, goal, met):
        rows.append((section, figure, ours, theirs, measured, goal, met))

    native = {2: "twolame -b 192", 3: "lame -b 128"}
    setting = {2: "Layer II 192k", 3: "Layer III 128k"}
    for layer in (2, 3):
        runs = pairs(kv, "goals.single.L%d.c%d" % (layer, cores))
        if runs:
            ratios = [r[0] / r[2] for r in runs]
            goal = 0.12 if layer == 2 else 0.10
            add("one 10-minute file, %d cores" % cores, "%s, wall, vs %s" % (setting[layer], native[layer]),
                "%.3f s" % med([r[0] for r in runs]), "%.3f s" % med([r[2] for r in runs]),
                "%.3f x (%s)" % (med(ratios), spread(ratios)), "<= %.2f x" % goal, med(ratios) <= goal)
            cpu = [r[1] / r[3] for r in runs]
            add("one 10-minute file, %d cores" % cores, "%s, CPU, vs %s" % (setting[layer], native[layer]),
                "%.3f s" % med([r[1] for r in runs]), "%.3f s" % med([r[3] for r in runs]),
                "%.3f x (%s)" % (med(cpu), spread(cpu)), "none", None)
            walls = [r[0] for r in runs]
            add("one 10-minute file, %d cores" % cores,
                "%s, slowest of %d runs / fastest" % (setting[layer], len(walls)),
                "%.3f s" % max(walls), "%.3f s" % min(walls), "%.3f x" % (max(walls) / min(walls)),
                "<= 1.3 x", max(walls) / min(walls) <= 1.3)
            shares = [r[5] / r[4] for r in runs if r[4] > 0]
            add("one 10-minute file, %d cores" % cores,
                "%s, `waited:` / the report's `time:`" % setting[layer],
                "%.3f s" % med([r[5] for r in runs]), "%.3f s" % med([r[4] for r in runs]),
                "%.1f %% (%.1f to %.1f)" % (100 * med(shares), 100 * min(shares), 100 * max(shares))
                if shares else "?", "< 3 %", med(shares) < 0.03 if shares else None)
    for layer in (2, 3):
        for c in (8, 4, 2):
            runs = pairs(kv, "goals.single.L%d.c%d" % (layer, c))
            if not runs:
                continue
            ratios = [r[0] / r[2] for r in runs]
            add("one 10-minute file, fewer cores (taskset -c)", "%s, %d cores, wall, vs %s" % (
                setting[layer], c, native[layer]),
                "%.3f s" % med([r[0] for r in runs]), "%.3f s" % med([r[2] for r in runs]),
                "%.3f x (%s)" % (med(ratios), spread(ratios)), "<= 1.3 / %d = %.3f x" % (c, 1.3 / c),
                med(ratios) <= 1.3 / c)
    for name, what, goal in (("album", "an album, 10 tracks, 2400 s", 0.6),
                             ("short", "a folder of 2000 files of 0.5 s", 1.0)):
        peak = []
        for layer in (2, 3):
            runs = pairs(kv, "goals.%s.L%d" % (name, layer))
            if not runs:
                continue
            ratios = [r[0] / r[4] for r in runs]
            add(what + ", one command vs xargs -P%d" % cores, "%s, wall, vs %s per file" % (
                setting[layer], native[layer]),
                "%.3f s" % med([r[0] for r in runs]), "%.3f s" % med([r[4] for r in runs]),
                "%.3f x (%s)" % (med(ratios), spread(ratios)), "<= %.1f x" % goal if goal < 1 else "no longer",
                med(ratios) <= goal)
            cpu = [r[1] / r[5] for r in runs]
            add(what + ", one command vs xargs -P%d" % cores, "%s, CPU, vs %s per file" % (
                setting[layer], native[layer]),
                "%.3f s" % med([r[1] for r in runs]), "%.3f s" % med([r[5] for r in runs]),
                "%.3f x (%s)" % (med(cpu), spread(cpu)), "none", None)
            peak += [(layer, r) for r in runs]
        if peak:
            top = max((r for _, r in peak), key=lambda r: r[2])
            largest = top[2]
            total = max(r[3] for _, r in peak)
            add(what + ", one command vs xargs -P%d" % cores, "peak memory, largest process%s" % (
                " (%s)" % top[7] if len(top) > 7 else ""), "%.1f MB" % largest,
                "%.1f MB" % max(r[6] for _, r in peak), "%.1f MB" % largest, "< 96 MB", largest < 96)
            add(what + ", one command vs xargs -P%d" % cores, "peak memory, sum over the run's processes",
                "%.1f MB" % total, "", "%.1f MB" % total, "< 96 MB", total < 96)
    source = kv.get("goals.cpu.source", ["?"])[-1]
    for layer in (2, 3):
        for key, figure, reference, goal in (
                ("w1", "1 worker (TOBREL_THREADS=1)", "TOBREL_SEGMENTS=off", 1.03),
                ("w%d" % cores, "%d workers" % cores, "one of %d serial encodes at once" % cores, 1.05)):
            runs = pairs(kv, "goals.cpu.L%d.%s" % (layer, key))
            if not runs:
                continue
            ratios = [r[2] for r in runs]
            add("CPU, through %s" % source, "%s, %s vs %s" % (setting[layer], figure, reference),
                "%.3f s" % med([r[0] for r in runs]), "%.3f s" % med([r[1] for r in runs]),
                "%.3f x (%s)" % (med(ratios), spread(ratios)), "<= %.2f x" % goal, med(ratios) <= goal)
    return rows


def goals_section(kv):
    one = lambda key: kv.get(key, ["?"])[-1]
    w = ["## The speed goals\n\n"]
    table = goals_markdown(kv)
    if not table:
        return "".join(w) + "Not measured (no figures from `tools/bench-goals.sh`).\n\n"
    w.append("`tools/bench-goals.sh`: every figure is whole-process, `ruvexhost encode` from start to exit "
             "under Wine against Debian's native program, the two in turns (A B A B ...) on this shared "
             "machine; medians, with the lowest and the highest pair's ratio in brackets. Load average %s "
             "before these runs and %s after. One 10-minute file: %s pairs, of the timing input (below) made "
             "600 s long, at Layer II 192k against `twolame -b 192` and Layer III 128k against `lame -b 128`; "
             "on fewer cores the whole of both commands runs under `taskset -c 0-(N-1)` (the persistent "
             "wineserver does not). `waited:` is the time ruvexhost's own report says hostPump waited for "
             "input, over the report's `time:` (from Open to the end). The album (10 tracks of 150, 170 ... "
             "330 s, 2400 s, made like the timing input) and the folder (2000 files of 0.5 s cut from it): "
             "%s rounds of one ruvexhost command over the folder (`--output-dir`) against the native encoder "
             "per file under `xargs -P%s`. CPU: %s rounds; at one worker `TOBREL_THREADS=1` against "
             "`TOBREL_SEGMENTS=off`, at %s workers against as many serial encodes at once, each its own "
             "process, started together in the same round (%s).\n\n" % (
                 one("goals.load.before"), one("goals.load.after"), one("goals.pairs"), one("goals.rounds"),
                 one("goals.cores"), cpu_rounds(kv), one("goals.cores"),
                 "timed inside `tobrelbench.exe --cpu`, the encoder alone"
                 if one("goals.cpu.source") == "tobrelbench" else
                 "whole-process through ruvexhost, the serial encodes being `ruvexhost encode` with "
                 "`TOBREL_SEGMENTS=off`; the CPU of one of them is their sum over their number"))
    w.append(table)
    w.append("\nCPU and memory of a run are those of all its processes: ruvexhost's worker processes are "
             "started by Wine through a double fork, so no `time` counts them. `bench/runstat.py` finds "
             "every process whose environment has the run's `WINEPREFIX`, every 20 ms while the command "
             "runs, and keeps each one's last user plus system time (the wineserver and the other processes "
             "of the prefix counted by what they used during the run); the native side's encoders are "
             "xargs's children and counted by its rusage. Memory: the largest peak resident size of one "
             "process (VmHWM), and the largest sum of the resident sizes of the run's processes at one "
             "sample. A ratio's goal is met when the median of the pairs' ratios is within it.\n\n")
    return "".join(w)


def check_lines(text):
    """segments-check.py's lines of figures: (name, worst window dB, where, joined SNR, serial SNR, the
    line), and the other lines."""
    import re
    rows, other = [], []
    for line in text.splitlines():
        m = re.match(r"(\S+): .*segmental SNR ([0-9.-]+) dB \(serial ([0-9.-]+)\), "
                     r"worst join window ([+-]?[0-9.]+) dB \(([^)]*)\)", line)
        if m:
            rows.append((m.group(1), float(m.group(4)), m.group(5), m.group(2), m.group(3), line))
        elif line.strip():
            other.append(line)
    return rows, other


def joins_section(path):
    """The join table from tobrel/tests/segments-check.py --report."""
    w = ["## Joins against serial\n\n"]
    if not path or not os.path.exists(path):
        return "".join(w) + "Not measured: no report from `tobrel/tests/segments-check.py --report`.\n"
    text = open(path).read()
    cases = {}
    try:
        import importlib.util
        script = importlib.util.spec_from_file_location(
            "segments_check", os.path.join(ROOT, "tobrel", "tests", "segments-check.py"))
        module = importlib.util.module_from_spec(script)
        script.loader.exec_module(module)
        # A row's limit is its own where it gives one, else the script's.
        cases = {c[0]: tuple(c[:6]) + ((c[6] if len(c) > 6 else module.MOST_EXTRA_DB),) for c in module.CASES}
    except Exception as e:  # the table is shown as printed
        print("bench-report: segments-check.py's cases: %s" % e, file=sys.stderr)
    figures, other = check_lines(text)
    rows = []
    for name, worst, _, joined, serial, line in figures:
        if name in cases:
            rows.append((cases[name], worst, joined, serial))
        else:
            other.append(line)
    w.append("`tobrel/tests/segments-check.py --report`: Layer III encoded in segments on worker threads "
             "against the same encoder in one piece (`TOBREL_SEGMENTS=off`), through tobrelbench under "
             "Wine, on inputs made to stress the joins. Worst join window: the most extra noise, against "
             "serial, in the 576-sample windows next to a join, decoded; the test fails above its "
             "limit, 6 dB unless the row gives its own (those rows are above the goal).\n\n")
    if rows:
        w.append("| input | rate | channels | kbit/s | signal | segments | worst join window | limit | "
                 "segmental SNR, joined (serial) dB | |\n|---|---|---|---|---|---|---|---|---|---|\n")
        for case, worst, joined, serial in rows:
            name, rate, channels, kbps, kind, length, most = case[:7]
            verdict = "within 6 dB" if worst <= 6.0 else \
                "**over the 6 dB goal**, within its limit" if worst <= most else "**over its limit**"
            w.append("| %s | %g kHz | %s | %s | %s | %.1f | %+.1f dB | %g dB | %s (%s) | %s |\n" % (
                name, rate / 1000.0, "mono" if channels == 1 else "stereo", kbps, kind, length, worst, most,
                joined, serial, verdict))
        w.append("\n")
    if other:
        w.append("The rest of what it printed:\n\n```\n%s\n```\n" % "\n".join(other))
    return "".join(w)


def sweep_section(path):
    """What tobrel/tests/segments-check.py --sweep printed, summed up."""
    if not path or not os.path.exists(path):
        return ""
    worst, snr = {}, []
    for name, extra, where, joined, serial, _ in check_lines(open(path).read())[0]:
        worst[name] = (extra, where)
        if abs(float(joined) - float(serial)) > 0.1:
            snr.append("%s (%s dB, serial %s)" % (name, joined, serial))
    if not worst:
        return "\n## Every rate and bitrate\n\n`segments-check.py --sweep` printed no figures.\n"
    over = sorted((v, k) for k, v in worst.items() if v[0] > 6.0)
    values = sorted(v[0] for v in worst.values())
    top = max(worst.items(), key=lambda kv: kv[1][0])
    w = ["\n## Every rate and bitrate\n\n",
         "`tobrel/tests/segments-check.py --sweep`: the \"attacks\" input (4.3 segments, attacks on a join, "
         "at the cut, three frames before one and two after one) at every Layer III rate and bitrate the kit "
         "writes, mono and stereo: %d settings. Worst join window over 6 dB: %d%s. Highest: %+.1f dB (%s, %s); "
         "median of the settings' worst windows: %+.1f dB.\n" % (
             len(worst), len(over),
             " (%s)" % ", ".join("%s %+.1f dB" % (k, v[0]) for v, k in over) if over else "",
             top[1][0], top[0], top[1][1], values[len(values) // 2])]
    if snr:
        w.append("\nSegmental SNR more than 0.1 dB from serial: %s.\n" % "; ".join(snr))
    return "".join(w)


def cpu_rounds(kv):
    """How many rounds the CPU goals took; pages from before that had their own count took the album's."""
    return kv.get("goals.cpu.rounds", kv.get("goals.rounds", ["?"]))[-1]


def met_word(met):
    return {True: "met", False: "NOT MET", None: "-"}[met]


def goals_text(kv):
    one = lambda key: kv.get(key, ["?"])[-1]
    lines = ["%s pairs (one file), %s rounds (album, folder), %s rounds (CPU), in turns; medians, with the "
             "lowest and highest pair's ratio in brackets" % (
                 one("goals.pairs"), one("goals.rounds"), cpu_rounds(kv)),
             "load average before: %s; after: %s" % (one("goals.load.before"), one("goals.load.after")), ""]
    section = None
    for sec, figure, ours, theirs, measured, goal, met in goal_rows(kv):
        if sec != section:
            lines.append("%s   (ours, theirs, measured, goal)" % sec)
            section = sec
        lines.append("  %-62s %10s %10s  %-24s %-22s %s" % (figure, ours, theirs, measured, goal, met_word(met)))
    return "\n".join(lines) + "\n"


def goals_markdown(kv):
    rows = goal_rows(kv)
    if not rows:
        return ""
    w = ["| measured | figure | ruvexhost | the other side | ratio | goal | |\n", "|---|---|---|---|---|---|---|\n"]
    for sec, figure, ours, theirs, measured, goal, met in rows:
        w.append("| %s | %s | %s | %s | %s | %s | %s |\n" % (
            sec, figure, ours, theirs or "-", measured, goal, "**not met**" if met is False else met_word(met)))
    return "".join(w)


def goals(args):
    sys.stdout.write(goals_text(read_kv(args.kv)))
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    q = sub.add_parser("quality")
    q.add_argument("--build", required=True)
    q.add_argument("--work", required=True)
    q.add_argument("--png", required=True)
    q.add_argument("--table", required=True)
    q.add_argument("--jobs", type=int, default=4)
    p = sub.add_parser("page")
    p.add_argument("--kv", required=True)
    p.add_argument("--quality", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--native-log")
    p.add_argument("--segments", help="what tobrel/tests/segments-check.py --report printed")
    p.add_argument("--sweep", help="what tobrel/tests/segments-check.py --sweep printed")
    g = sub.add_parser("goals")
    g.add_argument("--kv", required=True)
    c = sub.add_parser("scaling")
    c.add_argument("--kv", required=True)
    c.add_argument("--png", required=True)
    c.add_argument("--seconds", default="600")
    args = parser.parse_args()
    if args.command == "scaling":
        return scaling_plot(args)
    if args.command == "goals":
        return goals(args)
    return quality(args) if args.command == "quality" else page(args)


if __name__ == "__main__":
    sys.exit(main())
