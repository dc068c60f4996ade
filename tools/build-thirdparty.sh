#!/usr/bin/env bash
# Cross-builds the encoder libraries Tobrel.dll links (lame, twolame, soxr),
# the hosts' input reader (libsndfile with FLAC, Ogg, Vorbis, Opus and MPEG
# audio through mpg123) and the tag library ruvexhost carries tags with
# (TagLib) as static i686-w64-mingw32 libraries from Debian's source packages:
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
# The stamp holds what the build depends on: this script and the patches it
# applies, and the Debian source version of each library. A new version in
# the archive is built anew, and each library is fetched at exactly the
# version the stamp records.
packages="lame twolame libsoxr musl libogg flac libvorbis opus mpg123 libsndfile taglib"
want=$(cat "$here/build-thirdparty.sh" "$here"/../tobrel/thirdparty/*.patch "$here"/../tobrel/thirdparty/*.c \
    "$here"/../host/thirdparty/*.patch | sha1sum | cut -d' ' -f1)
declare -A version
# One question to apt for all of them: the .dsc file names carry the versions.
while read -r package v; do
    version[$package]=$v
done < <(apt-get source --print-uris -qq $packages 2>/dev/null |
    sed -n "s|^'[^']*/\([^/_']*\)_\([^/']*\)\.dsc'.*|\1 \2|p" | sed 's/%2[bB]/+/g; s/%7[eE]/~/g')
for package in $packages; do
    if [ -z "${version[$package]:-}" ]; then
        echo "build-thirdparty: Debian has no source package $package here (is a deb-src entry set up? run tools/setup.sh)" >&2
        exit 1
    fi
    want+=$'\n'"$package ${version[$package]}"
done
pinned() { local p; for p in "$@"; do printf '%s=%s ' "$p" "${version[$p]}"; done; }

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
: >"$top/apt-source.log"
# Downloads and unpacks the packages into the current folder. As root apt-get
# warns that it downloads unsandboxed; that is harmless here. The archive no
# longer serves some upstream tarballs' signatures (mpg123's .asc gives 404):
# apt has checked every file it did fetch against the signed index, so only
# a missing .asc is let pass, and the sources are unpacked from the .dsc.
fetch_sources() {
    if ! apt-get source -qq --download-only $(pinned "$@") >>"$top/apt-source.log" 2>&1 &&
        grep '^E: Failed to fetch http' "$top/apt-source.log" | grep -qv '\.asc '; then
        cat "$top/apt-source.log" >&2
        echo "build-thirdparty: apt-get source failed (is a deb-src entry set up? run tools/setup.sh)" >&2
        exit 1
    fi
    local package dsc check
    for package in "$@"; do
        dsc=${package}_${version[$package]#*:}.dsc
        # dpkg-source checks every file the .dsc lists, the missing signature
        # too; apt's check of what it fetched stands in for that.
        check=
        grep -o '[^ ]*\.asc$' "$dsc" | sort -u | while read -r asc; do [ -f "$asc" ] || exit 1; done || check=--no-check
        dpkg-source $check -x "$dsc" >>"$top/apt-source.log" 2>&1 || {
            cat "$top/apt-source.log" >&2
            echo "build-thirdparty: unpacking $package failed" >&2
            exit 1
        }
    done
}
fetch_sources lame twolame libsoxr musl

log() { echo "build-thirdparty: $*"; }
# The licences travel with the programs that contain the libraries.
keep_licence() { mkdir -p "$stage/share/licenses/$1" && cp "$2" "$stage/share/licenses/$1/"; }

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
# Joined streams made in segments (see the patch's header).
run_logged lame patch -p1 -i "$here/../tobrel/thirdparty/lame-joined-segments.patch"
# The quantizer's constant tables, filled once per process (see its header).
run_logged lame patch -p1 -i "$here/../tobrel/thirdparty/lame-tables-once.patch"
run_logged lame autoreconf -fi
# With nasm, lame picks the Huffman table of a granule with MMX: the same
# integer sums as its C code, about 7 % less of its time on ten minutes at
# 128k. Its floating-point routines in assembly (SSE, 3DNow!) come with
# that, but round differently from the C code: Tobrel.dll switches them off
# for every instance (Layer3Encoder.cpp), so the bytes depend on nothing
# but the input and the settings.
run_logged lame ./configure --host=$host --prefix="$stage" \
    --disable-shared --enable-static --disable-frontend --disable-decoder \
    --disable-analyzer-hooks --disable-gtktest --enable-nasm --disable-mp3x --disable-mp3rtp \
    --with-fileio=lame
# configure goes on without nasm: say so rather than ship the slower build.
if ! grep -q '^#define HAVE_NASM 1' config.h; then
    echo "failed" >&2
    echo "build-thirdparty: lame was configured without nasm (run tools/setup.sh), see $top/lame.log" >&2
    exit 1
fi
run_logged lame make -j"$jobs" -C libmp3lame
run_logged lame make -C libmp3lame install
run_logged lame make -C include install

done_library

begin twolame twolame
run_logged twolame patch -p1 -i "$here/../tobrel/thirdparty/twolame-subband-sse2.patch"
# Model 3's searches bounded by what they can find (see the patch's header).
run_logged twolame patch -p1 -i "$here/../tobrel/thirdparty/twolame-psycho3-ranges.patch"
# The bit allocation's next subband found without a scan (see its header).
run_logged twolame patch -p1 -i "$here/../tobrel/thirdparty/twolame-bit-allocation-tournament.patch"
run_logged twolame autoreconf -fi
# -O3 and no errno from sqrt: results as with -O2, in about a tenth less
# time in this 32-bit build.
run_logged twolame env CFLAGS="$CFLAGS -O3 -fno-math-errno" ./configure --host=$host --prefix="$stage" \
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

# The C library's pow and log, for Tobrel.dll in place of mingw-w64's: only
# these, from musl's libm, as one static library. pow's name becomes the
# --wrap one Tobrel links with; log goes into our log10 on top of it
# (tobrel/thirdparty/musl-log10.c) and stays local there, so no other caller
# of log changes.
begin libm musl
run_logged libm patch -p1 -i "$here/../tobrel/thirdparty/musl-libm-sse2-words.patch"
mkdir -p shim objects
# What the libm sources need of headers the C library has and mingw-w64 lacks.
printf '#define __LITTLE_ENDIAN 1234\n#define __BIG_ENDIAN 4321\n#define __BYTE_ORDER __LITTLE_ENDIAN\n' >shim/endian.h
: >shim/features.h
libm_cc() { run_logged libm $CC $CFLAGS -std=c99 -Dhidden= -Ishim -Isrc/internal -Iarch/generic -I. "$@"; }
for f in pow pow_data exp_data log_data __math_oflow __math_uflow __math_xflow __math_invalid \
         __math_divzero; do
    libm_cc -c "src/math/$f.c" -o "objects/$f.o"
done
libm_cc -c "$here/../tobrel/thirdparty/musl-log10.c" -o objects/log10.o
# i686 symbols carry a leading underscore.
run_logged libm $host-objcopy --redefine-sym _pow=___wrap_pow objects/pow.o
run_logged libm $host-objcopy --localize-symbol=_log objects/log10.o
mkdir -p "$stage/lib"
run_logged libm $AR rcs "$stage/lib/libtobrelm.a" objects/*.o
keep_licence musl COPYRIGHT
done_library

# The hosts' input reader: libsndfile with FLAC, Ogg, Vorbis and Opus (its
# build takes the Xiph codecs all together or none) and MPEG audio (mpg123
# to read, the lame above to write, which its build requires); no Speex or
# SQLite. And TagLib for the tags.
cd "$src"
fetch_sources libogg flac libvorbis opus mpg123 libsndfile taglib
# pkg-config and find_package must see the staged libraries, never the build machine's.
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH=
reader_cmake() {
    local name=$1
    shift
    run_logged "$name" cmake -S . -B build-cross -G "Unix Makefiles" \
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=i686 \
        -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX -DCMAKE_RC_COMPILER=$host-windres \
        "-DCMAKE_FIND_ROOT_PATH=/usr/$host;$stage" -DCMAKE_PREFIX_PATH="$stage" \
        -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
        -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$CFLAGS ${reader_cflags:-}" \
        -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" -DCMAKE_INSTALL_PREFIX="$stage" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
    run_logged "$name" cmake --build build-cross -j"$jobs"
    run_logged "$name" cmake --install build-cross
}

begin ogg libogg
reader_cmake ogg -DINSTALL_DOCS=OFF
keep_licence ogg COPYING
done_library

begin flac flac
# mingw has no libssp for the stack protector and fortified sources.
reader_cmake flac -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
    -DINSTALL_MANPAGES=OFF -DWITH_FORTIFY_SOURCE=OFF -DWITH_STACK_PROTECTOR=OFF
keep_licence flac COPYING.Xiph
done_library

begin vorbis libvorbis
reader_cmake vorbis
keep_licence vorbis COPYING
done_library

begin opus opus
# The 1.3.1 tarball lacks a file its CMake build includes; autotools it is.
# Its configure fortifies sources unless _FORTIFY_SOURCE is already set,
# and mingw has no libssp for that.
run_logged opus ./configure --host=$host --prefix="$stage" --disable-shared --enable-static \
    --disable-doc --disable-extra-programs --disable-stack-protector CPPFLAGS=-D_FORTIFY_SOURCE=0
run_logged opus make -j"$jobs"
run_logged opus make install
keep_licence opus COPYING
done_library

begin mpg123 mpg123
# The library alone, no player or output modules. The generic decoder in C
# (compiled with the SSE2 flags above) decodes the same samples on every
# processor, where the default picks hand-written code at run time.
run_logged mpg123 ./configure --host=$host --prefix="$stage" --disable-shared --enable-static \
    --disable-components --enable-libmpg123 --disable-modules --with-cpu=generic_fpu \
    --disable-network --disable-messages
run_logged mpg123 make -j"$jobs"
run_logged mpg123 make install
keep_licence mpg123 COPYING
done_library

begin sndfile libsndfile
run_logged sndfile patch -p1 -i "$here/../host/thirdparty/libsndfile-mpeg-decoding.patch"
# A FLAC file whose picture or comment block is damaged decodes (see the
# patch's header).
run_logged sndfile patch -p1 -i "$here/../host/thirdparty/libsndfile-flac-metadata.patch"
# FLAC's headers declare DLL imports unless told the library is static.
reader_cflags=-DFLAC__NO_DLL reader_cmake sndfile -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON \
    -DENABLE_EXPERIMENTAL=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_REGTEST=OFF \
    -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF
grep -q '^#define HAVE_EXTERNAL_XIPH_LIBS 1' build-cross/src/config.h || {
    echo "build-thirdparty: libsndfile was configured without FLAC, see $top/sndfile.log" >&2
    exit 1
}
grep -q '^#define HAVE_MPEG 1' build-cross/src/config.h || {
    echo "build-thirdparty: libsndfile was configured without MPEG, see $top/sndfile.log" >&2
    exit 1
}
keep_licence sndfile COPYING
done_library

begin taglib taglib
# Debian's patch takes utf8-cpp from its own package as <utf8/checked.h>;
# the copy in TagLib's tarball serves under that name. No zlib: a
# compressed ID3v2 frame (rare) is skipped.
mkdir -p shim
ln -sfn ../3rdparty/utf8-cpp shim/utf8
run_logged taglib cmake -S . -B build-cross -G "Unix Makefiles" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=i686 \
    -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH="/usr/$host;$stage" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$CFLAGS -I$PWD/shim" -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_BINDINGS=OFF -DWITH_ZLIB=OFF
run_logged taglib cmake --build build-cross -j"$jobs"
run_logged taglib cmake --install build-cross
keep_licence taglib COPYING.LGPL
keep_licence taglib COPYING.MPL
done_library

for lib in libogg.a libFLAC.a libvorbis.a libvorbisenc.a libopus.a libmpg123.a libsndfile.a libtag.a; do
    [ -f "$stage/lib/$lib" ] || { echo "build-thirdparty: $lib missing" >&2; exit 1; }
done

for lib in libmp3lame.a libtwolame.a libsoxr.a libtobrelm.a; do
    [ -f "$stage/lib/$lib" ] || { echo "build-thirdparty: $lib missing" >&2; exit 1; }
done
mkdir -p "$prefix"
cp -R "$stage"/. "$prefix"/
echo "$want" >"$stamp"
log "done in $SECONDS s, libraries in $prefix/lib"
