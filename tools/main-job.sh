#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install the tools, build, lay out
# an installation in a Wine prefix of its own, encode a generated sample
# through the plug-in with ruvexhost, and describe the stream it wrote.
#   bash tools/main-job.sh [LAYER [RATE [KBPS]]]
# or RUVEX_LAYER, RUVEX_RATE, RUVEX_KBPS; default Layer II, 44100 Hz, 192 kbit/s.
# RUVEX_BUILD_DIR picks another build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
layer=${1:-${RUVEX_LAYER:-2}}
rate=${2:-${RUVEX_RATE:-44100}}
kbps=${3:-${RUVEX_KBPS:-192}}
build=${RUVEX_BUILD_DIR:-build}

# The arguments are checked before anything is set up, built or stored: a
# setting the encoder refuses would otherwise stay in the settings file for
# every later run. The bitrates each layer takes at the MPEG-1 rates and at
# the low rates (tests/e2e/check_tables.py holds them to interface/MpegBitrates.h):
declare -A bitrates=(
    [1-mpeg1]="32 64 96 128 160 192 224 256 288 320 352 384 416 448"
    [1-low]="32 48 56 64 80 96 112 128 144 160 176 192 224 256"
    [2-mpeg1]="32 48 56 64 80 96 112 128 160 192 224 256 320 384"
    [2-low]="8 16 24 32 40 48 56 64 80 96 112 128 144 160"
    [3-mpeg1]="32 40 48 56 64 80 96 112 128 160 192 224 256 320"
    [3-low]="8 16 24 32 40 48 56 64 80 96 112 128 144 160"
)
refuse() { echo "main-job: $1; nothing was run" >&2; exit 2; }
case $layer in 1 | 2 | 3) ;; *) refuse "LAYER $layer is not a layer: use 1, 2 or 3" ;; esac
case $rate in
    48000 | 44100 | 32000) group=mpeg1 ;;
    24000 | 22050) group=low ;;
    *) refuse "RATE $rate is not a rate the encoder writes: use 48000, 44100 or 32000 (MPEG-1), or 24000 or 22050 (MPEG-2)" ;;
esac
roman=([1]=I [2]=II [3]=III)
list=${bitrates[$layer-$group]}
[[ " $list " == *" $kbps "* ]] ||
    refuse "KBPS $kbps is not a Layer ${roman[$layer]} bitrate at $rate Hz: it takes ${list// /, } kbit/s"

bash tools/setup.sh
bash tools/build.sh
for f in "$build/bin/Ruvex.dll" "$build/tobrel/Tobrel.dll" "$build/host/ruvexhost.exe"; do
    [ -f "$f" ] || { echo "main-job: the build produced no $f" >&2; exit 1; }
done

. tools/wine-env.sh
. packaging/install-layout.sh
prefix=$root/$build/wineprefix-main
WINE_ENV_PREFIX=$prefix wine_env_start
trap wine_env_stop EXIT

out=$root/$build/out
mkdir -p "$out"
sample=$out/sample.wav
stream=$out/sample.mp2
[ "$layer" = 1 ] && stream=$out/sample.mp1
[ "$layer" = 3 ] && stream=$out/sample.mp3

# Four seconds of two tones per channel with a little pink noise: 44.1 kHz
# stereo 16-bit, the format most hosts deliver.
sox -n -r 44100 -c 2 -b 16 "$out/tones.wav" synth 4 sine 440 sine 1250 remix 1 2 gain -9
sox -n -r 44100 -c 2 -b 16 "$out/noise.wav" synth 4 pinknoise gain -32
sox -m "$out/tones.wav" "$out/noise.wav" "$sample"
rm -f "$out/tones.wav" "$out/noise.wav"

ruvex_install Ruvex "$build"
ruvex_configure "$layer" "$rate" "$kbps" "$stream"
echo "main-job: C:\\Ruvex\\ holds Ruvex.dll, Tobrel.dll and ruvexhost.exe; encoding Layer $layer, $rate Hz, $kbps kbit/s"
# The stream goes beside the sample, as $stream; each run replaces it.
wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --overwrite "$(ruvex_windows_path "$sample")"
[ -s "$stream" ] || { echo "main-job: no stream at $stream" >&2; exit 1; }

# Read back with Debian's own decoders, independent of the encoder.
probe=$(ffprobe -v error -count_packets -select_streams a:0 \
    -show_entries stream=codec_name,sample_rate,channels,bit_rate,nb_read_packets -of compact=p=0:nk=0 "$stream")
field() { tr '|' '\n' <<<"$probe" | sed -n "s/^$1=//p"; }
codec=$(field codec_name); srate=$(field sample_rate); frames=$(field nb_read_packets)
case $codec in mp1) per=384 ;; mp2) per=1152 ;; *) if [ "$srate" -ge 32000 ]; then per=1152; else per=576; fi ;; esac
mode=$(mpg123 -t -vvv "$stream" 2>&1 | grep -o -m1 'Stereo\|Joint-Stereo\|Dual-Channel\|Single-Channel' || true)
echo
echo "stream:   $stream"
echo "layer:    Layer ${roman[${codec/mp/}]} ($codec)"
echo "rate:     $srate Hz"
echo "bitrate:  $(( $(field bit_rate) / 1000 )) kbit/s"
echo "channels: $(field channels)${mode:+ ($mode)}"
echo "frames:   $frames"
awk -v f="$frames" -v n="$per" -v r="$srate" 'BEGIN { printf "duration: %.3f s (%d frames x %d samples)\n", f * n / r, f, n }'
