# Sourced by the tests that build against an installed tree. make_tree BUILD_DIR FROM SCRATCH
# installs the build tree (FROM=install) or makes the Debian package and extracts it (FROM=deb)
# into SCRATCH, and sets $prefix to the root of the installed tree.
make_tree() {
  local build=$1 from=$2 scratch=$3
  if [ "$from" = deb ]; then
    (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
    dpkg-deb -x "$(ls "$scratch"/pkg/*.deb)" "$scratch/root"
    prefix=$scratch/root/usr
  else
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
  fi
}
