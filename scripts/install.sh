#!/usr/bin/env bash
# Installs Tessary as an installer would: the installation folder that the build's `package`
# target makes (bin\launcher.exe, INFO, images, log\launcher.debug, package\tessary.qab) goes
# to C:\Program Files (x86)\Kestrova\Tessary on the Win32 layer's drive C:.
#
#   bash scripts/install.sh [DRIVE_C_FOLDER]
#
# DRIVE_C_FOLDER is the host folder that stands for C: (default: WIN32_DRIVE_C, else
# $HOME/.win32/c). BUILD_DIR names the build folder (default: build). Running it again, also
# over an older build, leaves one clean installation: the new folder is made beside the old
# one and swapped in, and the old one removed. The per-user copy of the programs is not
# touched; launcher.exe brings it up to the installed version at its next start.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
DRIVE_C=${1:-${WIN32_DRIVE_C:-$HOME/.win32/c}}

if [ "${INSTALL_SKIP_BUILD:-0}" != 1 ]; then   # the tests install what they built already
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DTESSARY_BUILD_TESTS=OFF
  fi
  cmake --build "$BUILD" -j "$(nproc)" --target package
fi
src="$BUILD/installation"
[ -f "$src/INFO" ] && [ -f "$src/package/tessary.qab" ] || {
  echo "install: $src holds no installation folder" >&2
  exit 1
}
[ -x "$src/bin/launcher.exe" ] || echo "install: note: this build has no launcher.exe yet" >&2

parent="$DRIVE_C/Program Files (x86)/Kestrova"
dest="$parent/Tessary"
mkdir -p "$parent"
new=$(mktemp -d "$parent/.Tessary.new.XXXXXX")
old=""
cleanup() { rm -rf "$new"; [ -z "$old" ] || rm -rf "$old"; }
trap cleanup EXIT
cp -R "$src/." "$new/"
chmod 755 "$new"
if [ -e "$dest" ]; then
  old="$parent/.Tessary.old.$$"
  mv "$dest" "$old"
fi
mv "$new" "$dest"
# Leftovers of a run that was stopped half-way.
rm -rf "$parent"/.Tessary.new.* "$parent"/.Tessary.old.*

echo "Installed into $dest"
echo "Start it with:"
echo "  WIN32_DRIVE_C=\"$DRIVE_C\" \"$dest/bin/launcher.exe\""
