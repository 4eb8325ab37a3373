#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang, AddressSanitizer and UBSan, and
# runs each for SECONDS (default 60): the loader over image bytes
# (load_fuzz) and a whole run over keyboard input and image bytes
# (run_fuzz). Seeds are fuzz/corpus/<target>/ and the image just built;
# what the fuzzers add goes to $BUILD_DIR/fuzz-corpus/<target>/, and any
# input that crashed, leaked, ran out of memory or hung to
# $BUILD_DIR/fuzz-findings/<target>/. Exits 1 if a target found anything.
#   ./fuzz.sh [SECONDS]
#   BUILD_DIR    where to build (default: build-fuzz)
#   FUZZ_FORK    N: each target runs in N processes at once (default 1)
set -euo pipefail
seconds=${1:-60}
case $seconds in
    ''|*[!0-9]*|0) echo "usage: ./fuzz.sh [SECONDS]  (a positive whole number of seconds)" >&2; exit 2 ;;
esac
fork=${FUZZ_FORK:-1}
case $fork in
    ''|*[!0-9]*|0) echo "fuzz.sh: FUZZ_FORK must be a positive whole number" >&2; exit 2 ;;
esac
export CC=clang CXX=clang++ ELFSYS_FUZZ=ON
BUILD_DIR=${BUILD_DIR:-build-fuzz}
source "$(dirname "$0")/scripts/common.sh"
ensure_dependencies run
# libFuzzer's runtime comes with Debian's libclang-rt-N-dev, which the clang
# package only recommends.
major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
ELFSYS_EXTRA_PACKAGES="libclang-rt-${major}-dev:libclang_rt.fuzzer-x86_64.a" ensure_dependencies run
configure_and_build image load_fuzz run_fuzz make_corpus

found=0
for target in load run; do
    work=$BUILD_DIR/fuzz-corpus/$target
    findings=$BUILD_DIR/fuzz-findings/$target
    mkdir -p "$work" "$findings"
    # The image as just built is a seed too; a run seed starts with its
    # number of keys (none).
    if [ $target = load ]; then
        cp "$BUILD_DIR/elftest/elftest" "$work/elftest"
    else
        { printf '\0'; cat "$BUILD_DIR/elftest/elftest"; } >"$work/elftest"
    fi
    out=$BUILD_DIR/fuzz-$target.log
    before=$(find "$findings" -type f | wc -l)
    mode=()
    [ "$fork" -gt 1 ] && mode=(-fork="$fork" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
    [ -f "$root/fuzz/$target.dict" ] && mode+=(-dict="$root/fuzz/$target.dict")
    status=0
    "$BUILD_DIR/fuzz/${target}_fuzz" "${mode[@]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "$root/fuzz/corpus/$target" >"$out" 2>&1 || status=$?
    # One process prints its count in the final statistics; a fork run
    # prints its running total on "#N" lines.
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -n 1)
    [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$out" | tail -n 1)
    after=$(find "$findings" -type f | wc -l)
    if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
        found=1
        echo "${target}_fuzz: ${runs:-0} executions in ${seconds} s: FOUND $((after - before)) input(s) in $findings (exit status $status, log: $out)"
        grep -E '==ERROR|^SUMMARY|runtime error|Test unit written|ALARM|out-of-memory' "$out" | sort | uniq | head -n 12 | sed 's/^/  /'
    else
        echo "${target}_fuzz: ${runs:-0} executions in ${seconds} s: nothing found"
    fi
done
exit "$found"
