# Sourced by tools/main-job.sh, tools/bench-encode.sh and the end-to-end
# tests: lays out an installation in the current Wine prefix the way
# INSTALL.txt tells a user to.
#   ruvex_install FOLDER BUILD_DIR     copy the DLLs and the host into C:\FOLDER\
#                                      and point kolmar.ini at it
#   ruvex_configure LAYER RATE KBPS OUTPUT
#                                      write DLLCONFIG.INI; OUTPUT is a Unix path
#   ruvex_windows_path PATH            the Windows path of a Unix path (see
#                                      wine_env_windows_path in tools/wine-env.sh)
# WINEPREFIX must be set.

ruvex_windows_path() {
    wine_env_windows_path "$1"
}

ruvex_install() {
    local folder=$1 build=$2
    local tobrel=$build/tobrel/Tobrel.dll
    [ -f "${RUVEX_TOBREL_DLL:-$tobrel}" ] || { echo "ruvex_install: no ${RUVEX_TOBREL_DLL:-$tobrel}" >&2; return 1; }
    RUVEX_INSTALL_DIR=$WINEPREFIX/drive_c/$folder
    mkdir -p "$RUVEX_INSTALL_DIR/DllFile" "$WINEPREFIX/drive_c/windows"
    cp "$build/bin/Ruvex.dll" "${RUVEX_TOBREL_DLL:-$tobrel}" \
       "$build/host/ruvexhost.exe" "$build/host/tobrelbench.exe" "$RUVEX_INSTALL_DIR/"
    # kolmar.ini is the one file every installation shares: write it each time.
    printf '[INSTALL]\r\nINSTALLPATH=C:\\%s\\\r\n' "$folder" >"$WINEPREFIX/drive_c/windows/kolmar.ini"
}

ruvex_configure() {
    local layer=$1 rate=$2 kbps=$3 output=$4
    printf '[RUVEX]\r\nENCFREQ=%s\r\nENCBITRATE=%s\r\nENCLAYER=%s\r\nOUTFILENAME=%s\r\n' \
        "$rate" "$kbps" "$layer" "$(ruvex_windows_path "$output")" \
        >"$RUVEX_INSTALL_DIR/DllFile/DLLCONFIG.INI"
}
