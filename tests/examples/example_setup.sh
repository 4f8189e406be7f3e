# Sourced by the example tests, with their arguments BUILD_DIR C_COMPILER SOURCE_DIR
# [SANITIZERS] [FROM]: sets build, cc, source, sanitize and from; a scratch directory, removed
# at exit, holds the tree made from the build (install_tree.sh's make_tree: prefix, libdir);
# flags and link_flags are the sanitizer flags for a C program built against it.
set -eu
build=$1 cc=$2 source=$3 sanitize=${4:-} from=${5:-install}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=../install/install_tree.sh
. "$source/tests/install/install_tree.sh"
make_tree "$build" "$from" "$scratch"
example_flags "$cc" "$sanitize"
