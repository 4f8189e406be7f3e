#!/usr/bin/env bash
# The shared library's ABI against the one kept in abi/ (libabigail) and its exported symbols
# against the kept symbols file (dpkg-gensymbols): both must match the build exactly, so a
# compatible addition is recorded with the change that makes it (scripts/update_abi.sh) and
# an incompatible one needs a new ABI number (docs/building.md). Then the comparison itself
# is tried on two throwaway builds of the library from a copy of the sources: one public
# field's type changed must count as incompatible, one function added as compatible.
# Usage: abi_check.sh SOURCE_DIR BUILD_DIR CXX VERSION
set -eu
source=$1 build=$2 cxx=$3 version=$4
# shellcheck source=abi_common.sh
. "$source/tests/install/abi_common.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
library=$(readlink -f "$build/libhaldo_support.so")
kept=$source/abi/libhaldo_support.abi
headers=$source/include/haldo

status=0
abi_compare "$kept" "$library" "$headers" >"$scratch/report" || status=$?
case $status in
  0) ;;
  1) cat "$scratch/report"
     echo "abi_check: compatible additions not recorded: run scripts/update_abi.sh $build"
     exit 1 ;;
  2) cat "$scratch/report"
     echo "abi_check: incompatible ABI change: raise HALDO_SUPPORT_ABI (docs/building.md)"
     exit 1 ;;
  *) cat "$scratch/report"; echo "abi_check: abidiff failed"; exit 1 ;;
esac

# Exported symbols against the symbols file: -c4 fails on any symbol added or lost.
mkdir -p "$scratch/pkg/usr/lib"
cp -a "$build"/libhaldo_support.so.* "$scratch/pkg/usr/lib/"
symbols=$(ls "$source"/cmake/deb/libhaldo-support*.symbols)
package=$(basename "$symbols" .symbols)
(cd "$scratch" && dpkg-gensymbols -c4 -q -p"$package" -v"$version" -Ppkg \
  -I"$symbols" -O"$scratch/symbols.out") ||
  { echo "abi_check: exported symbols differ from $symbols: run scripts/update_abi.sh $build"; exit 1; }

# Two throwaway libraries, built the way the real one is: from a copy of the sources with one
# public field's type changed, and with one function added.
throwaway() {  # throwaway NAME: builds $scratch/NAME/libhaldo_support.so from $scratch/NAME
  local dir=$scratch/$1
  (cd "$dir" && find lib -name '*.cpp' | xargs -P "$(nproc)" -I{} sh -c \
    "$cxx -std=c++20 -g -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions \
      -fno-rtti -Iinclude -Ilib -c {} -o {}.o")
  # shellcheck disable=SC2046
  "$cxx" -shared -o "$dir/libhaldo_support.so" -Wl,-soname,libhaldo_support.so.0 \
    -Wl,--version-script="$dir/lib/haldo_support.map" $(find "$dir/lib" -name '*.o') -lpthread
}
for variant in field function; do
  mkdir -p "$scratch/$variant"
  cp -r "$source/include" "$source/lib" "$scratch/$variant/"
done
python3 - "$scratch" <<'PY'
import sys
root = sys.argv[1]
path = root + "/field/include/haldo/control_server.h"
text = open(path).read()
start = text.index("typedef struct control_server {")
at = text.index("uint32_t max_clients;", start)
open(path, "w").write(text[:at] + "uint64_t max_clients;" + text[at + len("uint32_t max_clients;"):])
path = root + "/function/include/haldo/u_async.h"
text = open(path).read()
at = text.rindex("#ifdef __cplusplus\n}")
open(path, "w").write(text[:at] + "U_API int uasync_abi_probe(void) U_NOEXCEPT;\n\n" + text[at:])
open(root + "/function/lib/abi_probe.cpp", "w").write(
    "#include <haldo/u_async.h>\nextern \"C\" int uasync_abi_probe(void) noexcept { return 1; }\n")
PY
throwaway field & field_build=$!
throwaway function & function_build=$!
wait "$field_build"
wait "$function_build"
status=0
abi_compare "$kept" "$scratch/field/libhaldo_support.so" "$scratch/field/include/haldo" \
  >"$scratch/field.report" || status=$?
[ "$status" = 2 ] || { cat "$scratch/field.report"; echo "abi_check: a changed field was not caught ($status)"; exit 1; }
grep -q max_clients "$scratch/field.report" || { cat "$scratch/field.report"; echo "abi_check: report does not name the field"; exit 1; }
status=0
abi_compare "$kept" "$scratch/function/libhaldo_support.so" "$scratch/function/include/haldo" \
  >"$scratch/function.report" || status=$?
[ "$status" = 1 ] || { cat "$scratch/function.report"; echo "abi_check: an added function was not compatible ($status)"; exit 1; }
echo "abi_check: the ABI and the symbols match the kept ones; a changed field is caught, an added function is not"
