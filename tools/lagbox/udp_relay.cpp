// udp_relay: the floor of the lagbox benchmark. Receives on one UDP address and sends every
// datagram on to another, in batches (recvmmsg, sendmmsg), deciding nothing and printing
// nothing: what forwarding costs on this machine before lagbox adds anything.
// Usage: udp_relay LISTEN_ADDR:PORT FORWARD_ADDR:PORT (runs until killed)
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

using udp_tool::one_buffer_message;
using udp_tool::parse_addr;
using udp_tool::send_batch;

constexpr int kBatch = 64;

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listen{};
  sockaddr_in forward{};
  if (argc != 3 || !parse_addr(argv[1], &listen) || !parse_addr(argv[2], &forward)) {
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
  static unsigned char buffers[kBatch][65536];
  mmsghdr in[kBatch];
  mmsghdr out[kBatch];
  iovec iov[kBatch];
  iovec out_iov[kBatch];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        one_buffer_message(&in[i], &iov[i], buffers[i], sizeof buffers[i]);
      }
      const int got = recvmmsg(fd, in, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        one_buffer_message(&out[i], &out_iov[i], buffers[i], in[i].msg_len, &forward);
      }
      send_batch(fd, out, got);
      if (got < kBatch) break;
    }
  }
}
