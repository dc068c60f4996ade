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
# CI keeps only the end of the log: on a failure, what each failed test
# printed is repeated there.
status=0
ctest --test-dir "$build" --output-on-failure --timeout 120 "$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$build/Testing/Temporary/LastTestsFailed.log" ]; then
    echo "=== what the failed tests printed (last 80 lines each) ==="
    while IFS=: read -r _ name; do
        echo "--- $name"
        awk -v t="Testing: $name" '
            index($0, t) && $0 ~ (" " t "$") { on = 1; n = 0 }
            on && /^Test (Passed|Failed)|^"[^"]*" end time/ { on = 0 }
            on { line[n++ % 80] = $0 }
            END { for (i = (n > 80 ? n - 80 : 0); i < n; i++) print line[i % 80] }
        ' "$build/Testing/Temporary/LastTest.log"
    done < "$build/Testing/Temporary/LastTestsFailed.log"
fi
exit "$status"
