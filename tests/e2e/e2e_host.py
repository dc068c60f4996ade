"""The host group: its settings as a user meets them (refusals, warnings,
options, names in any script) and where each run writes."""

import os
import shutil
import signal
import subprocess

from e2e_analysis import Case, run_cases
from e2e_common import (INSTALL_FOLDER, check_refusal, names_output, probe, read_ini, windows_path,
                        write_wav)

def group_host(install, work):
    """Settings as a user meets them: what is refused before Open and why,
    replaced values, settings from the command line, names in any script."""
    failed = 0
    base_wav = os.path.join(work, "base.wav")
    reference = write_wav(base_wav, 44100, 2, 16)
    output = os.path.join(work, "must-not-exist.mp2")

    # Standard input, so that the stored OUTFILENAME is the output (a
    # file's stream goes beside it).
    base = open(base_wav, "rb").read()
    print("%-26s %s" % ("refused settings", "result"))
    folder = os.path.join(work, "a-folder")
    os.makedirs(folder, exist_ok=True)
    too_long = os.path.join(work, "x" * (295 - len(windows_path(work))) + ".mp2")
    for name, layer, rate, kbps, out, message in [
            ("bitrate-not-in-row", 2, 44100, 200, output,
             ["ENCBITRATE 200 is not a Layer II bitrate at 44100 Hz", "192 below and 224 above",
              "32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384"]),
            ("bitrate-above-row", 1, 22050, 288, output, ["nearest is 256 below"]),
            ("bitrate-below-row", 3, 48000, 8, output, ["nearest is 32 above"]),
            ("rate-not-mpeg", 2, 96000, 192, output, ["ENCFREQ 96000", "48000, 44100 or 32000", "24000 or 22050"]),
            # The file's text, beside the value the plug-in's reader makes of it.
            ("rate-beyond-32-bits", 2, 99999999999, 192, output,
             ["ENCFREQ 99999999999 (which the plug-in reads as 1215752191) is not a rate"]),
            ("layer-4", 4, 44100, 192, output, ["ENCLAYER 4 is not a layer: use 1, 2 or 3"]),
            ("no-such-folder", 2, 44100, 192, os.path.join(work, "no-such-folder", "x.mp2"),
             ["the output folder", "no-such-folder", "does not exist"]),
            ("output-is-a-folder", 2, 44100, 192, folder, ["is a folder"]),
            # The plug-in would cut it to 259 bytes and lose ".mp2".
            ("output-300-bytes", 2, 44100, 192, too_long,
             ["is too long: it takes 300 bytes in the ANSI code page (1252 here)", "keeps at most 259"])]:
        install.configure(layer, rate, kbps, out)
        if out != folder and os.path.isfile(out):
            os.remove(out)
        rc, _, err = install.encode("-", stdin=base)
        failed += check_refusal(name, rc, err, None if out == folder else out, message)
    install.configure(2, 44100, 192, output)
    values, raw = read_ini(install.settings_file())
    for name, value, locale, message in [
            ("question-mark-in-output", b"C:\\Music\\?.mp2", None, ["holds '?'", "ANSI code page"]),
            # 259 characters, 511 bytes in code page 936.
            ("output-259-chars-936", ("C:\\" + "测" * 252 + ".mp2").encode("gbk"), "zh_CN",
             ["is too long: it takes 511 bytes in the ANSI code page (936 here)"])]:
        with open(install.settings_file(), "wb") as f:
            f.write(raw.replace(values["OUTFILENAME"], value))
        rc, _, err = install.encode("-", stdin=base, locale=locale)
        failed += check_refusal(name, rc, err, None, message)

    # The plug-in cannot open without its encoder: the host says what was
    # asked, what was loaded and where the encoder is looked for.
    install.configure(2, 44100, 192, output)
    tobrel = os.path.join(install.folder, "Tobrel.dll")
    os.rename(tobrel, tobrel + ".away")
    try:
        rc, _, err = install.encode("-", stdin=base)
    finally:
        os.rename(tobrel + ".away", tobrel)
    failed += check_refusal("no-encoder", rc, err, output,
                            ["the plug-in refused to open: asked for Layer II, 44100 Hz, 192 kbit/s", "Ruvex.dll",
                             "Tobrel.dll did not load", "beside Ruvex.dll, in C:\\%s\\" % INSTALL_FOLDER,
                             "then by the Windows library search", "DLLCONFIG.INI"])

    # The encoder's thread count from the environment: spaces around it are
    # fine, anything else is refused by name before anything is done.
    install.configure(2, 44100, 192, output)
    for name, value, message in [("threads-not-a-number", "four", 'TOBREL_THREADS="four" is not a number'),
                                 ("threads-zero", "0", 'TOBREL_THREADS="0" is not a number'),
                                 ("threads-too-many", "65", 'TOBREL_THREADS="65" is not a number')]:
        rc, _, err = install.run(["encode", "--quiet", "-"], stdin=base, extra_env={"TOBREL_THREADS": value})
        failed += check_refusal(name, rc, err, output, [message, "from 1 to 64"])
    if os.path.exists(output):
        os.remove(output)
    rc, _, err = install.run(["encode", "--quiet", "-"], stdin=base, extra_env={"TOBREL_THREADS": " 4 "})
    ok = rc == 0 and not err and os.path.exists(output)
    print("%-26s %s" % ("threads-with-spaces", "ok" if ok else "rc %s, %r" % (rc, err)))
    failed += not ok

    failed += host_outputs(install, work, base_wav)

    # Values the plug-in replaces by its defaults are named; the run goes on.
    print("\n%-26s %s" % ("warnings", "result"))
    for name, text, warnings, expect in [
            ("rate-below-bound", b"ENCFREQ=16000", ["ENCFREQ 16000 is below 22050; using 44100"], "44100"),
            ("rate-wraps-negative", b"ENCFREQ=2147483648",
             ["ENCFREQ 2147483648 (which the plug-in reads as -2147483648) is below 22050; using 44100"], "44100"),
            ("bitrate-not-a-number", b"ENCBITRATE=fast", ['ENCBITRATE "fast" is not a number; using 128'], "44100")]:
        install.configure(2, 44100, 192, output)
        values, raw = read_ini(install.settings_file())
        key = text.split(b"=")[0]
        with open(install.settings_file(), "wb") as f:
            f.write(raw.replace(key + b"=" + values[key.decode()], text))
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = install.encode("-", stdin=base)
        lines = err.splitlines()
        ok = rc == 0 and len(lines) == len(warnings) and all(w in l for w, l in zip(warnings, lines)) and \
            probe(output)[0].get("sample_rate") == expect
        print("%-26s %s" % (name, "ok: " + err.strip() if ok else "rc %s, %r" % (rc, err.strip())))
        failed += not ok

    # No kolmar.ini: the plug-in takes C:\ as its installation; say so.
    windows = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows")
    record = os.path.join(windows, "kolmar.ini")
    noname = os.path.join(os.environ["WINEPREFIX"], "drive_c", "NONAME.MP2")
    os.rename(record, record + ".away")
    try:
        if os.path.exists(noname):
            os.remove(noname)
        rc, out, err = install.encode("-", stdin=base)
        rc2, out2, err2 = install.run(["settings"])
    finally:
        os.rename(record + ".away", record)
    ok = rc == 0 and "kolmar.ini is missing" in err and "defaults apply" in err and \
        "settings file: C:\\DllFile\\DLLCONFIG.INI (missing: defaults)" in out and os.path.exists(noname) and \
        "OUTFILENAME=C:\\NONAME.MP2" in out2 and "ENCBITRATE=128" in out2 and "kolmar.ini is missing" in err2
    print("%-26s %s" % ("no-kolmar-ini", "ok" if ok else "rc %s, %r %r / %r" % (rc, out, err, out2)))
    failed += not ok
    if os.path.exists(noname):
        os.remove(noname)

    # Options are stored like the dialog's OK, all four keys, then used;
    # an option that fails the checks stores nothing.
    print("\n%-26s %s" % ("options", "result"))
    install.configure(2, 44100, 192, os.path.join(work, "before.mp2"))
    stored = os.path.join(work, "stored.mp3")
    cases = [Case("options-L3-32000-112", 3, 32000, 112, base_wav, reference, 44100, 2, output=stored,
                  extra=("--layer", "3", "--rate", "32000", "--bitrate", "112", "--output", windows_path(stored)))]
    # run_cases writes the settings first; the options must win.
    failed += run_cases(cases, install, work)
    values, raw = read_ini(install.settings_file())
    want = {"ENCLAYER": b"3", "ENCFREQ": b"32000", "ENCBITRATE": b"112",
            "OUTFILENAME": windows_path(stored).encode()}
    ok = values == want and os.path.exists(stored)
    print("%-26s %s" % ("options-stored", "ok" if ok else "settings file holds %r" % values))
    failed += not ok
    rc, out, err = install.run(["settings"])
    ok = rc == 0 and not err and all(l in out.splitlines() for l in [
        "settings file: C:\\%s\\DllFile\\DLLCONFIG.INI" % INSTALL_FOLDER, "ENCLAYER=3  (Layer III)",
        "ENCFREQ=32000  (Hz)", "ENCBITRATE=112  (kbit/s)", "OUTFILENAME=" + windows_path(stored), "check:    ok"])
    print("%-26s %s" % ("settings-command", "ok" if ok else "rc %s, %r %r" % (rc, out, err)))
    failed += not ok
    for name, args, message in [
            ("option-bitrate-not-in-row", ["--bitrate", "100"],
             ["--bitrate 100 is not a Layer III bitrate at 32000 Hz", "96 below and 112 above", "nothing was stored"]),
            ("option-layer-stored-bitrate", ["--layer", "1"],
             ["ENCBITRATE 112 is not a Layer I bitrate at 32000 Hz", "nothing was stored"]),
            ("option-rate-16000", ["--rate", "16000"], ["--rate 16000 is not a rate", "nothing was stored"]),
            ("option-output-no-folder", ["--output", windows_path(os.path.join(work, "nowhere", "x.mp2"))],
             ["does not exist", "nothing was stored"]),
            ("option-output-code-page", ["--output", "C:\\测试.mp2"],
             ["ANSI code page (1252 here)", "测 (U+6D4B)", "nothing was stored"])]:
        before = read_ini(install.settings_file())[1]
        rc, out, err = install.run(["encode", "--quiet", *args, windows_path(base_wav)])
        failed += check_refusal(name, rc, err, None, message)
        if read_ini(install.settings_file())[1] != before:
            print("%-26s the settings file changed" % name)
            failed += 1
    install.configure(2, 44100, 200, output)
    rc, out, err = install.run(["settings"])
    ok = rc == 1 and "check:    refused: ENCBITRATE 200 is not a Layer II bitrate" in out
    print("%-26s %s" % ("settings-command-refusal", "ok" if ok else "rc %s, %r" % (rc, out)))
    failed += not ok
    # Each stored value as written, with what the plug-in makes of it.
    for name, text, lines, check in [
            ("settings-shows-wrapped", b"ENCFREQ=2147483648",
             ["ENCFREQ=2147483648  (the plug-in reads -2147483648, below 22050: it uses 44100 Hz)"],
             "check:    ok, with the defaults in place of 1 stored value"),
            ("settings-shows-negative", b"ENCBITRATE=-192", ["ENCBITRATE=-192  (below 8: the plug-in uses 128 kbit/s)"],
             "check:    ok, with the defaults in place of 1 stored value"),
            ("settings-shows-word", b"ENCLAYER=two", ['ENCLAYER=two  (not a number: the plug-in uses 2, Layer II)'],
             "check:    ok, with the defaults in place of 1 stored value"),
            ("settings-shows-beyond-32-bits", b"ENCFREQ=4294967296000",
             ["ENCFREQ=4294967296000  (the plug-in reads "], None)]:
        install.configure(2, 44100, 128, output)
        values, raw = read_ini(install.settings_file())
        key = text.split(b"=")[0]
        with open(install.settings_file(), "wb") as f:
            f.write(raw.replace(key + b"=" + values[key.decode()], text))
        rc, out, err = install.run(["settings"])
        shown = out.splitlines()
        ok = all(any(l.startswith(want) for l in shown) for want in lines) and (check is None or check in shown)
        print("%-26s %s" % (name, "ok: " + [l for l in shown if l.startswith(key.decode())][0] if ok else
                            "rc %s, %r" % (rc, out)))
        failed += not ok

    # Input names in any script, under code page 1252 and 936; the output
    # path goes through the plug-in's ANSI settings, so under 936 a Chinese
    # one works and one in a script outside it is refused by name.
    print("\n%-26s %s" % ("names", "result"))
    named = os.path.join(work, "测试 ก Grüße.wav")
    shutil.copy(base_wav, named)
    chinese_out = os.path.join(work, "输出.mp2")
    cases = [Case("name-base", 2, 44100, 192, base_wav, reference, 44100, 2),
             Case("name-1252", 2, 44100, 192, named, reference, 44100, 2, same_as="name-base"),
             Case("name-936", 2, 44100, 192, named, reference, 44100, 2, same_as="name-base", locale="zh_CN"),
             Case("output-name-936", 2, 44100, 192, named, reference, 44100, 2, same_as="name-base",
                  locale="zh_CN", extra=("--output", windows_path(chinese_out)), output=chinese_out)]
    failed += run_cases(cases, install, work)
    ok = os.path.exists(chinese_out) and \
        read_ini(install.settings_file())[0].get("OUTFILENAME", b"").endswith("输出.mp2".encode("gbk"))
    print("%-26s %s" % ("output-name-936-stored", "ok" if ok else "missing %s or not in GBK" % chinese_out))
    failed += not ok
    before = read_ini(install.settings_file())[1]
    rc, out, err = install.run(["encode", "--quiet", "--output", "C:\\ก.mp2", windows_path(named)], locale="zh_CN")
    failed += check_refusal("output-code-page-936", rc, err, None, ["(936 here)", "ก (U+0E01)"])
    return failed


def host_outputs(install, work, base_wav):
    """Where a run writes: beside a file input unless --output names a file,
    an existing file only with --overwrite, and the settings left as the
    user stored them whatever happens."""
    failed = 0
    print("\n%-26s %s" % ("outputs", "result"))
    song = os.path.join(work, "song.flac")
    if not os.path.exists(song):
        subprocess.run(["sox", "-V1", base_wav, song], check=True)
    stored = os.path.join(work, "stored.mp3")
    beside = os.path.join(work, "song.mp3")
    settings = install.settings_file()

    def report(name, problems, detail):
        print("%-26s %s" % (name, "; ".join(problems) if problems else "ok: " + detail))
        return bool(problems)

    # Beside the input with the layer's extension; OUTFILENAME stays as
    # stored; the path is shown as Windows and as the shell name it.
    for path in (beside, stored):
        if os.path.exists(path):
            os.remove(path)
    install.configure(3, 44100, 128, stored)
    before = read_ini(settings)[0]
    rc, out, err = install.encode(song)
    problems = [p for p, bad in [
        ("rc %s, %r" % (rc, err.strip()), rc != 0 or err),
        ("no stream at %s" % beside, probe(beside)[0].get("codec_name") != "mp3"),
        ("%s was written" % stored, os.path.exists(stored)),
        ("OUTFILENAME changed: %r" % read_ini(settings)[0], read_ini(settings)[0] != before),
        ("%s not named in %r" % (beside, out), not names_output(out, beside))] if bad]
    failed += report("beside-the-input", problems, windows_path(beside))

    # Not replaced unless asked; then replaced.
    size = os.path.getsize(beside)
    with open(beside, "wb") as f:
        f.write(b"the user's own file")
    rc, out, err = install.encode(song)
    failed += check_refusal("output-exists", rc, err, None,
                            ["the output %s exists: add --overwrite to replace it" % windows_path(beside)])
    if open(beside, "rb").read() != b"the user's own file":
        print("%-26s the existing file was touched" % "output-exists")
        failed += 1
    rc, out, err = install.encode(song, ["--overwrite"])
    failed += report("overwrite", [] if rc == 0 and os.path.getsize(beside) == size else
                     ["rc %s, %r, %d bytes" % (rc, err.strip(), os.path.getsize(beside))], "replaced")

    # An option stores its setting, never the output beside the input.
    install.configure(3, 44100, 128, stored)
    rc, out, err = install.encode(song, ["--bitrate", "160", "--overwrite"])
    values = read_ini(settings)[0]
    problems = [p for p, bad in [
        ("rc %s, %r" % (rc, err.strip()), rc != 0 or err),
        ("bit_rate %s" % probe(beside)[0].get("bit_rate"), probe(beside)[0].get("bit_rate") != "160000"),
        ("settings hold %r" % values, values.get("ENCBITRATE") != b"160" or
         values.get("OUTFILENAME") != windows_path(stored).encode())] if bad]
    failed += report("option-beside-the-input", problems, "OUTFILENAME as stored")

    # An Open that fails leaves the settings as they were, and no file.
    install.configure(3, 44100, 128, stored)
    before = read_ini(settings)[1]
    tobrel = os.path.join(install.folder, "Tobrel.dll")
    os.rename(tobrel, tobrel + ".away")
    try:
        rc, out, err = install.encode(song, ["--overwrite"])
    finally:
        os.rename(tobrel + ".away", tobrel)
    problems = [] if rc not in (0, None) and "refused to open" in err else ["rc %s, %r" % (rc, err.strip())]
    if read_ini(settings)[1] != before:
        problems.append("the settings file changed: %r" % read_ini(settings)[0])
    if [f for f in os.listdir(work) if f.startswith("~ruvexhost-")]:
        problems.append("a temporary file was left: %r" % os.listdir(work))
    failed += report("open-fails-beside", problems, "settings as stored")

    # The output named as the input: refused before anything is stored.
    raw = read_ini(settings)[1]
    rc, out, err = install.encode(song, ["--output", windows_path(song)])
    failed += check_refusal("output-is-the-input", rc, err, None,
                            ["--output", "is the input file", "nothing was stored"])
    if read_ini(settings)[1] != raw:
        print("%-26s the settings file changed" % "output-is-the-input")
        failed += 1

    # No settings file, no folder for one, or a folder in its place: a run
    # that stores nothing needs none, since its settings reach the plug-in
    # from memory; it says that the defaults apply and creates no file.
    os.remove(settings)
    mp2 = os.path.join(work, "song.mp2")
    dllfile = os.path.dirname(settings)
    for name, setup, undo, message in [
            ("no-settings-file", lambda: None, lambda: None, "does not exist: defaults apply"),
            ("settings-folder-missing", lambda: os.rename(dllfile, dllfile + ".away"),
             lambda: os.rename(dllfile + ".away", dllfile), "does not exist: defaults apply"),
            ("settings-file-is-a-folder", lambda: os.makedirs(settings), lambda: os.rmdir(settings),
             "is a folder, not a file: defaults apply")]:
        if os.path.exists(mp2):
            os.remove(mp2)
        setup()
        try:
            rc, out, err = install.encode(song)
            made = os.path.exists(settings) and not os.path.isdir(settings)
        finally:
            undo()
        ok = rc == 0 and os.path.exists(mp2) and not made and message in err and len(err.strip().splitlines()) == 1
        failed += report(name, [] if ok else ["rc %s, %r, settings file made %s" % (rc, err.strip(), made)],
                         "song.mp2")
    # Storing needs the file, and says so before anything else.
    os.rename(dllfile, dllfile + ".away")
    try:
        rc2, out2, err2 = install.encode(song, ["--bitrate", "128", "--overwrite"])
    finally:
        os.rename(dllfile + ".away", dllfile)
    os.makedirs(settings)
    try:
        rc4, out4, err4 = install.run(["settings"])
    finally:
        os.rmdir(settings)
    lines = err2.strip().splitlines()
    ok = rc2 not in (0, None) and len(lines) == 2 and "warning" in lines[0] and \
        all(m in lines[1] for m in ["cannot be created: its folder", "the options cannot be stored; nothing was stored"])
    failed += report("settings-folder-missing-store", [] if ok else ["rc %s, %r" % (rc2, err2)],
                     lines[-1] if lines else "")
    check = out4.splitlines()[-1] if out4 else ""
    ok = rc4 == 1 and check.startswith("check:    refused: the settings file") and "is a folder, not a file" in check
    failed += report("settings-command-folder", [] if ok else ["rc %s, %r %r" % (rc4, out4, err4)], check)

    # The main job checks its arguments before it sets up, builds or
    # stores anything.
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for args, message in [(["3", "44100", "130"], "KBPS 130 is not a Layer III bitrate at 44100 Hz: it takes 32, 40"),
                          (["2", "16000"], "RATE 16000 is not a rate"), (["0"], "LAYER 0 is not a layer")]:
        p = subprocess.Popen(["bash", os.path.join(source, "tools", "main-job.sh"), *args], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                             env=dict(os.environ, RUVEX_BUILD_DIR=os.path.join(work, "no-build")))
        try:
            out, err = p.communicate(timeout=20)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err, rc = p.communicate()[0], b"timed out", None
        err = err.decode()
        ok = rc == 2 and not out and err.startswith("main-job: " + message) and "nothing was run" in err
        failed += report("main-job " + " ".join(args), [] if ok else ["rc %s, %r %r" % (rc, out, err)], err.strip())

    # The dialog's OK through ruvexhost: what it wrote is stored as a whole,
    # the rest of the file kept; Cancel stores nothing.
    for name, button, want in [("configure-ok", 1, "stored: "), ("configure-cancel", 2, "cancelled: nothing was stored")]:
        install.configure(3, 32000, 200, stored)  # 200 is no Layer III bitrate: the dialog picks another
        with open(settings, "ab") as f:
            f.write(b"[OTHER]\r\nKEPT=yes\r\n")
        before = read_ini(settings)[1]
        ruvexhost = subprocess.Popen(["wine", os.path.join(install.folder, "ruvexhost.exe"), "configure"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=install.environment())
        press = subprocess.run(["wine", os.path.join(install.build, "tests", "e2e", "e2e_press_button.exe"),
                                str(button)], capture_output=True, env=install.environment(), timeout=60)
        try:
            out, err = ruvexhost.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            ruvexhost.kill()
            out, err = ruvexhost.communicate()
        values, raw = read_ini(settings)
        problems = [] if ruvexhost.returncode == 0 and want in out.decode() else \
            ["rc %s, %r %r, %r" % (ruvexhost.returncode, out, err, press.stdout)]
        if button == 1 and (values.get("ENCBITRATE") in (None, b"200") or values.get("ENCLAYER") != b"3" or
                            b"[OTHER]\r\nKEPT=yes" not in raw):
            problems.append("the settings file holds %r" % raw)
        if button == 2 and raw != before:
            problems.append("the settings file changed: %r" % raw)
        failed += report(name, problems, out.decode().strip())

    # configure without a display: said, and a failed exit.
    rc, out, err = install.run(["configure"], extra_env={"DISPLAY": ""})
    failed += check_refusal("configure-no-display", rc, err, None,
                            ["the settings dialog could not be shown: there is no display"])
    return failed
