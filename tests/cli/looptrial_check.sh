#!/usr/bin/env bash
# Golden test of looptrial: runs PROGRAM and compares its exit status (0), its standard
# output with looptrial.stdout and its standard error (empty). In the expected text {NUM}
# matches one number (times, percentages, capacities), {PTR} one pointer as printf's %p
# prints it, and a line "{SOCKET_LINES n}" stands for n lines "   Socket: fd=N, active=1"
# with n distinct descriptor numbers; everything else must match literally.
# Usage: looptrial_check.sh PROGRAM EXPECTED_STDOUT
set -u
program=$1
expected=$2
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$program" >"$out" 2>"$err" </dev/null
status=$?
failed=0
if [ "$status" != 0 ]; then
  echo "exit status $status, expected 0"
  failed=1
fi
if [ -s "$err" ]; then
  echo "standard error is not empty"
  failed=1
fi
perl -e '
  my ($want_path, $got_path) = @ARGV;
  open my $f, "<", $want_path or die "$want_path: $!"; my @want = <$f>;
  open my $g, "<", $got_path or die "$got_path: $!"; my @got = <$g>;
  my $num = "-?(?:[0-9]+(?:\\.[0-9]+)?|inf|nan)";
  my $ptr = "(?:0x[0-9a-f]+|\\(nil\\))";
  my $i = 0;
  foreach my $w (@want) {
    if ($w =~ /\A\{SOCKET_LINES (\d+)\}\n\z/) {
      my %seen;
      for (1 .. $1) {
        my $a = $got[$i] // "end of output\n";
        if ($a !~ /\A   Socket: fd=(\d+), active=1\n\z/ || $seen{$1}++) {
          printf "stdout line %d: expected a socket line with a new descriptor, got %s",
            $i + 1, $a;
          exit 1;
        }
        $i++;
      }
      next;
    }
    my $a = $got[$i];
    if (!defined $a) { printf "stdout line %d: expected \"%s\" got end of output\n", $i + 1, $w; exit 1; }
    my $re = join "", map { $_ eq "{NUM}" ? $num : $_ eq "{PTR}" ? $ptr : quotemeta }
                      split /(\{NUM\}|\{PTR\})/, $w;
    if ($a !~ /\A$re\z/) {
      printf "stdout line %d differs\n  expected: %s  actual:   %s", $i + 1, $w, $a;
      exit 1;
    }
    $i++;
  }
  if ($i < @got) { printf "stdout line %d: unexpected \"%s\"", $i + 1, $got[$i]; exit 1; }
' "$expected" "$out" || failed=1
if [ "$failed" != 0 ]; then
  echo "--- stdout ---"; cat "$out"; echo "--- stderr ---"; cat "$err"
fi
exit "$failed"
