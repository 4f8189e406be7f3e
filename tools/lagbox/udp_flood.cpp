// udp_flood: the load of the lagbox benchmark. Sender threads send numbered datagrams to one
// address, as fast as they can (--rate 0) or paced at a total rate, in batches (sendmmsg);
// a receiver thread counts what arrives at another address (recvmmsg) and which numbers.
// It prints one line, "sent=N received=N lost=N duplicates=N offered_per_s=R
// forwarded_per_s=R": the forwarded rate is what arrived over the time it arrived in.
// Usage: udp_flood --to ADDR:PORT --listen ADDR:PORT [--seconds S] [--rate PER_SECOND]
//                  [--size BYTES] [--threads N] [--wait-ms MS] [--gso] [--gro]
//   --gso  the senders use segmentation offload: each message of a sendmmsg carries as many
//          datagrams of --size bytes as the kernel allows in one send (64, and 65507 bytes in
//          all) with a UDP_SEGMENT control message, and the kernel cuts it into datagrams.
//          When the kernel refuses it, udp_flood says so on stderr and exits with status 1.
//   --gro  the receiver asks for receive offload (UDP_GRO) and counts every datagram inside
//          each coalesced buffer (the segment size from the control message, the last one
//          possibly shorter), so the counts mean the same as without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "udp_tool.h"

namespace {

using udp_tool::add_segment_size;
using udp_tool::enable_gro;
using udp_tool::expect_gro;
using udp_tool::gro_segment_size;
using udp_tool::kOffloadCmsgSpace;
using udp_tool::now_ns;
using udp_tool::one_buffer_message;
using udp_tool::parse_addr;
using udp_tool::segments_per_send;
using udp_tool::send_batch;

constexpr int kBatch = 32;
constexpr int kSegmentedMessages = 8;  // messages per sendmmsg with --gso

struct Options {
  sockaddr_in to{};
  sockaddr_in listen{};
  double seconds = 3;
  double rate = 0;  // 0: as fast as the senders can
  size_t size = 64;
  int threads = 2;
  long wait_ms = 500;
  bool gso = false;
  bool gro = false;
};

bool parse(int argc, char** argv, Options* o) {
  bool to = false;
  bool listen = false;
  int i = 1;
  for (; i < argc; i += 2) {
    const char* f = argv[i];
    if (strcmp(f, "--gso") == 0 || strcmp(f, "--gro") == 0) {
      (strcmp(f, "--gso") == 0 ? o->gso : o->gro) = true;
      --i;  // a flag without a value
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[i + 1];
    if (strcmp(f, "--to") == 0) {
      to = parse_addr(v, &o->to);
    } else if (strcmp(f, "--listen") == 0) {
      listen = parse_addr(v, &o->listen);
    } else if (strcmp(f, "--seconds") == 0) {
      o->seconds = atof(v);
    } else if (strcmp(f, "--rate") == 0) {
      o->rate = atof(v);
    } else if (strcmp(f, "--size") == 0) {
      o->size = static_cast<size_t>(atol(v));
    } else if (strcmp(f, "--threads") == 0) {
      o->threads = atoi(v);
    } else if (strcmp(f, "--wait-ms") == 0) {
      o->wait_ms = atol(v);
    } else {
      return false;
    }
  }
  return i == argc && to && listen && o->seconds > 0 && o->size >= 8 && o->size <= 65507 &&
         o->threads >= 1 && o->threads <= 16 && o->rate >= 0;
}

std::atomic<uint64_t> g_next_seq{0};

// One sender: numbers come from a shared counter, so the threads together send 0, 1, 2, ...
// Paced: each thread sends its share of rate, in batches of what has fallen due.
uint64_t send_loop(const Options& o, uint64_t start, uint64_t end) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const size_t per_message = o.gso ? segments_per_send(o.size) : 1;
  const int capacity = o.gso ? kSegmentedMessages * static_cast<int>(per_message) : kBatch;
  std::vector<unsigned char> bufs(static_cast<size_t>(capacity) * o.size, 0x5a);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  alignas(cmsghdr) unsigned char cmsg[kSegmentedMessages][kOffloadCmsgSpace];
  uint64_t sent = 0;
  const double share = o.rate / o.threads;
  for (;;) {
    const uint64_t now = now_ns();
    if (now >= end) break;
    int n = capacity;
    if (share > 0) {
      const uint64_t due = static_cast<uint64_t>(static_cast<double>(now - start) * share / 1e9);
      if (due <= sent) {
        timespec ts{0, 20000};  // 20 us; the kernel rounds up
        nanosleep(&ts, nullptr);
        continue;
      }
      n = static_cast<int>(std::min<uint64_t>(due - sent, static_cast<uint64_t>(capacity)));
    }
    for (int i = 0; i < n; ++i) {
      unsigned char* b = bufs.data() + static_cast<size_t>(i) * o.size;
      const uint64_t seq = g_next_seq.fetch_add(1, std::memory_order_relaxed);
      memcpy(b, &seq, 8);
      if (!o.gso) one_buffer_message(&msgs[i], &iov[i], b, o.size, &o.to);
    }
    if (!o.gso) {
      send_batch(fd, msgs, n);
    } else {
      // Whole messages of per_message datagrams, the last one with what is left.
      int m = 0;
      for (size_t first = 0; first < static_cast<size_t>(n); first += per_message, ++m) {
        const size_t count = std::min(per_message, static_cast<size_t>(n) - first);
        one_buffer_message(&msgs[m], &iov[m], bufs.data() + first * o.size, count * o.size, &o.to);
        if (count > 1) add_segment_size(&msgs[m], cmsg[m], static_cast<int>(o.size));
      }
      for (int done = 0; done < m;) {
        const int r = sendmmsg(fd, msgs + done, static_cast<unsigned>(m - done), 0);
        if (r < 0 &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
          fprintf(stderr, "udp_flood: segmentation offload refused: %s\n", strerror(errno));
          exit(1);
        }
        done += r > 0 ? r : 1;  // a failed send counts as sent: its datagrams are lost
      }
    }
    sent += static_cast<uint64_t>(n);
  }
  close(fd);
  return sent;
}

// Counts datagrams by their numbers.
struct Tally {
  std::vector<unsigned char> seen;
  uint64_t received = 0;
  uint64_t duplicates = 0;

  void count(const unsigned char* datagram, size_t len) {
    if (len < 8) return;
    uint64_t seq = 0;
    memcpy(&seq, datagram, 8);
    if (seq >= seen.size()) seen.resize(seq + 1 + seen.size() / 2, 0);
    if (seen[seq] != 0) {
      ++duplicates;
    } else {
      seen[seq] = 1;
      ++received;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "Usage: %s --to ADDR:PORT --listen ADDR:PORT [--seconds S] [--rate PER_SECOND]\n"
            "          [--size BYTES] [--threads N] [--wait-ms MS] [--gso] [--gro]\n",
            argv[0]);
    return 2;
  }
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int big = 8 << 20;  // the kernel caps it at rmem_max
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(rx, reinterpret_cast<sockaddr*>(&o.listen), sizeof o.listen) != 0) {
    perror("udp_flood: bind");
    return 1;
  }
  if (o.gro && !enable_gro(rx)) {
    perror("udp_flood: UDP_GRO");
    return 1;
  }
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> send_end_ns{0};
  Tally tally;
  uint64_t first_rx = 0;
  uint64_t last_rx = 0;
  std::thread receiver([&] {
    // With --gro a message may hold up to 64 KiB of coalesced datagrams.
    const size_t buf_size = o.gro ? 65536 : 2048;
    std::vector<unsigned char> bufs(static_cast<size_t>(kBatch) * buf_size);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) unsigned char cmsg[kBatch][kOffloadCmsgSpace];
    for (;;) {
      pollfd p{rx, POLLIN, 0};
      const bool active = sending.load();
      if (poll(&p, 1, active ? 50 : static_cast<int>(o.wait_ms)) <= 0) {
        if (!active) break;
        continue;
      }
      for (int i = 0; i < kBatch; ++i) {
        one_buffer_message(&msgs[i], &iov[i], bufs.data() + static_cast<size_t>(i) * buf_size,
                           buf_size);
        if (o.gro) expect_gro(&msgs[i], cmsg[i]);
      }
      const int got = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      const uint64_t t = now_ns();
      if (first_rx == 0) first_rx = t;
      last_rx = t;
      for (int i = 0; i < got; ++i) {
        const unsigned char* b = bufs.data() + static_cast<size_t>(i) * buf_size;
        const size_t len = msgs[i].msg_len;
        const int segment = o.gro ? gro_segment_size(&msgs[i].msg_hdr) : 0;
        if (segment <= 0) {
          tally.count(b, len);
          continue;
        }
        for (size_t off = 0; off < len; off += static_cast<size_t>(segment)) {
          tally.count(b + off, std::min(static_cast<size_t>(segment), len - off));
        }
      }
    }
  });
  const uint64_t start = now_ns();
  const uint64_t end = start + static_cast<uint64_t>(o.seconds * 1e9);
  std::vector<std::thread> senders;
  std::vector<uint64_t> counts(static_cast<size_t>(o.threads), 0);
  for (int t = 0; t < o.threads; ++t) {
    senders.emplace_back([&, t] { counts[static_cast<size_t>(t)] = send_loop(o, start, end); });
  }
  for (std::thread& s : senders) s.join();
  const uint64_t sent_end = now_ns();
  send_end_ns = sent_end;
  sending = false;
  receiver.join();
  uint64_t sent = 0;
  for (uint64_t c : counts) sent += c;
  const uint64_t received = tally.received;
  const uint64_t duplicates = tally.duplicates;
  const double send_s = static_cast<double>(sent_end - start) / 1e9;
  const double rx_s = last_rx > first_rx ? static_cast<double>(last_rx - first_rx) / 1e9 : 0;
  printf(
      "sent=%llu received=%llu lost=%llu duplicates=%llu offered_per_s=%.0f forwarded_per_s=%.0f\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(sent > received ? sent - received : 0),
      static_cast<unsigned long long>(duplicates), static_cast<double>(sent) / send_s,
      rx_s > 0 ? static_cast<double>(received) / rx_s : 0.0);
  return 0;
}
