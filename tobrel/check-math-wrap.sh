#!/usr/bin/env bash
# Tobrel.dll links with --wrap for pow and log10: every call the encoders
# make must reach musl's pow and our log10 on musl's log, never
# mingw-w64's or msvcrt's, whose results differ from the native encoders'
# now and then (mingw-w64's pow about once in a thousand calls: too seldom
# for the stream comparison to be sure to notice).
#   check-math-wrap.sh TOBREL_MAP TOBREL_DLL
set -euo pipefail
map=$1 dll=$2
fail=0
# The archive members the link took, and the symbol that pulled each in.
members=$(sed -n '/^Archive member included/,/^Discarded input sections/p' "$map" | tr -s ' \n' ' ')
for want in 'pow.o __wrap_pow' 'log10.o __wrap_log10'; do
    set -- $want
    grep -q "libtobrelm\.a($1) [^ ]* ($2)" <<<"$members" || { echo "the link did not take libtobrelm's $1 for $2"; fail=1; }
done
for name in pow log10; do
    if grep -Eq "libmingwex\.a\([^)]*[-_]${name}\.o\)" <<<"$members"; then
        echo "mingw-w64's $name is in Tobrel.dll"; fail=1
    fi
done
imports=$(i686-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ { dll = $3 } /^\t*[0-9a-f]+ +[0-9]+ +[A-Za-z_]/ { print dll, $NF }')
for name in pow log10; do
    if grep -qx "msvcrt.dll $name" <<<"$imports"; then echo "Tobrel.dll imports msvcrt's $name"; fail=1; fi
done
[ $fail = 0 ] && echo "math wrap ok"
exit $fail
