// The forwarding engine: endpoint sockets, per-datagram decisions (settings and rules),
// delayed sends, the batched receive and send of --quiet, and the NAT of two-way endpoints.
#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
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

// One client of a two-way endpoint: its address and the socket that speaks for it to the
// server. It lives while datagrams pass either way; held datagrams that leave from its
// socket keep it (held), and a rebind gives it a new socket without changing the record.
struct lagbox_mapping {
  emulator_endpoint* ep;
  sockaddr_in6 client;  // room for both families; the family says which
  int sock;
  void* reg;         // the loop registration of sock
  uint64_t last_ms;  // the last datagram either way
  int held;          // held datagrams that leave from sock
  int segment_off;   // --quiet: the kernel refused segmentation on sock
  uint32_t socket_drops;
  lagbox_mapping* next;
};

// A socket a rebind took from a mapping: open for the grace period, then closed. What
// arrives there is counted and dropped.
struct lagbox_retired {
  emulator_endpoint* ep;
  int sock;
  void* reg;
  uint64_t close_at_ms;
  uint32_t socket_drops;
  lagbox_retired* next;
};

struct lagbox_nat {
  lagbox_mapping* live;
  lagbox_retired* retired;
  uint64_t clients;  // live mappings
  bool warned;       // the endpoint's "no socket for a client" warning was written
};

// Datagrams due to leave, sent with sendmmsg. An entry either points into the receive
// buffers (a datagram that leaves as soon as it came, no record of its own) or at a held
// record, released once its last entry has gone.
struct lagbox_out_batch {
  struct Entry {
    const unsigned char* data;
    size_t len;
    const void* dest;       // a sockaddr_in or sockaddr_in6
    delayed_packet* owner;  // nullptr: bytes in the receive buffers
    emulator_endpoint* ep;
    lagbox_mapping* via;  // the mapping whose socket sends it, or nullptr: the endpoint's
    bool back;            // on the way back (counted there)
    bool copy;            // the duplicate of the entry before it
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
// Room for the control messages of one receive: a segment size and a drop count.
constexpr size_t kReceiveControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t)) + 64;

lagbox_out_batch g_out;  // --quiet: one batch for every socket, flushed before buffers refill

// One direction of an endpoint: its rules, settings and state.
struct Way {
  emulator_endpoint* ep;
  bool back;
  const emulator_rule* rules;
  int rule_count;
  const emulator_settings* settings;
  lagbox_way_run* run;
};

Way forward_way(emulator_endpoint* ep) {
  return {ep, false, ep->rules, ep->rule_count, &ep->settings, &ep->run->forward};
}

Way back_way(emulator_endpoint* ep) {
  return {ep, true, ep->back.rules, ep->back.rule_count, &ep->back.settings, &ep->run->back};
}

bool two_way(const emulator_endpoint* ep) {
  return ep->settings.reply != 0 && ep->run != nullptr && ep->run->nat != nullptr;
}

// --quiet: batched receive and send, no per-datagram lines.
bool quiet() { return g_lagbox_options.quiet != 0; }

// Where a datagram came in: an endpoint socket, a mapping's socket or a retired one.
struct Origin {
  emulator_endpoint* ep;
  lagbox_mapping* mapping;  // a mapping's socket
  lagbox_retired* retired;  // a socket a rebind took away
};

// The options every socket of lagbox gets: non-blocking, the kernel's drop count with each
// datagram, and under --quiet a large buffer and receive offload.
const char* configure_socket(int fd) {
  const int one = 1;
  int flags = 0;
  if ((flags = fcntl(fd, F_GETFL, 0)) < 0) return "fcntl GETFL";
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return "fcntl SETFL";
  // Best effort, like the options below: a kernel without it still forwards.
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  if (quiet()) {
    // A burst that arrives while lagbox waits for a CPU waits in this buffer instead of
    // being dropped by the kernel. Best effort: the default size still works.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kQuietRcvbuf, sizeof kQuietRcvbuf);
    // Receive offload: the kernel may hand over a run of datagrams from one sender as one
    // buffer; the receive splits it. A kernel without it delivers them one by one.
    setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  }
  return nullptr;
}

// Opens, configures, binds and registers the socket of one endpoint; false after printing
// the failing step (the socket is then closed and ep->sock left at -1).
bool open_endpoint(emulator_state* emu, emulator_endpoint* ep) {
  const int family = ep->listen_addr.sin_family == AF_INET6 ? AF_INET6 : AF_INET;
  // Close-on-exec: a program lagbox (or a test holding its sockets) starts gets none of them.
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return false;
  }
  const char* failed = nullptr;
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    failed = "setsockopt SO_REUSEADDR";
  } else if (family == AF_INET6 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0) {
    failed = "setsockopt IPV6_V6ONLY";
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&ep->listen_addr),
                  emulator_addr_len(&ep->listen_addr)) < 0) {
    failed = "bind";
  } else {
    failed = configure_socket(fd);
  }
  if (failed != nullptr) {
    perror(failed);
    close(fd);
    return false;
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
  char a[EMULATOR_ADDR_TEXT];
  printf("[INIT] Listening on %s\n", emulator_endpoint_text(&ep->listen_addr, a));
  if (ep->settings.reply != 0) {
    char b[EMULATOR_ADDR_TEXT];
    printf("[INIT] Two-way: each client of %s gets its own source towards %s\n", a,
           emulator_endpoint_text(&ep->forward_addr, b));
  }
  return true;
}

// ---- Random draws ---------------------------------------------------------------------------

// splitmix64: a stream of 64-bit values from any state, one multiply-xorshift per step.
uint64_t splitmix_next(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A draw in 0 .. RAND_MAX: the direction's own stream, or rand().
int draw_int(lagbox_way_run* run) {
  if (run->own_stream == 0) return rand();
  return static_cast<int>(splitmix_next(&run->stream) >> 33);  // 31 bits: 0 .. 2^31 - 1
}

// A uniform draw from [0, 100): an event of pct percent happens when the draw is below pct,
// so 0 never happens and 100 always does.
double draw_percent(lagbox_way_run* run) {
  return draw_int(run) * (100.0 / (static_cast<double>(RAND_MAX) + 1.0));
}

// The rule a draw of 0..99 falls into by cumulative probability, or NULL (dropped).
const emulator_rule* choose_rule(const Way& w, int draw) {
  int sum = 0;
  for (int i = 0; i < w.rule_count; ++i) {
    sum += w.rules[i].prob;
    if (draw < sum) return &w.rules[i];
  }
  return nullptr;
}

uint64_t add_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

int link_prepare(const emulator_settings* s, lagbox_way_run* run) {
  if ((s->given & EMULATOR_SET_RATE) == 0) return 0;
  const size_t needed = static_cast<size_t>(emulator_queue_limit(s)) + 1;
  if (run->link_capacity >= needed) return 0;
  auto* ring = static_cast<uint64_t*>(malloc(needed * sizeof(uint64_t)));
  if (ring == nullptr) return -1;
  for (size_t i = 0; i < run->link_count; ++i) {
    ring[i] = run->link_finish_ns[(run->link_head + i) % run->link_capacity];
  }
  free(run->link_finish_ns);
  run->link_finish_ns = ring;
  run->link_capacity = needed;
  run->link_head = 0;
  return 0;
}

// Puts a datagram of n bytes arriving at now_ns on the way's link: false when the queue
// behind the datagram on the link is full; else *finish_ns is when it has crossed the link.
// The link sends in arrival order, one datagram at a time.
bool link_admit(const Way& w, size_t n, uint64_t now_ns, uint64_t* finish_ns) {
  lagbox_way_run& run = *w.run;
  const size_t limit = static_cast<size_t>(emulator_queue_limit(w.settings)) + 1;
  if (run.link_capacity < limit && link_prepare(w.settings, w.run) != 0 && run.link_capacity == 0) {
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
  const double tx_ns = std::round(bits * 1e9 / w.settings->rate_bps);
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
// to read the clock when the link needs it. The way back of a two-way endpoint without a
// [reply] section passes every datagram at once and draws nothing.
bool decide(const Way& w, unsigned char* bytes, size_t n, int number, bool trace, uint64_t now_ns,
            Verdict* v) {
  const emulator_settings& s = *w.settings;
  lagbox_way_run& run = *w.run;
  emulator_counters& c = run.count;
  ++c.received;
  if (w.back && w.ep->back.impaired == 0) return true;
  if ((s.given & EMULATOR_SET_MTU) != 0 && n > static_cast<size_t>(s.mtu)) {
    ++c.dropped_mtu;
    if (trace) printf("[PACKET #%d] DROPPED (larger than mtu %d)\n", number, s.mtu);
    return false;
  }
  if ((s.given & EMULATOR_SET_LOSS_BURST) != 0) {
    const double u = draw_percent(&run);
    if (run.loss_bad != 0) {
      if (u < s.loss_leave_pct) run.loss_bad = 0;
    } else if (u < s.loss_enter_pct) {
      run.loss_bad = 1;
    }
    if (run.loss_bad != 0) {
      ++c.dropped_loss;
      if (trace) printf("[PACKET #%d] DROPPED (loss burst)\n", number);
      return false;
    }
  }
  const emulator_rule* rule = choose_rule(w, draw_int(&run) % 100);
  if (rule == nullptr) {
    ++c.dropped_rule;
    if (trace) printf("[PACKET #%d] DROPPED (no matching rule)\n", number);
    return false;
  }
  int delay_ms = rule->min_delay_ms;
  if (rule->max_delay_ms > rule->min_delay_ms) {
    delay_ms += draw_int(&run) % (rule->max_delay_ms - rule->min_delay_ms + 1);
  }
  if (trace) {
    printf("[PACKET #%d] Applying delay: %d ms (rule prob=%d%%)\n", number, delay_ms, rule->prob);
  }
  v->delay_ms = delay_ms;
  if ((s.given & EMULATOR_SET_CORRUPT) != 0 && draw_percent(&run) < s.corrupt_pct) {
    const unsigned bit = static_cast<unsigned>(draw_int(&run)) % static_cast<unsigned>(n * 8);
    bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] ^ (1u << (bit % 8)));
    v->corrupted = true;
    if (trace) printf("[PACKET #%d] Corrupted bit %u\n", number, bit);
  }
  if ((s.given & EMULATOR_SET_DUPLICATE) != 0 && draw_percent(&run) < s.duplicate_pct) {
    v->duplicate = true;
    if (trace) printf("[PACKET #%d] Duplicated\n", number);
  }
  if ((s.given & EMULATOR_SET_RATE) != 0) {
    if (now_ns == 0) now_ns = uasync_now_ns();
    if (!link_admit(w, n, now_ns, &v->finish_ns)) {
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

lagbox_way_run* run_of(emulator_endpoint* ep, bool back) {
  return back ? &ep->run->back : &ep->run->forward;
}

// The socket a datagram leaves from: the mapping's towards the server, else the endpoint's.
int sock_of(emulator_endpoint* ep, lagbox_mapping* via, bool back) {
  return !back && via != nullptr ? via->sock : ep->sock;
}

int* segment_flag_of(emulator_endpoint* ep, lagbox_mapping* via, bool back) {
  return !back && via != nullptr ? &via->segment_off : &ep->run->segment_off;
}

// A held record has left (or was dropped): its way and its mapping hold one less.
void release_packet(delayed_packet* p) {
  --run_of(p->endpoint, p->back != 0)->count.held;
  if (p->via != nullptr) --p->via->held;
  free(p);
}

// ---- --quiet: the batch and its segmented sends --------------------------------------------

// The messages of one flush: message m carries entries first[m] .. first[m] + count[m] - 1
// (one iovec each) and leaves from sock[m]; a message of more than one entry is a segmented
// send.
struct OutMessages {
  mmsghdr msgs[lagbox_out_batch::kCapacity];
  iovec iov[lagbox_out_batch::kCapacity];  // by entry
  int first[lagbox_out_batch::kCapacity];
  int count[lagbox_out_batch::kCapacity];
  int sock[lagbox_out_batch::kCapacity];
  alignas(cmsghdr) unsigned char control[lagbox_out_batch::kCapacity][CMSG_SPACE(sizeof(uint16_t))];
};

bool same_source(const lagbox_out_batch::Entry& a, const lagbox_out_batch::Entry& b) {
  return sock_of(a.ep, a.via, a.back) == sock_of(b.ep, b.via, b.back);
}

// Builds the messages of entries from .. n - 1 into out from message index m on; returns
// the index past the last message. Consecutive entries from one socket to one address with
// one size (the last may be shorter) share a message when that socket still segments,
// within the kernel's limits.
int build_messages(const lagbox_out_batch* b, int from, int n, OutMessages* out, int m) {
  for (int i = from; i < n; ++m) {
    const lagbox_out_batch::Entry& head = b->entries[i];
    const bool segment = *segment_flag_of(head.ep, head.via, head.back) == 0;
    int k = 1;
    size_t total = head.len;
    if (segment) {
      while (i + k < n && k < kMaxSegments) {
        const lagbox_out_batch::Entry& e = b->entries[i + k];
        if (e.len > head.len || !same_source(e, head) ||
            emulator_same_addr(e.dest, head.dest) == 0 || total + e.len > kMaxSegmentedBytes)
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
    msg.msg_hdr.msg_name = const_cast<void*>(head.dest);
    msg.msg_hdr.msg_namelen = emulator_addr_len(head.dest);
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
    out->sock[m] = sock_of(head.ep, head.via, head.back);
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

void warn_segmentation(const lagbox_out_batch::Entry& e, int err) {
  char a[EMULATOR_ADDR_TEXT];
  char b[EMULATOR_ADDR_TEXT];
  emulator_endpoint_text(&e.ep->listen_addr, a);
  if (!e.back && e.via != nullptr) {
    fprintf(stderr,
            "Warning: endpoint %s, client %s: segmentation offload refused (%s); sending "
            "datagrams one by one\n",
            a, emulator_endpoint_text(&e.via->client, b), strerror(err));
  } else {
    fprintf(stderr,
            "Warning: endpoint %s: segmentation offload refused (%s); sending datagrams one by "
            "one\n",
            a, strerror(err));
  }
}

void flush_batch() {
  lagbox_out_batch* b = &g_out;
  if (b->count == 0) return;
  static OutMessages out;
  const int n = b->count;
  int messages = build_messages(b, 0, n, &out, 0);
  for (int done = 0; done < messages;) {
    int span = 1;  // messages from one socket go in one call
    while (done + span < messages && out.sock[done + span] == out.sock[done]) ++span;
    const int sent =
        g_lagbox_sendmmsg(out.sock[done], out.msgs + done, static_cast<unsigned>(span), 0);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      const lagbox_out_batch::Entry& head = b->entries[out.first[done]];
      if (out.count[done] > 1 && segmentation_refused(err)) {
        // Nothing of the refused message left: it and the rest are built again, one
        // datagram per message for this socket from now on.
        *segment_flag_of(head.ep, head.via, head.back) = 1;
        warn_segmentation(head, err);
        messages = build_messages(b, out.first[done], n, &out, done);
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
        count_sent(&run_of(e.ep, e.back)->count, e.len, e.copy, e.corrupted);
      }
    }
    done += sent;
  }
  for (int i = 0; i < n; ++i) {
    const lagbox_out_batch::Entry& e = b->entries[i];
    if (e.owner != nullptr && e.release) release_packet(e.owner);
  }
  b->count = 0;
}

// Queues a datagram (and its copy) in the --quiet batch; owner, when set, is released
// after the send.
void batch_add(const lagbox_out_batch::Entry& entry, bool duplicate) {
  lagbox_out_batch* b = &g_out;
  const int needed = duplicate ? 2 : 1;
  if (b->count + needed > lagbox_out_batch::kCapacity) flush_batch();
  b->entries[b->count] = entry;
  b->entries[b->count].copy = false;
  b->entries[b->count].release = !duplicate;
  ++b->count;
  if (duplicate) {
    b->entries[b->count] = entry;
    b->entries[b->count].copy = true;
    b->entries[b->count].release = true;
    ++b->count;
  }
}

// ---- Held datagrams ----------------------------------------------------------------------

// " (client to server)" or " (server to client)" after a trace line of a two-way endpoint.
const char* direction_note(const emulator_endpoint* ep, bool back) {
  if (ep->settings.reply == 0) return "";
  return back ? " (server to client)" : " (client to server)";
}

// Sends a held datagram (and its copy) now, with its trace lines, and releases it.
void send_now(delayed_packet* packet) {
  emulator_endpoint* ep = packet->endpoint;
  const bool back = packet->back != 0;
  emulator_counters& c = run_of(ep, back)->count;
  const int sock = sock_of(ep, packet->via, back);
  for (int k = 0; k <= packet->duplicate; ++k) {
    const ssize_t sent = sendto(sock, delayed_packet_data(packet), static_cast<size_t>(packet->len),
                                0, reinterpret_cast<const sockaddr*>(&packet->dest_addr),
                                emulator_addr_len(&packet->dest_addr));
    if (sent == packet->len) {
      char a[EMULATOR_ADDR_TEXT];
      printf("[PACKET] Forwarded %zd bytes to %s%s\n", sent,
             emulator_endpoint_text(&packet->dest_addr, a), direction_note(ep, back));
      count_sent(&c, static_cast<size_t>(sent), k == 1, packet->corrupted != 0);
    } else {
      perror("sendto");
      printf("[PACKET] Failed to forward packet\n");
    }
  }
  release_packet(packet);
}

// A held datagram whose time has come: out now, or into the batch under --quiet.
void deliver(delayed_packet* packet) {
  emulator_endpoint* ep = packet->endpoint;
  if (quiet()) {
    batch_add({delayed_packet_data(packet), static_cast<size_t>(packet->len), &packet->dest_addr,
               packet, ep, packet->via, packet->back != 0, false, packet->corrupted != 0, false},
              packet->duplicate != 0);
  } else {
    send_now(packet);
  }
}

// order = keep: the datagrams at the front of the line whose time has come leave, in order.
void release_in_order(lagbox_way_run* run) {
  while (run->keep_head != nullptr && run->keep_head->ready != 0) {
    delayed_packet* p = run->keep_head;
    run->keep_head = p->next;
    if (run->keep_head == nullptr) run->keep_tail = nullptr;
    p->in_keep = 0;
    deliver(p);
  }
}

void keep_append(lagbox_way_run* run, delayed_packet* p) {
  p->in_keep = 1;
  p->next = nullptr;
  if (run->keep_tail != nullptr) {
    run->keep_tail->next = p;
  } else {
    run->keep_head = p;
  }
  run->keep_tail = p;
}

// After the stages: the datagram waits for the link, its delay and its turn, then leaves
// for dest (a sockaddr_in or sockaddr_in6 that outlives the batch), from via's socket when
// given.
void hold(const Way& w, const unsigned char* bytes, size_t n, const Verdict& v, const void* dest,
          lagbox_mapping* via) {
  emulator_endpoint* ep = w.ep;
  lagbox_way_run* run = w.run;
  const bool keep = w.settings->order_keep != 0;
  const bool due_now = !v.linked && v.delay_ms == 0;
  if (quiet() && due_now && (!keep || run->keep_head == nullptr)) {
    // --quiet: it leaves with this receive batch, straight from the receive buffer.
    batch_add({bytes, n, dest, nullptr, ep, via, w.back, false, v.corrupted, false}, v.duplicate);
    return;
  }
  // The record and the datagram's bytes behind it, in one block sized to the datagram.
  auto* packet = static_cast<delayed_packet*>(malloc(sizeof(delayed_packet) + n));
  if (packet == nullptr) {
    fprintf(stderr, "Failed to allocate packet buffer\n");
    return;
  }
  *packet = delayed_packet{};
  memcpy(delayed_packet_data(packet), bytes, n);
  packet->len = static_cast<int64_t>(n);
  memcpy(&packet->dest_addr6, dest, emulator_addr_len(dest));
  packet->endpoint = ep;
  packet->via = via;
  packet->back = w.back ? 1 : 0;
  packet->duplicate = v.duplicate ? 1 : 0;
  packet->corrupted = v.corrupted ? 1 : 0;
  ++run->count.held;
  if (via != nullptr) ++via->held;
  if (quiet() && due_now) {
    packet->ready = 1;  // --quiet, order = keep: due now, behind datagrams still held
    keep_append(run, packet);
    return;
  }
  UASYNC* ua = ep->run->emu != nullptr ? ep->run->emu->ua : nullptr;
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
    release_packet(packet);
    return;
  }
  if (keep) keep_append(run, packet);
}

// The socket's drop count now (SO_MEMINFO), for the drops no later datagram has reported
// yet: SO_RXQ_OVFL tells only with the next datagram queued after them.
void refresh_socket_drops(int fd, uint32_t* last, uint64_t* counter) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return;
  const uint32_t drops = info[SK_MEMINFO_DROPS];
  if (static_cast<int32_t>(drops - *last) > 0) {
    *counter += static_cast<uint32_t>(drops - *last);
    *last = drops;
  }
}

// ---- The NAT of two-way endpoints ----------------------------------------------------------

void mapping_readable(int fd, void* user_data);
void retired_readable(int fd, void* user_data);

// A socket towards ep's server: ep's family, bound to ep's address with a port the kernel
// picks, configured and registered with cb(fd, arg). -1 after setting *why.
int open_nat_socket(emulator_endpoint* ep, socket_callback_t cb, void* arg, void** reg,
                    const char** why) {
  const int family = ep->listen_addr.sin_family == AF_INET6 ? AF_INET6 : AF_INET;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  sockaddr_in6 local{};
  memcpy(&local, &ep->listen_addr6, emulator_addr_len(&ep->listen_addr));
  local.sin6_port = 0;  // the same place in both families
  const char* failed = nullptr;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), emulator_addr_len(&local)) < 0) {
    failed = strerror(errno);
  } else if (configure_socket(fd) != nullptr) {
    failed = strerror(errno);
  } else if ((*reg = uasync_add_socket(ep->run->emu->ua, fd, cb, nullptr, nullptr, arg)) ==
             nullptr) {
    failed = "the event loop takes descriptors below 1024 only";
  }
  if (failed != nullptr) {
    *why = failed;
    close(fd);
    return -1;
  }
  return fd;
}

void close_nat_socket(emulator_endpoint* ep, int fd, void* reg) {
  if (ep->run->emu->ua != nullptr) uasync_remove_socket(ep->run->emu->ua, reg);
  close(fd);
}

// The mapping of a client of ep: found, or opened now (nullptr when no socket could be
// opened; the warning is written once per endpoint).
lagbox_mapping* mapping_for(emulator_endpoint* ep, const sockaddr_in6* client, bool trace) {
  lagbox_nat* nat = ep->run->nat;
  for (lagbox_mapping** link = &nat->live; *link != nullptr; link = &(*link)->next) {
    lagbox_mapping* m = *link;
    if (emulator_same_addr(&m->client, client) != 0) {
      if (link != &nat->live) {  // the busiest clients stay at the front
        *link = m->next;
        m->next = nat->live;
        nat->live = m;
      }
      return m;
    }
  }
  auto* m = static_cast<lagbox_mapping*>(calloc(1, sizeof(lagbox_mapping)));
  const char* why = "out of memory";
  if (m != nullptr) {
    m->ep = ep;
    memcpy(&m->client, client, emulator_addr_len(client));
    m->sock = open_nat_socket(ep, mapping_readable, m, &m->reg, &why);
  }
  char a[EMULATOR_ADDR_TEXT];
  char b[EMULATOR_ADDR_TEXT];
  if (m == nullptr || m->sock < 0) {
    if (!nat->warned) {
      nat->warned = true;
      fprintf(stderr,
              "Warning: endpoint %s: no socket for client %s (%s); its datagrams are dropped\n",
              emulator_endpoint_text(&ep->listen_addr, a), emulator_endpoint_text(client, b), why);
    }
    free(m);
    return nullptr;
  }
  m->next = nat->live;
  nat->live = m;
  ++nat->clients;
  if (trace) {
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    getsockname(m->sock, reinterpret_cast<sockaddr*>(&local), &len);
    char c[EMULATOR_ADDR_TEXT];
    printf("[NAT] Client %s of %s speaks from %s\n", emulator_endpoint_text(client, a),
           emulator_endpoint_text(&ep->listen_addr, b), emulator_endpoint_text(&local, c));
  }
  return m;
}

void free_mapping(lagbox_mapping* m) {
  refresh_socket_drops(m->sock, &m->socket_drops, &m->ep->run->back.count.dropped_socket);
  close_nat_socket(m->ep, m->sock, m->reg);
  free(m);
}

// Moves a mapping's socket to ep's retired sockets until close_at_ms: what arrives there
// meanwhile is an answer the NAT drops and counts. False when no record could be made (the
// caller then closes the socket at once).
bool retire_socket(emulator_endpoint* ep, int fd, void* reg, uint32_t socket_drops,
                   uint64_t close_at_ms) {
  auto* r = static_cast<lagbox_retired*>(calloc(1, sizeof(lagbox_retired)));
  if (r == nullptr) return false;
  *r = lagbox_retired{ep, fd, nullptr, close_at_ms, socket_drops, ep->run->nat->retired};
  uasync_remove_socket(ep->run->emu->ua, reg);
  r->reg = uasync_add_socket(ep->run->emu->ua, fd, retired_readable, nullptr, nullptr, r);
  if (r->reg == nullptr) {  // cannot happen: the descriptor was registered a moment ago
    free(r);
    return false;
  }
  ep->run->nat->retired = r;
  return true;
}

// Forgets the mappings idle for their endpoint's nat_timeout (none of their datagrams held):
// their sockets stay for the grace period, dropping and counting late answers, and then
// close with the other retired sockets whose grace period is over.
void nat_sweep(emulator_state* emu) {
  const uint64_t now = uasync_now_ms();
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    if (!two_way(ep)) continue;
    const uint64_t timeout = static_cast<uint64_t>(emulator_nat_timeout_ms(&ep->settings));
    for (lagbox_mapping** link = &ep->run->nat->live; *link != nullptr;) {
      lagbox_mapping* m = *link;
      if (m->held == 0 && now - m->last_ms >= timeout) {
        *link = m->next;
        --ep->run->nat->clients;
        if (retire_socket(ep, m->sock, m->reg, m->socket_drops, now + LAGBOX_NAT_GRACE_MS)) {
          free(m);
        } else {
          free_mapping(m);
        }
      } else {
        link = &m->next;
      }
    }
    for (lagbox_retired** link = &ep->run->nat->retired; *link != nullptr;) {
      lagbox_retired* r = *link;
      if (now >= r->close_at_ms) {
        *link = r->next;
        refresh_socket_drops(r->sock, &r->socket_drops, &ep->run->back.count.dropped_socket);
        close_nat_socket(ep, r->sock, r->reg);
        free(r);
      } else {
        link = &r->next;
      }
    }
  }
}

// Mappings are checked ten times per nat_timeout (the shortest of the two-way endpoints'),
// between every 10 ms and every second; read afresh each time, as a reload may change it.
uint64_t sweep_interval_ms(const emulator_state* emu) {
  uint64_t shortest = UINT64_MAX;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    if (ep.settings.reply == 0) continue;
    const auto t = static_cast<uint64_t>(emulator_nat_timeout_ms(&ep.settings));
    if (t < shortest) shortest = t;
  }
  const uint64_t interval = shortest / 10;
  return interval < 10 ? 10 : interval > 1000 ? 1000 : interval;
}

void nat_sweep_timer(void* arg) {
  auto* emu = static_cast<emulator_state*>(arg);
  lagbox_flush(emu);  // nothing in the batch may point at a mapping that closes
  nat_sweep(emu);
  uasync_set_timeout_at(emu->ua, uasync_now_ms() + sweep_interval_ms(emu), emu, nat_sweep_timer);
}

// ---- Arrivals --------------------------------------------------------------------------------

// The kernel's drop count in a received message's control data (SO_RXQ_OVFL): the drops of
// the socket since it was opened; added to *counter as the change since *last.
void count_socket_drops(const msghdr* h, uint32_t* last, uint64_t* counter) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t drops = 0;
      memcpy(&drops, CMSG_DATA(c), sizeof drops);
      // An older count than one already read (a datagram queued before the last refresh)
      // adds nothing.
      if (static_cast<int32_t>(drops - *last) > 0) {
        *counter += static_cast<uint32_t>(drops - *last);
        *last = drops;
      }
    }
  }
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

// Where the drops of a socket are counted.
void count_drops_of(const Origin& o, const msghdr* h) {
  if (o.retired != nullptr) {
    count_socket_drops(h, &o.retired->socket_drops, &o.ep->run->back.count.dropped_socket);
  } else if (o.mapping != nullptr) {
    count_socket_drops(h, &o.mapping->socket_drops, &o.ep->run->back.count.dropped_socket);
  } else {
    count_socket_drops(h, &o.ep->run->socket_drops, &o.ep->run->forward.count.dropped_socket);
  }
}

int next_number() {
  // Counted modulo 2^32 so that a process running for billions of datagrams goes on
  // numbering instead of overflowing a signed int.
  g_packet_counter = static_cast<int>(static_cast<unsigned>(g_packet_counter) + 1u);
  return g_packet_counter;
}

// One datagram of n bytes (n > 0) from from, arrived at o: numbered, traced, decided, held.
void arrive(const Origin& o, unsigned char* bytes, size_t n, const sockaddr_in6* from, bool trace,
            uint64_t now_ns) {
  emulator_endpoint* ep = o.ep;
  const int number = next_number();
  char a[EMULATOR_ADDR_TEXT];
  char b[EMULATOR_ADDR_TEXT];
  if (o.retired != nullptr ||
      (o.mapping != nullptr && emulator_same_addr(from, &ep->forward_addr) == 0)) {
    // An answer to a socket the NAT has moved away from, or a stranger at a mapping: a NAT
    // lets neither through.
    emulator_counters& c = ep->run->back.count;
    ++c.received;
    ++c.dropped_nat;
    if (trace) {
      printf("[PACKET #%d] Received %zu bytes from %s (server to client)\n", number, n,
             emulator_endpoint_text(from, a));
      printf("[PACKET #%d] DROPPED (%s)\n", number,
             o.retired != nullptr ? "NAT mapping moved or expired" : "not from the server");
    }
    return;
  }
  if (o.mapping != nullptr) {
    lagbox_mapping* m = o.mapping;
    m->last_ms = uasync_now_ms();
    if (trace) {
      printf("[PACKET #%d] Received %zu bytes from %s -> %s (server to client)\n", number, n,
             emulator_endpoint_text(from, a), emulator_endpoint_text(&m->client, b));
    }
    const Way w = back_way(ep);
    Verdict v;
    if (decide(w, bytes, n, number, trace, now_ns, &v)) hold(w, bytes, n, v, &m->client, nullptr);
    return;
  }
  if (trace) {
    printf("[PACKET #%d] Received %zu bytes from %s -> %s%s\n", number, n,
           emulator_endpoint_text(from, a), emulator_endpoint_text(&ep->forward_addr, b),
           direction_note(ep, false));
  }
  lagbox_mapping* via = nullptr;
  if (two_way(ep)) {
    via = mapping_for(ep, from, trace);
    if (via == nullptr) {
      ++ep->run->forward.count.received;
      ++ep->run->forward.count.dropped_queue;
      if (trace) printf("[PACKET #%d] DROPPED (no socket for the client)\n", number);
      return;
    }
    via->last_ms = uasync_now_ms();
  }
  const Way w = forward_way(ep);
  Verdict v;
  if (decide(w, bytes, n, number, trace, now_ns, &v)) hold(w, bytes, n, v, &ep->forward_addr, via);
}

// --quiet: takes every datagram waiting at o's socket (in rounds of recvmmsg) and sends what
// is due at once in batches. A coalesced buffer is taken apart into its datagrams, which
// are numbered and decided one by one, as if each had been received alone. Nothing is
// printed per datagram.
void receive_batches(int fd, const Origin& o) {
  static unsigned char buffers[kReceiveBatch][LAGBOX_PACKET_BYTES];
  static mmsghdr msgs[kReceiveBatch];
  static iovec iov[kReceiveBatch];
  static sockaddr_in6 from[kReceiveBatch];
  alignas(cmsghdr) static unsigned char control[kReceiveBatch][kReceiveControl];
  for (int taken = 0; taken < kReceiveLimit;) {
    for (int i = 0; i < kReceiveBatch; ++i) {
      iov[i].iov_base = buffers[i];
      iov[i].iov_len = sizeof buffers[i];
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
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
      count_drops_of(o, &msgs[i].msg_hdr);
      const size_t total = msgs[i].msg_len;
      if (total == 0) continue;  // nothing to forward
      const size_t seg = segment_size(&msgs[i].msg_hdr);
      const size_t step = seg > 0 && seg < total ? seg : total;
      for (size_t at = 0; at < total; at += step) {
        const size_t n = total - at < step ? total - at : step;
        ++taken;
        arrive(o, buffers[i] + at, n, &from[i], false, now_ns);
      }
    }
    flush_batch();  // before the buffers are filled again
    if (got < kReceiveBatch) return;
  }
}

// The default mode: one datagram per readable event, with its trace lines.
void receive_one(int fd, const Origin& o) {
  static unsigned char buffer[LAGBOX_PACKET_BYTES];  // one loop thread: one buffer
  alignas(cmsghdr) static unsigned char control[kReceiveControl];
  sockaddr_in6 from{};
  iovec iov{buffer, sizeof buffer};
  msghdr h{};
  h.msg_name = &from;
  h.msg_namelen = sizeof from;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &h, 0);
  char a[EMULATOR_ADDR_TEXT];
  if (n >= 0) count_drops_of(o, &h);
  if (n == 0) {
    // A zero-length datagram has been taken off the socket; there is nothing to forward.
    printf("[PACKET] Ignored zero-length datagram from %s\n", emulator_endpoint_text(&from, a));
    return;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvfrom");
    return;
  }
  arrive(o, buffer, static_cast<size_t>(n), &from, true, 0);
}

void origin_readable(int fd, const Origin& o) {
  if (quiet()) {
    receive_batches(fd, o);
  } else {
    receive_one(fd, o);
  }
}

void mapping_readable(int fd, void* user_data) {
  auto* m = static_cast<lagbox_mapping*>(user_data);
  origin_readable(fd, {m->ep, m, nullptr});
}

void retired_readable(int fd, void* user_data) {
  auto* r = static_cast<lagbox_retired*>(user_data);
  origin_readable(fd, {r->ep, nullptr, r});
}

void flush_hook(void* arg) { lagbox_flush(static_cast<emulator_state*>(arg)); }

void print_counters(FILE* out, const emulator_counters& c) {
  fprintf(out,
          "received=%llu forwarded=%llu dropped_rule=%llu dropped_loss=%llu "
          "dropped_queue=%llu dropped_mtu=%llu duplicated=%llu corrupted=%llu held=%llu "
          "bytes=%llu",
          static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.forwarded),
          static_cast<unsigned long long>(c.dropped_rule),
          static_cast<unsigned long long>(c.dropped_loss),
          static_cast<unsigned long long>(c.dropped_queue),
          static_cast<unsigned long long>(c.dropped_mtu),
          static_cast<unsigned long long>(c.duplicated),
          static_cast<unsigned long long>(c.corrupted), static_cast<unsigned long long>(c.held),
          static_cast<unsigned long long>(c.bytes));
}

// An endpoint's run record before lagbox_init and after lagbox_cleanup: nothing counted.
const lagbox_endpoint_run kNotRunning{};

}  // namespace

extern "C" int lagbox_link_prepare(emulator_endpoint* ep) noexcept {
  if (ep->run == nullptr || link_prepare(&ep->settings, &ep->run->forward) != 0) return -1;
  if (ep->settings.reply != 0 && link_prepare(&ep->back.settings, &ep->run->back) != 0) return -1;
  return 0;
}

extern "C" void lagbox_flush(emulator_state*) noexcept { flush_batch(); }

extern "C" int lagbox_has_two_way(const emulator_state* emu) noexcept {
  if (emu == nullptr) return 0;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    if (emu->endpoints[i].settings.reply != 0) return 1;
  }
  return 0;
}

extern "C" int lagbox_nat_sockets(const emulator_endpoint* ep) noexcept {
  if (ep == nullptr || ep->run == nullptr || ep->run->nat == nullptr) return 0;
  int n = 0;
  for (const lagbox_mapping* m = ep->run->nat->live; m != nullptr; m = m->next) ++n;
  for (const lagbox_retired* r = ep->run->nat->retired; r != nullptr; r = r->next) ++n;
  return n;
}

extern "C" void lagbox_nat_rebind(emulator_state* emu) noexcept {
  if (emu == nullptr) return;
  lagbox_flush(emu);
  const uint64_t close_at = uasync_now_ms() + LAGBOX_NAT_GRACE_MS;
  int moved = 0;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    if (!two_way(ep)) continue;
    for (lagbox_mapping* m = ep->run->nat->live; m != nullptr; m = m->next) {
      const char* why = "out of memory";
      void* reg = nullptr;
      const int fd = open_nat_socket(ep, mapping_readable, m, &reg, &why);
      if (fd < 0) {
        char a[EMULATOR_ADDR_TEXT];
        fprintf(stderr, "Warning: rebind: client %s keeps its source (%s)\n",
                emulator_endpoint_text(&m->client, a), why);
        continue;
      }
      // The old socket now counts what reaches it as answers to a moved mapping.
      if (!retire_socket(ep, m->sock, m->reg, m->socket_drops, close_at)) {
        close_nat_socket(ep, m->sock, m->reg);
      }
      m->sock = fd;
      m->reg = reg;
      m->socket_drops = 0;
      m->segment_off = 0;
      ++moved;
    }
  }
  printf("[NAT] Rebound %d mappings to new source ports\n", moved);
}

extern "C" void lagbox_refresh_drops(emulator_state* emu) noexcept {
  if (emu == nullptr) return;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    if (ep->run == nullptr) continue;
    refresh_socket_drops(ep->sock, &ep->run->socket_drops, &ep->run->forward.count.dropped_socket);
    if (ep->run->nat == nullptr) continue;
    for (lagbox_mapping* m = ep->run->nat->live; m != nullptr; m = m->next) {
      refresh_socket_drops(m->sock, &m->socket_drops, &ep->run->back.count.dropped_socket);
    }
    for (lagbox_retired* r = ep->run->nat->retired; r != nullptr; r = r->next) {
      refresh_socket_drops(r->sock, &r->socket_drops, &ep->run->back.count.dropped_socket);
    }
  }
}

extern "C" void lagbox_print_stats(const emulator_state* emu, FILE* out) noexcept {
  if (emu == nullptr || out == nullptr) return;
  char a[EMULATOR_ADDR_TEXT];
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    const lagbox_endpoint_run& run = ep.run != nullptr ? *ep.run : kNotRunning;
    const emulator_counters& c = run.forward.count;
    emulator_endpoint_text(&ep.listen_addr, a);
    fprintf(out, "[STATS] %s ", a);
    print_counters(out, c);
    fprintf(out, " seed=%u", g_lagbox_options.seed);
    // A file of the older form keeps its line as it was while nothing was lost there.
    if (emu->two_way_form != 0 || c.dropped_socket > 0) {
      fprintf(out, " dropped_socket=%llu", static_cast<unsigned long long>(c.dropped_socket));
    }
    fprintf(out, "\n");
    if (ep.settings.reply == 0) continue;
    const emulator_counters& r = run.back.count;
    fprintf(out, "[STATS] %s reply ", a);
    print_counters(out, r);
    fprintf(out, " dropped_socket=%llu dropped_nat=%llu clients=%llu\n",
            static_cast<unsigned long long>(r.dropped_socket),
            static_cast<unsigned long long>(r.dropped_nat),
            static_cast<unsigned long long>(run.nat != nullptr ? run.nat->clients : 0));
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
    if (opened && ep->run == nullptr) {
      ep->run = static_cast<lagbox_endpoint_run*>(calloc(1, sizeof(lagbox_endpoint_run)));
    }
    if (ep->run != nullptr) ep->run->emu = emu;
    bool ready = opened && ep->run != nullptr && lagbox_link_prepare(ep) == 0;
    if (ready && g_lagbox_options.seeded != 0 && emu->two_way_form != 0) {
      // One stream per endpoint and direction: the seed, the endpoint's place, the direction.
      uint64_t mix =
          (static_cast<uint64_t>(g_lagbox_options.seed) << 32) ^ (static_cast<uint64_t>(i) << 1);
      ep->run->forward.stream = splitmix_next(&mix);
      ++mix;
      ep->run->back.stream = splitmix_next(&mix) ^ 0x6c62272e07bb0142ull;
      ep->run->forward.own_stream = ep->run->back.own_stream = 1;
    }
    if (ready && ep->settings.reply != 0) {
      ep->run->nat = static_cast<lagbox_nat*>(calloc(1, sizeof(lagbox_nat)));
      ready = ep->run->nat != nullptr;
    }
    if (!ready) {
      char a[EMULATOR_ADDR_TEXT];
      fprintf(stderr,
              opened ? "Failed to allocate the buffers of endpoint %s\n"
                     : "Failed to create socket for endpoint %s\n",
              emulator_endpoint_text(&ep->listen_addr, a));
      uasync_destroy(emu->ua);
      emu->ua = nullptr;
      return -1;
    }
  }
  if (lagbox_has_two_way(emu) != 0) {
    if (uasync_set_timeout_at(emu->ua, uasync_now_ms() + sweep_interval_ms(emu), emu,
                              nat_sweep_timer) == nullptr) {
      fprintf(stderr, "Failed to set the NAT timer\n");
      uasync_destroy(emu->ua);
      emu->ua = nullptr;
      return -1;
    }
  }
  if (quiet()) uasync_set_pass_hook(emu->ua, flush_hook, emu);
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
  g_out.count = 0;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    if (lagbox_endpoint_run* run = ep->run) {
      if (lagbox_nat* nat = run->nat) {
        while (lagbox_mapping* m = nat->live) {
          nat->live = m->next;
          free_mapping(m);
        }
        while (lagbox_retired* r = nat->retired) {
          nat->retired = r->next;
          close_nat_socket(ep, r->sock, r->reg);
          free(r);
        }
        free(nat);
      }
      free(run->forward.link_finish_ns);
      free(run->back.link_finish_ns);
      free(run);
      ep->run = nullptr;
    }
    if (ep->sock >= 0) {
      close(ep->sock);
      ep->sock = -1;
    }
  }
  if (emu->ua != nullptr) {
    uasync_destroy(emu->ua);
    emu->ua = nullptr;
  }
  emu->initialized = 0;
}

extern "C" void socket_callback(int fd, void* user_data) noexcept {
  auto* ep = static_cast<emulator_endpoint*>(user_data);
  if (ep == nullptr || ep->run == nullptr) return;
  origin_readable(fd, {ep, nullptr, nullptr});
}

extern "C" void send_delayed_packet(void* arg) noexcept {
  auto* packet = static_cast<delayed_packet*>(arg);
  if (packet == nullptr) return;
  if (packet->in_keep != 0) {
    packet->ready = 1;
    release_in_order(run_of(packet->endpoint, packet->back != 0));
    return;
  }
  deliver(packet);
}
