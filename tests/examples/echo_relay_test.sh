#!/usr/bin/env bash
# Builds examples/echo_relay against an installed tree (FROM=install) or the Debian packages'
# tree (FROM=deb), as a daemon's author would: with pkg-config and with the CMake package, each
# against the shared library (the plain forms) and the static one (pkg-config --static with
# -Bstatic; HALDO_SUPPORT_STATIC for the CMake package). The dynamic loader says which library
# each build uses. Then the shared pkg-config build and the static CMake build run against
# three UDP peers and the installed veltmon.
# Usage: echo_relay_test.sh BUILD_DIR C_COMPILER SOURCE_DIR [SANITIZERS] [FROM]
# shellcheck source=example_setup.sh
. "$(dirname "$0")/example_setup.sh"
example=$source/examples/echo_relay
uses_shared() {  # uses_shared PROGRAM: the loader maps this tree's shared library for it
  LD_LIBRARY_PATH=$libdir ldd "$1" | grep -q "libhaldo_support.so.0 => $(readlink -f "$libdir")/"
}
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$example/echo_relay.c" \
  "${link_flags[@]}" -o "$scratch/echo_relay" $(pkg-config --cflags --libs haldo-support)
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$example/echo_relay.c" \
  "${link_flags[@]}" -o "$scratch/echo_relay_static" $(pkg-config --cflags haldo-support) \
  -Wl,-Bstatic $(pkg-config --static --libs haldo-support) -Wl,-Bdynamic
# Its CMake project links the same program through find_package, the default target (the
# shared library) and the static one.
for kind in shared static; do
  static=OFF
  [ "$kind" = static ] && static=ON
  cmake -G Ninja -S "$example" -B "$scratch/cmake-$kind" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DHALDO_SUPPORT_STATIC="$static" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror ${flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags[*]} ${link_flags[*]}" >/dev/null
  cmake --build "$scratch/cmake-$kind" >/dev/null
done
for program in echo_relay cmake-shared/echo_relay; do
  uses_shared "$scratch/$program" || { echo "$program does not use the shared library"; exit 1; }
done
for program in echo_relay_static cmake-static/echo_relay; do
  uses_shared "$scratch/$program" && { echo "$program uses the shared library"; exit 1; }
done
# The CMake build's program finds the library by itself (CMake gives it the library's folder).
usage=$("$scratch/cmake-shared/echo_relay" -x 2>&1) && { echo "echo_relay -x must fail"; exit 1; }
case "$usage" in
  *"usage: echo_relay"*) ;;
  *) echo "the CMake build's echo_relay -x: $usage"; exit 1 ;;
esac
LD_LIBRARY_PATH=$libdir python3 "$source/tests/examples/echo_relay_check.py" "$scratch/echo_relay" "$prefix/bin/veltmon"
python3 "$source/tests/examples/echo_relay_check.py" "$scratch/cmake-static/echo_relay" "$prefix/bin/veltmon"
