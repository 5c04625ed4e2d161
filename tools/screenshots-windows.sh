#!/bin/sh
# Renders the Windows build's main window and administration window under Wine with the
# windows platform, on a virtual X display, into docs/windows-*.png. Needs tools/build-windows.sh
# to have run. The example folders go to C: of a Wine prefix made for this run alone.
set -eu
cd "$(dirname "$0")/.."
command -v xvfb-run >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends xvfb xauth >/dev/null
PREFIX=$(sed -n 's/^FTP_WINDOWS_PREFIX:[A-Z]*=//p' build-windows/CMakeCache.txt)
cmake --build build-windows --target screenshots
OUT=$(mktemp -d)
export FTPSERV_WINEPREFIX="$OUT/wine"
trap 'WINEPREFIX="$FTPSERV_WINEPREFIX" wineserver -k 2>/dev/null || true; rm -rf "$OUT"' EXIT
# German, as the users see it.
LC_ALL=${SCREENSHOT_LOCALE:-de_DE.UTF-8} WINEQT_QPA_PLATFORM=windows FTPSERV_WINDOWS_PREFIX="$PREFIX" \
    FTPSERV_WINE_TIMEOUT=300 xvfb-run -a -s "-screen 0 1280x1024x24" \
    tools/windows/wine-run build-windows/app/screenshots.exe "Z:$(echo "$OUT" | tr / '\\')"
cp "$OUT/main-window.png" docs/windows-main-window.png
cp "$OUT/admin-window.png" docs/windows-admin-window.png
echo "written: docs/windows-main-window.png docs/windows-admin-window.png"
