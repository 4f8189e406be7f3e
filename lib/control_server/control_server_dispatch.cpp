// What a client's bytes become: the framing loop cuts the receive buffer into messages
// (a 3-byte header whose size counts the whole message), the dispatcher runs each command,
// and the response builders make RSP_CONN_LIST, RSP_METRICS and RSP_ERROR from the host's
// records, handing them to the output queue.
#define U_MODULE "control_server"

#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/host_view.h>
#include <haldo/u_async.h>
#include <haldo/veltmon_protocol.h>

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/u_module.h"
#include "control_server/control_server_internal.h"
#include "control_server/control_server_parts.h"

U_ASSERT_MODULE_PART();

static_assert(std::endian::native == std::endian::little, "records go to the wire as-is");
static_assert(sizeof(veltmon_msg_header) == 3 && offsetof(veltmon_msg_header, type) == 2);
static_assert(sizeof(veltmon_conn_info) == 40 && offsetof(veltmon_conn_info, name) == 8);
static_assert(sizeof(veltmon_rsp_metrics) == 73 && offsetof(veltmon_rsp_metrics, tun) == 41);
static_assert(sizeof(veltmon_link_metrics) == 50);
static_assert(VELTMON_MAX_MSG_SIZE <= UINT16_MAX, "recv_len counts the whole buffer");
static_assert(sizeof(control_client{}.recv_buffer) == VELTMON_MAX_MSG_SIZE);

namespace haldo::control_server_parts {

namespace {

using haldo::control_server_internal::kOutputQueueLimit;

// Header and fixed record of each response; the entries or the text follow.
constexpr size_t kConnListFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_conn_list);
constexpr size_t kMetricsFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_metrics);
constexpr size_t kErrorFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_error);
static_assert(kConnListFixed == 4 && kMetricsFixed == 76 && kErrorFixed == 4);
static_assert(kConnListFixed + sizeof(veltmon_conn_info) * VELTMON_MAX_CONN_LIST_ENTRIES <
                  kOutputQueueLimit,
              "a client with an empty queue can always take a whole response");

// A block for a response of type: its header, then body, then tail_size bytes that the
// caller fills after offset sizeof header + sizeof body. NULL when memory ran out.
template <typename Body>
control_out_block* new_message(uint8_t type, const Body& body, size_t tail_size) {
  const size_t size = sizeof(veltmon_msg_header) + sizeof body + tail_size;
  control_out_block* block = new_response(size);
  if (block == nullptr) return nullptr;
  uint8_t* message = bytes_of(block);
  veltmon_msg_header header{};
  veltmon_build_header(&header, static_cast<uint16_t>(size - sizeof header), type);
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + sizeof header, &body, sizeof body);
  return block;
}

// false: the client has been closed.
[[nodiscard]] bool send_error(control_client* client, uint8_t error_code, const char* msg) {
  control_server* server = client->server;
  assert(server != nullptr);
  const size_t text_size = std::strlen(msg) + 1;  // the NUL goes to the wire
  control_out_block* block =
      new_message(RSP_ERROR, veltmon_rsp_error{.error_code = error_code}, text_size);
  if (block == nullptr) return true;  // no answer and, by design, no diagnostic
  std::memcpy(bytes_of(block) + kErrorFixed, msg, text_size);
  return respond(server, client, block, [&] {
    log_line(server->log_file, "LOG", "Sent RSP_ERROR code=%d msg='%s'", error_code, msg);
  });
}

// The first connection whose peer_node_id equals peer_id, or NULL.
VELT_CONN* find_connection_by_peer_id(HALDO_INSTANCE* instance, uint64_t peer_id) {
  for (VELT_CONN* conn = instance->connections; conn != nullptr; conn = conn->next) {
    if (conn->peer_node_id == peer_id) return conn;
  }
  return nullptr;
}

// false: the client has been closed.
[[nodiscard]] bool send_conn_list(control_server* server, control_client* client) {
  // The count field has 8 bits: a longer list is cut to its first 255 entries rather than
  // counted modulo 256, which would report 256 connections as none.
  size_t count = 0;
  for (const VELT_CONN* conn = server->instance->connections;
       conn != nullptr && count < VELTMON_MAX_CONN_LIST_ENTRIES; conn = conn->next) {
    ++count;
  }
  control_out_block* block =
      new_message(RSP_CONN_LIST, veltmon_rsp_conn_list{.count = static_cast<uint8_t>(count)},
                  sizeof(veltmon_conn_info) * count);
  if (block == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate connection list buffer");
    return true;
  }
  uint8_t* message = bytes_of(block);
  const VELT_CONN* conn = server->instance->connections;
  for (size_t i = 0; i < count; ++i, conn = conn->next) {
    veltmon_conn_info entry{};  // the name field is NUL after the text
    entry.peer_node_id = conn->peer_node_id;
    // log_name is NUL-terminated within its 16 bytes; strnlen still stops at the field's end.
    const size_t name_length = strnlen(conn->log_name, sizeof conn->log_name);
    static_assert(sizeof conn->log_name < sizeof entry.name, "the name field keeps a NUL");
    std::memcpy(entry.name, conn->log_name, name_length);
    std::memcpy(message + kConnListFixed + i * sizeof entry, &entry, sizeof entry);
  }
  return respond(server, client, block, [&] {
    log_line(server->log_file, "LOG", "Sent RSP_CONN_LIST count=%d", static_cast<int>(count));
  });
}

veltmon_link_metrics link_record(const VELT_LINK& link) {
  // The tunnel's error counters are size_t; the wire keeps their low 32 bits.
  return veltmon_link_metrics{
      .local_link_id = link.local_link_id,
      .status = link.link_status,
      .encrypt_errors = static_cast<uint32_t>(link.encrypt_errors),
      .decrypt_errors = static_cast<uint32_t>(link.decrypt_errors),
      .send_errors = static_cast<uint32_t>(link.send_errors),
      .recv_errors = static_cast<uint32_t>(link.recv_errors),
      .total_encrypted = link.total_encrypted,
      .total_decrypted = link.total_decrypted,
      .bandwidth = link.bandwidth,
      .nat_changes_count = link.nat_changes_count,
      .rtt_last = link.rtt_last,
      .tt_last = link.tt_last,
  };
}

// RSP_METRICS's fixed record: the connection's figures and the tun interface's.
veltmon_rsp_metrics metrics_record(const VELT_CONN* conn, const tun_if* tun, size_t links) {
  veltmon_rsp_metrics body{};  // the tun part stays zero without a tun interface
  body.velt = veltmon_velt_metrics{
      .rtt_last = conn->rtt_last,
      .rtt_avg_10 = conn->rtt_avg_10,
      .rtt_avg_100 = conn->rtt_avg_100,
      .jitter = conn->jitter,
      .bytes_sent_total = conn->bytes_sent_total,
      .retrans_count = conn->retransmissions_count,
      .ack_count = conn->ack_packets_count,
      .unacked_bytes = conn->unacked_bytes,
      .optimal_inflight = conn->optimal_inflight,
      .links_count = static_cast<uint8_t>(links),
  };
  if (tun != nullptr) {
    body.tun.bytes_read = tun->bytes_read;
    body.tun.bytes_written = tun->bytes_written;
    body.tun.packets_read = tun->packets_read;
    body.tun.packets_written = tun->packets_written;
    body.tun.read_errors = tun->read_errors;
    body.tun.write_errors = tun->write_errors;
  }
  return body;
}

// false: the client has been closed.
[[nodiscard]] bool send_metrics(control_server* server, control_client* client) {
  if (client->selected_peer_id == 0) {
    return send_error(client, ERR_NO_SELECTION, "No connection selected");
  }
  const VELT_CONN* conn = find_connection_by_peer_id(server->instance, client->selected_peer_id);
  if (conn == nullptr) return send_error(client, ERR_CONN_NOT_FOUND, "Connection not found");
  size_t links = 0;
  for (const VELT_LINK* link = conn->links; link != nullptr && links < VELTMON_MAX_LINKS;
       link = link->next) {
    ++links;
  }
  control_out_block* block =
      new_message(RSP_METRICS, metrics_record(conn, server->instance->tun, links),
                  sizeof(veltmon_link_metrics) * links);
  if (block == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate metrics buffer");
    return true;
  }
  uint8_t* message = bytes_of(block);
  const VELT_LINK* link = conn->links;
  for (size_t j = 0; j < links; ++j, link = link->next) {
    const veltmon_link_metrics record = link_record(*link);
    std::memcpy(message + kMetricsFixed + j * sizeof record, &record, sizeof record);
  }
  return respond(server, client, block, [&] {
    log_line(server->log_file, "LOG", "Sent RSP_METRICS rtt=%u bytes=%llu links=%d",
             static_cast<unsigned>(conn->rtt_last),
             static_cast<unsigned long long>(conn->bytes_sent_total), static_cast<int>(links));
  });
}

}  // namespace

bool handle_client_data(control_server* server, control_client* client) {
  bool dropped_any = false;
  while (client->connected && client->recv_len > 2) {
    veltmon_msg_header header{};
    std::memcpy(&header, client->recv_buffer, sizeof header);
    if (!veltmon_validate_header(&header)) {
      CONTROL_REPORT(server, "ERROR", ERROR, "Invalid message header from client");
      close_client(server, client);  // no resynchronisation: the stream is given up
      return false;
    }
    if (client->recv_len < header.size) break;  // wait for the rest
    log_line(server->log_file, "LOG", "Received command type=0x%02X size=%d", header.type,
             static_cast<int>(header.size));
    // The message is at the front of the buffer.
    bool still_open = true;
    switch (header.type) {
      case CMD_GET_CONN_LIST:
        still_open = send_conn_list(server, client);
        break;
      case CMD_SELECT:
        if (header.size >= sizeof(veltmon_msg_header) + sizeof(veltmon_cmd_select)) {
          veltmon_cmd_select select{};
          std::memcpy(&select, client->recv_buffer + sizeof(veltmon_msg_header), sizeof select);
          client->selected_peer_id = select.peer_node_id;
          CONTROL_REPORT(server, "LOG", INFO, "Client selected connection: %016llX",
                         static_cast<unsigned long long>(select.peer_node_id));
        }
        break;
      case CMD_GET_METRICS:
        still_open = send_metrics(server, client);
        break;
      case CMD_DISCONNECT:
        log_line(server->log_file, "LOG", "Client requested disconnect");
        close_client(server, client);
        return false;  // the rest of the buffer went with the client
      default:
        CONTROL_REPORT(server, "ERROR", WARN, "Unknown command from client: 0x%02X", header.type);
        still_open = send_error(client, ERR_UNKNOWN_COMMAND, "Unknown command");
        break;
    }
    if (!still_open) return false;  // a slow reader: the rest of the buffer went with the client
    if (header.size < client->recv_len) {
      std::memmove(client->recv_buffer, client->recv_buffer + header.size,
                   client->recv_len - header.size);
    }
    client->recv_len = static_cast<uint16_t>(client->recv_len - header.size);
    dropped_any = true;
  }
  // What is left after a handled message began to arrive in the read that completed it.
  if (dropped_any && client->recv_len != 0) client->partial_since_tb = get_time_tb();
  return true;
}

bool take_received(control_server* server, control_client* client, size_t count) {
  log_hex_data(server->log_file, "RX", client->recv_buffer + client->recv_len, count);
  if (client->recv_len == 0) client->partial_since_tb = get_time_tb();  // a new message begins
  client->recv_len = static_cast<uint16_t>(client->recv_len + count);
  return handle_client_data(server, client);
}

}  // namespace haldo::control_server_parts
