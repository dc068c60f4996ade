#!/usr/bin/env bash
# What the plug-in costs a host per Write and per hostPump call, under Wine.
# With RUVEX_BENCH_KV naming a file, both results are also appended to it as
# key=value lines (for tools/bench-report.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null
. tools/wine-env.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-bench wine_env_start
trap wine_env_stop EXIT
cd "$build/bin"
result=$(wine plugin_bench.exe null-encoder)
printf '%s\n' "$result"
[ -z "${RUVEX_BENCH_KV:-}" ] || printf '%s\n' "$result" | sed -n \
    -e 's/^Write: \([0-9.]*\) ns.* directly: \([0-9.]*\) ns.*/plugin.write=\1 \2/p' \
    -e 's/^hostPump: \([0-9.e+]*\) calls.*, \([0-9.e+]*\) calls.*/plugin.pump=\1 \2/p' >>"$RUVEX_BENCH_KV"
ls -l Ruvex.dll | awk '{print "Ruvex.dll: " $5 " bytes"}'
i686-w64-mingw32-objdump -p Ruvex.dll | awk '/DLL Name:/{printf "imports %s\n", $3}'
