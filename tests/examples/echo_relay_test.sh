#!/usr/bin/env bash
# Builds examples/echo_relay against an installed tree (FROM=install) or the Debian package's
# tree (FROM=deb), as a daemon's author would: with pkg-config (the plain form) and with the
# CMake package. Then runs it against three UDP peers and the installed veltmon.
# Usage: echo_relay_test.sh BUILD_DIR C_COMPILER SOURCE_DIR [SANITIZERS] [FROM]
set -eu
build=$1 cc=$2 source=$3 sanitize=${4:-} from=${5:-install}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=../install/install_tree.sh
. "$source/tests/install/install_tree.sh"
make_tree "$build" "$from" "$scratch"
example=$source/examples/echo_relay
flags=() link_flags=()
[ -n "$sanitize" ] && flags+=("-fsanitize=$sanitize")
# A sanitized C++ library under a C program: Clang's C driver leaves out the C++ part of the
# sanitizer runtime (UBSan's checks of calls through function pointers) unless asked, and
# that part needs the C++ runtime even where nothing else does (CMake's compiler check).
if [ -n "$sanitize" ] && "$cc" --version | grep -q clang; then
  link_flags+=("-fsanitize-link-c++-runtime" "-lstdc++")
fi
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$example/echo_relay.c" \
  "${link_flags[@]}" -o "$scratch/echo_relay" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs haldo-support)
# Its CMake project links the same program through find_package.
cmake -G Ninja -S "$example" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror ${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]} ${link_flags[*]}" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
usage=$("$scratch/cmake/echo_relay" -x 2>&1) && { echo "echo_relay -x must fail"; exit 1; }
case "$usage" in
  *"usage: echo_relay"*) ;;
  *) echo "the CMake build's echo_relay -x: $usage"; exit 1 ;;
esac
python3 "$source/tests/examples/echo_relay_check.py" "$scratch/echo_relay" "$prefix/bin/veltmon"
