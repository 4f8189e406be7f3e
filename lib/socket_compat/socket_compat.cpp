#define U_MODULE "socket_compat"

#include <fcntl.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/socket_compat.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fd_util.h"
#include "common/u_module.h"
#include "socket_compat/socket_compat_internal.h"

U_ASSERT_MODULE_NAME();

static_assert(sizeof(socket_t) == sizeof(int), "a handle is the descriptor number");

extern "C" int socket_platform_init(void) noexcept {
  DEBUG_INFO(DEBUG_CATEGORY_SOCKET, "POSIX socket subsystem ready");
  return 0;
}

extern "C" void socket_platform_cleanup(void) noexcept {
  DEBUG_INFO(DEBUG_CATEGORY_SOCKET, "POSIX socket cleanup completed");
}

extern "C" int socket_set_nonblocking(socket_t sock) noexcept {
  const char* const failed = haldo::add_nonblocking(sock);
  if (failed == nullptr) return 0;
  const int err = errno;  // the filter and the formatter may touch errno
  DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "fcntl(%s) failed: %s", failed, strerror(err));
  return -1;
}

extern "C" int socket_close_wrapper(socket_t sock) noexcept { return close(sock); }

extern "C" const char* socket_strerror(int err) noexcept { return strerror(err); }

extern "C" socket_t socket_create_udp(int family) noexcept {
  const socket_t sock = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == -1) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "socket(SOCK_DGRAM) failed: %s", strerror(err));
    return -1;
  }
  DEBUG_DEBUG(DEBUG_CATEGORY_SOCKET, "Created UDP socket: %ld", static_cast<long>(sock));
  return sock;
}

extern "C" int socket_set_buffers(socket_t sock, int sndbuf, int rcvbuf) noexcept {
  int result = 0;
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "SO_SNDBUF failed: %s", strerror(err));
    result = -1;
  }
  // The receive size is applied even when the send size was refused.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "SO_RCVBUF failed: %s", strerror(err));
    result = -1;
  }
  return result;
}

extern "C" int socket_set_reuseaddr(socket_t sock, int reuse) noexcept {
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0) return 0;
  const int err = errno;
  DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "SO_REUSEADDR failed: %s", strerror(err));
  return -1;
}

extern "C" int socket_bind_to_device(socket_t sock, const char* ifname) noexcept {
  (void)sock;
  (void)ifname;
  DEBUG_DEBUG(DEBUG_CATEGORY_SOCKET, "SO_BINDTODEVICE not available");
  return -1;
}

extern "C" int socket_set_mark(socket_t sock, int mark) noexcept {
  (void)sock;
  (void)mark;
  DEBUG_DEBUG(DEBUG_CATEGORY_SOCKET, "SO_MARK not available");
  return -1;
}

extern "C" ssize_t socket_sendto(socket_t sock, const void* buf, size_t len, struct sockaddr* dest,
                                 socklen_t dest_len) noexcept {
  return sendto(sock, buf, len, 0, dest, dest_len);
}

extern "C" ssize_t socket_recvfrom(socket_t sock, void* buf, size_t len, struct sockaddr* src,
                                   socklen_t* src_len) noexcept {
  return recvfrom(sock, buf, len, 0, src, src_len);
}

// ---- Batched datagrams -------------------------------------------------------------------

namespace {

constexpr int kMaxCapacity = 1024;
constexpr size_t kMaxDatagram = 65535;
// One segmented send: at most 64 segments, and the whole within one IPv4 UDP datagram
// (65535 - 20 - 8 payload bytes; IPv6 would allow 20 more, the smaller limit serves both).
constexpr int kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

// Control-message room of one message: received, a UDP_GRO segment size (int) and the
// arrival address of either family; sent, a UDP_SEGMENT size (uint16_t) and a source address.
constexpr size_t kRecvCmsgSpace =
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
constexpr size_t kSendCmsgSpace = CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));

haldo::SendmmsgFunction send_messages = ::sendmmsg;  // tests may replace it

constexpr size_t align_up(size_t n) {
  return (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

}  // namespace

// One block holds the record and every array, carved at creation; nothing is allocated after.
struct socket_batch {
  socket_t sock;
  int family;       // of the socket: AF_INET or AF_INET6
  int capacity;     // datagrams per call, either way
  int flags;        // SOCKET_BATCH_* on now
  size_t buf_size;  // bytes of each receive buffer

  // Receive: capacity messages, each with its buffer, source and control room.
  mmsghdr* rmsgs;
  iovec* riov;
  socket_addr* rnames;
  unsigned char* rcmsg;  // capacity * kRecvCmsgSpace
  unsigned char* rbufs;  // capacity * buf_size
  // Messages of the last recvmmsg not yet handed out in full: message pend_msg from byte
  // pend_off on, up to pend_count.
  int pend_count;
  int pend_msg;
  size_t pend_off;

  // Send: up to capacity messages over capacity iovecs (one per datagram).
  mmsghdr* smsgs;
  iovec* siov;
  unsigned char* scmsg;  // capacity * kSendCmsgSpace
  int* sdgrams;          // datagrams in each message
};

namespace {

bool same_destination(const socket_datagram& a, const socket_datagram& b) {
  if (a.addr_len != b.addr_len || a.addr.sa.sa_family != b.addr.sa.sa_family) return false;
  if (a.addr.sa.sa_family == AF_INET) {
    return a.addr.sin.sin_port == b.addr.sin.sin_port &&
           a.addr.sin.sin_addr.s_addr == b.addr.sin.sin_addr.s_addr;
  }
  if (a.addr.sa.sa_family == AF_INET6) {
    return a.addr.sin6.sin6_port == b.addr.sin6.sin6_port &&
           a.addr.sin6.sin6_scope_id == b.addr.sin6.sin6_scope_id &&
           memcmp(&a.addr.sin6.sin6_addr, &b.addr.sin6.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return memcmp(&a.addr, &b.addr, a.addr_len < sizeof a.addr ? a.addr_len : sizeof a.addr) == 0;
}

bool same_source(const socket_datagram& a, const socket_datagram& b) {
  if (a.local.sa.sa_family != b.local.sa.sa_family || a.local_ifindex != b.local_ifindex)
    return false;
  if (a.local.sa.sa_family == AF_INET)
    return a.local.sin.sin_addr.s_addr == b.local.sin.sin_addr.s_addr;
  if (a.local.sa.sa_family == AF_INET6)
    return memcmp(&a.local.sin6.sin6_addr, &b.local.sin6.sin6_addr, sizeof(in6_addr)) == 0;
  return true;  // both AF_UNSPEC: the kernel's choice
}

// Errors with which a kernel or a device refuses segmentation offload itself (no checksum
// offload on the device, an older kernel, a segment size the path cannot carry).
bool refuses_segmentation(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

void put_cmsg(msghdr* h, size_t* used, int level, int type, const void* data, size_t len) {
  auto* c = reinterpret_cast<cmsghdr*>(static_cast<unsigned char*>(h->msg_control) + *used);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(len);
  memcpy(CMSG_DATA(c), data, len);
  *used += CMSG_SPACE(len);
}

// Lays out the messages for d[0..n-1]: one per datagram, or with segmentation offload one
// per group of consecutive datagrams of one destination and one size (the last may be
// shorter). Returns the number of messages; b->sdgrams[m] says how many datagrams each has.
int build_messages(socket_batch* b, const socket_datagram* d, int n) {
  const bool segment = (b->flags & SOCKET_BATCH_GSO) != 0;
  const bool local = (b->flags & SOCKET_BATCH_LOCAL_ADDR) != 0;
  int m = 0;
  int v = 0;
  for (int i = 0; i < n; ++m) {
    const socket_datagram& first = d[i];
    int group = 1;
    if (segment && first.len > 0 && first.len <= kMaxSegmentedBytes) {
      size_t total = first.len;
      while (i + group < n && group < kMaxSegments) {
        const socket_datagram& next = d[i + group];
        if (next.len == 0 || next.len > first.len || total + next.len > kMaxSegmentedBytes) break;
        if (!same_destination(first, next) || (local && !same_source(first, next))) break;
        total += next.len;
        ++group;
        if (next.len < first.len) break;  // a shorter datagram ends its group
      }
    }
    // Datagrams that lie back to back (those of one coalesced receive) share one iovec:
    // the kernel then copies one run of bytes, as for the buffer it once received.
    int iovs = 0;
    for (int k = 0; k < group; ++k) {
      iovec* last = iovs > 0 ? &b->siov[v + iovs - 1] : nullptr;
      if (last != nullptr &&
          static_cast<unsigned char*>(last->iov_base) + last->iov_len == d[i + k].data) {
        last->iov_len += d[i + k].len;
      } else {
        b->siov[v + iovs++] = iovec{d[i + k].data, d[i + k].len};
      }
    }
    msghdr& h = b->smsgs[m].msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<socket_addr*>(&first.addr);
    h.msg_namelen = first.addr_len;
    h.msg_iov = b->siov + v;
    h.msg_iovlen = static_cast<size_t>(iovs);
    h.msg_control = b->scmsg + static_cast<size_t>(m) * kSendCmsgSpace;
    size_t used = 0;
    if (group > 1) {
      const auto size = static_cast<uint16_t>(first.len);  // the kernel takes exactly a u16
      put_cmsg(&h, &used, SOL_UDP, UDP_SEGMENT, &size, sizeof size);
    }
    if (local && first.local.sa.sa_family == AF_INET) {
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(first.local_ifindex);
      info.ipi_spec_dst = first.local.sin.sin_addr;
      put_cmsg(&h, &used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    } else if (local && first.local.sa.sa_family == AF_INET6) {
      in6_pktinfo info{};
      info.ipi6_addr = first.local.sin6.sin6_addr;
      info.ipi6_ifindex = first.local_ifindex;
      put_cmsg(&h, &used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
    h.msg_controllen = used;
    if (used == 0) h.msg_control = nullptr;
    b->sdgrams[m] = group;
    i += group;
    v += iovs;
  }
  return m;
}

// What one received message says beside its bytes: its segment size (0: one datagram) and
// the address it arrived at.
struct ReceivedInfo {
  size_t segment = 0;
  socket_addr local{};
  unsigned int ifindex = 0;
};

ReceivedInfo read_cmsgs(msghdr* h) {
  ReceivedInfo info;
  if (h->msg_controllen == 0) return info;
  for (cmsghdr* c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) info.segment = static_cast<size_t>(size);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo p;
      memcpy(&p, CMSG_DATA(c), sizeof p);
      info.local.sin.sin_family = AF_INET;
      info.local.sin.sin_addr = p.ipi_addr;
      info.ifindex = static_cast<unsigned int>(p.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo p;
      memcpy(&p, CMSG_DATA(c), sizeof p);
      info.local.sin6.sin6_family = AF_INET6;
      info.local.sin6.sin6_addr = p.ipi6_addr;
      info.ifindex = p.ipi6_ifindex;
    }
  }
  return info;
}

// Hands out the datagrams of the messages still pending, splitting coalesced ones, into
// out[0..max-1]; what does not fit stays pending.
int hand_out(socket_batch* b, socket_datagram* out, int max) {
  int n = 0;
  while (n < max && b->pend_msg < b->pend_count) {
    mmsghdr& msg = b->rmsgs[b->pend_msg];
    const ReceivedInfo info = read_cmsgs(&msg.msg_hdr);
    const size_t len = msg.msg_len;
    const bool cut = (msg.msg_hdr.msg_flags & MSG_TRUNC) != 0;
    unsigned char* const base = b->rbufs + static_cast<size_t>(b->pend_msg) * b->buf_size;
    const size_t step = info.segment > 0 && info.segment < len ? info.segment : len;
    do {
      socket_datagram& d = out[n++];
      const size_t this_len = step < len - b->pend_off ? step : len - b->pend_off;
      d.data = base + b->pend_off;
      d.len = this_len;
      b->pend_off += this_len;
      d.truncated = cut && b->pend_off >= len ? 1 : 0;  // only the last piece was cut
      d.addr_len = msg.msg_hdr.msg_namelen;
      d.addr = b->rnames[b->pend_msg];
      d.local = info.local;
      d.local_ifindex = info.ifindex;
    } while (n < max && b->pend_off < len);
    if (b->pend_off >= len) {
      ++b->pend_msg;
      b->pend_off = 0;
    }
  }
  return n;
}

// One WARN line for an offload the kernel refused at creation; errno tells why.
void warn_refused(const char* option) {
  const int err = errno;
  DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "%s failed: %s", option, strerror(err));
}

bool set_flag(socket_t sock, int level, int name) {
  const int on = 1;
  return setsockopt(sock, level, name, &on, sizeof on) == 0;
}

}  // namespace

void haldo::set_sendmmsg(SendmmsgFunction function) noexcept {
  send_messages = function != nullptr ? function : ::sendmmsg;
}

extern "C" socket_batch* socket_batch_create(socket_t sock, int capacity, size_t datagram_size,
                                             int flags) noexcept {
  if (capacity < 1 || capacity > kMaxCapacity || datagram_size < 1 ||
      datagram_size > kMaxDatagram) {
    DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "Invalid batch: capacity %d, datagram size %zu", capacity,
                datagram_size);
    return nullptr;
  }
  sockaddr_storage name{};
  socklen_t name_len = sizeof name;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&name), &name_len) != 0) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "getsockname failed: %s", strerror(err));
    return nullptr;
  }
  if (name.ss_family != AF_INET && name.ss_family != AF_INET6) {
    DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "Batch needs an IPv4 or IPv6 socket, not family %d",
                static_cast<int>(name.ss_family));
    return nullptr;
  }
  // A coalesced buffer may hold up to 64 KiB: smaller buffers would cut it.
  const size_t buf_size = (flags & SOCKET_BATCH_GRO) != 0 ? kMaxDatagram : datagram_size;
  const auto cap = static_cast<size_t>(capacity);
  size_t at = align_up(sizeof(socket_batch));
  // The offset of the next array of cap elements of size bytes; the next one starts aligned.
  const auto array_of = [&at, cap](size_t size) {
    const size_t start = at;
    at = align_up(at + cap * size);
    return start;
  };
  const size_t rmsgs_at = array_of(sizeof(mmsghdr));
  const size_t riov_at = array_of(sizeof(iovec));
  const size_t rnames_at = array_of(sizeof(socket_addr));
  const size_t rcmsg_at = array_of(kRecvCmsgSpace);
  const size_t smsgs_at = array_of(sizeof(mmsghdr));
  const size_t siov_at = array_of(sizeof(iovec));
  const size_t scmsg_at = array_of(kSendCmsgSpace);
  const size_t sdgrams_at = array_of(sizeof(int));
  const size_t rbufs_at = at;
  at += cap * buf_size;
  auto* const block = static_cast<unsigned char*>(u_malloc(static_cast<uint32_t>(at)));
  if (block == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "No memory for a batch of %d datagrams", capacity);
    return nullptr;
  }
  auto* const b = reinterpret_cast<socket_batch*>(block);
  *b = socket_batch{};
  b->sock = sock;
  b->family = name.ss_family;
  b->capacity = capacity;
  b->buf_size = buf_size;
  b->rmsgs = reinterpret_cast<mmsghdr*>(block + rmsgs_at);
  b->riov = reinterpret_cast<iovec*>(block + riov_at);
  b->rnames = reinterpret_cast<socket_addr*>(block + rnames_at);
  b->rcmsg = block + rcmsg_at;
  b->smsgs = reinterpret_cast<mmsghdr*>(block + smsgs_at);
  b->siov = reinterpret_cast<iovec*>(block + siov_at);
  b->scmsg = block + scmsg_at;
  b->sdgrams = reinterpret_cast<int*>(block + sdgrams_at);
  b->rbufs = block + rbufs_at;
  memset(b->scmsg, 0, cap * kSendCmsgSpace);

  if ((flags & SOCKET_BATCH_GSO) != 0) {
    // A kernel that knows UDP_SEGMENT answers for it; one that does not, refuses the name.
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(sock, SOL_UDP, UDP_SEGMENT, &size, &len) == 0) {
      b->flags |= SOCKET_BATCH_GSO;
    } else {
      warn_refused("UDP_SEGMENT");
    }
  }
  if ((flags & SOCKET_BATCH_GRO) != 0) {
    if (set_flag(sock, SOL_UDP, UDP_GRO)) {
      b->flags |= SOCKET_BATCH_GRO;
    } else {
      warn_refused("UDP_GRO");
    }
  }
  if ((flags & SOCKET_BATCH_LOCAL_ADDR) != 0) {
    if (b->family == AF_INET) {
      if (set_flag(sock, IPPROTO_IP, IP_PKTINFO)) {
        b->flags |= SOCKET_BATCH_LOCAL_ADDR;
      } else {
        warn_refused("IP_PKTINFO");
      }
    } else if (set_flag(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO)) {
      // IPv4 peers of a dual-stack socket arrive with IP_PKTINFO; a v6-only socket has none.
      (void)set_flag(sock, IPPROTO_IP, IP_PKTINFO);
      b->flags |= SOCKET_BATCH_LOCAL_ADDR;
    } else {
      warn_refused("IPV6_RECVPKTINFO");
    }
  }
  return b;
}

extern "C" void socket_batch_destroy(socket_batch* batch) noexcept {
  if (batch != nullptr) u_free(batch);
}

extern "C" int socket_batch_offloads(const socket_batch* batch) noexcept {
  return batch != nullptr ? batch->flags : -1;
}

extern "C" int socket_batch_capacity(const socket_batch* batch) noexcept {
  return batch != nullptr ? batch->capacity : -1;
}

extern "C" int socket_batch_recv(socket_batch* batch, socket_datagram* out, int max) noexcept {
  if (batch == nullptr || out == nullptr || max < 1) {
    errno = EINVAL;
    return -1;
  }
  socket_batch* const b = batch;
  if (b->pend_msg < b->pend_count) return hand_out(b, out, max);
  const int want = max < b->capacity ? max : b->capacity;
  const bool control = (b->flags & (SOCKET_BATCH_GRO | SOCKET_BATCH_LOCAL_ADDR)) != 0;
  for (int i = 0; i < want; ++i) {
    const auto at = static_cast<size_t>(i);
    b->riov[i] = iovec{b->rbufs + at * b->buf_size, b->buf_size};
    msghdr& h = b->rmsgs[i].msg_hdr;
    h.msg_name = &b->rnames[i];
    h.msg_namelen = sizeof(socket_addr);
    h.msg_iov = &b->riov[i];
    h.msg_iovlen = 1;
    h.msg_control = control ? b->rcmsg + at * kRecvCmsgSpace : nullptr;
    h.msg_controllen = control ? kRecvCmsgSpace : 0;
    h.msg_flags = 0;
    b->rmsgs[i].msg_len = 0;
  }
  const int got = recvmmsg(b->sock, b->rmsgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (got <= 0) {
    b->pend_count = 0;
    b->pend_msg = 0;
    return -1;  // errno is recvmmsg's
  }
  b->pend_count = got;
  b->pend_msg = 0;
  b->pend_off = 0;
  return hand_out(b, out, max);
}

extern "C" int socket_batch_send(socket_batch* batch, const socket_datagram* dgrams,
                                 int count) noexcept {
  if (batch == nullptr || dgrams == nullptr || count < 1) {
    errno = EINVAL;
    return -1;
  }
  socket_batch* const b = batch;
  const int n = count < b->capacity ? count : b->capacity;
  int sent = 0;
  while (sent < n) {
    const int messages = build_messages(b, dgrams + sent, n - sent);
    int done = 0;
    bool rebuild = false;
    while (done < messages) {
      const int r =
          send_messages(b->sock, b->smsgs + done, static_cast<unsigned>(messages - done), 0);
      if (r > 0) {
        for (int k = done; k < done + r; ++k) sent += b->sdgrams[k];
        done += r;
        continue;
      }
      const int err = r < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (b->sdgrams[done] > 1 && refuses_segmentation(err)) {
        // Nothing of message `done` left: send it and the rest again, one datagram per message.
        b->flags &= ~SOCKET_BATCH_GSO;
        DEBUG_WARN(DEBUG_CATEGORY_SOCKET,
                   "UDP_SEGMENT refused, sending without segmentation offload: %s", strerror(err));
        rebuild = true;
        break;
      }
      if (sent == 0) {
        errno = err;
        return -1;
      }
      errno = err;
      return sent;
    }
    if (!rebuild) break;
  }
  return sent;
}
