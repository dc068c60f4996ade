#!/usr/bin/env bash
# The DLLs live in old 32-bit hosts, down to Windows XP SP3, which refuses
# to load a DLL that imports a function its system DLLs lack. Toolchains and
# libraries pull such imports in unasked (static winpthreads brought
# GetTickCount64), so every import is checked against the families of
# functions that came with later Windows.
#   check-xp-imports.sh DLL...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DLL..." >&2; exit 2; }

# Lower-case glob patterns of function names from Vista and later.
later=(
    gettickcount64
    '*srwlock*' '*conditionvariable*' 'initonce*'
    initializecriticalsectionex
    'fls*'
    createeventex[aw] createmutexex[aw] createsemaphoreex[aw] createwaitabletimerex[aw]
    getfileinformationbyhandleex setfileinformationbyhandle 'getfinalpathnamebyhandle*'
    'createsymboliclink*'
    '*localename*' lcmapstringex comparestringex comparestringordinal getlocaleinfoex
    getdateformatex gettimeformatex getnumberformatex getcurrencyformatex enumsystemlocalesex
    getcalendarinfoex findnlsstringex
    getsystemtimepreciseasfiletime
    adddlldirectory removedlldirectory setdefaultdlldirectories
    'setprocessdpiaware*' 'getdpifor*' '*dpiawareness*' '*fordpi'
    interlockedcompareexchange64 'getcurrentprocessornumber*' 'createthreadpool*' getthreadid
    '*threaddescription'
)

fail=0
for dll in "$@"; do
    dump=$(i686-w64-mingw32-objdump -p "$dll") || { echo "$dll: cannot read"; fail=1; continue; }
    # Lines "<tab>DLL Name: X" start a DLL's list; "<tab>vma<tab> hint  Name" name its imports.
    imports=$(awk -F'\t' '/^\tDLL Name: /{sub(/^\tDLL Name: /, ""); dll=$0; next}
        dll != "" && NF >= 3 && $2 ~ /^[0-9a-f]+$/ {split($3, w, " "); if (w[2] != "") print dll, w[2]}
        /^$/{dll=""}' <<<"$dump")
    # Imports taken on first use count as much: a missing one fails then.
    imports+=$'\n'$(python3 "$(dirname "$0")/list-delay-imports.py" "$dll")
    imports=$(sed '/^$/d' <<<"$imports")
    if [ -z "$imports" ]; then
        echo "$dll: no imports found"; fail=1; continue
    fi
    count=0
    while read -r from name; do
        count=$((count + 1))
        lower=$(tr 'A-Z' 'a-z' <<<"$name")
        for pattern in "${later[@]}"; do
            # shellcheck disable=SC2254
            case "$lower" in $pattern)
                echo "$dll imports $name from $from, which Windows XP SP3 lacks"; fail=1; break;;
            esac
        done
    done <<<"$imports"
    echo "$dll: $count imports checked"
done
exit $fail
