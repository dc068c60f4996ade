#!/usr/bin/env bash
# tools/wine-env.sh maps drive R: of a prefix to the checkout, but never
# repoints an R: it did not make; one it made for an earlier checkout
# folder follows the checkout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
. "$root/tools/wine-env.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
export WINEPREFIX=$scratch/prefix
mkdir -p "$WINEPREFIX/dosdevices" "$scratch/theirs" "$scratch/old-checkout"

ln -s "$scratch/theirs" "$WINEPREFIX/dosdevices/r:"
if wine_env_map_drive "$root" 2>"$scratch/err"; then
    echo "a foreign R: was accepted"; fail=1
fi
[ "$(readlink "$WINEPREFIX/dosdevices/r:")" = "$scratch/theirs" ] || { echo "a foreign R: was repointed"; fail=1; }
grep -q "not made here" "$scratch/err" || { echo "no message for a foreign R:"; cat "$scratch/err"; fail=1; }

rm "$WINEPREFIX/dosdevices/r:"
wine_env_map_drive "$scratch/old-checkout"
wine_env_map_drive "$root" || { echo "its own R: was not moved to the checkout"; fail=1; }
[ "$(readlink "$WINEPREFIX/dosdevices/r:")" = "$root" ] || { echo "R: does not point to the checkout"; fail=1; }
wine_env_map_drive "$root" || { echo "mapping twice failed"; fail=1; }

[ $fail = 0 ] && echo "wine-env ok"
exit $fail
