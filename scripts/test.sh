#!/usr/bin/env bash
# Builds and passes every test: the formatting check, the normal build with GCC, the
# ASan+UBSan build with Clang (so both compilers build every target warning-free and run every
# test), and the TSan build of the suites that start threads. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check_format.sh
jobs=$(nproc)

# The library suites once more, each whole in one process, in shuffled order three times over:
# ctest runs every test in a process of its own, so a test that leaves state behind for the
# next one fails only here. The suites run side by side; a failing one shows its output.
shuffled_library_suites() {
  local root=$PWD dir entry suite failed=0 runs=()
  dir=$(mktemp -d)
  for suite in debug_config debug_controls mem mem_large timeout_heap socket_compat socket_batch u_async control_server; do
    (cd "$dir" && GTEST_DEATH_TEST_STYLE=threadsafe timeout 300 \
      "$root/build/dev/tests/${suite}_test" --gtest_shuffle --gtest_repeat=3 --gtest_brief=1 \
      >"$suite.log" 2>&1) &
    runs+=("$!:$suite")
  done
  for entry in "${runs[@]}"; do
    suite=${entry#*:}
    if ! wait "${entry%%:*}"; then
      echo "${suite}_test fails shuffled and repeated:"
      cat "$dir/$suite.log"
      failed=1
    fi
  done
  rm -rf "$dir"
  return "$failed"
}

# Every test ctest knows carries a TIMEOUT, so a hang fails one test instead of stopping CI.
every_test_has_a_time_limit() {
  ctest --preset dev --show-only=json-v1 | python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
bare = [t["name"] for t in tests
        if not any(p["name"] == "TIMEOUT" for p in t.get("properties", []))]
for name in bare:
    print("no TIMEOUT:", name)
sys.exit(1 if bare else 0)'
}

# The optimised build, compiled only: GCC's warnings at -O3 differ from -O0's, and the main job
# (scripts/demo.sh) and the benchmarks are built this way.
echo "=== release: build only ==="
cmake --preset release
cmake --build --preset release -j "$jobs"

for preset in dev asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  [ "$preset" = dev ] && every_test_has_a_time_limit
  GTEST_DEATH_TEST_STYLE=threadsafe ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = dev ]; then
    echo "=== dev: library suites shuffled, three rounds each ==="
    shuffled_library_suites
  fi
done
