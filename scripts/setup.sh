#!/usr/bin/env bash
# Installs, only when missing, every Debian package the build and the tests need.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git python3
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5svg5-dev
  libssl-dev libsqlite3-dev libcurl4-openssl-dev libjsoncpp-dev
  libudt-dev libarchive-dev libicu-dev libsingleapplication-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy xvfb xauth libxcb1-dev openssl ca-certificates
  rdiff rsync
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  SUDO=
elif command -v sudo >/dev/null 2>&1; then
  SUDO=sudo
else
  echo "setup: run as root (no sudo here); missing packages: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The package starts a system-wide tinyproxy and enables it at boot; the tests start their
# own on free ports, so that one only takes a port and memory.
for p in "${missing[@]}"; do
  [ "$p" = tinyproxy ] || continue
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true
  else
    $SUDO service tinyproxy stop >/dev/null 2>&1 || true
    if command -v update-rc.d >/dev/null 2>&1; then
      $SUDO update-rc.d tinyproxy disable >/dev/null 2>&1 || true
    fi
  fi
  echo "setup: stopped and disabled the tinyproxy service the package enabled (the tests start their own)"
done
