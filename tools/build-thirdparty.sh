#!/usr/bin/env bash
# Cross-builds the encoder libraries Tobrel.dll links (lame, twolame, soxr)
# as static i686-w64-mingw32 libraries from Debian's source packages:
#   bash tools/build-thirdparty.sh BUILD_DIR
# Installs into BUILD_DIR/thirdparty/prefix and leaves a stamp there, so later
# runs return at once until this script changes.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
mkdir -p "$1"
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$build/thirdparty
prefix=$top/prefix
stamp=$prefix/.built
want=$(sha1sum "$here/build-thirdparty.sh" | cut -d' ' -f1)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi

host=i686-w64-mingw32
export CC=$host-gcc-posix
export CXX=$host-g++-posix
export AR=$host-ar
export RANLIB=$host-ranlib
# Without explicit flags lame's configure compiles without optimisation, and
# the i686 compilers default to x87 arithmetic, which is slower and differs
# bit for bit from the amd64 builds the decoders are compared against.
export CFLAGS="-O2 -msse2 -mfpmath=sse"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# libtool cannot install into a path with spaces, and users' checkouts have
# them: build and install in a scratch folder of plain characters, then copy.
scratch=$(mktemp -d /tmp/ruvex-thirdparty.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
src=$scratch/src
stage=$scratch/prefix
rm -rf "$prefix"
mkdir -p "$top"
mkdir -p "$src" "$stage"
cd "$src"
# As root apt-get warns that it downloads unsandboxed; that is harmless here.
apt-get source -qq lame twolame libsoxr >"$top/apt-source.log" 2>&1 || {
    cat "$top/apt-source.log" >&2
    echo "build-thirdparty: apt-get source failed (is a deb-src entry set up? run tools/setup.sh)" >&2
    exit 1
}

log() { echo "build-thirdparty: $*"; }

# One line per library with its time, so the first build shows progress.
begin() {
    library=$1
    started=$SECONDS
    echo -n "build-thirdparty: $library ... "
    cd "$src"/$2-*/
    : >"$top/$library.log"
}
done_library() { echo "$((SECONDS - started)) s"; }

run_logged() {
    local name=$1
    shift
    if ! "$@" >>"$top/$name.log" 2>&1; then
        echo "failed" >&2
        tail -n 40 "$top/$name.log" >&2
        echo "build-thirdparty: $name failed, see $top/$name.log" >&2
        exit 1
    fi
}

# Debian's patches touch configure.in and Makefile.am, so regenerate.
begin lame lame
run_logged lame autoreconf -fi
run_logged lame ./configure --host=$host --prefix="$stage" \
    --disable-shared --enable-static --disable-frontend --disable-decoder \
    --disable-analyzer-hooks --disable-gtktest --disable-nasm --disable-mp3x --disable-mp3rtp \
    --with-fileio=lame
run_logged lame make -j"$jobs" -C libmp3lame
run_logged lame make -C libmp3lame install
run_logged lame make -C include install

done_library

begin twolame twolame
run_logged twolame autoreconf -fi
run_logged twolame ./configure --host=$host --prefix="$stage" \
    --disable-shared --enable-static --disable-sndfile
run_logged twolame make -j"$jobs" -C libtwolame
run_logged twolame make -C libtwolame install

done_library

begin soxr libsoxr
# No emulator in this toolchain description: nothing is run at build time.
run_logged soxr cmake -S . -B build -G "Unix Makefiles" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=i686 \
    -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX \
    -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH=/usr/$host \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF -DWITH_DEV_TRACE=OFF
run_logged soxr cmake --build build -j"$jobs"
run_logged soxr cmake --install build

done_library

for lib in libmp3lame.a libtwolame.a libsoxr.a; do
    [ -f "$stage/lib/$lib" ] || { echo "build-thirdparty: $lib missing" >&2; exit 1; }
done
mkdir -p "$prefix"
cp -R "$stage"/. "$prefix"/
echo "$want" >"$stamp"
log "done in $SECONDS s, libraries in $prefix/lib"
