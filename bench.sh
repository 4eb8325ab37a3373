#!/usr/bin/env bash
# The benchmark: builds the library with GCC and with Clang, counts under
# elfrun, times the library natively beside glibc, and prints one table;
# the same figures go to $BENCH_DIR/results.txt and results.json (default
# build-bench); BENCH_PUBLISH=DIR copies them to DIR as well.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
out=${BENCH_DIR:-build-bench}
case $out in /*) ;; *) out=$root/$out ;; esac

# The GCC and Clang builds, and for the native program glibc i386 and
# GCC's 32-bit runtime.
ELFSYS_EXTRA_COMPILERS="gcc clang" ensure_dependencies
native_missing=()
for pkg in libc6-dev-i386 lib32gcc-12-dev; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
        native_missing+=("$pkg")
done
if [ ${#native_missing[@]} -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "install them as root with: apt-get install ${native_missing[*]}" >&2
            exit 1
        fi
        sudo=sudo
    fi
    echo "installing missing benchmark dependencies with apt-get: ${native_missing[*]}" >&2
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${native_missing[@]}" >&2
fi

for compiler in gcc clang; do
    case $compiler in gcc) cc=gcc cxx=g++ ;; clang) cc=clang cxx=clang++ ;; esac
    ( export CC=$cc CXX=$cxx; BUILD_DIR=$out/$compiler; configure_and_build image c libbench elfrun_speed )
done

# The native program: each compiler's library four times, renamed, each copy
# 16 bytes further from a 64-byte boundary than the one before.
native=$out/native
rm -rf "$native"
mkdir -p "$native"
objects=()
for compiler in gcc clang; do
    for k in 0 1 2 3; do
        dir=$native/$compiler$k
        mkdir -p "$dir"
        printf '\t.text\n\t.balign 64\n\t.fill %d, 1, 0x90\n\t.section .note.GNU-stack,"",@progbits\n' \
            $((16 * k)) | gcc -m32 -c -x assembler - -o "$dir/pad.o"
        objects+=("$dir/pad.o")
        (cd "$dir" && ar x "$out/$compiler/lib/libc.a")
        for member in $(ar t "$out/$compiler/lib/libc.a"); do
            objcopy --prefix-symbols="${compiler}${k}_" "$dir/$member" "$dir/renamed-$member"
            objects+=("$dir/renamed-$member")
        done
    done
done
gcc -m32 -O2 -static -fno-builtin -Wall -Wextra -I "$root/bench" -o "$native/native" \
    "$root/bench/native.c" "${objects[@]}"

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    commit="$commit (modified)"
fi
# elfrun's own speed, on the compute loop built with GCC.
"$out/gcc/bench/elfrun_speed" --table "$out/speed.txt" --json "$out/speed.json" "$out/gcc/bench/speedloop"
"$out/gcc/bench/libbench" --json "$out/results.json" --native "$native/native" \
    --speed-table "$out/speed.txt" --speed-json "$out/speed.json" \
    --commit "$commit" gcc="$out/gcc/elftest/elftest" clang="$out/clang/elftest/elftest" |
    tee "$out/results.txt"
echo
echo "figures also in $out/results.txt and $out/results.json"
# BENCH_PUBLISH=DIR keeps a copy of this run's figures there (docs/bench).
if [ -n "${BENCH_PUBLISH:-}" ]; then
    mkdir -p "$BENCH_PUBLISH"
    # Paths as from the top of the tree, so that no machine's own shows.
    for f in results.txt results.json; do
        sed "s#$root/##g" "$out/$f" >"$BENCH_PUBLISH/$f"
    done
    echo "figures copied to $BENCH_PUBLISH"
fi
