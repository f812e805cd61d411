#!/usr/bin/env bash
# Installs, only when missing, every Debian package the build and the tests need.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git python3
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5svg5-dev
  libssl-dev libsqlite3-dev libcurl4-openssl-dev libjsoncpp-dev
  libudt-dev libarchive-dev libicu-dev libsingleapplication-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy xvfb xauth openssl ca-certificates
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
