#!/usr/bin/env bash
# Runs the benchmarks and writes the page a user reads, docs/benchmarks.md,
# with today's figures: first the speed goals (tools/bench-goals.sh), each
# beside its figure, met or not, and docs/quality.png, SNR against bitrate for
# every layer at 44.1 and 22.05 kHz beside Debian's twolame and lame, the
# join table of tobrel/tests/segments-check.py --report and the sum of its
# --sweep over every Layer III rate and bitrate, and
# docs/scaling.png, wall and CPU time against Tobrel's worker threads.
#   bash tools/bench-report.sh
# The two sides of every ratio run alternately in one run; the page gives
# medians over RUVEX_BENCH_PAIRS pairs (default 5, no fewer), for the album
# and the folder of short files over RUVEX_BENCH_ROUNDS rounds (default 3),
# and for the CPU goals over RUVEX_BENCH_CPU_ROUNDS (default 9, read by
# tools/bench-goals.sh). RUVEX_BUILD_DIR picks the build
# folder (default: build). About 20 minutes on a 15-core machine.
# The page names the commit it measured, so it is only written from a tree
# without uncommitted changes to tracked files; the script refuses others,
# and writes nothing when the tree changed while it ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tree_state() { # the commit, or nothing when tracked files differ from it
    [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] && git rev-parse HEAD 2>/dev/null
}
measured=$(tree_state || true)
if [ -z "$measured" ]; then
    echo "bench-report: the tree has uncommitted changes (git status shows them): commit them first," \
         "so that the page names the commit it measured; nothing was run" >&2
    exit 2
fi
build=${RUVEX_BUILD_DIR:-build}
pairs=${RUVEX_BENCH_PAIRS:-5}
[ "$pairs" -ge 5 ] 2>/dev/null || { echo "bench-report: RUVEX_BENCH_PAIRS must be 5 or more" >&2; exit 2; }
rounds=${RUVEX_BENCH_ROUNDS:-3}
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "bench-report: RUVEX_BENCH_ROUNDS must be 1 or more" >&2; exit 2; }
export RUVEX_BUILD_DIR=$build RUVEX_BENCH_PAIRS=$pairs
# Debian's interpreter, which has numpy and matplotlib; another python3 may come first on PATH.
python=/usr/bin/python3
# Times ruvexhost encode against the native encoders, whole process, pair by
# pair. For the page's table it appends, for each of RUVEX_BENCH_PAIRS pairs,
#   native.L<layer>-<rate>-<kbps>.pair=<ruvexhost wall s> <ruvexhost CPU s> <native wall s> <native CPU s>
# to RUVEX_BENCH_KV; without such lines the page shows its output as printed.
native_script=tools/bench-native.sh

work=$root/$build/bench-report
rm -rf "$work"
mkdir -p "$work"
# The benchmark scripts build quietly and stop at a failed build without a word.
if ! bash tools/build.sh >"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log" >&2
    echo "bench-report: the build failed, see $work/build.log" >&2
    exit 1
fi
export RUVEX_BENCH_KV=$work/figures.kv

{
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit=$(git rev-parse --short "$measured")"
    echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
    echo "cores=$(nproc)"
    echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "os=$(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
    echo "wine=$(wine --version 2>/dev/null)"
    echo "tools=$(dpkg-query -W -f='${Package} ${Version}, ' twolame lame mpg123 ffmpeg sox | sed 's/, $//')"
    echo "native_script=$native_script"
} >>"$RUVEX_BENCH_KV"

# A benchmark that hangs under Wine must end as a named failure.
step() { # LOG SECONDS SCRIPT [ARGS]: runs a benchmark script, its output to LOG
    local log=$1 limit=$2
    shift 2
    echo "bench-report: $*" >&2
    if ! timeout "$limit" bash "$@" >>"$log" 2>&1; then
        echo "bench-report: $* failed or timed out after $limit s, see $log" >&2
        return 1
    fi
}
status=0
# The goals first: they take longest, and the page leads with them.
step "$work/bench-goals.log" 2400 tools/bench-goals.sh "$pairs" "$rounds" || status=1
for _ in $(seq "$pairs"); do
    step "$work/bench-plugin.log" 120 tools/bench-plugin.sh || status=1
done
step "$work/bench-encode.log" 600 tools/bench-encode.sh 60 "$pairs" || status=1
# bench-layer1.sh takes 7 runs unless asked for more.
step "$work/bench-layer1.log" 300 tools/bench-layer1.sh 44100 192 $(( pairs > 7 ? pairs : 7 )) || status=1
native_log=
if [ -f "$native_script" ]; then
    native_log=$work/bench-native.log
    step "$native_log" 600 "$native_script" || status=1
else
    echo "bench-report: no $native_script, so no whole-process table" >&2
fi

# One stream on every core: ruvexhost against its thread count, 10 minutes of input.
echo "scaling_seconds=600" >>"$RUVEX_BENCH_KV"
step "$work/bench-scaling.log" 1800 tools/bench-scaling.sh 600 3 || status=1
"$python" tools/bench-report.py scaling --kv "$RUVEX_BENCH_KV" --png "$work/scaling.png" --seconds 600 || status=1

echo "bench-report: quality" >&2
. tools/wine-env.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-report wine_env_start
trap wine_env_stop EXIT
timeout 600 "$python" tools/bench-report.py quality --build "$root/$build" --work "$work/quality" \
    --png "$work/quality.png" --table "$work/quality.md" || status=1
segments_log=
sweep_log=
if grep -q -- '--report' tobrel/tests/segments-check.py 2>/dev/null; then
    echo "bench-report: joins (tobrel/tests/segments-check.py --report)" >&2
    segments_log=$work/segments.log
    # A failed check still prints its table: the page shows it, and the run's status says so.
    timeout 1200 "$python" tobrel/tests/segments-check.py "$root/$build/host/tobrelbench.exe" \
        "$root/$build/tobrel/Tobrel.dll" "$work/segments" --report >"$segments_log" 2>&1 || status=1
    sweep_log=$work/segments-sweep.log
    timeout 1200 "$python" tobrel/tests/segments-check.py "$root/$build/host/tobrelbench.exe" \
        "$root/$build/tobrel/Tobrel.dll" "$work/segments-sweep" --sweep >"$sweep_log" 2>&1 || status=1
fi
wine_env_stop
trap - EXIT

"$python" tools/bench-report.py page --kv "$RUVEX_BENCH_KV" --quality "$work/quality.md" \
    --out "$work/benchmarks.md" ${native_log:+--native-log "$native_log"} \
    ${segments_log:+--segments "$segments_log"} ${sweep_log:+--sweep "$sweep_log"}
if [ "$(tree_state || true)" != "$measured" ]; then
    echo "bench-report: the tree changed during the run (a commit or an edit): the figures are of neither" \
         "state, so docs/ was left as it was; the page is in $work/benchmarks.md" >&2
    exit 1
fi
mkdir -p docs
cp "$work/benchmarks.md" docs/benchmarks.md
[ -f "$work/quality.png" ] && cp "$work/quality.png" docs/quality.png
[ -f "$work/scaling.png" ] && cp "$work/scaling.png" docs/scaling.png
echo "bench-report: wrote docs/benchmarks.md, docs/quality.png and docs/scaling.png" >&2
exit "$status"
