#!/usr/bin/env bash
# Tobrel's Layer II and III streams are the ones Debian's twolame and lame
# make from the same input with the same settings, byte for byte, where the
# settings can match:
# - Layer II: twolame -d, since Tobrel turns padding on. The native stream
#   must be the start of Tobrel's, which may go on by a frame that carries
#   the filterbank's tail (Tobrel adds 512 samples of silence at the end).
# - Layer III: lame --noreplaygain, since lame's tool writes a ReplayGain
#   value into the tag frame and Tobrel does not compute one; then the
#   whole file, tag frame included.
# The inputs are tones and pink noise up to full scale, so that negative
# samples and both extremes occur, in 8, 16 and 24 bits, mono and stereo.
#   check-native-streams.sh TOBRELBENCH_EXE TOBREL_DLL     (under Wine's environment)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 TOBRELBENCH_EXE TOBREL_DLL" >&2; exit 2; }
work=$(mktemp -d /tmp/tobrel-native.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Under a plain /tmp path, which any ANSI code page can name through Z:.
cp "$1" "$work/tobrelbench.exe"
cp "$2" "$work/Tobrel.dll"
cd "$work"
# The native tools encode on one thread, as one stream.
export TOBREL_SEGMENTS=off
win() { printf 'Z:%s' "${work//\//\\}\\$1"; }

sox -n -r 44100 -c 2 -b 16 tones.wav synth 3 sine 440 sine 1250 remix 1 2 gain -2
sox -n -r 44100 -c 2 -b 16 noise.wav synth 3 pinknoise gain -8
# Mixed at full level: some samples clip to -32768 and 32767.
sox -D -m -v 1 tones.wav -v 1 noise.wav master.wav 2>/dev/null

# name layer rate kbps channels bits native-tool-and-options
cases=(
    "l2-44100-stereo 2 44100 192 2 16 twolame -b 192 -d"
    "l2-48000-mono   2 48000  96 1 16 twolame -b 96 -d"
    "l2-22050-stereo 2 22050  64 2 16 twolame -b 64 -d"
    "l2-44100-8bit   2 44100 192 2  8 twolame -b 192 -d"
    "l3-44100-stereo 3 44100 128 2 16 lame -b 128 --noreplaygain"
    "l3-44100-24bit  3 44100 128 2 24 lame -b 128 --noreplaygain"
    "l3-22050-mono   3 22050  64 1 16 lame -b 64 --noreplaygain --resample 22.05"
)
fail=0
for row in "${cases[@]}"; do
    read -r name layer rate kbps channels bits tool <<<"$row"
    options=${row#*"$tool"}
    sox -V1 -D master.wav -r "$rate" -c "$channels" -b "$bits" "$name.wav"
    if ! timeout 60 wine tobrelbench.exe "$(win "$name.wav")" "$(win "$name.tobrel")" "$layer" "$rate" "$kbps" \
            >"$name.log" 2>&1; then
        echo "$name: tobrelbench failed: $(tail -n 1 "$name.log")"; fail=1; continue
    fi
    # shellcheck disable=SC2086
    $tool $options --quiet "$name.wav" "$name.native" >/dev/null 2>&1
    native=$(stat -c %s "$name.native")
    ours=$(stat -c %s "$name.tobrel")
    if [ "$layer" = 2 ]; then
        if [ "$ours" -lt "$native" ] || ! cmp -s -n "$native" "$name.native" "$name.tobrel"; then
            echo "$name: $tool's $native bytes are not the start of Tobrel's $ours:" \
                "$(cmp -n "$native" "$name.native" "$name.tobrel" 2>&1 | head -n 1)"
            fail=1; continue
        fi
    elif ! cmp -s "$name.native" "$name.tobrel"; then
        echo "$name: Tobrel's $ours bytes differ from $tool's $native: $(cmp "$name.native" "$name.tobrel" 2>&1 | head -n 1)"
        fail=1; continue
    fi
    echo "$name: same as $tool$options ($native of $ours bytes)"
done
exit $fail
