// The batched datagram calls of socket_compat, over real sockets on loopback (IPv4 and IPv6).
// The kernel's sendmmsg is replaced only where a test needs it to refuse or stop midway.
#include <gtest/gtest.h>
#include <haldo/debug_config.h>
#include <haldo/socket_compat.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "socket_compat_internal.h"

namespace {

using haldo_test::count_of;

// A non-blocking UDP socket bound to the family's loopback address on a port the kernel
// picks; *addr is that address.
int bound_socket(int family, socket_addr* addr, socklen_t* len) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  *addr = socket_addr{};
  if (family == AF_INET) {
    addr->sin.sin_family = AF_INET;
    addr->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof(sockaddr_in);
  } else {
    addr->sin6.sin6_family = AF_INET6;
    addr->sin6.sin6_addr = in6addr_loopback;
    *len = sizeof(sockaddr_in6);
  }
  const int big = 4 << 20;  // the whole of a test's burst fits (the kernel caps it)
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(fd, &addr->sa, *len) != 0 || getsockname(fd, &addr->sa, len) != 0 ||
      socket_set_nonblocking(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(const socket_addr& a) {
  return ntohs(a.sa.sa_family == AF_INET ? a.sin.sin_port : a.sin6.sin6_port);
}

// A datagram's bytes: its number in the first four, then a pattern of number and offset.
std::vector<unsigned char> payload(uint32_t seq, size_t len) {
  std::vector<unsigned char> bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>(seq * 7 + i);
  if (len >= 4) memcpy(bytes.data(), &seq, 4);
  return bytes;
}

struct Got {
  std::vector<unsigned char> bytes;
  int truncated;
  socket_addr from;
  socket_addr local;
  unsigned ifindex;
};

// Receives through the batch until `want` datagrams came or about two seconds passed.
std::vector<Got> receive(socket_batch* b, int fd, size_t want, int max = 64) {
  std::vector<Got> got;
  std::vector<socket_datagram> out(static_cast<size_t>(max));
  for (int idle = 0; got.size() < want && idle < 200;) {
    const int n = socket_batch_recv(b, out.data(), max);
    if (n < 0) {
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) == 0) ++idle;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const auto* d = static_cast<unsigned char*>(out[static_cast<size_t>(i)].data);
      const socket_datagram& o = out[static_cast<size_t>(i)];
      got.push_back({std::vector<unsigned char>(d, d + o.len), o.truncated, o.addr, o.local,
                     o.local_ifindex});
    }
  }
  return got;
}

// The sends the batch made through the hook: per message, datagrams-in-one (iovecs) and the
// UDP_SEGMENT size (0: none).
struct SeenMessage {
  size_t iovecs;
  int segment;
};
std::vector<SeenMessage> g_seen;
int g_refuse_errno = 0;     // nonzero: a message with UDP_SEGMENT fails with it
int g_stop_after = -1;      // >= 0: after so many messages in all, EAGAIN
int g_messages_passed = 0;  // messages the hook let through

int segment_of(msghdr* h) {
  if (h->msg_controllen == 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t size = 0;
      memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
  }
  return 0;
}

int hooked_sendmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags) {
  unsigned int pass = vlen;
  if (g_stop_after >= 0) {
    const int left = g_stop_after - g_messages_passed;
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    if (static_cast<unsigned>(left) < pass) pass = static_cast<unsigned>(left);
  }
  if (g_refuse_errno != 0) {
    for (unsigned i = 0; i < pass; ++i) {
      if (segment_of(&msgs[i].msg_hdr) == 0) continue;
      if (i == 0) {
        errno = g_refuse_errno;
        return -1;
      }
      pass = i;  // the kernel sends those before the refused one and reports them
      break;
    }
  }
  const int r = ::sendmmsg(fd, msgs, pass, flags);
  if (r > 0) {
    for (int i = 0; i < r; ++i) {
      g_seen.push_back({msgs[i].msg_hdr.msg_iovlen, segment_of(&msgs[i].msg_hdr)});
    }
    g_messages_passed += r;
  }
  return r;
}

// Replaces sendmmsg for one test and resets the hook's state around it.
struct SendHook {
  SendHook() {
    g_seen.clear();
    g_refuse_errno = 0;
    g_stop_after = -1;
    g_messages_passed = 0;
    haldo::set_sendmmsg(hooked_sendmmsg);
  }
  ~SendHook() { haldo::set_sendmmsg(nullptr); }
  SendHook(const SendHook&) = delete;
  SendHook& operator=(const SendHook&) = delete;
};

// One family's sender and two receivers, A and B; every batch is made by the case.
class BatchPeers : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    tx_ = bound_socket(GetParam(), &tx_addr_, &tx_len_);
    a_ = bound_socket(GetParam(), &a_addr_, &a_len_);
    b_ = bound_socket(GetParam(), &b_addr_, &b_len_);
    if (tx_ < 0 || a_ < 0 || b_ < 0) GTEST_SKIP() << "no loopback for this family";
  }
  void TearDown() override {
    for (socket_batch* b : batches_) socket_batch_destroy(b);
    for (int fd : {tx_, a_, b_}) {
      if (fd >= 0) close(fd);
    }
  }
  socket_batch* batch(int fd, int flags, int capacity = 64, size_t size = 2048) {
    socket_batch* b = socket_batch_create(fd, capacity, size, flags);
    if (b != nullptr) batches_.push_back(b);
    return b;
  }
  // A datagram to `to`, its bytes kept alive in store_.
  socket_datagram to(const socket_addr& addr, socklen_t len, uint32_t seq, size_t size) {
    store_.push_back(payload(seq, size));
    socket_datagram d{};
    d.data = store_.back().data();
    d.len = size;
    d.addr = addr;
    d.addr_len = len;
    return d;
  }
  // Sends every datagram, calling again for what a call leaves.
  void send_all(socket_batch* b, const std::vector<socket_datagram>& d) {
    size_t done = 0;
    for (int tries = 0; done < d.size() && tries < 1000; ++tries) {
      const int n = socket_batch_send(b, d.data() + done, static_cast<int>(d.size() - done));
      ASSERT_TRUE(n > 0 || errno == EAGAIN) << strerror(errno);
      if (n > 0) done += static_cast<size_t>(n);
    }
    ASSERT_EQ(d.size(), done);
  }

  int tx_ = -1, a_ = -1, b_ = -1;
  socket_addr tx_addr_{}, a_addr_{}, b_addr_{};
  socklen_t tx_len_ = 0, a_len_ = 0, b_len_ = 0;
  std::vector<socket_batch*> batches_;
  std::vector<std::vector<unsigned char>> store_;
};

INSTANTIATE_TEST_SUITE_P(Families, BatchPeers, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int>& family) {
                           return family.param == AF_INET ? std::string("IPv4")
                                                          : std::string("IPv6");
                         });

bool same_port(const socket_addr& a, const socket_addr& b) { return port_of(a) == port_of(b); }

// Mixed sizes and destinations, with and without each offload on either side: every
// datagram arrives once, intact, in its destination's order, from the sender's address.
TEST_P(BatchPeers, MixedBatchArrivesIntactInOrderOnceWithEveryOffloadChoice) {
  struct Choice {
    int send_flags;
    int recv_flags;
  };
  const Choice choices[] = {
      {0, 0}, {SOCKET_BATCH_GSO, 0}, {0, SOCKET_BATCH_GRO}, {SOCKET_BATCH_GSO, SOCKET_BATCH_GRO}};
  for (const Choice& c : choices) {
    SCOPED_TRACE("send " + std::to_string(c.send_flags) + " recv " + std::to_string(c.recv_flags));
    socket_batch* tx = batch(tx_, c.send_flags);
    socket_batch* ra = batch(a_, c.recv_flags);
    socket_batch* rb = batch(b_, c.recv_flags);
    ASSERT_TRUE(tx && ra && rb);
    EXPECT_EQ(c.send_flags, socket_batch_offloads(tx));
    EXPECT_EQ(c.recv_flags, socket_batch_offloads(ra));
    // Runs of one size with a shorter last, lone sizes, a switch of destination inside a
    // run of one size, a longer datagram after a run, 1-byte and 0-byte datagrams.
    struct Piece {
      bool to_a;
      size_t size;
      int count;
    };
    const Piece plan[] = {{true, 1200, 7}, {true, 700, 1},  {true, 1200, 3}, {false, 1200, 4},
                          {true, 1200, 2}, {true, 1400, 1}, {false, 64, 70}, {false, 1, 2},
                          {true, 0, 1},    {true, 333, 1},  {false, 1500, 3}};
    std::vector<socket_datagram> out;
    std::vector<std::vector<unsigned char>> want_a, want_b;
    uint32_t seq = 0;
    store_.reserve(200);
    for (const Piece& p : plan) {
      for (int i = 0; i < p.count; ++i, ++seq) {
        out.push_back(p.to_a ? to(a_addr_, a_len_, seq, p.size) : to(b_addr_, b_len_, seq, p.size));
        (p.to_a ? want_a : want_b).push_back(store_.back());
      }
    }
    g_seen.clear();
    {
      SendHook hook;
      send_all(tx, out);
      if (c.send_flags != 0) {
        // Grouped: the 7 + 1 run to A is one message of segment 1200, and the 64-byte run
        // to B is two (64 segments at most).
        ASSERT_FALSE(g_seen.empty());
        EXPECT_EQ(8u, g_seen[0].iovecs);
        EXPECT_EQ(1200, g_seen[0].segment);
        size_t segmented = 0;
        for (const SeenMessage& m : g_seen) segmented += m.segment != 0 ? 1 : 0;
        EXPECT_GE(segmented, 5u);
        EXPECT_LT(g_seen.size(), out.size() / 4);
      } else {
        EXPECT_EQ(out.size(), g_seen.size());
      }
    }
    const std::vector<Got> got_a = receive(ra, a_, want_a.size());
    const std::vector<Got> got_b = receive(rb, b_, want_b.size());
    ASSERT_EQ(want_a.size(), got_a.size());
    ASSERT_EQ(want_b.size(), got_b.size());
    for (size_t i = 0; i < want_a.size(); ++i) {
      EXPECT_EQ(want_a[i], got_a[i].bytes) << "A " << i;
      EXPECT_EQ(0, got_a[i].truncated);
      EXPECT_TRUE(same_port(tx_addr_, got_a[i].from));
      EXPECT_EQ(GetParam(), got_a[i].from.sa.sa_family);
    }
    for (size_t i = 0; i < want_b.size(); ++i) EXPECT_EQ(want_b[i], got_b[i].bytes) << "B " << i;
    std::vector<socket_datagram> none(4);
    EXPECT_EQ(-1, socket_batch_recv(ra, none.data(), 4));  // nothing more, nothing twice
    EXPECT_EQ(-1, socket_batch_recv(rb, none.data(), 4));
    store_.clear();
  }
}

TEST_P(BatchPeers, DatagramLongerThanTheBufferIsReportedCutShort) {
  socket_batch* tx = batch(tx_, 0);
  socket_batch* rx = batch(a_, 0, 8, 100);
  ASSERT_TRUE(tx && rx);
  send_all(tx,
           {to(a_addr_, a_len_, 1, 300), to(a_addr_, a_len_, 2, 100), to(a_addr_, a_len_, 3, 50)});
  const std::vector<Got> got = receive(rx, a_, 3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(100u, got[0].bytes.size());
  EXPECT_EQ(1, got[0].truncated);
  EXPECT_EQ(std::vector<unsigned char>(store_[0].begin(), store_[0].begin() + 100), got[0].bytes);
  EXPECT_EQ(store_[1], got[1].bytes);
  EXPECT_EQ(0, got[1].truncated);  // exactly the buffer: whole
  EXPECT_EQ(store_[2], got[2].bytes);
  EXPECT_EQ(0, got[2].truncated);
}

// One segmented send arrives coalesced at a receiver with receive offload; the batch splits
// it into the datagrams it holds, also across calls when they do not fit in one.
TEST_P(BatchPeers, CoalescedBufferIsSplitIntoItsDatagramsAcrossCalls) {
  socket_batch* rx = batch(a_, SOCKET_BATCH_GRO);
  ASSERT_TRUE(rx);
  ASSERT_EQ(SOCKET_BATCH_GRO, socket_batch_offloads(rx));
  // Six datagrams in one buffer: five of 1000 bytes and a last of 300.
  std::vector<unsigned char> whole;
  std::vector<std::vector<unsigned char>> parts;
  for (uint32_t i = 0; i < 6; ++i) {
    parts.push_back(payload(i, i < 5 ? 1000 : 300));
    whole.insert(whole.end(), parts.back().begin(), parts.back().end());
  }
  iovec iov{whole.data(), whole.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = &a_addr_;
  h.msg_namelen = a_len_;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = 1000;
  memcpy(CMSG_DATA(c), &segment, sizeof segment);
  ASSERT_EQ(static_cast<ssize_t>(whole.size()), sendmsg(tx_, &h, 0)) << strerror(errno);
  // Four fit in the first call; the other two come from the same buffer in the next.
  const std::vector<Got> first = receive(rx, a_, 4, 4);
  ASSERT_EQ(4u, first.size());
  std::vector<socket_datagram> out(8);
  const int n = socket_batch_recv(rx, out.data(), 8);
  ASSERT_EQ(2, n);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i], first[i].bytes);
    EXPECT_TRUE(same_port(tx_addr_, first[i].from));
  }
  EXPECT_EQ(parts[4], std::vector<unsigned char>(static_cast<unsigned char*>(out[0].data),
                                                 static_cast<unsigned char*>(out[0].data) + 1000));
  EXPECT_EQ(300u, out[1].len);
  EXPECT_EQ(0, memcmp(parts[5].data(), out[1].data, 300));
  EXPECT_TRUE(same_port(tx_addr_, out[1].addr));
  EXPECT_EQ(-1, socket_batch_recv(rx, out.data(), 8));
  EXPECT_EQ(EAGAIN, errno);
}

// A coalesced receive forwarded with segmentation offload leaves as it came: one message,
// one run of bytes, the same segment size, and the receiver gets the same datagrams.
TEST_P(BatchPeers, CoalescedReceiveForwardedLeavesAsOneMessage) {
  socket_batch* in = batch(a_, SOCKET_BATCH_GRO);
  socket_batch* fwd = batch(a_, SOCKET_BATCH_GSO);
  socket_batch* rx = batch(b_, 0);
  ASSERT_TRUE(in && fwd && rx);
  std::vector<socket_datagram> out;
  for (uint32_t i = 0; i < 9; ++i) out.push_back(to(a_addr_, a_len_, i, i < 8 ? 1000 : 10));
  send_all(batch(tx_, SOCKET_BATCH_GSO), out);
  std::vector<socket_datagram> got(64);
  int n = 0;
  for (int i = 0; i < 200 && n < 9; ++i) {
    const int r = socket_batch_recv(in, got.data() + n, 64 - n);
    if (r > 0) {
      n += r;
    } else {
      pollfd p{a_, POLLIN, 0};
      poll(&p, 1, 10);
    }
  }
  ASSERT_EQ(9, n);
  for (int i = 0; i < n; ++i) {
    got[static_cast<size_t>(i)].addr = b_addr_;
    got[static_cast<size_t>(i)].addr_len = b_len_;
  }
  {
    SendHook hook;
    ASSERT_EQ(9, socket_batch_send(fwd, got.data(), 9));
    ASSERT_EQ(1u, g_seen.size());
    EXPECT_EQ(1u, g_seen[0].iovecs);
    EXPECT_EQ(1000, g_seen[0].segment);
  }
  const std::vector<Got> arrived = receive(rx, b_, 9);
  ASSERT_EQ(9u, arrived.size());
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(store_[i], arrived[i].bytes) << i;
}

// The kernel (here the hook) refuses segmentation offload: the same datagrams go again
// without it, in order, none lost and none twice, and the offload stays off.
TEST_P(BatchPeers, RefusedSegmentationFallsBackWithNothingLostOrDoubled) {
  for (const int err : {EIO, EINVAL, ENOPROTOOPT, EOPNOTSUPP}) {
    SCOPED_TRACE(strerror(err));
    socket_batch* tx = batch(tx_, SOCKET_BATCH_GSO);
    socket_batch* rx = batch(a_, 0);
    ASSERT_EQ(SOCKET_BATCH_GSO, socket_batch_offloads(tx));
    // A lone datagram first (it passes), then a run that would be segmented.
    std::vector<socket_datagram> out = {to(b_addr_, b_len_, 100, 50)};
    for (uint32_t i = 0; i < 12; ++i) out.push_back(to(a_addr_, a_len_, i, 800));
    haldo_test::LogCapture capture(DEBUG_LEVEL_WARN);
    {
      SendHook hook;
      g_refuse_errno = err;
      EXPECT_EQ(13, socket_batch_send(tx, out.data(), static_cast<int>(out.size())));
      EXPECT_EQ(0, socket_batch_offloads(tx));
      for (const SeenMessage& m : g_seen) EXPECT_EQ(0, m.segment);
      EXPECT_EQ(13u, g_seen.size());
      // Later sends go without it from the start, and warn no more.
      std::vector<socket_datagram> more;
      for (uint32_t i = 12; i < 16; ++i) more.push_back(to(a_addr_, a_len_, i, 800));
      EXPECT_EQ(4, socket_batch_send(tx, more.data(), 4));
      EXPECT_EQ(17u, g_seen.size());
    }
    const std::string text = capture.text();
    EXPECT_EQ(1, count_of(text, "WARN"));
    EXPECT_NE(std::string::npos,
              text.find(std::string("UDP_SEGMENT refused, sending without segmentation "
                                    "offload: ") +
                        strerror(err)));
    const std::vector<Got> got = receive(rx, a_, 16);
    ASSERT_EQ(16u, got.size());
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(payload(i, 800), got[i].bytes) << i;
    std::vector<socket_datagram> none(4);
    EXPECT_EQ(-1, socket_batch_recv(rx, none.data(), 4));
    char drain[64];
    while (recv(b_, drain, sizeof drain, 0) > 0) {
    }
    store_.clear();
  }
}

// The socket buffer fills midway (the hook answers EAGAIN): the call says how many left,
// the rest are the caller's and go in order on the next call.
TEST_P(BatchPeers, EagainMidwayLeavesTheRestToTheCaller) {
  for (const int flags : {0, SOCKET_BATCH_GSO}) {
    SCOPED_TRACE(flags);
    socket_batch* tx = batch(tx_, flags);
    socket_batch* rx = batch(a_, 0);
    std::vector<socket_datagram> out;
    for (uint32_t i = 0; i < 10; ++i) out.push_back(to(a_addr_, a_len_, i, i < 6 ? 500 : 600 + i));
    {
      SendHook hook;
      g_stop_after = 0;
      EXPECT_EQ(-1, socket_batch_send(tx, out.data(), 10));
      EXPECT_EQ(EAGAIN, errno);
      g_stop_after = flags != 0 ? 1 : 4;  // one message of six, or four single ones
      const int sent = socket_batch_send(tx, out.data(), 10);
      EXPECT_EQ(flags != 0 ? 6 : 4, sent);
      EXPECT_EQ(EAGAIN, errno);
      g_stop_after = -1;
      EXPECT_EQ(10 - sent, socket_batch_send(tx, out.data() + sent, 10 - sent));
    }
    const std::vector<Got> got = receive(rx, a_, 10);
    ASSERT_EQ(10u, got.size());
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(store_[i], got[i].bytes) << i;
    store_.clear();
  }
}

// A server that asks for local addresses learns where each datagram arrived and answers from
// there; the client sees the answer come from the address it sent to.
TEST_P(BatchPeers, LocalAddressOptionAnswersFromTheAddressReached) {
  socket_batch* server = batch(a_, SOCKET_BATCH_LOCAL_ADDR);
  socket_batch* client = batch(tx_, 0);
  ASSERT_TRUE(server && client);
  ASSERT_EQ(SOCKET_BATCH_LOCAL_ADDR, socket_batch_offloads(server));
  send_all(client, {to(a_addr_, a_len_, 7, 40)});
  std::vector<socket_datagram> in(4);
  int n = -1;
  for (int i = 0; i < 200 && n < 0; ++i) {
    n = socket_batch_recv(server, in.data(), 4);
    if (n < 0) {
      pollfd p{a_, POLLIN, 0};
      poll(&p, 1, 10);
    }
  }
  ASSERT_EQ(1, n);
  const socket_datagram& q = in[0];
  ASSERT_EQ(GetParam(), q.local.sa.sa_family);
  if (GetParam() == AF_INET) {
    EXPECT_EQ(htonl(INADDR_LOOPBACK), q.local.sin.sin_addr.s_addr);
  } else {
    EXPECT_EQ(0, memcmp(&in6addr_loopback, &q.local.sin6.sin6_addr, sizeof(in6_addr)));
  }
  EXPECT_EQ(if_nametoindex("lo"), q.local_ifindex);
  // The answer carries the request's local address and interface as its source.
  socket_datagram answer = q;
  std::vector<unsigned char> bytes = payload(8, 30);
  answer.data = bytes.data();
  answer.len = bytes.size();
  {
    SendHook hook;
    ASSERT_EQ(1, socket_batch_send(server, &answer, 1));
  }
  const std::vector<Got> got = receive(client, tx_, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(bytes, got[0].bytes);
  EXPECT_TRUE(same_port(a_addr_, got[0].from));
  EXPECT_EQ(AF_UNSPEC, got[0].local.sa.sa_family);  // the client did not ask
}

TEST(SocketBatch, BadArgumentsAreRefusedClearly) {
  haldo_test::LogCapture capture(DEBUG_LEVEL_ERROR);
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_EQ(nullptr, socket_batch_create(udp, 0, 100, 0));
  EXPECT_EQ(nullptr, socket_batch_create(udp, 1025, 100, 0));
  EXPECT_EQ(nullptr, socket_batch_create(udp, 8, 0, 0));
  EXPECT_EQ(nullptr, socket_batch_create(udp, 8, 65536, 0));
  EXPECT_EQ(nullptr, socket_batch_create(fds[0], 8, 100, 0));  // not a socket
  EXPECT_EQ(nullptr, socket_batch_create(-1, 8, 100, 0));
  const std::string text = capture.text();
  EXPECT_EQ(6, count_of(text, "ERROR"));
  EXPECT_NE(std::string::npos, text.find("Invalid batch: capacity 0, datagram size 100"));
  EXPECT_NE(std::string::npos, text.find("getsockname failed: Socket operation on non-socket"));
  socket_batch* b = socket_batch_create(udp, 8, 100, 0);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(8, socket_batch_capacity(b));
  socket_datagram d{};
  errno = 0;
  EXPECT_EQ(-1, socket_batch_recv(b, &d, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, socket_batch_recv(nullptr, &d, 1));
  EXPECT_EQ(-1, socket_batch_send(b, nullptr, 1));
  EXPECT_EQ(-1, socket_batch_send(b, &d, 0));
  EXPECT_EQ(-1, socket_batch_offloads(nullptr));
  EXPECT_EQ(-1, socket_batch_capacity(nullptr));
  socket_batch_destroy(b);
  socket_batch_destroy(nullptr);
  close(udp);
  close(fds[0]);
  close(fds[1]);
}

// A socket that is not UDP takes no UDP offload: the batch is made, says so, and each
// refusal is one WARN line.
TEST(SocketBatch, RefusedOffloadsAreReportedOff) {
  haldo_test::LogCapture capture(DEBUG_LEVEL_WARN);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  socket_batch* b = socket_batch_create(tcp, 4, 100, SOCKET_BATCH_GSO | SOCKET_BATCH_GRO);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, socket_batch_offloads(b));
  socket_batch_destroy(b);
  close(tcp);
  const std::string text = capture.text();
  EXPECT_EQ(2, count_of(text, "WARN"));
  EXPECT_NE(std::string::npos, text.find("UDP_SEGMENT failed: "));
  EXPECT_NE(std::string::npos, text.find("UDP_GRO failed: "));
}

}  // namespace
