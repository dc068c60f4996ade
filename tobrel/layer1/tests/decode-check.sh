#!/usr/bin/env bash
# Encodes test signals with layer1_writer (under Wine) and decodes them with
# two independent decoders, mpg123 and ffmpeg (which also checks the CRCs).
#   decode-check.sh LAYER1_WRITER.exe WORK_DIR
# Each decoder must give the audio back at the filterbank delay, with nothing
# cut off at the end and at least the SNR given per case.
set -euo pipefail
writer=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
cp "$writer" "$work/layer1_writer.exe"
cd "$work"

# name signal rate kbps channels crc min_snr_db ("-": too few bits to
# measure, only validity and length are checked)
# The minimum SNRs sit 3 to 4 dB below what both decoders gave (they agree
# to 0.3 dB here; the decoders themselves differ from each other by far
# less), so a real loss of quality fails while float rounding does not.
# The mix scores far below the sine because the allocation follows the
# masking threshold, not the waveform error: the noise is shaped under the
# mask, which a plain SNR counts in full.
cases=(
  "sine441s192  sine 44100 192 2 1 76"
  "mix441s192   mix  44100 192 2 1 12"
  "sine48m128   sine 48000 128 1 0 82"
  "mix32s448    mix  32000 448 2 1 38"
  "mix48s32     mix  48000 32  2 0 -"
  "sine2205s64  sine 22050 64  2 1 56"
  "mix2205s64   mix  22050 64  2 1 9"
  "mix24m256    mix  24000 256 1 1 60"
  "mix16s48     mix  16000 48  2 1 9"
)
failed=0
for c in "${cases[@]}"; do
  read -r name signal rate kbps ch crc min <<<"$c"
  wine ./layer1_writer.exe signal "$signal" "$rate" "$kbps" "$ch" "$crc" 2 "$name.mp1" "$name.f32" </dev/null
  info=$(ffprobe -v error -select_streams a:0 \
         -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$name.mp1")
  if [ "$info" != "mp1,$rate,$ch" ]; then
    echo "FAIL $name: ffprobe sees '$info'"; failed=1; continue
  fi
  errors=$(ffmpeg -nostdin -v error -err_detect crccheck+bitstream -i "$name.mp1" -f null - 2>&1 || echo "ffmpeg failed")
  if [ -n "$errors" ]; then
    echo "FAIL $name: ffmpeg reports: $(echo "$errors" | head -3)"; failed=1
  fi
  mpg123 -q -e s16 -w "$name.mpg123.wav" "$name.mp1" </dev/null
  ffmpeg -nostdin -v error -y -i "$name.mp1" -c:a pcm_s16le "$name.ffmpeg.wav"
  for dec in mpg123 ffmpeg; do
    read -r lag snr extra < <(python3 "$here/snr.py" "$name.f32" "$name.$dec.wav" "$ch")
    verdict=ok
    if [ "$min" = - ]; then
      frames=$(python3 -c "import wave; print(wave.open('$name.$dec.wav').getnframes())")
      if [ "$frames" -lt $((2 * rate + 481)) ]; then verdict="FAIL (only $frames samples)"; fi
    else
      if [ "$lag" != 481 ]; then verdict="FAIL (lag $lag, expected 481)"; fi
      if [ "$extra" -lt 0 ]; then verdict="FAIL ($((-extra)) samples lost at the end)"; fi
      if ! python3 -c "import sys; sys.exit(0 if $snr >= $min else 1)"; then verdict="FAIL (below $min dB)"; fi
    fi
    printf '%-12s %-7s lag %4s  SNR %7.2f dB  %s\n' "$name" "$dec" "$lag" "$snr" "$verdict"
    [ "$verdict" = ok ] || failed=1
  done
done
exit $failed
