#!/usr/bin/env bash
# The zip installed as INSTALL.txt says (unpacked to C:\, kolmar.ini in the
# Windows directory), then used by a host in a folder of its own, started
# from a third folder that holds another Tobrel.dll: the plug-in must run
# the encoder beside it and write a stream ffprobe reads.
#   check-foreign-host.sh BUILD_DIR FOREIGN_HOST_EXE MARKER_TOBREL_DLL
set -euo pipefail
build=$1 host=$2 marker=$3
root=$(cd "$(dirname "$0")/.." && pwd)
zip=$(RUVEX_BUILD_DIR=$build bash "$root/tools/package.sh" --no-build | sed -n 's/^package: //p')
drive_c=$WINEPREFIX/drive_c
record=$drive_c/windows/kolmar.ini
saved=$(mktemp)
trap 'if [ -s "$saved" ]; then cp "$saved" "$record"; fi; rm -f "$saved"; rm -rf "$drive_c/Ruvex" "$drive_c/Program Files/Other Host" "$drive_c/elsewhere"' EXIT
[ -f "$record" ] && cp "$record" "$saved"

rm -rf "$drive_c/Ruvex"
unzip -q -o "$zip" -d "$drive_c"
cp "$drive_c/Ruvex/kolmar.ini" "$record"
mkdir -p "$drive_c/Program Files/Other Host" "$drive_c/elsewhere"
cp "$host" "$drive_c/Program Files/Other Host/host.exe"
cp "$marker" "$drive_c/elsewhere/Tobrel.dll"

out=$(cd "$drive_c/elsewhere" && wine 'C:\Program Files\Other Host\host.exe' 'C:\Ruvex\Ruvex.dll' 3 </dev/null 2>&1) || {
    echo "$out"; echo "the host's run failed"; exit 1; }
echo "$out"
encoder=$(printf '%s\n' "$out" | sed -n 's/^encoder: //p' | tr -d '\r')
[ "${encoder,,}" = 'c:\ruvex\tobrel.dll' ] || { echo "the plug-in ran $encoder, not C:\\Ruvex\\Tobrel.dll"; exit 1; }
output=$(sed -n 's/^OUTFILENAME=C:\\//p' "$drive_c/Ruvex/DllFile/DLLCONFIG.INI" | tr -d '\r' | tr '\\' /)
probe=$(ffprobe -v error -show_entries stream=codec_name,sample_rate,duration -of compact "$drive_c/$output")
echo "$probe"
case $probe in *codec_name=mp2*sample_rate=44100*) ;; *) echo "no Layer II stream at C:\\$output"; exit 1 ;; esac
echo "foreign host ok"
