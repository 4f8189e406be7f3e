# Sourced by tests/abi_check.sh and scripts/update_abi.sh: how the shared library's ABI is
# read and compared. Only what the public headers declare counts.
# abi_dump LIBRARY HEADERS_DIR OUT writes the library's ABI (libabigail's XML) to OUT, with
# no path of the machine that built it: the same sources give the same file anywhere.
abi_dump() {
  abidw --headers-dir "$2" --no-corpus-path --short-locs --out-file "$3" "$1"
  sed -i "s| comp-dir-path='[^']*'||" "$3"
}
# abi_compare OLD NEW HEADERS_DIR prints what changed from OLD to NEW (an XML or a library) and
# returns 0 when nothing did, 1 when the change is compatible (functions or objects added, no
# type or symbol removed or changed), 2 when it is not, 3 when abidiff failed.
abi_compare() {
  local old=$1 new=$2 headers=$3 status
  abidiff --headers-dir1 "$headers" --headers-dir2 "$headers" "$old" "$new" && return 0
  status=$?
  (( status & 3 )) && return 3
  # Anything but additions shows up with the additions left out of the report.
  abidiff --no-added-syms --headers-dir1 "$headers" --headers-dir2 "$headers" "$old" "$new" \
    >/dev/null && return 1
  status=$?
  (( status & 3 )) && return 3
  return 2
}
