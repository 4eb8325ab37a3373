#!/usr/bin/env bash
# Builds the image, the library, elfrun and the tests, and runs every test.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
ensure_dependencies test
configure_and_build
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
