#!/usr/bin/env bash
# Configures, builds with all cores and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DTESSARY_BUILD_TESTS=ON -DTESSARY_BUILD_BENCH=ON
cmake --build "$BUILD" -j "$(nproc)"
cd "$BUILD"
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
ctest --output-on-failure -j "$(nproc)" --timeout 600
