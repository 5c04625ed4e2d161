#!/bin/sh
# Cross-builds ftpserv.exe and its tests for Windows x64 with Debian's MinGW-w64, on Qt 6 and
# OpenSSL 3 built from Debian's own source packages (tools/windows/build-prerequisites.sh) into
# a cache folder of their own, made again only when it is missing or the recipe changed. Then
# build-windows/ holds the program and the tests, and ftpserv-windows-x64.zip and
# ftpserv-windows-x64-setup.exe (NSIS) the program as shipped. Run as root on Debian 12.
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
CACHE=${FTPSERV_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ftpserv-windows}
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    binutils-mingw-w64-x86-64 cmake ninja-build perl dpkg-dev qt6-base-dev qt6-base-dev-tools \
    googletest wine wine64 nsis zip python3 make xz-utils >/dev/null

# The prerequisites, made again when the recipe that makes them changed.
RECIPE=$(cat tools/windows/build-prerequisites.sh tools/windows/toolchain.cmake | sha256sum | cut -c1-16)
PREFIX=$CACHE/prefix-$RECIPE
if [ ! -f "$PREFIX/.complete" ]; then
    rm -rf "$CACHE"/prefix-*
    JOBS=$JOBS tools/windows/build-prerequisites.sh "$PREFIX" "$CACHE/work"
    touch "$PREFIX/.complete"
fi

# A build made on other prerequisites starts afresh: CMake keeps the toolchain it began with.
if [ -d build-windows/CMakeFiles ] &&
    ! grep -qs "$PREFIX/" build-windows/CMakeFiles/*/CMakeSystem.cmake; then
    rm -rf build-windows
fi

# Qt's toolchain file finds Qt and the host's tools, and loads ours for the compiler.
cmake -G Ninja -S . -B build-windows -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PREFIX/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/tools/windows/toolchain.cmake" \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DFTP_WINDOWS_PREFIX="$PREFIX" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="env;FTPSERV_WINDOWS_PREFIX=$PREFIX;FTPSERV_WINE_OWN_DRIVE_C=1;$PWD/tools/windows/wine-run" \
    >/dev/null
cmake --build build-windows --parallel "$JOBS"
cmake --build build-windows --target windows-package
