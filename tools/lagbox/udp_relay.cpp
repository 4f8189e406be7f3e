// udp_relay: the floor of the lagbox benchmark. Receives on one UDP address and sends every
// datagram on to another, in batches (recvmmsg, sendmmsg), deciding nothing and printing
// nothing: what forwarding costs on this machine before lagbox adds anything.
// Usage: udp_relay [--mode batch|single|offload] LISTEN_ADDR:PORT FORWARD_ADDR:PORT
//        (runs until killed)
//   --mode batch    the default: up to 64 datagrams per recvmmsg and per sendmmsg
//   --mode single   one recv and one send per datagram
//   --mode offload  receive offload in (UDP_GRO: the kernel hands over up to 64 KiB of
//                   coalesced datagrams per message) and segmentation offload out (each
//                   coalesced buffer leaves as one message with a UDP_SEGMENT control
//                   message of the same segment size, the kernel cuts it again); 64
//                   messages per call. Exits with status 1 when the kernel refuses UDP_GRO.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "udp_tool.h"

namespace {

using udp_tool::add_segment_size;
using udp_tool::enable_gro;
using udp_tool::expect_gro;
using udp_tool::gro_segment_size;
using udp_tool::kOffloadCmsgSpace;
using udp_tool::one_buffer_message;
using udp_tool::parse_addr;
using udp_tool::send_batch;

constexpr int kBatch = 64;

enum class Mode { kBatched, kSingle, kOffload };

unsigned char buffers[kBatch][65536];

// One datagram per system call, as a plain forwarder does.
[[noreturn]] void relay_single(int fd, const sockaddr_in& forward) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    for (;;) {
      const ssize_t got = recv(fd, buffers[0], sizeof buffers[0], MSG_DONTWAIT);
      if (got < 0) break;
      sendto(fd, buffers[0], static_cast<size_t>(got), 0,
             reinterpret_cast<const sockaddr*>(&forward), sizeof forward);
    }
  }
}

// Batches of 64 messages; with offload each message is a coalesced buffer that leaves whole.
[[noreturn]] void relay_batch(int fd, const sockaddr_in& forward, bool offload) {
  mmsghdr in[kBatch];
  mmsghdr out[kBatch];
  iovec iov[kBatch];
  iovec out_iov[kBatch];
  alignas(cmsghdr) static unsigned char in_cmsg[kBatch][kOffloadCmsgSpace];
  alignas(cmsghdr) static unsigned char out_cmsg[kBatch][kOffloadCmsgSpace];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        one_buffer_message(&in[i], &iov[i], buffers[i], sizeof buffers[i]);
        if (offload) expect_gro(&in[i], in_cmsg[i]);
      }
      const int got = recvmmsg(fd, in, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        one_buffer_message(&out[i], &out_iov[i], buffers[i], in[i].msg_len, &forward);
        const int segment = offload ? gro_segment_size(&in[i].msg_hdr) : 0;
        if (segment > 0 && in[i].msg_len > static_cast<unsigned>(segment)) {
          add_segment_size(&out[i], out_cmsg[i], segment);
        }
      }
      send_batch(fd, out, got);
      if (got < kBatch) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kBatched;
  int first = 1;
  if (argc == 5 && strcmp(argv[1], "--mode") == 0) {
    first = 3;
    if (strcmp(argv[2], "single") == 0) {
      mode = Mode::kSingle;
    } else if (strcmp(argv[2], "offload") == 0) {
      mode = Mode::kOffload;
    } else if (strcmp(argv[2], "batch") != 0) {
      first = 0;  // not a mode: the usage line below
    }
  }
  sockaddr_in listen{};
  sockaddr_in forward{};
  if (first == 0 || argc != first + 2 || !parse_addr(argv[first], &listen) ||
      !parse_addr(argv[first + 1], &forward)) {
    fprintf(stderr, "Usage: %s LISTEN_ADDR:PORT FORWARD_ADDR:PORT\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int big = 4 << 20;  // as lagbox --quiet asks
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
    perror("udp_relay: bind");
    return 1;
  }
  if (mode == Mode::kOffload && !enable_gro(fd)) {
    perror("udp_relay: UDP_GRO");
    return 1;
  }
  if (mode == Mode::kSingle) relay_single(fd, forward);
  relay_batch(fd, forward, mode == Mode::kOffload);
}
