# Sourced by the project's scripts: a Wine prefix of our own, a persistent
# wineserver and a virtual display, so that every Wine process starts fast
# and no crash dialog or window manager can hold a headless run.
#   WINE_ENV_PREFIX  prefix folder (default: build/wineprefix)
#   WINE_ENV_FRESH=1 start from an empty prefix
# Call wine_env_stop when done (the scripts do it on EXIT).

wine_env_start() {
    local root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
    export WINEPREFIX=${WINE_ENV_PREFIX:-$root/build/wineprefix}
    export WINEDEBUG=-all
    export WINEARCH=win32
    if [ "${WINE_ENV_FRESH:-0}" = 1 ]; then rm -rf "$WINEPREFIX"; fi
    mkdir -p "$WINEPREFIX"

    if [ -z "${DISPLAY:-}" ] || [ "${WINE_ENV_OWN_DISPLAY:-1}" = 1 ]; then
        local n=$(( 90 + RANDOM % 400 ))
        while [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
        Xvfb :$n -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
        WINE_ENV_XVFB=$!
        export DISPLAY=:$n
        for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    fi

    # The server daemonises itself and stays until wine_env_stop.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        # No Mono or Gecko installers and no menu entries; only for the
        # boot, since overrides slow down every later process start.
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" \
            wineboot -i </dev/null >/dev/null 2>&1 || true
    fi
    # The checkout is drive R: as well as part of Z:. Wine names a Unix path
    # by the deepest drive that holds it, so every path inside the checkout
    # reads R:\..., which any ANSI code page can express, wherever users keep
    # their checkouts (folder names with spaces and Chinese characters).
    export RUVEX_WINE_DRIVE=R:
    export RUVEX_WINE_DRIVE_ROOT=$root
    wine_env_map_drive "$root" || return 1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
}

# Points drive R: of the prefix at the checkout. An R: this script did not
# make (a user's own prefix may have one) is never repointed: the marker
# file names the target of the R: it made.
wine_env_map_drive() {
    local drive=$WINEPREFIX/dosdevices/r: marker=$WINEPREFIX/.ruvex-drive-r
    if [ -e "$drive" ] || [ -L "$drive" ]; then
        local target
        target=$(readlink "$drive" || true)
        [ "$target" = "$1" ] && return 0
        if [ ! -f "$marker" ] || [ "$(cat "$marker")" != "$target" ]; then
            echo "wine-env: drive R: of $WINEPREFIX points to ${target:-something else}, not this checkout;" \
                 "it was not made here, so it stays: use another prefix (WINE_ENV_PREFIX)" >&2
            return 1
        fi
    fi
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$1" "$drive"
    printf '%s' "$1" >"$marker"
}

# The Windows path under which Wine programs see a Unix path: R:\... inside
# the checkout, Z:\... elsewhere.
wine_env_windows_path() {
    local path
    path=$(realpath -m "$1")
    case $path in
        "$RUVEX_WINE_DRIVE_ROOT") path=$RUVEX_WINE_DRIVE/ ;;
        "$RUVEX_WINE_DRIVE_ROOT"/*) path=$RUVEX_WINE_DRIVE${path#"$RUVEX_WINE_DRIVE_ROOT"} ;;
        *) path=Z:$path ;;
    esac
    printf '%s' "${path//\//\\}"
}

# Keeps the desktop open with a process of its own (EXE waits forever) and
# waits until this prefix's desktop process is up, not another run's;
# wine_env_stop ends both.
wine_env_keep_desktop() {
    wine "$1" </dev/null >/dev/null 2>&1 &
    local pid
    for _ in $(seq 100); do
        for pid in $(pgrep -f 'explorer.exe /desktop'); do
            tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
        done
        sleep 0.1
    done
}

wine_env_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    if [ -n "${WINE_ENV_XVFB:-}" ]; then kill "$WINE_ENV_XVFB" 2>/dev/null || true; fi
}
