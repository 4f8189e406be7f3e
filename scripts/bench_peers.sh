#!/usr/bin/env bash
# Our event loop and allocator beside libuv, libev and libevent on the same workloads: installs
# the three peers' Debian packages when missing, builds peer_bench (Release) and runs it, then
# prints a table of haldo against each peer with the ratios.
# Usage: scripts/bench_peers.sh [PEER_BENCH_ARGUMENT...]   e.g. --benchmark_filter=Cancel
# The build directory is build/release, or $HALDO_BENCH_BUILD_DIR when set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh libuv1-dev libev-dev libevent-dev
build=${HALDO_BENCH_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALDO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target peer_bench -j "$(nproc)"
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$build/bench/peer_bench" --benchmark_out="$csv" --benchmark_out_format=csv "$@"

# The table: nanoseconds per item (timer set, fired or cancelled, task run, block freed)
# from items_per_second, and haldo / peer for each peer that ran.
perl - "$csv" <<'PERL'
use strict;
use warnings;

# One CSV line: fields split at commas, quoted fields unquoted ("" inside stands for ").
sub split_csv {
  my ($line) = @_;
  my @fields;
  while ($line =~ /\G("(?:[^"]|"")*"|[^,]*)(,|$)/g) {
    my ($value, $separator) = ($1, $2);
    $value = $1 =~ s/""/"/gr if $value =~ /^"(.*)"$/s;
    push @fields, $value;
    last if $separator eq "";
  }
  return @fields;
}

my (%ns, %err, %median, %seen);  # by "Workload/N" and loop; %seen by loop
open my $in, '<', $ARGV[0] or die "peer_bench wrote no results: $!\n";
my @columns;
while (my $line = <$in>) {
  chomp $line;
  my @fields = split_csv($line);
  if (!@columns) {
    @columns = @fields if @fields && $fields[0] eq 'name';
    next;
  }
  my %row;
  @row{@columns} = @fields;
  my ($workload, $loop, $n, $rest) = $row{name} =~ m{^BM_(\w+)/(\w+)/(\d+)(.*)$} or next;
  my $key = "$workload/$n";
  $seen{$loop} = 1;
  # With repetitions the median stands for the case; the other aggregates are left out.
  next if $rest =~ /_(?:mean|stddev|cv)$/;
  if ($rest =~ /_median$/) {
    $median{$key}{$loop} = 1;
  } elsif ($median{$key}{$loop}) {
    next;
  }
  if (($row{error_occurred} // '') eq 'true') {
    $err{$key}{$loop} = $row{error_message} || 'error';
  } elsif ($row{items_per_second}) {
    $ns{$key}{$loop} = 1e9 / $row{items_per_second};
  }
}
close $in;

my @peers = grep { $seen{$_} } qw(libuv libev libevent);
my @rows = (
  ['set', 'Set', 1000], ['set', 'Set', 10000], ['set', 'Set', 100000],
  ['fire', 'Fire', 1000], ['fire', 'Fire', 10000], ['fire', 'Fire', 100000],
  ['cancel', 'Cancel', 10000], ['cancel', 'Cancel', 100000],
  ['posts', 'Posts', 100000],
  ['free oldest', 'FreeOldest', 10], ['free oldest', 'FreeOldest', 100000],
);

sub cell {
  my ($key, $loop) = @_;
  return 'ERROR' if $err{$key}{$loop};
  my $v = $ns{$key}{$loop};
  return defined $v ? sprintf('%.1f', $v) : '-';
}

sub ratio {
  my ($key, $peer) = @_;
  my ($ours, $theirs) = ($ns{$key}{haldo}, $ns{$key}{$peer});
  return defined $ours && defined $theirs && $theirs > 0 ? $ours / $theirs : undef;
}

print "\n== haldo against the peers: ns per item; ratio = haldo / peer (above 1: haldo slower) ==\n";
my $head = sprintf '%-12s %7s %10s', 'workload', 'N', 'haldo';
$head .= sprintf ' %10s %7s', $_, 'ratio' for @peers;
print "$head\n";
for my $r (@rows) {
  my ($label, $workload, $n) = @$r;
  my $key = "$workload/$n";
  next unless $ns{$key} || $err{$key};
  my $line = sprintf '%-12s %7d %10s', $label, $n, cell($key, 'haldo');
  for my $peer (@peers) {
    my $q = ratio($key, $peer);
    $line .= sprintf ' %10s %7s', cell($key, $peer), defined $q ? sprintf('%.2f', $q) : '-';
  }
  print "$line\n";
}
for my $key (sort keys %err) {
  print "error: $key/$_: $err{$key}{$_}\n" for sort keys %{ $err{$key} };
}

# The targets: each line says met, NOT met, or n/a when a figure is missing.
sub verdict {
  my ($what, $value, $limit, $shown) = @_;
  my $state = !defined $value ? 'n/a' : $value <= $limit ? 'met' : 'NOT met';
  printf "  %-58s %-24s %s\n", $what, defined $value ? $shown : '', $state;
}
print "\nTargets:\n";
{
  my ($big, $small) = ($ns{'Fire/100000'}{haldo}, $ns{'Fire/1000'}{haldo});
  my $q = defined $big && defined $small ? $big / $small : undef;
  verdict('fire cost flat in N (haldo 100000 / 1000 at most 2)', $q, 2,
          defined $q ? sprintf('%.2f', $q) : '');
}
for my $n (1000, 10000, 100000) {
  my $q = ratio("Set/$n", 'libuv');
  verdict("set $n at most 3x libuv", $q, 3, defined $q ? sprintf('%.2fx', $q) : '');
}
{
  my $q = ratio('Fire/100000', 'libuv');
  verdict('fire 100000 at or below libuv', $q, 1, defined $q ? sprintf('%.2fx', $q) : '');
  $q = ratio('Cancel/100000', 'libuv');
  verdict('cancel 100000 at most 2x libuv', $q, 2, defined $q ? sprintf('%.2fx', $q) : '');
  my ($big, $small) = ($ns{'FreeOldest/100000'}{haldo}, $ns{'FreeOldest/10'}{haldo});
  $q = defined $big && defined $small ? $big / $small : undef;
  verdict('free beside 100000 live blocks within 2x of beside 10', $q, 2,
          defined $q ? sprintf('%.2fx', $q) : '');
  my ($ours, $theirs) = ($ns{'Posts/100000'}{haldo}, $ns{'Posts/100000'}{libuv});
  $q = ratio('Posts/100000', 'libuv');
  verdict('posts per second at least libuv', $q, 1,
          defined $q ? sprintf('%.2fM/s vs %.2fM/s', 1e3 / $ours, 1e3 / $theirs) : '');
}
PERL
