#!/usr/bin/env bash
# Installs the Debian packages that the build, the programs and the tests need: only the
# missing ones, so a machine that has them all is left alone.
# Usage: scripts/deps.sh [EXTRA_PACKAGE...]
set -eu
packages=(cmake ninja-build g++ gcc clang pkg-config libgtest-dev libbenchmark-dev clang-format perl
  nlohmann-json3-dev tmux python3 python3-prometheus-client libmicrohttpd-dev prometheus curl
  faketime libyaml-dev libcrypt-dev libgnutls28-dev openssl apache2-utils abigail-tools lintian
  dpkg-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
