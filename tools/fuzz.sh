#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60) on the corpus
# kept in tests/fuzz/corpus/. New inputs go to a scratch folder; a crash fails the run and
# leaves its input in build-fuzz/artifacts/.
set -e
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
TARGETS="dispatch eprt_argument paths port_argument tls_control user_file"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFTP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
for target in $TARGETS; do
    cmake --build build-fuzz -j"$(nproc)" --target fuzz_$target
done
mkdir -p build-fuzz/artifacts
failed=0
for target in $TARGETS; do
    scratch=$(mktemp -d)
    log=build-fuzz/fuzz_$target.log
    # The user file needs room for its 250 records of 360 bytes and a little more.
    max_len=4096
    [ "$target" = user_file ] && max_len=92160
    echo "fuzzing $target for $SECONDS_EACH s"
    if ! build-fuzz/tests/fuzz/fuzz_$target "$scratch" "tests/fuzz/corpus/$target" \
        -max_total_time="$SECONDS_EACH" -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/$target- >"$log" 2>&1; then
        failed=1
        tail -n 60 "$log"
    else
        grep -E "^Done|stat::number_of_executed_units" "$log" || true
    fi
    rm -rf "$scratch"
done
exit $failed
