#!/usr/bin/env bash
# Fails when a C or C++ source of the project is not formatted by the checked-in .clang-format.
set -eu
cd "$(dirname "$0")/.."
git ls-files -- '*.c' '*.h' '*.cpp' | xargs clang-format --dry-run --Werror
echo "formatting ok"
