# Shared by run.sh and test.sh: make sure the build dependencies are there,
# then configure and build into $BUILD_DIR (default: build).
#   CC / CXX          the compiler for the image and the host programs
#                     (gcc/g++ or clang/clang++; default: CMake's choice)
#   BUILD_DIR         where to build
#   ELFSYS_SANITIZE   ON: host code with AddressSanitizer and UBSan
#   ELFSYS_WERROR     ON: compiler warnings are errors (CI)
#   BUILD_TYPE        the CMake build type (default RelWithDebInfo)
#   ELFSYS_FUZZ       ON: the libFuzzer targets too (Clang; see fuzz.sh)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case $BUILD_DIR in /*) ;; *) BUILD_DIR=$root/$BUILD_DIR ;; esac

# The compiler's own i386 runtime (64-bit division and the like), which the
# tests of the installed package link a program with: gcc|clang
runtime_package() {
    local major
    case $1 in
        clang) major=$(clang -dumpversion 2>/dev/null) || major=14
               echo "libclang-rt-${major%%.*}-dev:runtime-clang" ;;
        gcc) major=$(gcc -dumpversion 2>/dev/null) || major=12
             echo "lib32gcc-${major%%.*}-dev:runtime-gcc" ;;
    esac
}

# Debian package, and how to tell it is there without dpkg; "test" adds what
# only the tests need.
packages_needed() {
    local compiler compilers=()
    echo "cmake:cmake ninja-build:ninja lld:ld.lld pkg-config:pkg-config"
    echo "libunicorn-dev:unicorn.pc libcapstone-dev:capstone.pc libdw-dev:libdw.pc"
    case ${CXX:-g++} in
        *clang*) compilers+=(clang) ;;
        *) compilers+=(gcc) ;;
    esac
    compilers+=(${ELFSYS_EXTRA_COMPILERS:-})
    for compiler in "${compilers[@]}"; do
        case $compiler in
            clang) echo "clang:clang++" ;;
            gcc) echo "g++:g++" ;;
        esac
    done
    if [ "${1:-}" = test ]; then
        echo "libgtest-dev:gtest.pc make:make gdb:gdb"
        # The reference kernel's tests boot it under QEMU, from its ISO too.
        echo "qemu-system-x86:qemu-system-i386 grub-pc-bin:grub-mkrescue xorriso:xorriso mtools:mformat"
        for compiler in "${compilers[@]}"; do runtime_package "$compiler"; done
    fi
    # More package:probe items, e.g. fuzz.sh's libFuzzer runtime.
    for extra in ${ELFSYS_EXTRA_PACKAGES:-}; do echo "$extra"; done
}

have() {
    local probe=$1
    case $probe in
        *.pc) pkg-config --exists "${probe%.pc}" 2>/dev/null ;;
        *.a) "${CXX:-c++}" -print-file-name="$probe" 2>/dev/null | grep -q / ;;
        runtime-gcc) [ -e "$(gcc -m32 -print-libgcc-file-name 2>/dev/null)" ] ;;
        runtime-clang)
            [ -e "$(clang -m32 --rtlib=compiler-rt -print-libgcc-file-name 2>/dev/null)" ] ;;
        *) command -v "$probe" >/dev/null 2>&1 ;;
    esac
}

# ensure_dependencies run|test
ensure_dependencies() {
    local missing=() item pkg probe
    for item in $(packages_needed "${1:-test}"); do
        pkg=${item%%:*}
        probe=${item#*:}
        if command -v dpkg-query >/dev/null 2>&1; then
            dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
                missing+=("$pkg")
        else
            have "$probe" || missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=sudo
        else
            echo "missing build dependencies: ${missing[*]}" >&2
            echo "install them as root with: apt-get install ${missing[*]}" >&2
            exit 1
        fi
    fi
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "missing build dependencies (Debian package names): ${missing[*]}" >&2
        echo "install them with your system's package manager, then run this again" >&2
        exit 1
    fi
    echo "installing missing build dependencies with apt-get${sudo:+ through sudo}${sudo:- as root}: ${missing[*]}" >&2
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}

# configure_and_build [TARGET...]: the whole tree, or just the targets named.
configure_and_build() {
    local log=$BUILD_DIR/build.log targets=()
    mkdir -p "$BUILD_DIR"
    for t in "$@"; do targets+=(--target "$t"); done
    if ! { cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
               -DELFSYS_SANITIZE="${ELFSYS_SANITIZE:-OFF}" -DELFSYS_WERROR="${ELFSYS_WERROR:-OFF}" \
               -DELFSYS_FUZZ="${ELFSYS_FUZZ:-OFF}" &&
           cmake --build "$BUILD_DIR" "${targets[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "build failed (log: $log)" >&2
        exit 1
    fi
}
