#!/usr/bin/env bash
# Configures (once) and builds the cross build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
# The encoder's libraries first, in sight: the first time takes a minute or more.
if [ "${RUVEX_WITH_ENCODER:-ON}" != OFF ]; then
    bash tools/build-thirdparty.sh "$build"
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"
