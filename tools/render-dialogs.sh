#!/usr/bin/env bash
# Renders the configuration dialog in both languages under Xvfb to
# docs/dialog-english.png and docs/dialog-chinese.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null
. tools/wine-env.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-render WINE_ENV_FRESH=1 wine_env_start
trap wine_env_stop EXIT

# An installation whose settings show a typical choice.
cat > "$WINEPREFIX/drive_c/windows/kolmar.ini" <<'INI'
[INSTALL]
INSTALLPATH=C:\Ruvex\
INI
mkdir -p "$WINEPREFIX/drive_c/Ruvex/DllFile"
printf '[RUVEX]\r\nENCFREQ=44100\r\nENCBITRATE=192\r\nENCLAYER=2\r\nOUTFILENAME=C:\\Music\\take.MP2\r\n' \
    > "$WINEPREFIX/drive_c/Ruvex/DllFile/DLLCONFIG.INI"

# The screenshot is taken while the preview holds the dialog open.
render() {
    ( cd "$build/bin" && LC_ALL=$1 wine dialog_preview.exe 2500 ) > "$build/preview-geometry.txt" &
    local pid=$!
    for _ in $(seq 100); do [ -s "$build/preview-geometry.txt" ] && break; sleep 0.1; done
    local geometry
    geometry=$(head -n 1 "$build/preview-geometry.txt" | tr -d '\r')
    import -display "$DISPLAY" -window root -crop "$geometry" +repage "$2"
    wait "$pid" || true
    rm -f "$build/preview-geometry.txt"
    echo "rendered $2 ($geometry)"
}
mkdir -p docs
render C.UTF-8 docs/dialog-english.png
render zh_CN.UTF-8 docs/dialog-chinese.png
