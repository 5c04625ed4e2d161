#!/bin/sh
# Cross-builds OpenSSL 3 and Qt 6 (Core, Gui, Widgets, Network, Test; the windows, offscreen
# and minimal platform plugins) for x86_64-w64-mingw32 from Debian 12's own source packages,
# into PREFIX. Run as root on Debian 12: it adds a deb-src entry for the machine's archive while
# it fetches the sources, and removes it again.
#     build-prerequisites.sh PREFIX WORK
set -eu
PREFIX=$1
WORK=$2
HERE=$(cd "$(dirname "$0")" && pwd)
JOBS=${JOBS:-$(nproc)}
QT_VERSION=6.4.2+dfsg-10
QT_SOURCE=$WORK/src/qt6-base-6.4.2+dfsg
mkdir -p "$WORK/src" "$WORK/debs" "$PREFIX"

# Sources of the versions this machine's archive has.
if [ ! -d "$QT_SOURCE" ] || [ -z "$(ls -d "$WORK"/src/openssl-3* 2>/dev/null)" ]; then
    # The archive as the machine names it: deb822 (Debian 12's images) or one-line entries.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        SRC_LIST=/etc/apt/sources.list.d/ftpserv-windows-deb-src.sources
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$SRC_LIST"
    else
        SRC_LIST=/etc/apt/sources.list.d/ftpserv-windows-deb-src.list
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -n 's/^deb \(.*\)/deb-src \1/p' > "$SRC_LIST"
    fi
    trap 'rm -f "$SRC_LIST"' EXIT
    apt-get update -qq
    [ -d "$QT_SOURCE" ] || (cd "$WORK/src" && apt-get source -qq "qt6-base=$QT_VERSION")
    [ -n "$(ls -d "$WORK"/src/openssl-3* 2>/dev/null)" ] || (cd "$WORK/src" && apt-get source -qq openssl)
    (cd "$WORK/debs" && apt-get download -qq libwine-dev)
    rm -f "$SRC_LIST"
    trap - EXIT
    apt-get update -qq
fi
OPENSSL_SOURCE=$(ls -d "$WORK"/src/openssl-3* | head -n 1)

# OpenSSL: shared, no tests, no engines; the libraries and headers in PREFIX.
if [ ! -f "$PREFIX/lib/libssl.dll.a" ]; then
    rm -rf "$WORK/openssl-build" && cp -a "$OPENSSL_SOURCE" "$WORK/openssl-build"
    (cd "$WORK/openssl-build" &&
        ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$PREFIX" \
            --libdir=lib shared no-tests no-engine no-module no-legacy >/dev/null &&
        make -s -j"$JOBS" >/dev/null && make -s install_sw >/dev/null)
fi

# Debian's +dfsg tarball drops src/3rdparty/wintab (Wacom's headers), which the windows
# platform plugin includes: Wine's LGPL wintab.h and pktdef.h stand in, behind a shim.
WINTAB=$QT_SOURCE/src/3rdparty/wintab
if [ ! -f "$WINTAB/wintab.h" ]; then
    rm -rf "$WORK/debs/x" && mkdir -p "$WORK/debs/x" "$WINTAB"
    dpkg-deb -x "$WORK"/debs/libwine-dev_*.deb "$WORK/debs/x"
    cp "$WORK/debs/x/usr/include/wine/wine/windows/pktdef.h" "$WINTAB/pktdef.h"
    cp "$WORK/debs/x/usr/include/wine/wine/windows/wintab.h" "$WINTAB/wine_wintab.h"
    cat > "$WINTAB/wintab.h" <<'SHIM'
/* Debian's +dfsg tarball drops Wacom's wintab headers; Wine's (LGPL) stand in. */
#ifndef FTPSERV_WINTAB_SHIM_H
#define FTPSERV_WINTAB_SHIM_H
#include <windows.h>
#include <_mingw_dxhelper.h>
#include "wine_wintab.h"
#ifndef API
#define API WINAPI
#endif
#endif
SHIM
fi

# Qt: Release, shared; Debian's host Qt 6.4.2 gives moc, rcc and uic.
if [ ! -f "$PREFIX/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    rm -rf "$WORK/qt-build"
    cmake -G Ninja -S "$QT_SOURCE" -B "$WORK/qt-build" \
        -DCMAKE_TOOLCHAIN_FILE="$HERE/toolchain.cmake" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_dbus=OFF \
        -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
        -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_glib=OFF \
        -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_androiddeployqt=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF \
        -DFEATURE_testlib=ON >"$WORK/qt-configure.log" 2>&1
    cmake --build "$WORK/qt-build" --parallel "$JOBS" >"$WORK/qt-build.log" 2>&1
    cmake --install "$WORK/qt-build" >/dev/null
fi

# The licences the zip and the installer carry beside the libraries.
mkdir -p "$PREFIX/licenses"
cp "$QT_SOURCE/LICENSES/LGPL-3.0-only.txt" "$QT_SOURCE/LICENSES/GPL-3.0-only.txt" \
    "$QT_SOURCE/LICENSES/GPL-2.0-only.txt" "$PREFIX/licenses/"
cp "$OPENSSL_SOURCE/LICENSE.txt" "$PREFIX/licenses/OpenSSL-LICENSE.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$PREFIX/licenses/GCC-runtime-copyright.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$PREFIX/licenses/MinGW-w64-copyright.txt"
