#!/bin/sh
# Installs the dependencies, builds everything and runs every test: once as shipped, once more
# under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, and the engine's tests
# under ThreadSanitizer; then the .deb of a Release build, installed on a fresh Debian 12; then
# the Windows build and its tests under Wine.
set -e
cd "$(dirname "$0")/.."
JOBS=$(nproc)
tools/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 300 -LE package

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFTP_SANITIZE=ON
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 600 -LE package

# The engine under ThreadSanitizer: many sessions transferring at once with the bytes on
# worker threads, and every other engine test.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan -j"$JOBS" --target engine_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/engine/engine_tests

# The package as shipped: cpack from a Release build, its contents, and apt installing it in a
# fresh Debian 12 root (a minute or two; skipped when no Debian mirror answers).
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DFTP_BUILD_TESTS=OFF
cmake --build build-release -j"$JOBS"
(cd build-release && cpack -G DEB)
FTPSERV_DEB="$PWD/build-release/ftpserv_1.0_$(dpkg --print-architecture).deb" \
    ctest --test-dir build --output-on-failure --timeout 1200 -R '^dist\.package_'

# The Windows build: cross-built with MinGW-w64 on Qt and OpenSSL made from Debian's sources
# (cached after the first run), its platform, engine and host tests under Wine, and curl, lftp
# and Python's ftplib against ftpserv.exe; then the zip and the installer.
tools/build-windows.sh
ctest --test-dir build-windows --output-on-failure -j"$JOBS" --timeout 600

# A minute of fuzzing for each libFuzzer target (tools/fuzz.sh SECONDS runs them longer).
tools/fuzz.sh 60
timeout -k 10 300 bench/run.sh --quick || echo "bench: quick mode did not finish (figures only, not a failure)"
