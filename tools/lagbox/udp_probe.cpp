// udp_probe: sends numbered, time-stamped UDP datagrams at a fixed rate and, with --listen,
// receives them back (through lagbox) and reports loss, rate and one-way latency.
// A helper for the lagbox demo and benchmark; it needs nothing but the C library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "udp_tool.h"

namespace {

using udp_tool::now_ns;
using udp_tool::parse_addr;

// Measures a UDP path from one process, which both sends and receives, so the send time carried in
// each datagram can be compared directly with the arrival time. A single loop sends whatever is
// due, otherwise sleeps until the next send or, after the last one, until the grace period ends,
// and drains the receiving socket whenever it wakes for data. The sequence number indexes a table
// that separates first arrivals from duplicates. The exit status is 2 for bad arguments and 1 for
// a socket failure or too few arrivals.
constexpr uint32_t kMagic = 0x6c616762;  // "lagb"
constexpr size_t kHeaderBytes = 16;      // magic, sequence number, send time in ns

struct Options {
  sockaddr_in to{};
  sockaddr_in listen{};
  bool has_listen = false;
  long count = 5;
  double rate = 10.0;  // datagrams per second
  long size = 32;
  long wait_ms = 1000;  // after the last send, for late arrivals
  // Negative means no expected delay, and the delay error line is left out.
  double expect_delay_ms = -1.0;
  long min_received = 0;
  bool verbose = false;
};

void usage(const char* self) {
  fprintf(stderr,
          "Usage: %s --to ADDR:PORT [--listen ADDR:PORT] [--count N] [--rate PER_SECOND]\n"
          "          [--size BYTES] [--wait-ms MS] [--expect-delay-ms MS] [--min-received N]\n"
          "          [--verbose]\n",
          self);
}

bool parse_options(int argc, char** argv, Options* o) {
  bool has_to = false;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    if (strcmp(flag, "--verbose") == 0) {
      o->verbose = true;
      continue;
    }
    // Every flag except --verbose takes a value, so one at the end of the line is an error.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (strcmp(flag, "--to") == 0) {
      if (!parse_addr(value, &o->to)) return false;
      has_to = true;
    } else if (strcmp(flag, "--listen") == 0) {
      if (!parse_addr(value, &o->listen)) return false;
      o->has_listen = true;
    } else if (strcmp(flag, "--count") == 0) {
      o->count = atol(value);
    } else if (strcmp(flag, "--rate") == 0) {
      o->rate = atof(value);
    } else if (strcmp(flag, "--size") == 0) {
      o->size = atol(value);
    } else if (strcmp(flag, "--wait-ms") == 0) {
      o->wait_ms = atol(value);
    } else if (strcmp(flag, "--expect-delay-ms") == 0) {
      o->expect_delay_ms = atof(value);
    } else if (strcmp(flag, "--min-received") == 0) {
      o->min_received = atol(value);
    } else {
      return false;
    }
  }
  // atol and atof turn text that is no number into 0, which fails the checks on count, rate and
  // size. The header is written unconditionally, hence the lower size limit; 65507 is the largest
  // IPv4 UDP payload (65535 - 20 - 8).
  return has_to && o->count > 0 && o->rate > 0 && o->size >= static_cast<long>(kHeaderBytes) &&
         o->size <= 65507 && o->wait_ms >= 0;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  // Rounds to the nearest rank: of 5 values, p 0.5 gives 2.5, index 2, and p 0.99 gives 4.46,
  // index 4, the maximum. Of 4 values the median is index 2, the upper middle one.
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    usage(argv[0]);
    return 2;
  }
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  const int rx = o.has_listen ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
  if (tx < 0 || (o.has_listen && rx < 0)) {
    perror("socket");
    return 1;
  }
  if (o.has_listen) {
    const int big = 8 << 20;  // the kernel caps it at rmem_max
    // Datagrams queue here while the loop is busy sending. The result is ignored because a smaller
    // buffer still works.
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (bind(rx, reinterpret_cast<sockaddr*>(&o.listen), sizeof o.listen) < 0) {
      perror("bind");
      return 1;
    }
  }

  std::vector<unsigned char> out(static_cast<size_t>(o.size), 0x5a);
  // Larger than any UDP payload, so nothing received is cut short.
  std::vector<unsigned char> in(65536);
  std::vector<double> latency_ms;
  std::vector<bool> seen(static_cast<size_t>(o.count), false);
  long sent = 0;
  long received = 0;
  long duplicates = 0;
  long send_errors = 0;
  const uint64_t interval_ns = static_cast<uint64_t>(1e9 / o.rate);
  const uint64_t start = now_ns();
  uint64_t next_send = start;
  uint64_t last_send = start;
  uint64_t last_receive = start;

  for (;;) {
    const uint64_t now = now_ns();
    if (sent < o.count && now >= next_send) {
      const uint32_t seq = static_cast<uint32_t>(sent);
      // Fields are in host byte order, which suffices because the same process reads them back.
      memcpy(out.data(), &kMagic, 4);
      memcpy(out.data() + 4, &seq, 4);
      memcpy(out.data() + 8, &now, 8);
      if (sendto(tx, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&o.to), sizeof o.to) !=
          static_cast<ssize_t>(out.size())) {
        // A failed send still uses up its sequence number and counts as sent, so with --listen it
        // shows up as lost.
        ++send_errors;
      }
      ++sent;
      last_send = now;
      // Advances from the schedule, not from now, so delays do not add up. With a 100 ms interval,
      // a datagram due at 100 ms but sent at 350 is followed at once by those due at 200 and 300.
      next_send += interval_ns;
      continue;  // catch up on a late schedule before waiting
    }
    if (!o.has_listen) {
      if (sent >= o.count) break;
      // Cannot underflow: datagrams remain and the send branch was not taken, so next_send is
      // later than now.
      const uint64_t gap = next_send - now;
      timespec ts{static_cast<time_t>(gap / 1000000000u), static_cast<long>(gap % 1000000000u)};
      nanosleep(&ts, nullptr);
      continue;
    }
    const uint64_t deadline =
        sent < o.count ? next_send : last_send + static_cast<uint64_t>(o.wait_ms) * 1000000u;
    // Ends early once every datagram has arrived; duplicates that come after that are not counted.
    if (sent >= o.count && (now >= deadline || received >= o.count)) break;
    const uint64_t gap = deadline > now ? deadline - now : 0;
    timespec ts{static_cast<time_t>(gap / 1000000000u), static_cast<long>(gap % 1000000000u)};
    pollfd pfd{rx, POLLIN, 0};
    // ppoll takes nanoseconds, so gaps below a millisecond are kept: 4000 per second needs 250000
    // ns. On a timeout or error the loop works out its next step again.
    if (ppoll(&pfd, 1, &ts, nullptr) <= 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(rx, in.data(), in.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      // The socket is read without blocking until it has nothing left; sends that fall due
      // meanwhile are caught up afterwards.
      if (n < 0) break;
      // Taken before parsing and printing, so their cost stays out of this datagram's latency.
      const uint64_t arrival = now_ns();
      uint32_t magic = 0;
      uint32_t seq = 0;
      uint64_t stamp = 0;
      // A shorter datagram would leave bytes of an earlier one in the header fields.
      if (n < static_cast<ssize_t>(kHeaderBytes)) continue;
      memcpy(&magic, in.data(), 4);
      memcpy(&seq, in.data() + 4, 4);
      memcpy(&stamp, in.data() + 8, 8);
      // The bound on seq also keeps the index into seen in range.
      if (magic != kMagic || seq >= static_cast<uint32_t>(o.count)) continue;
      if (seen[seq]) {
        ++duplicates;
        continue;
      }
      seen[seq] = true;
      ++received;
      last_receive = arrival;
      const double ms = static_cast<double>(arrival - stamp) / 1e6;
      latency_ms.push_back(ms);
      if (o.verbose) {
        char a[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
        printf("probe: datagram %" PRIu32 " (%zd bytes) back from %s:%u after %.1f ms\n", seq, n, a,
               ntohs(from.sin_port), ms);
      }
    }
  }

  const double send_s = static_cast<double>(last_send - start) / 1e9;
  const double span_s = static_cast<double>(std::max(last_receive, last_send) - start) / 1e9;
  // N sends span N - 1 intervals: 5 datagrams at 10 per second take 0.4 s, and 4 / 0.4 gives 10.
  printf("sent %ld datagrams of %ld bytes in %.3f s (%.0f/s)", sent, o.size, send_s,
         send_s > 0 ? static_cast<double>(sent - 1) / send_s : 0.0);
  if (send_errors > 0) printf(", %ld send errors", send_errors);
  printf("\n");
  if (o.has_listen) {
    // front, back and percentile below all rely on ascending order.
    std::sort(latency_ms.begin(), latency_ms.end());
    const long lost = sent - received;
    printf("received %ld, lost %ld (%.2f%%), duplicates %ld, forwarded rate %.0f/s\n", received,
           lost, 100.0 * static_cast<double>(lost) / static_cast<double>(sent), duplicates,
           span_s > 0 ? static_cast<double>(received) / span_s : 0.0);
    if (!latency_ms.empty()) {
      printf("latency ms: min %.3f median %.3f p99 %.3f max %.3f\n", latency_ms.front(),
             percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), latency_ms.back());
      if (o.expect_delay_ms >= 0) {
        std::vector<double> err;
        // Subtracting one constant keeps the order, so err needs no sort of its own.
        for (double v : latency_ms) err.push_back(v - o.expect_delay_ms);
        printf("delay error ms (delivered - %.0f): min %.3f median %.3f p99 %.3f max %.3f\n",
               o.expect_delay_ms, err.front(), percentile(err, 0.5), percentile(err, 0.99),
               err.back());
      }
    }
    // Checked only with --listen; the default of 0 never fails.
    if (received < o.min_received) {
      fprintf(stderr, "probe: %ld datagrams came back, expected at least %ld\n", received,
              o.min_received);
      return 1;
    }
  }
  close(tx);
  if (rx >= 0) close(rx);
  return 0;
}
