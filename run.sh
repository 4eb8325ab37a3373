#!/usr/bin/env bash
# Builds the image and runs it under elfrun, with a root directory that holds
# the file test.elf (a copy of the image). Options go to elfrun: ./run.sh --trace
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
ensure_dependencies
configure_and_build image elfrun
mkdir -p "$BUILD_DIR/run-root"
cp "$BUILD_DIR/elftest/elftest" "$BUILD_DIR/run-root/test.elf"
status=0
"$BUILD_DIR/elfrun/elfrun" --root "$BUILD_DIR/run-root" "$@" "$BUILD_DIR/elftest/elftest" || status=$?
# The program ends by returning 42 once it has made its last call.
if [ $status -eq 42 ]; then exit 0; fi
exit $status
