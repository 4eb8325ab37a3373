#!/usr/bin/env bash
# Builds the image and runs it under elfrun, with a root directory that holds
# the file test.elf (a copy of the image). Options go to elfrun: ./run.sh --trace
#
# The exit status is elfrun's, unchanged: the program's result, which is 42
# when the test program has made all its calls and 0 when it could not open
# test.elf, or one of elfrun's own statuses (elfrun --help lists them).
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
case ${1:-} in
    -h|--help)
        echo "usage: ./run.sh [elfrun options]"
        echo "Builds the test image, the library and elfrun, and runs the image with a root"
        echo "directory that holds test.elf. The exit status is elfrun's: the program's result (42"
        echo "when the test program has made all its calls), or one of elfrun's own."
        echo ;;
esac
ensure_dependencies run
# The library too, so that installing the build works after this.
configure_and_build image elfrun c
mkdir -p "$BUILD_DIR/run-root"
cp "$BUILD_DIR/elftest/elftest" "$BUILD_DIR/run-root/test.elf"
exec "$BUILD_DIR/elfrun/elfrun" --root "$BUILD_DIR/run-root" "$@" "$BUILD_DIR/elftest/elftest"
