// Arbitrary bytes into the control server's receive path and out through its send path:
// framing, dispatch, the three responses, the output queue and its flushing, the control log.
// The client's socket is one end of a socketpair with the smallest send buffer, registered
// with a real loop; the fuzzer plays the monitor at the other end.
//   byte 0: bits 0-6: bytes per simulated read, 1 to 128; bit 7: control_server_process_updates
//           runs after every read;
//   byte 1: bits 0-6: after read i the monitor drains its end when bit i % 7 is set, else it
//           lets responses pile up; bit 7: the monitor closes its end after the middle read;
//   the rest: the monitor's stream.
// After a read that left output queued the loop polls once: write readiness flushes the
// queue, a monitor that has left marks the client gone (else the next send does). The oracle:
// sanitizers, the allocator's guards and block count, the loop's registration count, and the
// stream the monitor received: whole responses back to back, every response equal to the
// first of its size, and only the bytes before the close may end in a cut one.
#include <haldo/control_server.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "control_server/control_server_internal.h"

namespace {

struct Host {
  VELT_LINK links[20] = {};
  VELT_CONN conns[2] = {};
  tun_if tun{.bytes_read = 1, .bytes_written = 2, .packets_read = 3};
  HALDO_INSTANCE instance{};

  Host() {
    for (int i = 0; i < 20; ++i) {
      links[i].local_link_id = static_cast<uint8_t>(i);
      links[i].encrypt_errors = (size_t{1} << 32) + static_cast<size_t>(i);
      links[i].next = i + 1 < 20 ? &links[i + 1] : nullptr;
    }
    conns[0] = VELT_CONN{.next = &conns[1], .links = links, .peer_node_id = 0x1122334455667788};
    conns[1] = VELT_CONN{.next = nullptr, .links = nullptr, .peer_node_id = 1};
    for (char& c : conns[0].log_name) c = 'x';  // unterminated: the copy must still stop
    instance = HALDO_INSTANCE{.tun = &tun, .connections = conns};
  }
};

// Everything readable on fd now, appended to out.
void drain(int fd, std::vector<uint8_t>& out) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// A response size this host can produce for the type: the list of both connections, metrics
// of either connection (20 links, of which 16 are sent, or none), the three errors.
bool plausible(uint8_t type, uint16_t size) {
  switch (type) {
    case RSP_CONN_LIST:
      return size == 4 + 2 * 40;
    case RSP_METRICS:
      return size == 76 + 16 * 50 || size == 76;
    case RSP_ERROR:
      return size == 20 || size == 25 || size == 27;
    default:
      return false;
  }
}

// Traps unless stream is whole responses back to back, each equal to the first one of its
// size, followed by at most the beginning of one more.
void check_stream(const std::vector<uint8_t>& stream) {
  std::map<uint16_t, std::vector<uint8_t>> first_of_size;
  size_t pos = 0;
  while (stream.size() - pos >= 3) {
    const uint16_t size = static_cast<uint16_t>(stream[pos] | stream[pos + 1] << 8);
    if (!plausible(stream[pos + 2], size)) __builtin_trap();  // a cut frame went on
    const size_t have = stream.size() - pos < size ? stream.size() - pos : size;
    auto [seen, fresh] = first_of_size.try_emplace(size);
    if (fresh) {
      seen->second.assign(stream.begin() + static_cast<ptrdiff_t>(pos),
                          stream.begin() + static_cast<ptrdiff_t>(pos + have));
    } else if (std::memcmp(seen->second.data(), stream.data() + pos,
                           have < seen->second.size() ? have : seen->second.size()) != 0) {
      __builtin_trap();
    }
    if (have < size) return;  // the cut end, after the close
    pos += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  static FILE* const sink = std::fopen("/dev/null", "w");
  static UASYNC* const ua = uasync_create();
  if (size < 2 || ua == nullptr) return 0;
  const size_t blocks_before = u_allocated_blocks();
  size_t sockets_made_before = 0;
  size_t sockets_ended_before = 0;
  uasync_get_stats(ua, nullptr, nullptr, &sockets_made_before, &sockets_ended_before);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  const int server_end = pair[0];
  const int monitor_end = pair[1];
  (void)socket_set_nonblocking(server_end);
  const int smallest = 1;  // the system raises it to its minimum
  (void)setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);

  control_server server{};
  server.listen_fd = -1;
  server.ua = ua;
  server.instance = &host.instance;
  server.max_clients = 8;
  server.log_file = sink;
  control_client* client = haldo::control_server_internal::attach_client(&server, server_end);
  if (client == nullptr) {
    close(server_end);
    close(monitor_end);
    return 0;
  }

  const size_t per_read = (data[0] & 0x7f) + 1u;
  const bool updates_between_reads = (data[0] & 0x80) != 0;
  const uint8_t drains = data[1] & 0x7f;
  const bool monitor_leaves = (data[1] & 0x80) != 0;
  const size_t reads = (size - 2 + per_read - 1) / per_read;
  std::vector<uint8_t> stream;
  bool monitor_open = true;
  bool alive = true;  // the client is neither closed nor gone
  size_t read = 0;
  for (size_t pos = 2; pos < size && alive; ++read) {
    const size_t n = size - pos < per_read ? size - pos : per_read;
    alive = haldo::control_server_internal::deliver(&server, client, data + pos, n);
    pos += n;
    if (!alive) break;
    if (monitor_open && ((drains >> (read % 7)) & 1) != 0) drain(monitor_end, stream);
    if (monitor_open && monitor_leaves && read == reads / 2) {
      drain(monitor_end, stream);
      close(monitor_end);
      monitor_open = false;
    }
    if (client->watching_writes != 0) {
      uasync_poll(ua, 0);  // flushes the queue when the socket has room; sees the monitor leave
      alive = client->connected != 0;
    }
    if (alive && updates_between_reads) control_server_process_updates(&server);
  }
  if (alive && client->recv_len >= sizeof client->recv_buffer) __builtin_trap();

  server.log_file = nullptr;  // the sink is shared by every run; shutdown must not close it
  control_server_shutdown(&server);
  if (monitor_open) {
    drain(monitor_end, stream);  // the server's end is closed: everything sent is here
    close(monitor_end);
  }
  check_stream(stream);

  size_t sockets_made = 0;
  size_t sockets_ended = 0;
  uasync_get_stats(ua, nullptr, nullptr, &sockets_made, &sockets_ended);
  if (sockets_made - sockets_made_before != sockets_ended - sockets_ended_before)
    __builtin_trap();  // a registration outlived its client
  if (server.client_count != 0 || u_allocated_blocks() != blocks_before) __builtin_trap();
  return 0;
}
