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

# example_flags C_COMPILER SANITIZERS: sets flags (what a build with SANITIZERS adds to the
# compile and the link) and link_flags (what the link needs besides) for a C program built
# against the tree. A sanitized C++ library under a C program: Clang's C driver leaves out the
# C++ part of the sanitizer runtime (UBSan's checks of calls through function pointers) unless
# asked, and that part needs the C++ runtime even where nothing else does (CMake's compiler
# check).
example_flags() {
  local cc=$1 sanitize=$2
  flags=() link_flags=()
  [ -n "$sanitize" ] && flags+=("-fsanitize=$sanitize")
  if [ -n "$sanitize" ] && "$cc" --version | grep -q clang; then
    link_flags+=("-fsanitize-link-c++-runtime" "-lstdc++")
  fi
}
