// What the lagbox benchmark's helper programs (udp_probe, udp_flood, udp_relay) share: the
// monotonic clock in nanoseconds, the ADDR:PORT argument and the batches of recvmmsg and
// sendmmsg. Not part of lagbox itself.
#ifndef LAGBOX_UDP_TOOL_H
#define LAGBOX_UDP_TOOL_H

#include <arpa/inet.h>
#include <netinet/in.h>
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

}  // namespace udp_tool

#endif  // LAGBOX_UDP_TOOL_H
