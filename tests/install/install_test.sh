#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, checks the installed layout, and builds a C
# program against it through pkg-config (the plain form, and --static), then runs it. With
# FROM=deb the tree comes from the Debian package instead: cpack -G DEB, then the package
# extracted into a scratch folder.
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
for page in veltmon.1 haldo-demo.1 lagbox.1; do
  [ -f "$prefix/share/man/man1/$page" ] || { echo "missing share/man/man1/$page"; exit 1; }
done
for rules in haldo-alerts.yml haldo-alerts.test.yml; do
  [ -f "$prefix/share/haldo/prometheus/$rules" ] || { echo "missing share/haldo/prometheus/$rules"; exit 1; }
done
[ -f "$prefix/lib/libhaldo_support.a" ] || { echo "missing lib/libhaldo_support.a"; exit 1; }
[ -f "$prefix/lib/cmake/haldo_support/haldo_supportConfig.cmake" ] || { echo "missing CMake package"; exit 1; }
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=()
[ -n "$sanitize" ] && flags+=("-fsanitize=$sanitize")
# The plain form links: the static library's system libraries stand in Libs.
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$example" -o "$prefix/example" \
  $(pkg-config --cflags --libs haldo-support)
output=$("$prefix/example")
case "$output" in
  *"[ERROR] [128] (tunnel:8) main() configured peer-a"*"No unfreed memory blocks.") ;;
  *) echo "unexpected output: $output"; exit 1 ;;
esac
# The same file without its U_MODULE line (blanked, so line numbers stay): the call-site
# forms name it by the compiler's file name.
sed 's|^#define U_MODULE .*$||' "$example" >"$prefix/tunnel.c"
# shellcheck disable=SC2046
(cd "$prefix" && "$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" tunnel.c \
  -o "$prefix/plain" $(pkg-config --static --cflags --libs haldo-support))
output=$("$prefix/plain")
case "$output" in
  *"[ERROR] [128] (tunnel.c:8) main() configured peer-a"*"No unfreed memory blocks.") ;;
  *) echo "unexpected output without U_MODULE: $output"; exit 1 ;;
esac
echo "installed tree ($from) and pkg-config link ok"
