#!/usr/bin/env bash
# Builds everything and runs all tests under Wine. Used by CI and by hand:
#   bash tools/run-tests.sh [ctest arguments]
# RUVEX_BUILD_DIR picks another build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
bash tools/setup.sh
bash tools/build.sh

. tools/wine-env.sh
trap wine_env_stop EXIT
WINE_ENV_PREFIX=$root/$build/wineprefix-tests WINE_ENV_FRESH=1 wine_env_start
wine_env_keep_desktop "$build/bin/desktop_keeper.exe"
# The tests share the Windows directory (kolmar.ini lives there), so they
# run one at a time.
ctest --test-dir "$build" --output-on-failure --timeout 120 "$@"
