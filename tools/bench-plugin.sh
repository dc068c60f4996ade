#!/usr/bin/env bash
# What the plug-in costs a host per Write and per hostPump call, under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null
. tools/wine-env.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-bench wine_env_start
trap wine_env_stop EXIT
cd "$build/bin"
wine plugin_bench.exe 'fakes\cdecl'
ls -l Ruvex.dll | awk '{print "Ruvex.dll: " $5 " bytes"}'
i686-w64-mingw32-objdump -p Ruvex.dll | awk '/DLL Name:/{printf "imports %s\n", $3}'
