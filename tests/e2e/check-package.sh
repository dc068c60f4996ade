#!/usr/bin/env bash
# The zip a user unpacks: the expected files, programs that need no runtime
# DLLs beside the system's, and version information Explorer can show.
#   check-package.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
zip=$(RUVEX_BUILD_DIR=$build bash "$root/tools/package.sh" --no-build | sed -n 's/^package: //p')
fail=0

listed=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
expected="Ruvex/DllFile/DLLCONFIG.INI Ruvex/INSTALL.txt Ruvex/LICENSE-Arm-math.txt Ruvex/LICENSE-FLAC.txt Ruvex/LICENSE-LGPL-2.1.txt Ruvex/LICENSE-Ogg.txt Ruvex/LICENSE-Opus.txt Ruvex/LICENSE-Vorbis.txt Ruvex/Ruvex.dll Ruvex/Tobrel.dll Ruvex/kolmar.ini Ruvex/ruvexhost.exe "
[ "$listed" = "$expected" ] || { echo "zip holds '$listed', expected '$expected'"; fail=1; }
# Notepad on older Windows shows LF-only text as one line.
if unzip -p "$zip" Ruvex/INSTALL.txt | grep -q $'[^\r]$'; then
    echo "INSTALL.txt has lines without CRLF"; fail=1
fi

unzip -p "$zip" Ruvex/LICENSE-Arm-math.txt | grep -q "Permission is hereby granted" ||
    { echo "LICENSE-Arm-math.txt lacks the MIT licence"; fail=1; }
for name in FLAC Ogg Vorbis Opus; do
    unzip -p "$zip" "Ruvex/LICENSE-$name.txt" | grep -q "Redistribution and use" ||
        { echo "LICENSE-$name.txt is not the library's licence"; fail=1; }
done

# shlwapi.dll: mpg123's path functions (Windows has it since 98).
system=" kernel32.dll user32.dll gdi32.dll comdlg32.dll advapi32.dll msvcrt.dll psapi.dll shlwapi.dll "
for exe in "$build/host/ruvexhost.exe" "$build/host/tobrelbench.exe"; do
    for dll in $(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/{print tolower($3)}'); do
        case $system in *" $dll "*) ;; *) echo "$exe imports $dll"; fail=1 ;; esac
    done
    # VS_FIXEDFILEINFO follows its signature: the file type is the tenth
    # DWORD (1 = application), and a Translation entry must exist.
    /usr/bin/python3 - "$exe" <<'PY' || fail=1
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0 or struct.unpack_from("<I", data, at + 36)[0] != 1:
    sys.exit("%s: no VERSIONINFO of an application" % sys.argv[1])
if "Translation".encode("utf-16-le") not in data:
    sys.exit("%s: VERSIONINFO without a Translation entry" % sys.argv[1])
PY
done
[ $fail = 0 ] && echo "package ok: $zip"
exit $fail
