#!/usr/bin/env bash
# Our event loop and allocator beside libuv, libev and libevent on the same workloads: installs
# the three peers' Debian packages when missing, builds peer_bench and floor_bench (Release)
# and runs them with the system allocator's default settings (three repetitions of every case,
# medians), then prints a table of haldo against each peer with the ratios, the floor beside
# each figure that has one (what the allocator's contract costs by itself:
# bench/floor_bench.cpp) and the targets. Every timer workload is shown in both shapes: one
# loop kept for all rounds, and a fresh loop for every round ("fresh").
# Usage: scripts/bench_peers.sh [PEER_BENCH_ARGUMENT...]   e.g. --benchmark_filter=Cancel
# The build directory is build/release, or $HALDO_BENCH_BUILD_DIR when set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh libuv1-dev libev-dev libevent-dev
build=${HALDO_BENCH_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALDO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target peer_bench floor_bench -j "$(nproc)"
csv=$(mktemp)
floor_csv=$(mktemp)
trap 'rm -f "$csv" "$floor_csv"' EXIT
"$build/bench/peer_bench" --benchmark_out="$csv" --benchmark_out_format=csv \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
"$build/bench/floor_bench" --benchmark_out="$floor_csv" --benchmark_out_format=csv \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

# The table: nanoseconds per item (timer set, fired or cancelled, task run, block freed)
# from items_per_second, and haldo / peer for each peer that ran.
perl - "$csv" "$floor_csv" <<'PERL'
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

my (%ns, %err, %median, %seen, %floor, %prefetched);  # by "Workload/N" and loop; %seen by loop
# The floors, medians of three: set per N, and posts.
if (open my $fin, '<', $ARGV[1]) {
  my @fcolumns;
  while (my $line = <$fin>) {
    chomp $line;
    my @fields = split_csv($line);
    if (!@fcolumns) {
      @fcolumns = @fields if @fields && $fields[0] eq 'name';
      next;
    }
    my %row;
    @row{@fcolumns} = @fields;
    next unless $row{name} =~ /_median$/ && $row{items_per_second};
    if ($row{name} =~ m{^BM_FloorSet/(\d+)}) {
      $floor{"$_/$1"} = 1e9 / $row{items_per_second}
        for qw(Set FreshSet BurstAfterIdle FreshBurstAfterIdle);
    } elsif ($row{name} =~ m{^BM_FloorSetPrefetched/(\d+)}) {
      $prefetched{"$_/$1"} = 1e9 / $row{items_per_second}
        for qw(Set FreshSet BurstAfterIdle FreshBurstAfterIdle);
    } elsif ($row{name} =~ m{^BM_FloorPost}) {
      $floor{'Posts/100000'} = 1e9 / $row{items_per_second};
    }
  }
  close $fin;
}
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
my @rows;
for my $w (['set', 'Set', 1000, 10000, 100000], ['fire', 'Fire', 1000, 10000, 100000],
           ['burst after idle', 'BurstAfterIdle', 10000, 100000],
           ['cancel', 'Cancel', 10000, 100000]) {
  my ($label, $workload, @ns) = @$w;
  push @rows, [$label, $workload, $_] for @ns;
  push @rows, ["$label, fresh", "Fresh$workload", $_] for @ns;
}
push @rows, ['posts', 'Posts', 100000], ['idle iteration', 'Idle', 1],
  ['free oldest', 'FreeOldest', 10], ['free oldest', 'FreeOldest', 100000];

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
print "   floor: the allocator's contract alone; floor pf: the same with the memory loaded ahead\n";
my $head = sprintf '%-23s %7s %8s %8s %10s', 'workload', 'N', 'floor', 'floor pf', 'haldo';
$head .= sprintf ' %10s %7s', $_, 'ratio' for @peers;
print "$head\n";
for my $r (@rows) {
  my ($label, $workload, $n) = @$r;
  my $key = "$workload/$n";
  next unless $ns{$key} || $err{$key};
  my $f = defined $floor{$key} ? sprintf('%.1f', $floor{$key}) : '-';
  my $fp = defined $prefetched{$key} ? sprintf('%.1f', $prefetched{$key}) : '-';
  my $line = sprintf '%-23s %7d %8s %8s %10s', $label, $n, $f, $fp, cell($key, 'haldo');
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
print "\nTargets (the fresh shape: a new loop for every round):\n";
for my $n (10000, 100000) {
  my ($big, $small) = ($ns{"FreshSet/$n"}{haldo}, $ns{'FreshSet/1000'}{haldo});
  my $q = defined $big && defined $small ? $big / $small : undef;
  verdict("set $n at most 1.5x our set 1000", $q, 1.5, defined $q ? sprintf('%.2fx', $q) : '');
  $q = ratio("FreshSet/$n", 'libuv');
  verdict("set $n at most 6x libuv", $q, 6, defined $q ? sprintf('%.2fx', $q) : '');
}
{
  my $q = ratio('Posts/100000', 'libuv');
  verdict('posts from a second thread at most 1.5x libuv', $q, 1.5,
          defined $q ? sprintf('%.2fx', $q) : '');
  $q = ratio('FreshCancel/10000', 'libuv');
  verdict('cancel 10000 at most 1.5x libuv', $q, 1.5, defined $q ? sprintf('%.2fx', $q) : '');
  $q = ratio('FreshFire/100000', 'libuv');
  verdict('fire 100000 at or below libuv', $q, 1, defined $q ? sprintf('%.2fx', $q) : '');
  my ($big, $small) = ($ns{'FreeOldest/100000'}{haldo}, $ns{'FreeOldest/10'}{haldo});
  $q = defined $big && defined $small ? $big / $small : undef;
  verdict('free beside 100000 live blocks within 2x of beside 10', $q, 2,
          defined $q ? sprintf('%.2fx', $q) : '');
}
PERL
