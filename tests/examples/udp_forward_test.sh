#!/usr/bin/env bash
# Builds examples/udp_forward against an installed tree (FROM=install) or the Debian package's
# tree (FROM=deb), with pkg-config and with the CMake package, then drives it end to end.
# Usage: udp_forward_test.sh BUILD_DIR C_COMPILER SOURCE_DIR [SANITIZERS] [FROM]
# shellcheck source=example_setup.sh
. "$(dirname "$0")/example_setup.sh"
example=$source/examples/udp_forward
# shellcheck disable=SC2046
"$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$example/udp_forward.c" \
  "${link_flags[@]}" -o "$scratch/udp_forward" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs haldo-support)
cmake -G Ninja -S "$example" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror ${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]} ${link_flags[*]}" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
LD_LIBRARY_PATH=$libdir python3 "$source/tests/examples/udp_forward_check.py" "$scratch/udp_forward"
python3 "$source/tests/examples/udp_forward_check.py" "$scratch/cmake/udp_forward"
