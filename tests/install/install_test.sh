#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, checks the installed layout, and builds a C
# program against it through pkg-config (the plain form, which links the shared library, and
# --static with the static one), then runs it; the dynamic loader says which library each
# program uses. With FROM=deb the tree comes from the Debian packages instead: cpack -G DEB,
# then the three packages extracted into one scratch folder.
# Usage: install_test.sh BUILD_DIR C_COMPILER EXAMPLE.c [SANITIZERS] [FROM]
set -eu
build=$1 cc=$2 example=$3 sanitize=${4:-} from=${5:-install}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=install_tree.sh
. "$(dirname "$0")/install_tree.sh"
make_tree "$build" "$from" "$scratch"
# Exactly the tree's public headers are installed.
expected=$(cd "$(dirname "$example")/../../include/haldo" && ls)
installed=$(cd "$prefix/include/haldo" && ls)
[ "$expected" = "$installed" ] || { echo "installed headers differ: $installed"; exit 1; }
for program in queuetrial looptrial lagbox veltmon haldo-demo; do
  [ -x "$prefix/bin/$program" ] || { echo "missing bin/$program"; exit 1; }
done
for page in veltmon.1 haldo-demo.1 lagbox.1 queuetrial.1 looptrial.1; do
  # the packages carry them compressed, as Debian's policy asks
  [ -f "$prefix/share/man/man1/$page" ] || [ -f "$prefix/share/man/man1/$page.gz" ] ||
    { echo "missing share/man/man1/$page"; exit 1; }
done
for rules in haldo-alerts.yml haldo-alerts.test.yml; do
  [ -f "$prefix/share/haldo/prometheus/$rules" ] || { echo "missing share/haldo/prometheus/$rules"; exit 1; }
done
[ -f "$libdir/libhaldo_support.a" ] || { echo "missing lib/libhaldo_support.a"; exit 1; }
# The shared library: the file with the full version, its SONAME link, and the link a
# program's build uses.
[ -f "$libdir/libhaldo_support.so.0.1.0" ] || { echo "missing libhaldo_support.so.0.1.0"; exit 1; }
[ "$(readlink "$libdir/libhaldo_support.so.0")" = libhaldo_support.so.0.1.0 ] ||
  { echo "libhaldo_support.so.0 does not name libhaldo_support.so.0.1.0"; exit 1; }
[ "$(readlink "$libdir/libhaldo_support.so")" = libhaldo_support.so.0 ] ||
  { echo "libhaldo_support.so does not name libhaldo_support.so.0"; exit 1; }
[ -f "$libdir/cmake/haldo_support/haldo_supportConfig.cmake" ] || { echo "missing CMake package"; exit 1; }
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=()
[ -n "$sanitize" ] && flags+=("-fsanitize=$sanitize")
# A sanitized C++ library under a C program: Clang's C driver leaves out the C++ part of the
# sanitizer runtime (UBSan's checks of calls through function pointers), which the shared
# library, linked whole, needs.
if [ -n "$sanitize" ] && "$cc" --version | grep -q clang; then
  flags+=("-fsanitize-link-c++-runtime" "-lstdc++")
fi
# uses_shared PROGRAM: whether the dynamic loader maps this tree's shared library for it.
uses_shared() {
  LD_LIBRARY_PATH=$libdir ldd "$1" | grep -q "libhaldo_support.so.0 => $(readlink -f "$libdir")/"
}
# The plain form links the shared library, which brings its own dependencies.
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$example" -o "$prefix/example" \
  $(pkg-config --cflags --libs haldo-support)
uses_shared "$prefix/example" || { echo "the plain pkg-config link does not use the shared library"; exit 1; }
output=$(LD_LIBRARY_PATH=$libdir "$prefix/example")
case "$output" in
  *"[ERROR] [128] (tunnel:8) main() configured peer-a"*"No unfreed memory blocks.") ;;
  *) echo "unexpected output: $output"; exit 1 ;;
esac
# The same file without its U_MODULE line (blanked, so line numbers stay): the call-site
# forms name it by the compiler's file name.
sed 's|^#define U_MODULE .*$||' "$example" >"$prefix/tunnel.c"
# This one links the static library: --static adds its private libraries, and -Bstatic makes
# the linker take the archive.
# shellcheck disable=SC2046
(cd "$prefix" && "$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" tunnel.c \
  -o "$prefix/plain" $(pkg-config --cflags haldo-support) \
  -Wl,-Bstatic $(pkg-config --static --libs haldo-support) -Wl,-Bdynamic)
uses_shared "$prefix/plain" && { echo "the --static link uses the shared library"; exit 1; }
output=$("$prefix/plain")
case "$output" in
  *"[ERROR] [128] (tunnel.c:8) main() configured peer-a"*"No unfreed memory blocks.") ;;
  *) echo "unexpected output without U_MODULE: $output"; exit 1 ;;
esac
echo "installed tree ($from) and pkg-config link ok"
