// The forwarding engine: endpoint sockets, per-datagram rule draw, delayed sends.
#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int g_packet_counter = 0;

namespace {

// Opens, configures, binds and registers the socket of one endpoint; false after printing
// the failing step (the socket is then closed and ep->sock left at -1).
bool open_endpoint(emulator_state* emu, emulator_endpoint* ep) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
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

}  // namespace

extern "C" int lagbox_init(emulator_state* emu) noexcept {
  if (emu == nullptr) return -1;
  srand(static_cast<unsigned>(time(nullptr)));
  emu->ua = uasync_create();
  if (emu->ua == nullptr) {
    fprintf(stderr, "Failed to create uasync instance\n");
    return -1;
  }
  for (int i = 0; i < emu->endpoint_count; ++i) {
    emulator_endpoint* ep = &emu->endpoints[i];
    if (!open_endpoint(emu, ep)) {
      char a[INET_ADDRSTRLEN];
      fprintf(stderr, "Failed to create socket for endpoint %s:%u\n",
              emulator_addr_text(&ep->listen_addr, a), emulator_port(&ep->listen_addr));
      uasync_destroy(emu->ua);
      emu->ua = nullptr;
      return -1;
    }
  }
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

  const emulator_rule* rule = choose_rule(ep, rand() % 100);
  if (rule == nullptr) {
    printf("[PACKET #%d] DROPPED (no matching rule)\n", number);
    return;
  }
  int delay_ms = rule->min_delay_ms;
  if (rule->max_delay_ms > rule->min_delay_ms) {
    delay_ms += rand() % (rule->max_delay_ms - rule->min_delay_ms + 1);
  }
  printf("[PACKET #%d] Applying delay: %d ms (rule prob=%d%%)\n", number, delay_ms, rule->prob);

  // The record and the datagram's bytes behind it, in one block sized to the datagram.
  auto* packet =
      static_cast<delayed_packet*>(malloc(sizeof(delayed_packet) + static_cast<size_t>(n)));
  if (packet == nullptr) {
    fprintf(stderr, "Failed to allocate packet buffer\n");
    return;
  }
  packet->data = reinterpret_cast<unsigned char*>(packet + 1);
  memcpy(packet->data, buffer, static_cast<size_t>(n));
  packet->len = n;
  packet->dest_addr = ep->forward_addr;
  packet->endpoint = ep;
  // delay_ms <= EMULATOR_MAX_DELAY_MS (the parser refuses longer), so the ticks fit an int.
  if (ep->emulator == nullptr || ep->emulator->ua == nullptr ||
      uasync_set_timeout(ep->emulator->ua, delay_ms * 10, packet, send_delayed_packet) == nullptr) {
    free(packet);
  }
}

extern "C" void send_delayed_packet(void* arg) noexcept {
  auto* packet = static_cast<delayed_packet*>(arg);
  if (packet == nullptr) return;
  const ssize_t sent =
      sendto(packet->endpoint->sock, packet->data, static_cast<size_t>(packet->len), 0,
             reinterpret_cast<const sockaddr*>(&packet->dest_addr), sizeof packet->dest_addr);
  if (sent == packet->len) {
    char a[INET_ADDRSTRLEN];
    printf("[PACKET] Forwarded %zd bytes to %s:%u\n", sent,
           emulator_addr_text(&packet->dest_addr, a), emulator_port(&packet->dest_addr));
  } else {
    perror("sendto");
    printf("[PACKET] Failed to forward packet\n");
  }
  free(packet);
}
