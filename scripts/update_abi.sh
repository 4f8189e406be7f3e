#!/usr/bin/env bash
# Records the shared library's ABI after a deliberate change: abi/libhaldo_support.abi (the
# libabigail dump that tests/abi_check.sh compares the build with) and the Debian symbols file
# (new symbols get this version; the others keep theirs). Run it on the dev preset's build
# (GCC, debug information, no sanitizer), after adding a function, and commit both files with
# the change. An incompatible change also needs a new ABI number first (docs/building.md).
# Usage: scripts/update_abi.sh [BUILD_DIR]   (default build/dev)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
# shellcheck source=../tests/install/abi_common.sh
. tests/install/abi_common.sh
library=$(readlink -f "$build/libhaldo_support.so")
version=$(sed -n 's/^project(haldo_support VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
abi_dump "$library" include/haldo abi/libhaldo_support.abi
symbols=$(ls cmake/deb/libhaldo-support*.symbols)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/pkg/usr/lib"
cp -a "$build"/libhaldo_support.so.* "$scratch/pkg/usr/lib/"
(cd "$scratch" && dpkg-gensymbols -q -p"$(basename "$symbols" .symbols)" -v"$version" -Ppkg \
  -I"$OLDPWD/$symbols" -O"$scratch/symbols")
cp "$scratch/symbols" "$symbols"
echo "updated abi/libhaldo_support.abi and $symbols"
