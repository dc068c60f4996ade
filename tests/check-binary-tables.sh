#!/usr/bin/env bash
# A host finds the plug-in by one undecorated export, and the plug-in must
# load on a bare Windows: only system DLLs may be imported. The DLLs listed
# after a second -- must be imported on first use only, never at load. For
# a program (.exe) only the imports are checked.
#   check-binary-tables.sh DLL EXPORTS... -- ALLOWED-IMPORTS... [-- ON-FIRST-USE...]
set -euo pipefail
dll=$1; shift
want_exports=(); while [ "$1" != -- ]; do want_exports+=("$1"); shift; done; shift
allowed_list=(); while [ $# -gt 0 ] && [ "$1" != -- ]; do allowed_list+=("$1"); shift; done
[ $# -gt 0 ] && shift
allowed=" $(echo "${allowed_list[@]}" | tr 'A-Z' 'a-z') "
lazy=" $(echo "$@" | tr 'A-Z' 'a-z') "
here=$(cd "$(dirname "$0")" && pwd)

dump=$(i686-w64-mingw32-objdump -p "$dll")
fail=0
grep -q 'file format pei-i386' <<<"$dump" || { echo "$dll: not a PE32 i386 image"; fail=1; }
grep -q 'Characteristics.*' <<<"$dump"
case "$dll" in *.exe|*.EXE) ;; *)
    grep -qi 'DLL$' <<<"$(echo "$dump" | sed -n '/^Characteristics/,/^$/p')" || { echo "$dll: not a DLL"; fail=1; };;
esac

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{f=1;next} f&&/^[ \t]*\[/{print $NF} f&&/^$/{f=0}' <<<"$dump" | sort | tr '\n' ' ')
expected=$([ ${#want_exports[@]} -eq 0 ] || printf '%s\n' "${want_exports[@]}" | sort | tr '\n' ' ')
if [ "$exports" != "$expected" ]; then
    echo "$dll exports '$exports', expected '$expected'"; fail=1
fi

while read -r name; do
    lower=$(echo "$name" | tr 'A-Z' 'a-z')
    case "$allowed" in *" $lower "*) ;; *) echo "$dll imports $name, which is not a system DLL"; fail=1;; esac
    case "$lazy" in *" $lower "*) echo "$dll imports $name at load; it must be imported on first use"; fail=1;; esac
done < <(awk '/DLL Name:/{print $3}' <<<"$dump")

delayed=$(python3 "$here/list-delay-imports.py" "$dll" | awk '{print $1}' | sort -u)
for name in $delayed; do
    lower=$(echo "$name" | tr 'A-Z' 'a-z')
    case "$allowed" in *" $lower "*) ;; *) echo "$dll imports $name on first use, which is not a system DLL"; fail=1;; esac
done
for name in $lazy; do
    grep -qix "$name" <<<"$delayed" || { echo "$dll does not import $name on first use"; fail=1; }
done

[ $fail = 0 ] && echo "$dll: exports '$exports'; imports $(awk '/DLL Name:/{printf "%s ", $3}' <<<"$dump");" \
    "on first use $(echo $delayed)"
exit $fail
