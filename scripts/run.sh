#!/usr/bin/env bash
# The main job: builds every program of the system and its installation (the `package`
# target), then runs the product on a demo drive (scripts/product_demo.py): the installation
# goes to the demo drive C:, the NAS simulator serves a demo share, and launcher.exe installs
# the per-user copy and starts pellora, which starts kintrel and dravik and keeps the demo
# folder in sync. It runs until Ctrl-C; DEMO_SECONDS=N ends it N seconds after the start,
# DEMO_SECONDS=-1 only builds. DEMO_DAEMON_ONLY=1 runs scripts/demo.py instead, which drives
# dravik alone, standing in for the tray.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DTESSARY_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
cmake --build "$BUILD" -j "$(nproc)" --target package
for p in pellora dravik kintrel launcher ruvane shellcmd workdir-cleaner; do
  f=$(find "$BUILD" -path "$BUILD/demo" -prune -o -name "$p.exe" -type f -perm -u+x -print 2>/dev/null | head -n 1)
  if [ -n "$f" ]; then echo "built: $p ($f)"; else echo "not built: $p"; fi
done
echo "installation folder: $BUILD/installation"
case "${DEMO_SECONDS:-0}" in
  -1) exit 0 ;;
esac
if [ "${DEMO_DAEMON_ONLY:-0}" = 1 ]; then
  exec python3 scripts/demo.py --build "$BUILD" --seconds "${DEMO_SECONDS:-0}"
fi
exec python3 scripts/product_demo.py --build "$BUILD" --seconds "${DEMO_SECONDS:-0}"
