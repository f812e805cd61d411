#!/usr/bin/env bash
# The main job: builds every program of the system, says which ones exist, then runs the
# sync demo (scripts/demo.py) until Ctrl-C; DEMO_SECONDS=N ends it after N seconds, and
# DEMO_SECONDS=-1 skips it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DTESSARY_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
found=0
for p in pellora dravik kintrel launcher ruvane shellcmd workdir-cleaner; do
  f=$(find "$BUILD" -name "$p.exe" -type f -perm -u+x 2>/dev/null | head -n 1)
  if [ -n "$f" ]; then echo "built: $p ($f)"; found=1; else echo "not yet built: $p"; fi
done
[ "$found" = 1 ] || echo "No program exists yet; the libraries above were built."
if [ "${DEMO_SECONDS:-0}" != "-1" ] && [ -n "$(find "$BUILD" -name dravik.exe -type f 2>/dev/null | head -n 1)" ]; then
  python3 scripts/demo.py --build "$BUILD" --seconds "${DEMO_SECONDS:-0}"
fi
