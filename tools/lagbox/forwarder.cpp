// The forwarding engine: endpoint sockets, per-datagram decisions (settings and rules),
// delayed sends, and the batched receive and send of --quiet.
#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

lagbox_options g_lagbox_options;
int g_packet_counter = 0;

// Datagrams due to leave one endpoint, sent with sendmmsg. An entry either points into the
// receive buffers (a datagram that leaves as soon as it came, no record of its own) or at a
// held record, released once its last entry has gone.
struct lagbox_out_batch {
  struct Entry {
    const unsigned char* data;
    size_t len;
    const sockaddr_in* dest;
    delayed_packet* owner;  // nullptr: bytes in the receive buffers
    bool copy;              // the duplicate of the entry before it
    bool corrupted;
    bool release;  // the owner's last entry
  };
  // Large enough that a receive round of coalesced buffers leaves in a few segmented sends.
  static constexpr int kCapacity = 1024;
  Entry entries[kCapacity];
  int count;
};

lagbox_sendmmsg_fn g_lagbox_sendmmsg = sendmmsg;

namespace {

constexpr int kReceiveBatch = 64;  // buffers per recvmmsg
// Datagrams taken per readable event, at most, so that timers and the other endpoints get
// their turn: 64 rounds of 64 single datagrams, or fewer rounds of coalesced buffers.
constexpr int kReceiveLimit = 64 * 64;
constexpr int kQuietRcvbuf = 4 << 20;  // asked for under --quiet; the kernel caps it at rmem_max
// Segmentation offload: the kernel takes at most 64 segments per send, and the segments
// together must fit one IPv4 UDP datagram.
constexpr int kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

// Opens, configures, binds and registers the socket of one endpoint; false after printing
// the failing step (the socket is then closed and ep->sock left at -1).
bool open_endpoint(emulator_state* emu, emulator_endpoint* ep) {
  // Close-on-exec: a program lagbox (or a test holding its sockets) starts gets none of them.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return false;
  }
  const char* failed = nullptr;
  const int one = 1;
  int flags = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    failed = "setsockopt SO_REUSEADDR";
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&ep->listen_addr), sizeof ep->listen_addr) <
             0) {
    failed = "bind";
  } else if ((flags = fcntl(fd, F_GETFL, 0)) < 0) {
    failed = "fcntl GETFL";
  } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    failed = "fcntl SETFL";
  }
  if (failed != nullptr) {
    perror(failed);
    close(fd);
    return false;
  }
  if (g_lagbox_options.quiet != 0) {
    // A burst that arrives while lagbox waits for a CPU waits in this buffer instead of
    // being dropped by the kernel. Best effort: the default size still works.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kQuietRcvbuf, sizeof kQuietRcvbuf);
    // Receive offload: the kernel may hand over a run of datagrams from one sender as one
    // buffer; receive_batches splits it. A kernel without it delivers them one by one.
    setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  }
  // A refused registration would leave an endpoint that reports listening but is never
  // served: the select loop takes descriptors below 1024 only.
  if (uasync_add_socket(emu->ua, fd, socket_callback, nullptr, nullptr, ep) == nullptr) {
    fprintf(stderr, "Event loop refused socket %d (descriptors must be below %d)\n", fd,
            UASYNC_MAX_FDS);
    close(fd);
    return false;
  }
  ep->sock = fd;
  ep->emulator = emu;
  char a[INET_ADDRSTRLEN];
  printf("[INIT] Listening on %s:%u\n", emulator_addr_text(&ep->listen_addr, a),
         emulator_port(&ep->listen_addr));
  return true;
}

// The rule a draw of 0..99 falls into by cumulative probability, or NULL (dropped).
const emulator_rule* choose_rule(const emulator_endpoint* ep, int draw) {
  int sum = 0;
  for (int i = 0; i < ep->rule_count; ++i) {
    sum += ep->rules[i].prob;
    if (draw < sum) return &ep->rules[i];
  }
  return nullptr;
}

// A uniform draw from [0, 100): an event of pct percent happens when the draw is below pct,
// so 0 never happens and 100 always does.
double draw_percent() { return rand() * (100.0 / (static_cast<double>(RAND_MAX) + 1.0)); }

uint64_t add_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Puts a datagram of n bytes arriving at now_ns on ep's link: false when the queue behind
// the datagram on the link is full; else *finish_ns is when it has crossed the link. The
// link sends in arrival order, one datagram at a time.
bool link_admit(emulator_endpoint* ep, size_t n, uint64_t now_ns, uint64_t* finish_ns) {
  emulator_runtime& run = ep->run;
  const size_t limit = static_cast<size_t>(emulator_queue_limit(&ep->settings)) + 1;
  if (run.link_capacity < limit && lagbox_link_prepare(ep) != 0 && run.link_capacity == 0) {
    return false;
  }
  const size_t cap = run.link_capacity;
  while (run.link_count > 0 && run.link_finish_ns[run.link_head] <= now_ns) {
    run.link_head = (run.link_head + 1) % cap;
    --run.link_count;
  }
  // The oldest entry left is the one on the link; the others wait behind it.
  if (run.link_count >= limit || run.link_count >= cap) return false;
  const uint64_t start =
      run.link_count > 0 ? run.link_finish_ns[(run.link_head + run.link_count - 1) % cap] : now_ns;
  const double bits = static_cast<double>(n + EMULATOR_LINK_OVERHEAD) * 8.0;
  const double tx_ns = std::round(bits * 1e9 / ep->settings.rate_bps);
  const uint64_t finish =
      add_saturated(start, tx_ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(tx_ns));
  run.link_finish_ns[(run.link_head + run.link_count) % cap] = finish;
  ++run.link_count;
  *finish_ns = finish;
  return true;
}

// What the stages decided for a datagram that goes on.
struct Verdict {
  int delay_ms = 0;
  bool duplicate = false;
  bool corrupted = false;
  bool linked = false;     // went over the link: leaves at finish_ns + delay_ms
  uint64_t finish_ns = 0;  // when it has crossed the link
};

// Runs the stages up to the link for one datagram (bytes may be corrupted in place); false
// when it is dropped. trace: write the per-datagram lines. now_ns: the arrival time, or 0
// to read the clock when the link needs it.
bool decide(emulator_endpoint* ep, unsigned char* bytes, size_t n, int number, bool trace,
            uint64_t now_ns, Verdict* v) {
  const emulator_settings& s = ep->settings;
  emulator_counters& c = ep->run.count;
  ++c.received;
  if ((s.given & EMULATOR_SET_MTU) != 0 && n > static_cast<size_t>(s.mtu)) {
    ++c.dropped_mtu;
    if (trace) printf("[PACKET #%d] DROPPED (larger than mtu %d)\n", number, s.mtu);
    return false;
  }
  if ((s.given & EMULATOR_SET_LOSS_BURST) != 0) {
    const double u = draw_percent();
    if (ep->run.loss_bad != 0) {
      if (u < s.loss_leave_pct) ep->run.loss_bad = 0;
    } else if (u < s.loss_enter_pct) {
      ep->run.loss_bad = 1;
    }
    if (ep->run.loss_bad != 0) {
      ++c.dropped_loss;
      if (trace) printf("[PACKET #%d] DROPPED (loss burst)\n", number);
      return false;
    }
  }
  const emulator_rule* rule = choose_rule(ep, rand() % 100);
  if (rule == nullptr) {
    ++c.dropped_rule;
    if (trace) printf("[PACKET #%d] DROPPED (no matching rule)\n", number);
    return false;
  }
  int delay_ms = rule->min_delay_ms;
  if (rule->max_delay_ms > rule->min_delay_ms) {
    delay_ms += rand() % (rule->max_delay_ms - rule->min_delay_ms + 1);
  }
  if (trace) {
    printf("[PACKET #%d] Applying delay: %d ms (rule prob=%d%%)\n", number, delay_ms, rule->prob);
  }
  v->delay_ms = delay_ms;
  if ((s.given & EMULATOR_SET_CORRUPT) != 0 && draw_percent() < s.corrupt_pct) {
    const unsigned bit = static_cast<unsigned>(rand()) % static_cast<unsigned>(n * 8);
    bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] ^ (1u << (bit % 8)));
    v->corrupted = true;
    if (trace) printf("[PACKET #%d] Corrupted bit %u\n", number, bit);
  }
  if ((s.given & EMULATOR_SET_DUPLICATE) != 0 && draw_percent() < s.duplicate_pct) {
    v->duplicate = true;
    if (trace) printf("[PACKET #%d] Duplicated\n", number);
  }
  if ((s.given & EMULATOR_SET_RATE) != 0) {
    if (now_ns == 0) now_ns = uasync_now_ns();
    if (!link_admit(ep, n, now_ns, &v->finish_ns)) {
      ++c.dropped_queue;
      if (trace) printf("[PACKET #%d] DROPPED (queue full)\n", number);
      return false;
    }
    v->linked = true;
  }
  return true;
}

// Counts one datagram that left (copy: the duplicate).
void count_sent(emulator_counters* c, size_t len, bool copy, bool corrupted) {
  if (copy) {
    ++c->duplicated;
  } else {
    ++c->forwarded;
    if (corrupted) ++c->corrupted;
  }
  c->bytes += len;
}

// The messages of one flush: message m carries entries first[m] .. first[m] + count[m] - 1
// (one iovec each); a message of more than one entry is a segmented send.
struct OutMessages {
  mmsghdr msgs[lagbox_out_batch::kCapacity];
  iovec iov[lagbox_out_batch::kCapacity];  // by entry
  int first[lagbox_out_batch::kCapacity];
  int count[lagbox_out_batch::kCapacity];
  alignas(cmsghdr) unsigned char control[lagbox_out_batch::kCapacity][CMSG_SPACE(sizeof(uint16_t))];
};

bool same_dest(const sockaddr_in* a, const sockaddr_in* b) {
  return a == b || (a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr);
}

// Builds the messages of entries from .. n - 1 into out from message index m on; returns
// the index past the last message. segment: consecutive entries to one address with one
// size (the last may be shorter) share a message, within the kernel's limits.
int build_messages(const lagbox_out_batch* b, int from, int n, bool segment, OutMessages* out,
                   int m) {
  for (int i = from; i < n; ++m) {
    const lagbox_out_batch::Entry& head = b->entries[i];
    int k = 1;
    size_t total = head.len;
    if (segment) {
      while (i + k < n && k < kMaxSegments) {
        const lagbox_out_batch::Entry& e = b->entries[i + k];
        if (e.len > head.len || !same_dest(e.dest, head.dest) || total + e.len > kMaxSegmentedBytes)
          break;
        total += e.len;
        ++k;
        if (e.len < head.len) break;  // a shorter datagram ends the run
      }
    }
    for (int j = i; j < i + k; ++j) {
      out->iov[j].iov_base = const_cast<unsigned char*>(b->entries[j].data);
      out->iov[j].iov_len = b->entries[j].len;
    }
    mmsghdr& msg = out->msgs[m];
    msg = mmsghdr{};
    msg.msg_hdr.msg_name = const_cast<sockaddr_in*>(head.dest);
    msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msg.msg_hdr.msg_iov = &out->iov[i];
    msg.msg_hdr.msg_iovlen = static_cast<size_t>(k);
    if (k > 1) {
      msg.msg_hdr.msg_control = out->control[m];
      msg.msg_hdr.msg_controllen = sizeof out->control[m];
      cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(head.len);
      memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    out->first[m] = i;
    out->count[m] = k;
    i += k;
  }
  return m;
}

// What a refused segmented send fails with: the device or the kernel cannot segment
// (EIO: no checksum offload; EINVAL, ENOPROTOOPT, EOPNOTSUPP: no support or a limit;
// EMSGSIZE: the segments are larger than the path allows).
bool segmentation_refused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

void flush_endpoint(emulator_endpoint* ep) {
  lagbox_out_batch* b = ep->run.out;
  if (b == nullptr || b->count == 0) return;
  static OutMessages out;
  const int n = b->count;
  int messages = build_messages(b, 0, n, ep->run.segment_off == 0, &out, 0);
  emulator_counters& c = ep->run.count;
  for (int done = 0; done < messages;) {
    const int sent =
        g_lagbox_sendmmsg(ep->sock, out.msgs + done, static_cast<unsigned>(messages - done), 0);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (out.count[done] > 1 && segmentation_refused(err)) {
        // Nothing of the refused message left: send it and the rest again, one by one.
        ep->run.segment_off = 1;
        char a[INET_ADDRSTRLEN];
        fprintf(stderr,
                "Warning: endpoint %s:%u: segmentation offload refused (%s); sending "
                "datagrams one by one\n",
                emulator_addr_text(&ep->listen_addr, a), emulator_port(&ep->listen_addr),
                strerror(err));
        messages = build_messages(b, out.first[done], n, false, &out, done);
        continue;
      }
      errno = err;
      perror("sendmmsg");  // this message is lost; the rest are tried again
      ++done;
      continue;
    }
    for (int m = done; m < done + sent; ++m) {
      size_t total = 0;
      for (int j = out.first[m]; j < out.first[m] + out.count[m]; ++j) {
        total += b->entries[j].len;
      }
      if (out.msgs[m].msg_len != total) continue;
      for (int j = out.first[m]; j < out.first[m] + out.count[m]; ++j) {
        const lagbox_out_batch::Entry& e = b->entries[j];
        count_sent(&c, e.len, e.copy, e.corrupted);
      }
    }
    done += sent;
  }
  for (int i = 0; i < n; ++i) {
    const lagbox_out_batch::Entry& e = b->entries[i];
    if (e.owner != nullptr && e.release) {
      --c.held;
      free(e.owner);
    }
  }
  b->count = 0;
}

// Queues a datagram (and its copy) in ep's --quiet batch; owner, when set, is released
// after the send.
void batch_add(emulator_endpoint* ep, const unsigned char* data, size_t len,
               const sockaddr_in* dest, delayed_packet* owner, bool duplicate, bool corrupted) {
  lagbox_out_batch* b = ep->run.out;
  const int needed = duplicate ? 2 : 1;
  if (b->count + needed > lagbox_out_batch::kCapacity) flush_endpoint(ep);
  b->entries[b->count++] = {data, len, dest, owner, false, corrupted, !duplicate};
  if (duplicate) b->entries[b->count++] = {data, len, dest, owner, true, corrupted, true};
}

// Sends a held datagram (and its copy) now, with its trace lines, and releases it.
void send_now(delayed_packet* packet) {
  emulator_counters& c = packet->endpoint->run.count;
  for (int k = 0; k <= packet->duplicate; ++k) {
    const ssize_t sent =
        sendto(packet->endpoint->sock, packet->data, static_cast<size_t>(packet->len), 0,
               reinterpret_cast<const sockaddr*>(&packet->dest_addr), sizeof packet->dest_addr);
    if (sent == packet->len) {
      char a[INET_ADDRSTRLEN];
      printf("[PACKET] Forwarded %zd bytes to %s:%u\n", sent,
             emulator_addr_text(&packet->dest_addr, a), emulator_port(&packet->dest_addr));
      count_sent(&c, static_cast<size_t>(sent), k == 1, packet->corrupted != 0);
    } else {
      perror("sendto");
      printf("[PACKET] Failed to forward packet\n");
    }
  }
  --c.held;
  free(packet);
}

// A held datagram whose time has come: out now, or into the batch under --quiet.
void deliver(delayed_packet* packet) {
  emulator_endpoint* ep = packet->endpoint;
  if (ep->run.out != nullptr) {
    batch_add(ep, packet->data, static_cast<size_t>(packet->len), &packet->dest_addr, packet,
              packet->duplicate != 0, packet->corrupted != 0);
  } else {
    send_now(packet);
  }
}

// order = keep: the datagrams at the front of the line whose time has come leave, in order.
void release_in_order(emulator_endpoint* ep) {
  while (ep->run.keep_head != nullptr && ep->run.keep_head->ready != 0) {
    delayed_packet* p = ep->run.keep_head;
    ep->run.keep_head = p->next;
    if (ep->run.keep_head == nullptr) ep->run.keep_tail = nullptr;
    p->in_keep = 0;
    deliver(p);
  }
}

void keep_append(emulator_endpoint* ep, delayed_packet* p) {
  p->in_keep = 1;
  p->next = nullptr;
  if (ep->run.keep_tail != nullptr) {
    ep->run.keep_tail->next = p;
  } else {
    ep->run.keep_head = p;
  }
  ep->run.keep_tail = p;
}

// After the stages: the datagram waits for the link, its delay and its turn, then leaves.
void hold(emulator_endpoint* ep, const unsigned char* bytes, size_t n, const Verdict& v) {
  const bool keep = ep->settings.order_keep != 0;
  const bool due_now = !v.linked && v.delay_ms == 0;
  if (ep->run.out != nullptr && due_now && (!keep || ep->run.keep_head == nullptr)) {
    // --quiet: it leaves with this receive batch, straight from the receive buffer.
    batch_add(ep, bytes, n, &ep->forward_addr, nullptr, v.duplicate, v.corrupted);
    return;
  }
  // The record and the datagram's bytes behind it, in one block sized to the datagram.
  auto* packet = static_cast<delayed_packet*>(malloc(sizeof(delayed_packet) + n));
  if (packet == nullptr) {
    fprintf(stderr, "Failed to allocate packet buffer\n");
    return;
  }
  *packet = delayed_packet{};
  packet->data = reinterpret_cast<unsigned char*>(packet + 1);
  memcpy(packet->data, bytes, n);
  packet->len = static_cast<int64_t>(n);
  packet->dest_addr = ep->forward_addr;
  packet->endpoint = ep;
  packet->duplicate = v.duplicate ? 1 : 0;
  packet->corrupted = v.corrupted ? 1 : 0;
  ++ep->run.count.held;
  if (ep->run.out != nullptr && due_now) {
    packet->ready = 1;  // --quiet, order = keep: due now, behind datagrams still held
    keep_append(ep, packet);
    return;
  }
  UASYNC* ua = ep->emulator != nullptr ? ep->emulator->ua : nullptr;
  void* timer = nullptr;
  if (ua != nullptr && v.linked) {
    // The first millisecond at or after the link is crossed, then the rule's delay: never
    // before its time (deadlines are whole milliseconds of the loop's clock).
    const uint64_t crossed_ms = v.finish_ns / 1000000u + (v.finish_ns % 1000000u != 0 ? 1 : 0);
    timer = uasync_set_timeout_at(ua, add_saturated(crossed_ms, static_cast<uint64_t>(v.delay_ms)),
                                  packet, send_delayed_packet);
  } else if (ua != nullptr) {
    // delay_ms <= EMULATOR_MAX_DELAY_MS (the parser refuses longer), so the ticks fit an int.
    timer = uasync_set_timeout(ua, v.delay_ms * 10, packet, send_delayed_packet);
  }
  if (timer == nullptr) {
    --ep->run.count.held;
    free(packet);
    return;
  }
  if (keep) keep_append(ep, packet);
}

// The segment size of a coalesced receive (UDP_GRO), or 0 when the buffer is one datagram.
size_t segment_size(const msghdr* h) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

// --quiet: takes every datagram waiting at ep (in rounds of recvmmsg) and sends what is due
// at once in batches. A coalesced buffer is taken apart into its datagrams, which are
// numbered and decided one by one, as if each had been received alone. Nothing is printed
// per datagram.
void receive_batches(int fd, emulator_endpoint* ep) {
  static unsigned char buffers[kReceiveBatch][LAGBOX_PACKET_BYTES];
  static mmsghdr msgs[kReceiveBatch];
  static iovec iov[kReceiveBatch];
  alignas(cmsghdr) static unsigned char control[kReceiveBatch][CMSG_SPACE(sizeof(int))];
  for (int taken = 0; taken < kReceiveLimit;) {
    for (int i = 0; i < kReceiveBatch; ++i) {
      iov[i].iov_base = buffers[i];
      iov[i].iov_len = sizeof buffers[i];
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int got = recvmmsg(fd, msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recvmmsg");
      return;
    }
    const uint64_t now_ns = uasync_now_ns();
    for (int i = 0; i < got; ++i) {
      const size_t total = msgs[i].msg_len;
      if (total == 0) continue;  // nothing to forward
      const size_t seg = segment_size(&msgs[i].msg_hdr);
      const size_t step = seg > 0 && seg < total ? seg : total;
      for (size_t at = 0; at < total; at += step) {
        unsigned char* bytes = buffers[i] + at;
        const size_t n = total - at < step ? total - at : step;
        g_packet_counter = static_cast<int>(static_cast<unsigned>(g_packet_counter) + 1u);
        ++taken;
        Verdict v;
        if (decide(ep, bytes, n, g_packet_counter, false, now_ns, &v)) hold(ep, bytes, n, v);
      }
    }
    flush_endpoint(ep);  // before the buffers are filled again
    if (got < kReceiveBatch) return;
  }
}

void flush_hook(void* arg) { lagbox_flush(static_cast<emulator_state*>(arg)); }

}  // namespace

extern "C" int lagbox_link_prepare(emulator_endpoint* ep) noexcept {
  emulator_runtime& run = ep->run;
  if ((ep->settings.given & EMULATOR_SET_RATE) == 0) return 0;
  const size_t needed = static_cast<size_t>(emulator_queue_limit(&ep->settings)) + 1;
  if (run.link_capacity >= needed) return 0;
  auto* ring = static_cast<uint64_t*>(malloc(needed * sizeof(uint64_t)));
  if (ring == nullptr) return -1;
  for (size_t i = 0; i < run.link_count; ++i) {
    ring[i] = run.link_finish_ns[(run.link_head + i) % run.link_capacity];
  }
  free(run.link_finish_ns);
  run.link_finish_ns = ring;
  run.link_capacity = needed;
  run.link_head = 0;
  return 0;
}

extern "C" void lagbox_flush(emulator_state* emu) noexcept {
  if (emu == nullptr) return;
  for (int i = 0; i < emu->endpoint_count; ++i) flush_endpoint(&emu->endpoints[i]);
}

extern "C" void lagbox_print_stats(const emulator_state* emu, FILE* out) noexcept {
  if (emu == nullptr || out == nullptr) return;
  char a[INET_ADDRSTRLEN];
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    const emulator_counters& c = ep.run.count;
    fprintf(out,
            "[STATS] %s:%u received=%llu forwarded=%llu dropped_rule=%llu dropped_loss=%llu "
            "dropped_queue=%llu dropped_mtu=%llu duplicated=%llu corrupted=%llu held=%llu "
            "bytes=%llu seed=%u\n",
            emulator_addr_text(&ep.listen_addr, a), emulator_port(&ep.listen_addr),
            static_cast<unsigned long long>(c.received),
            static_cast<unsigned long long>(c.forwarded),
            static_cast<unsigned long long>(c.dropped_rule),
            static_cast<unsigned long long>(c.dropped_loss),
            static_cast<unsigned long long>(c.dropped_queue),
            static_cast<unsigned long long>(c.dropped_mtu),
            static_cast<unsigned long long>(c.duplicated),
            static_cast<unsigned long long>(c.corrupted), static_cast<unsigned long long>(c.held),
            static_cast<unsigned long long>(c.bytes), g_lagbox_options.seed);
  }
}

extern "C" int lagbox_init(emulator_state* emu) noexcept {
  if (emu == nullptr) return -1;
  if (g_lagbox_options.seeded == 0) g_lagbox_options.seed = static_cast<unsigned>(time(nullptr));
  srand(g_lagbox_options.seed);
  emu->ua = uasync_create();
  if (emu->ua == nullptr) {
    fprintf(stderr, "Failed to create uasync instance\n");
    return -1;
  }
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    const bool opened = open_endpoint(emu, ep);
    const bool ready =
        opened && lagbox_link_prepare(ep) == 0 &&
        (g_lagbox_options.quiet == 0 || (ep->run.out = static_cast<lagbox_out_batch*>(
                                             calloc(1, sizeof(lagbox_out_batch)))) != nullptr);
    if (!ready) {
      char a[INET_ADDRSTRLEN];
      fprintf(stderr,
              opened ? "Failed to allocate the buffers of endpoint %s:%u\n"
                     : "Failed to create socket for endpoint %s:%u\n",
              emulator_addr_text(&ep->listen_addr, a), emulator_port(&ep->listen_addr));
      uasync_destroy(emu->ua);
      emu->ua = nullptr;
      return -1;
    }
  }
  if (g_lagbox_options.quiet != 0) uasync_set_pass_hook(emu->ua, flush_hook, emu);
  emu->initialized = 1;
  return 0;
}

extern "C" void lagbox_run(emulator_state* emu) noexcept {
  if (emu == nullptr || emu->initialized != 1 || emu->ua == nullptr) return;
  printf("[EMULATOR] Starting main loop. Press Ctrl+C to stop.\n");
  uasync_mainloop(emu->ua);
}

extern "C" void lagbox_cleanup(emulator_state* emu) noexcept {
  if (emu == nullptr) return;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    if (ep->sock >= 0) {
      close(ep->sock);
      ep->sock = -1;
    }
    free(ep->run.link_finish_ns);
    ep->run.link_finish_ns = nullptr;
    ep->run.link_capacity = ep->run.link_count = ep->run.link_head = 0;
    free(ep->run.out);
    ep->run.out = nullptr;
  }
  if (emu->ua != nullptr) {
    uasync_destroy(emu->ua);
    emu->ua = nullptr;
  }
  emu->initialized = 0;
}

extern "C" void socket_callback(int fd, void* user_data) noexcept {
  auto* ep = static_cast<emulator_endpoint*>(user_data);
  if (ep == nullptr) return;
  if (ep->run.out != nullptr) {
    receive_batches(fd, ep);
    return;
  }
  static unsigned char buffer[LAGBOX_PACKET_BYTES];  // one loop thread: one buffer
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n =
      recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  char a[INET_ADDRSTRLEN];
  char b[INET_ADDRSTRLEN];
  if (n == 0) {
    // A zero-length datagram has been taken off the socket; there is nothing to forward.
    printf("[PACKET] Ignored zero-length datagram from %s:%u\n", emulator_addr_text(&from, a),
           emulator_port(&from));
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvfrom");
    return;
  }
  // Counted modulo 2^32 so that a process running for billions of datagrams goes on
  // numbering instead of overflowing a signed int.
  g_packet_counter = static_cast<int>(static_cast<unsigned>(g_packet_counter) + 1u);
  const int number = g_packet_counter;
  printf("[PACKET #%d] Received %zd bytes from %s:%u -> %s:%u\n", number, n,
         emulator_addr_text(&from, a), emulator_port(&from),
         emulator_addr_text(&ep->forward_addr, b), emulator_port(&ep->forward_addr));
  Verdict v;
  if (decide(ep, buffer, static_cast<size_t>(n), number, true, 0, &v)) {
    hold(ep, buffer, static_cast<size_t>(n), v);
  }
}

extern "C" void send_delayed_packet(void* arg) noexcept {
  auto* packet = static_cast<delayed_packet*>(arg);
  if (packet == nullptr) return;
  if (packet->in_keep != 0) {
    packet->ready = 1;
    release_in_order(packet->endpoint);
    return;
  }
  deliver(packet);
}
