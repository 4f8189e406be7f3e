// Arbitrary bytes into the control server's receive path: framing, dispatch, the three
// responses and the control log. The first byte sets how many bytes each simulated read
// carries (1 to 128) and whether control_server_process_updates runs between reads; the
// rest is the monitor's stream. The host has a selectable connection with more links than
// one response carries. Sanitizers, the allocator's guards and the block count are the oracle.
#include <haldo/control_server.h>
#include <haldo/mem.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "control_server_internal.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  static FILE* const sink = std::fopen("/dev/null", "w");
  if (size == 0) return 0;
  const size_t blocks_before = u_allocated_blocks();

  // No listening socket and no loop: the client's fd is -1, so sends fail quietly.
  control_server server{};
  server.listen_fd = -1;
  server.instance = &host.instance;
  server.max_clients = 8;
  server.log_file = sink;
  control_client* client = haldo::control_server_internal::attach_client(&server, -1);
  if (client == nullptr) return 0;

  const size_t per_read = (data[0] & 0x7f) + 1u;
  const bool updates_between_reads = (data[0] & 0x80) != 0;
  bool alive = true;
  for (size_t pos = 1; pos < size && alive;) {
    const size_t n = size - pos < per_read ? size - pos : per_read;
    alive = haldo::control_server_internal::deliver(&server, client, data + pos, n);
    pos += n;
    if (alive && updates_between_reads) control_server_process_updates(&server);
  }
  if (alive && client->recv_len >= sizeof client->recv_buffer) __builtin_trap();

  server.log_file = nullptr;  // the sink is shared by every run; shutdown must not close it
  control_server_shutdown(&server);
  if (server.client_count != 0 || u_allocated_blocks() != blocks_before) __builtin_trap();
  return 0;
}
