// What the lagbox benchmark's helper programs (udp_probe, udp_flood, udp_relay) share: the
// monotonic clock in nanoseconds, the ADDR:PORT argument, the batches of recvmmsg and
// sendmmsg, and the two UDP offloads (UDP_SEGMENT on send, UDP_GRO on receive). Not part of
// lagbox itself.
#ifndef LAGBOX_UDP_TOOL_H
#define LAGBOX_UDP_TOOL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace udp_tool {

inline uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// "A.B.C.D:PORT" (a dotted IPv4 address, a decimal port 0 to 65535) into *out.
inline bool parse_addr(const char* text, sockaddr_in* out) {
  const char* colon = strrchr(text, ':');
  if (colon == nullptr || colon - text > 63) return false;
  char host[64];
  memcpy(host, text, static_cast<size_t>(colon - text));
  host[colon - text] = '\0';
  char* end = nullptr;
  const long port = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || port < 0 || port > 65535) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

// Makes *msg the message of one datagram in buffer buf of len bytes (sent to *to, when given).
inline void one_buffer_message(mmsghdr* msg, iovec* iov, void* buf, size_t len,
                               const sockaddr_in* to = nullptr) {
  *iov = {buf, len};
  *msg = mmsghdr{};
  if (to != nullptr) {
    msg->msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
    msg->msg_hdr.msg_namelen = sizeof *to;
  }
  msg->msg_hdr.msg_iov = iov;
  msg->msg_hdr.msg_iovlen = 1;
}

// Sends the n messages of msgs; a send that fails counts as sent (its datagram is lost).
inline void send_batch(int fd, mmsghdr* msgs, int n) {
  for (int done = 0; done < n;) {
    const int sent = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
    done += sent > 0 ? sent : 1;
  }
}

// Room for the one control message of either offload: a UDP_SEGMENT to send carries a
// uint16_t, a received UDP_GRO an int.
constexpr size_t kOffloadCmsgSpace = CMSG_SPACE(sizeof(int));

// The kernel's limits for one segmented send: at most 64 segments, and the whole message
// within one UDP datagram of IPv4 (65507 payload bytes).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

// How many datagrams of size bytes one segmented send may carry.
inline size_t segments_per_send(size_t size) {
  const size_t n = kMaxSegmentedBytes / size;
  return n < kMaxSegments ? n : kMaxSegments;
}

// Asks the kernel to coalesce received datagrams (UDP_GRO). False when it refuses.
inline bool enable_gro(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// Adds to *msg (made by one_buffer_message) a UDP_SEGMENT control message in cmsg_buf
// (kOffloadCmsgSpace bytes, aligned for cmsghdr): the buffer leaves as datagrams of
// segment bytes each, the last one possibly shorter.
inline void add_segment_size(mmsghdr* msg, void* cmsg_buf, int segment) {
  memset(cmsg_buf, 0, kOffloadCmsgSpace);
  msg->msg_hdr.msg_control = cmsg_buf;
  msg->msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
  cmsghdr* c = CMSG_FIRSTHDR(&msg->msg_hdr);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));  // the kernel refuses any other length
  const uint16_t size = static_cast<uint16_t>(segment);
  memcpy(CMSG_DATA(c), &size, sizeof size);
}

// Gives *msg (made by one_buffer_message) room for a received UDP_GRO control message.
inline void expect_gro(mmsghdr* msg, void* cmsg_buf) {
  msg->msg_hdr.msg_control = cmsg_buf;
  msg->msg_hdr.msg_controllen = kOffloadCmsgSpace;
}

// The segment size of a received message: the UDP_GRO control message's value when the
// kernel coalesced several datagrams, else 0 (the buffer holds one datagram).
inline int gro_segment_size(msghdr* hdr) {
  for (cmsghdr* c = CMSG_FIRSTHDR(hdr); c != nullptr; c = CMSG_NXTHDR(hdr, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      memcpy(&segment, CMSG_DATA(c), sizeof segment);
      return segment;
    }
  }
  return 0;
}

}  // namespace udp_tool

#endif  // LAGBOX_UDP_TOOL_H
