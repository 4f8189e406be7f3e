# Sourced by the tests that build against an installed tree. make_tree BUILD_DIR FROM SCRATCH
# installs the build tree (FROM=install) or makes the Debian packages and extracts all three
# into one root (FROM=deb) under SCRATCH, and sets $prefix to the root of the installed tree
# and $libdir to its library folder.
make_tree() {
  local build=$1 from=$2 scratch=$3
  if [ "$from" = deb ]; then
    (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
    local package
    for package in "$scratch"/pkg/*.deb; do dpkg-deb -x "$package" "$scratch/root"; done
    prefix=$scratch/root/usr
  else
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
  fi
  libdir=$(dirname "$(find "$prefix" -name libhaldo_support.a)")
}
