#!/usr/bin/env bash
# Runs every libFuzzer target for a while (60 s each by default), with ASan and UBSan. New
# interesting inputs go to a scratch corpus; a crash leaves its input in build/fuzz/crashes/,
# to be copied into tests/fuzz/corpus/<target>/ as a regression test. Not part of CI.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh clang libclang-rt-14-dev
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/crashes
status=0
for binary in build/fuzz/tests/*/*_fuzz; do
  [ -x "$binary" ] || continue
  name=$(basename "$binary" _fuzz)
  scratch=build/fuzz/corpus/$name
  mkdir -p "$scratch"
  echo "=== $name: ${seconds}s ==="
  "$binary" -max_total_time="$seconds" -artifact_prefix=build/fuzz/crashes/"$name"- \
    "$scratch" "tests/fuzz/corpus/$name" || status=1
done
exit $status
