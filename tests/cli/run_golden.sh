#!/usr/bin/env bash
# Golden test of a program: runs PROGRAM [ARGS...] and compares its exit status, standard
# output and standard error with CASE.exit, CASE.stdout and CASE.stderr (a missing .exit
# expects 0, a missing .stdout or .stderr expects nothing). In the expected text {NUM}
# matches one number (such as a time); everything else must match literally.
# Usage: run_golden.sh PROGRAM CASE [ARGS...]
set -u
program=$1
case=$2
shift 2
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$program" "$@" >"$out" 2>"$err" </dev/null
status=$?

expected_status=0
[ -f "$case.exit" ] && expected_status=$(cat "$case.exit")
failed=0
if [ "$status" != "$expected_status" ]; then
  echo "exit status $status, expected $expected_status"
  failed=1
fi

compare() {  # compare EXPECTED_FILE ACTUAL_FILE STREAM_NAME
  perl -e '
    my ($want_path, $got_path, $name) = @ARGV;
    my @want = (-e $want_path) ? do { open my $f, "<", $want_path or die; <$f> } : ();
    open my $g, "<", $got_path or die; my @got = <$g>;
    my $n = @want > @got ? @want : @got;
    for my $i (0 .. $n - 1) {
      my $w = $want[$i]; my $a = $got[$i];
      if (!defined $w || !defined $a) {
        printf "%s line %d: expected %s got %s", $name, $i + 1,
          defined $w ? "\"$w\"" : "end of output\n", defined $a ? "\"$a\"" : "end of output\n";
        exit 1;
      }
      my $re = join "-?(?:[0-9]+(?:\\.[0-9]+)?|inf|nan)", map { quotemeta } split /\{NUM\}/, $w, -1;
      next if $a =~ /\A$re\z/;
      printf "%s line %d differs\n  expected: %s  actual:   %s", $name, $i + 1, $w, $a;
      exit 1;
    }' "$1" "$2" "$3"
}
compare "$case.stdout" "$out" stdout || failed=1
compare "$case.stderr" "$err" stderr || failed=1
if [ "$failed" != 0 ]; then
  echo "--- stdout ---"; cat "$out"; echo "--- stderr ---"; cat "$err"
fi
exit "$failed"
