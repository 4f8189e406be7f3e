#!/usr/bin/env bash
# Golden test of a program: runs PROGRAM [ARGS...] and compares its exit status, standard
# output and standard error with CASE.exit, CASE.stdout and CASE.stderr (a missing .exit
# expects 0, a missing .stdout or .stderr expects nothing). In the expected text
#   {NUM}             matches one number (a time, a percentage, a capacity),
#   {PTR}             one pointer as printf's %p prints it,
# and a line "{SOCKET_LINES n}" stands for n lines "   Socket: fd=N, active=1" with n
# distinct descriptor numbers; everything else must match literally.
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
    my $num = "-?(?:[0-9]+(?:\\.[0-9]+)?|inf|nan)";
    my $ptr = "(?:0x[0-9a-f]+|\\(nil\\))";
    my $i = 0;
    foreach my $w (@want) {
      if ($w =~ /\A\{SOCKET_LINES (\d+)\}\n\z/) {
        my %seen;
        for (1 .. $1) {
          my $a = $got[$i] // "end of output\n";
          if ($a !~ /\A   Socket: fd=(\d+), active=1\n\z/ || $seen{$1}++) {
            printf "%s line %d: expected a socket line with a new descriptor, got %s",
              $name, $i + 1, $a;
            exit 1;
          }
          $i++;
        }
        next;
      }
      my $a = $got[$i];
      if (!defined $a) {
        printf "%s line %d: expected \"%s\" got end of output\n", $name, $i + 1, $w;
        exit 1;
      }
      my $re = join "", map { $_ eq "{NUM}" ? $num : $_ eq "{PTR}" ? $ptr : quotemeta }
                        split /(\{NUM\}|\{PTR\})/, $w;
      if ($a !~ /\A$re\z/) {
        printf "%s line %d differs\n  expected: %s  actual:   %s", $name, $i + 1, $w, $a;
        exit 1;
      }
      $i++;
    }
    if ($i < @got) { printf "%s line %d: unexpected \"%s\"", $name, $i + 1, $got[$i]; exit 1; }
  ' "$1" "$2" "$3"
}
compare "$case.stdout" "$out" stdout || failed=1
compare "$case.stderr" "$err" stderr || failed=1
if [ "$failed" != 0 ]; then
  echo "--- stdout ---"; cat "$out"; echo "--- stderr ---"; cat "$err"
fi
exit "$failed"
