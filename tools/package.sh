#!/usr/bin/env bash
# Builds and packs what a Windows user unpacks: the plug-in, the encoder,
# the command-line host, INSTALL.txt, example settings and the licences, into
# <build>/package/Ruvex-<version>.zip (text files with CRLF line ends).
#   bash tools/package.sh [--no-build]
# RUVEX_BUILD_DIR picks another build folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
[ "${1:-}" = --no-build ] || RUVEX_BUILD_DIR=$build bash tools/build.sh

files=("$build/bin/Ruvex.dll" "$build/tobrel/Tobrel.dll" "$build/host/ruvexhost.exe")
for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "package: missing $f (build first)" >&2; exit 1; }
done
version=$(sed -n 's/^set(RUVEX_VERSION \([0-9.]*\))$/\1/p' host/CMakeLists.txt)

stage=$build/package/stage
rm -rf "$stage"
mkdir -p "$stage/Ruvex/DllFile"
cp "${files[@]}" "$stage/Ruvex/"
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf packaging/INSTALL.txt "$stage/Ruvex/INSTALL.txt"
crlf packaging/kolmar.ini "$stage/Ruvex/kolmar.ini"
crlf packaging/DLLCONFIG.INI "$stage/Ruvex/DllFile/DLLCONFIG.INI"
crlf /usr/share/common-licenses/LGPL-2.1 "$stage/Ruvex/LICENSE-LGPL-2.1.txt"
crlf tobrel/LICENSE-Arm-math.txt "$stage/Ruvex/LICENSE-Arm-math.txt"
# The codec libraries inside ruvexhost.exe, with the licences their own
# sources carry (tools/build-thirdparty.sh keeps them).
licences=$build/thirdparty/prefix/share/licenses
for pair in flac/COPYING.Xiph:FLAC ogg/COPYING:Ogg vorbis/COPYING:Vorbis opus/COPYING:Opus; do
    [ -f "$licences/${pair%%:*}" ] || { echo "package: missing $licences/${pair%%:*}" >&2; exit 1; }
    crlf "$licences/${pair%%:*}" "$stage/Ruvex/LICENSE-${pair##*:}.txt"
done

zipfile=$build/package/Ruvex-$version.zip
rm -f "$zipfile"
# Fixed timestamps and order, so the same build gives the same zip.
find "$stage" -exec touch -h -d '2000-01-01 00:00:00' {} +
(cd "$stage" && find Ruvex | LC_ALL=C sort | zip -q -X -D -@ "$zipfile")
rm -rf "$stage"
echo "package: $zipfile"
unzip -l "$zipfile"
