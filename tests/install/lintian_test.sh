#!/usr/bin/env bash
# Makes the three Debian packages from the build tree and runs lintian on them: no error and
# no warning (the overrides in cmake/deb/ each say why); then what dpkg reads of them: the
# development package depends on the runtime package of its version, which has the symbols
# file. (The tests FROM=deb unpack the three into one root and build against it.)
# Usage: lintian_test.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null 2>&1)
packages=("$scratch"/pkg/*.deb)
[ ${#packages[@]} -eq 3 ] || { echo "expected three packages: ${packages[*]}"; exit 1; }
lintian --fail-on error,warning --no-tag-display-limit "${packages[@]}" 2>&1 |
  grep -v 'running with root privileges' || true
lintian --fail-on error,warning "${packages[@]}" >/dev/null 2>&1 ||
  { echo "lintian reports errors or warnings"; exit 1; }
# dpkg's own reading of the packages: each one's control fields and the dependency of the
# development package on the runtime package of the same version.
for package in "${packages[@]}"; do
  dpkg-deb --info "$package" >/dev/null
done
dev=$(ls "$scratch"/pkg/libhaldo-support-dev_*.deb)
runtime=$(ls "$scratch"/pkg/libhaldo-support0_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$dev" Depends)" = "libhaldo-support0 (= $version)" ] ||
  { echo "libhaldo-support-dev depends on: $(dpkg-deb -f "$dev" Depends)"; exit 1; }
dpkg-deb --ctrl-tarfile "$runtime" | tar -t | grep -qx './symbols' ||
  { echo "libhaldo-support0 has no symbols file"; exit 1; }
echo "lintian: three packages, no error and no warning"
