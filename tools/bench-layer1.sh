#!/usr/bin/env bash
# Speed and quality of the Layer I core next to Debian's twolame (Layer II,
# 192k) and lame (Layer III, 128k), on the same 60 s inputs made with sox
# (repeatable mode: a fixed seed for its dither and noise, the same files
# every time).
#   bash tools/bench-layer1.sh [RATE] [LAYER1_KBPS] [RUNS]   (default 44100 192 7)
# Speed: x real time, single core, the median of RUNS runs that take turns
# (layer1, twolame, lame, layer1, ...), so that a busy machine slows all of
# them alike; the Layer I figure is measured inside layer1_writer.exe under
# Wine (encoding only) and also as the whole Wine process.  Quality: SNR
# after aligning by cross-correlation, on the first 10 s decoded by mpg123;
# lame's level is matched first (it scales).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
rate=${1:-44100}
kbps=${2:-192}
runs=${3:-7}
RUVEX_BUILD_DIR=$build bash tools/build.sh >/dev/null
writer=$root/$build/tobrel/layer1/layer1_writer.exe
work=$root/$build/bench-layer1
mkdir -p "$work"
. tools/wine-env.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-bench wine_env_start
trap wine_env_stop EXIT
cd "$work"
cp "$writer" layer1_writer.exe

s="-r $rate -c 2 -b 16"
sox -R -n $s sine.wav synth 60 sine 1000 vol 0.5
sox -R -n $s pink.wav synth 60 pinknoise vol 0.1
sox -R -n $s t1.wav synth 60 sine 220 vol 0.15
sox -R -n $s t2.wav synth 60 sine 1375 vol 0.1
sox -R -n $s t3.wav synth 60 sine 3150 vol 0.05
sox -R -n $s t4.wav synth 60 sine 6300 vol 0.03
sox -R -m -v 1 pink.wav -v 1 t1.wav -v 1 t2.wav -v 1 t3.wav -v 1 t4.wav mix.wav
for sig in sine mix; do
  sox -R $sig.wav -t raw -e signed -b 16 $sig.s16
  sox -R $sig.wav -t raw -e floating-point -b 32 $sig.ref.f32 trim 0 10
done

snr() {  # snr FILE REF [--gain]
  mpg123 -q -e s16 -w dec.wav "$1" </dev/null
  sox dec.wav dec10.wav trim 0 10.2
  python3 "$root/tobrel/layer1/tests/snr.py" "$2" dec10.wav 2 ${3:-} | awk '{print $2}'
}

. "$root/tools/bench-lib.sh"
wall() { bench_cpu_wall "$@" | awk '{ print $2 }'; }
# The writer reports its encoding time; the whole Wine process is timed too.
layer1() {
  local t0 t1 inner
  t0=$(date +%s.%N)
  inner=$(timeout 120 wine ./layer1_writer.exe encode mix.s16 "$rate" "$kbps" 2 mix.mp1 </dev/null | tr -d '\r')
  t1=$(date +%s.%N)
  echo "$inner $(echo "$t1 - $t0" | bc -l)"
}
twolame_run() { wall timeout 120 twolame -b 192 mix.wav mix.mp2; }
lame_run() { wall timeout 120 lame --quiet -b 128 mix.wav mix.mp3; }
# Lines of "layer1-encoding layer1-process twolame lame" seconds.
bench_turns "$runs" layer1 twolame_run lame_run >runs
inner=$(bench_column 1 <runs | bench_median)
outer=$(bench_column 2 <runs | bench_median)
two=$(bench_column 3 <runs | bench_median)
lam=$(bench_column 4 <runs | bench_median)
timeout 120 wine ./layer1_writer.exe encode sine.s16 "$rate" "$kbps" 2 sine.mp1 </dev/null >/dev/null
twolame --quiet -b 192 sine.wav sine.mp2 >/dev/null 2>&1
lame --quiet -b 128 sine.wav sine.mp3

row() {  # name seconds sine-file mix-file [--gain]
  local x
  x=$(echo "60 / $2" | bc -l)
  printf '| %-34s | %7.1f | %5.2f | %9s | %8s |\n' "$1" "$x" "$(echo "$two / $2" | bc -l)" \
    "$(snr "$3" sine.ref.f32 ${5:-})" "$(snr "$4" mix.ref.f32 ${5:-})"
}
echo
echo "60 s stereo at $rate Hz, 16-bit; x real time and speed relative to twolame, medians of $runs runs"
echo "| encoder                            | x real  | /2lame | SNR sine  | SNR mix  |"
echo "|------------------------------------|---------|--------|-----------|----------|"
row "layer1 ${kbps}k (encoding, Wine)" "$inner" sine.mp1 mix.mp1
row "layer1 ${kbps}k (whole Wine process)" "$outer" sine.mp1 mix.mp1
row "twolame -b 192 (native)" "$two" sine.mp2 mix.mp2
row "lame -b 128 (native, gain matched)" "$lam" sine.mp3 mix.mp3 --gain

# With RUVEX_BENCH_KV naming a file, tools/bench-report.sh's figures are
# appended to it as key=value lines: the SNRs above and, run by run, the
# Layer I encoding time beside twolame's and lame's, which ran next to it.
if [ -n "${RUVEX_BENCH_KV:-}" ]; then
  {
    echo "layer1.setting=$rate $kbps"
    echo "layer1.snr.layer1=$(snr sine.mp1 sine.ref.f32) $(snr mix.mp1 mix.ref.f32)"
    echo "layer1.snr.twolame=$(snr sine.mp2 sine.ref.f32) $(snr mix.mp2 mix.ref.f32)"
    echo "layer1.snr.lame=$(snr sine.mp3 sine.ref.f32 --gain) $(snr mix.mp3 mix.ref.f32 --gain)"
    awk '{ print "layer1.pair=" $1, $3, $4 }' runs
  } >>"$RUVEX_BENCH_KV"
fi
ratios=$(awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $3 / $1 }' runs)
echo "twolame / layer1 encoding, run by run: $ratios"
