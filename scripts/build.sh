#!/usr/bin/env bash
# Configures and builds everything into $BUILD_DIR without running the tests
# (the variables are those of scripts/common.sh, BUILD_TYPE among them).
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_dependencies test
configure_and_build "$@"
