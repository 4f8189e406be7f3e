#define U_MODULE "control_server"

#include <arpa/inet.h>
#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "control_server_internal.h"
#include "u_module.h"

U_ASSERT_MODULE_NAME();

static_assert(std::endian::native == std::endian::little, "records go to the wire as-is");
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28,
              "bind address lengths of the two families");
static_assert(sizeof(sockaddr_storage) == 128, "the whole bind address is copied");
static_assert(sizeof(sockaddr_un) <= sizeof(sockaddr_storage), "a Unix address fits the copy");
static_assert(sizeof(veltmon_msg_header) == 3 && offsetof(veltmon_msg_header, type) == 2);
static_assert(sizeof(veltmon_conn_info) == 40 && offsetof(veltmon_conn_info, name) == 8);
static_assert(sizeof(veltmon_rsp_metrics) == 73 && offsetof(veltmon_rsp_metrics, tun) == 41);
static_assert(sizeof(veltmon_link_metrics) == 50);
static_assert(VELTMON_MAX_MSG_SIZE <= UINT16_MAX, "recv_len counts the whole buffer");
static_assert(sizeof(control_client{}.recv_buffer) == VELTMON_MAX_MSG_SIZE);

namespace {

using haldo::control_server_internal::kAcceptPauseMs;
using haldo::control_server_internal::kOutputQueueLimit;
using haldo::control_server_internal::kPartialMessageDeadlineMs;

constexpr uint32_t kDefaultMaxClients = 8;
constexpr int kListenBacklog = 5;
constexpr size_t kHexDumpMaxBytes = 256;  // bytes shown in one RX or TX line
constexpr const char* kControlLogName = "control_server.log";

// The control log of the servers initialised from now on (control_server_set_log_path): a
// copy of the host's path, so that its string need not outlive the call, in static storage,
// so that the unfreed-block report never lists it. An empty text means no log.
constexpr size_t kLogPathRoom = 4096;
char log_path[kLogPathRoom] = "control_server.log";
bool log_path_set = false;  // false: the default name, opened silently as it always was

constexpr size_t kConnListFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_conn_list);
constexpr size_t kMetricsFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_metrics);
static_assert(kConnListFixed == 4 && kMetricsFixed == 76);
static_assert(kConnListFixed + sizeof(veltmon_conn_info) * VELTMON_MAX_CONN_LIST_ENTRIES <
                  kOutputQueueLimit,
              "a client with an empty queue can always take a whole response");

constexpr uint64_t kTicksPerMs = 10;  // get_time_tb and uasync_set_timeout count 100 us ticks

// The two delays; the test knobs replace them.
uint32_t partial_message_deadline_ms = kPartialMessageDeadlineMs;
uint32_t accept_pause_ms = kAcceptPauseMs;

// Mode of the socket files made from now on (control_server_set_unix_socket_mode).
constexpr unsigned kOwnerOnlyMode = 0600;
constexpr unsigned kOwnerAndGroupMode = 0660;
unsigned unix_socket_mode = kOwnerOnlyMode;

// ---- Control log ---------------------------------------------------------------------

// Wall-clock milliseconds since the epoch, the first field of every control log line.
unsigned long long get_timestamp_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000000ULL;
}

// "<ms>: [<tag>] <text>\n", flushed at once. A NULL log writes nothing.
__attribute__((format(printf, 3, 4))) void log_line(FILE* log, const char* tag, const char* format,
                                                    ...) {
  if (log == nullptr) return;
  std::fprintf(log, "%llu: [%s] ", get_timestamp_ms(), tag);
  va_list args;
  va_start(args, format);
  std::vfprintf(log, format, args);
  va_end(args);
  std::fputc('\n', log);
  std::fflush(log);
}

// "<ms>: [<prefix>] " and "%02X " per byte for the first 256 bytes, then
// "... (<len> bytes total)" when there were more. Nothing for a NULL log or data, or len 0.
void log_hex_data(FILE* log, const char* prefix, const uint8_t* data, size_t len) {
  if (log == nullptr || data == nullptr || len == 0) return;
  std::fprintf(log, "%llu: [%s] ", get_timestamp_ms(), prefix);
  // The bytes are formatted in one buffer and written at once: 256 times "XX ".
  char hex[kHexDumpMaxBytes * 3];
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t shown = len < kHexDumpMaxBytes ? len : kHexDumpMaxBytes;
  for (size_t i = 0; i < shown; ++i) {
    hex[3 * i] = kDigits[data[i] >> 4];
    hex[3 * i + 1] = kDigits[data[i] & 0x0f];
    hex[3 * i + 2] = ' ';
  }
  std::fwrite(hex, 1, 3 * shown, log);
  if (len > kHexDumpMaxBytes) {
    std::fprintf(log, "... (%llu bytes total)", static_cast<unsigned long long>(len));
  }
  std::fputc('\n', log);
  std::fflush(log);
}

}  // namespace

// ---- Output --------------------------------------------------------------------------

// One response, its bytes right after this record in the same block: the response is built
// in place, and when the socket cannot take all of it the block itself joins the client's
// queue, so queueing never needs memory of its own.
struct control_out_block {
  control_out_block* next;  // the next newer response in the queue, or NULL
  uint32_t size;            // bytes of the response
  uint32_t sent;            // bytes of it the socket has taken
};

namespace {

uint8_t* bytes_of(control_out_block* block) { return reinterpret_cast<uint8_t*>(block + 1); }

// A block for a response of size bytes, or NULL when memory ran out.
control_out_block* new_response(size_t size) {
  auto* block = static_cast<control_out_block*>(
      u_malloc(static_cast<uint32_t>(sizeof(control_out_block) + size)));
  if (block == nullptr) return nullptr;
  block->next = nullptr;
  block->size = static_cast<uint32_t>(size);
  block->sent = 0;
  return block;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

void client_read_callback(socket_t fd, void* user_data);
void client_write_callback(socket_t fd, void* user_data);
void client_except_callback(socket_t fd, void* user_data);

// The peer has gone: the client is no longer watched, so a socket that stays readable or
// in error costs no loop cycles, and waits, listed and counted, for process_updates.
void mark_gone(control_server* server, control_client* client) {
  client->connected = 0;
  if (client->socket_id != nullptr) {
    (void)uasync_remove_socket_t(server->ua, client->fd);
    client->socket_id = nullptr;
  }
  client->watching_writes = 0;
}

// Waits for writability exactly when writes is set, changing the client's registration in
// place (its write callback is always there; only the interest changes). false: the loop
// refused the change, and the client is marked gone.
[[nodiscard]] bool watch(control_server* server, control_client* client, bool writes) {
  const int events = UASYNC_INTEREST_READ | (writes ? UASYNC_INTEREST_WRITE : 0);
  if (client->socket_id == nullptr ||
      uasync_set_interest(server->ua, client->socket_id, events) != 0) {
    log_line(server->log_file, "ERROR", "Failed to register client socket with uasync");
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to register client socket with uasync");
    mark_gone(server, client);
    return false;
  }
  client->watching_writes = writes ? 1 : 0;
  return true;
}

void send_failed(control_server* server, control_client* client, int err) {
  log_line(server->log_file, "ERROR", "Client send error: %s", strerror(err));
  DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Client send error: %s", strerror(err));
  mark_gone(server, client);
}

void free_output(control_client* client) {
  while (control_out_block* block = client->out_head) {
    client->out_head = block->next;
    u_free(block);
  }
  client->out_tail = nullptr;
  client->out_queued = 0;
}

void close_client(control_server* server, control_client* client);

enum class Outcome {
  kSent,     // the socket took all of it; the caller frees the block
  kQueued,   // the socket took part or none of it, the queue holds the block
  kDropped,  // the peer has gone (the client is marked) or the loop refused the write
             // registration; the caller frees the block
  kClosed,   // the client was closed as a slow reader, the block freed with it
};

// Hands a built response to the client: sent at once when nothing is queued before it and
// the socket takes it, else queued whole behind the others (its unsent part, after a
// partial send). MSG_NOSIGNAL: a monitor that has gone must not raise SIGPIPE in the host;
// MSG_DONTWAIT: the loop never waits for a monitor.
[[nodiscard]] Outcome submit(control_server* server, control_client* client,
                             control_out_block* block) {
  if (client->out_queued + block->size > kOutputQueueLimit) {
    const unsigned queued = client->out_queued;
    u_free(block);
    log_line(server->log_file, "ERROR",
             "Client is a slow reader (%u bytes queued), closing connection", queued);
    DEBUG_WARN(DEBUG_CATEGORY_CONTROL,
               "Client is a slow reader (%u bytes queued), closing connection", queued);
    close_client(server, client);
    return Outcome::kClosed;
  }
  if (client->out_head == nullptr) {
    const ssize_t sent =
        send(client->fd, bytes_of(block), block->size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(block->size)) return Outcome::kSent;
    if (sent < 0) {
      const int err = errno;
      if (!would_block(err)) {
        send_failed(server, client, err);
        return Outcome::kDropped;
      }
    } else {
      block->sent = static_cast<uint32_t>(sent);
    }
    // Registered before the block joins the queue: if the loop refuses, the client is gone
    // and the caller frees the block.
    if (client->watching_writes == 0 && !watch(server, client, true)) return Outcome::kDropped;
  }
  if (client->out_tail != nullptr) {
    client->out_tail->next = block;
  } else {
    client->out_head = block;
  }
  client->out_tail = block;
  client->out_queued += block->size - block->sent;
  return Outcome::kQueued;
}

// Submits the response and writes its "TX" line and its "Sent" line (log_sent) when the
// client has it whole, sent or queued; nothing is logged as sent that was not. false: the
// client has been closed.
template <typename LogSent>
[[nodiscard]] bool respond(control_server* server, control_client* client, control_out_block* block,
                           LogSent log_sent) {
  const Outcome outcome = submit(server, client, block);
  if (outcome == Outcome::kClosed) return false;
  if (outcome != Outcome::kDropped) {
    log_hex_data(server->log_file, "TX", bytes_of(block), block->size);
    log_sent();
  }
  if (outcome != Outcome::kQueued) u_free(block);
  return true;
}

// The write callback, waited for only while the queue holds something: sends queued bytes
// in order until the socket is full or the queue empty, then stops watching for writes.
void client_write_callback(socket_t fd, void* user_data) {
  auto* client = static_cast<control_client*>(user_data);
  control_server* server = client->server;
  while (control_out_block* block = client->out_head) {
    const ssize_t sent = send(fd, bytes_of(block) + block->sent, block->size - block->sent,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int err = errno;
      if (!would_block(err)) send_failed(server, client, err);
      return;
    }
    block->sent += static_cast<uint32_t>(sent);
    client->out_queued -= static_cast<uint32_t>(sent);
    if (block->sent < block->size) return;  // the socket is full again
    client->out_head = block->next;
    if (client->out_head == nullptr) client->out_tail = nullptr;
    u_free(block);
  }
  assert(client->out_queued == 0);
  (void)watch(server, client, false);
}

// ---- Responses ------------------------------------------------------------------------

void put_header(uint8_t* message, size_t message_size, uint8_t type) {
  veltmon_msg_header header{};
  veltmon_build_header(&header, static_cast<uint16_t>(message_size - sizeof header), type);
  std::memcpy(message, &header, sizeof header);
}

// false: the client has been closed.
[[nodiscard]] bool send_error(control_client* client, uint8_t error_code, const char* msg) {
  control_server* server = client->server;
  assert(server != nullptr);
  const size_t text_size = std::strlen(msg) + 1;  // the NUL goes to the wire
  const size_t size = kConnListFixed + text_size;
  control_out_block* block = new_response(size);
  if (block == nullptr) return true;  // no answer and, by design, no diagnostic
  uint8_t* message = bytes_of(block);
  put_header(message, size, RSP_ERROR);
  const veltmon_rsp_error body{.error_code = error_code};
  std::memcpy(message + sizeof(veltmon_msg_header), &body, sizeof body);
  std::memcpy(message + kConnListFixed, msg, text_size);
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
  const size_t size = kConnListFixed + sizeof(veltmon_conn_info) * count;
  control_out_block* block = new_response(size);
  if (block == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate connection list buffer");
    return true;
  }
  uint8_t* message = bytes_of(block);
  put_header(message, size, RSP_CONN_LIST);
  const veltmon_rsp_conn_list body{.count = static_cast<uint8_t>(count)};
  std::memcpy(message + sizeof(veltmon_msg_header), &body, sizeof body);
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
  const size_t size = kMetricsFixed + sizeof(veltmon_link_metrics) * links;
  control_out_block* block = new_response(size);
  if (block == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate metrics buffer");
    return true;
  }
  uint8_t* message = bytes_of(block);
  put_header(message, size, RSP_METRICS);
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
  if (const tun_if* tun = server->instance->tun; tun != nullptr) {
    body.tun = veltmon_tun_metrics{
        .bytes_read = tun->bytes_read,
        .bytes_written = tun->bytes_written,
        .packets_read = tun->packets_read,
        .packets_written = tun->packets_written,
        .read_errors = tun->read_errors,
        .write_errors = tun->write_errors,
    };
  }
  std::memcpy(message + sizeof(veltmon_msg_header), &body, sizeof body);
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

// ---- Clients ------------------------------------------------------------------------

void close_client(control_server* server, control_client* client) {
  log_line(server->log_file, "LOG", "Client connection closed");
  if (client->fd >= 0) {
    // A gone client is no longer registered; the remove then finds nothing.
    (void)uasync_remove_socket_t(server->ua, client->fd);
    close(client->fd);
  }
  free_output(client);  // what was queued and not yet sent is lost with the connection
  for (control_client** link = &server->clients; *link != nullptr; link = &(*link)->next) {
    if (*link == client) {
      *link = client->next;
      break;
    }
  }
  assert(server->client_count > 0);
  --server->client_count;
  u_free(client);
  DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control client disconnected (total: %u)",
             server->client_count);
}

// The framing loop and the dispatcher: handles every complete message in the buffer, in
// order, and leaves at most 2 bytes or one incomplete message at its front; a client marked
// gone on the way gets no further answer. false: the client has been closed (CMD_DISCONNECT,
// an invalid header, a slow reader) and must not be touched again.
[[nodiscard]] bool handle_client_data(control_server* server, control_client* client) {
  bool dropped_any = false;
  while (client->connected && client->recv_len > 2) {
    veltmon_msg_header header{};
    std::memcpy(&header, client->recv_buffer, sizeof header);
    if (!veltmon_validate_header(&header)) {
      log_line(server->log_file, "ERROR", "Invalid message header from client");
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Invalid message header from client");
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
          log_line(server->log_file, "LOG", "Client selected connection: %016llX",
                   static_cast<unsigned long long>(select.peer_node_id));
          DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Client selected connection: %016llX",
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
        log_line(server->log_file, "ERROR", "Unknown command from client: 0x%02X", header.type);
        DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Unknown command from client: 0x%02X", header.type);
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

// count bytes have just been placed after the buffered ones: log them, take them in, frame.
[[nodiscard]] bool take_received(control_server* server, control_client* client, size_t count) {
  log_hex_data(server->log_file, "RX", client->recv_buffer + client->recv_len, count);
  if (client->recv_len == 0) client->partial_since_tb = get_time_tb();  // a new message begins
  client->recv_len = static_cast<uint16_t>(client->recv_len + count);
  return handle_client_data(server, client);
}

// One receive and what it brings, for the read callback and the exception callback. It has
// the read callback's name so that its diagnostics name the read callback whichever of the
// two ran it. false: the client has been closed and must not be touched again.
[[nodiscard]] bool client_read_callback(control_server* server, control_client* client) {
  assert(client->recv_len < sizeof client->recv_buffer);
  const ssize_t received = recv(client->fd, client->recv_buffer + client->recv_len,
                                sizeof client->recv_buffer - client->recv_len, 0);
  if (received < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return true;
    log_line(server->log_file, "ERROR", "Client recv error: %s", strerror(err));
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Client recv error: %s", strerror(err));
    mark_gone(server, client);
    return true;
  }
  if (received == 0) {
    // The client stays listed until control_server_process_updates; it is no longer
    // watched, so the end of the stream is seen and logged once.
    log_line(server->log_file, "LOG", "Client disconnected (recv returned 0)");
    mark_gone(server, client);
    return true;
  }
  return take_received(server, client, static_cast<size_t>(received));
}

void client_read_callback(socket_t /*fd*/, void* user_data) {
  auto* client = static_cast<control_client*>(user_data);
  // Runs inside this client's own read callback: after a close the client is gone.
  (void)client_read_callback(client->server, client);
}

// A Unix socket whose peer has closed, without an error pending: the kernel reports the
// close as a hang-up, where TCP reports only the end of the stream. The poll reads the
// socket's state without taking its error.
bool only_hung_up(socket_t fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) == 0;
}

// An error or hang-up on the socket. One receive tells what happened (a reset's error, the
// end of the stream) in both logs; then the client is no longer watched. A Unix peer's plain
// close is left to the read callback, which the loop calls next for the same event: it reads
// what the peer sent before closing and then the end of the stream, as on TCP.
void client_except_callback(socket_t fd, void* user_data) {
  auto* client = static_cast<control_client*>(user_data);
  control_server* server = client->server;
  if (server->bind_addr.ss_family == AF_UNIX && only_hung_up(fd)) return;
  DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Client socket exception");
  if (!client_read_callback(server, client)) return;  // closed by what it carried
  mark_gone(server, client);
}

control_client* new_client(control_server* server, socket_t fd) {
  auto* client = static_cast<control_client*>(u_calloc(1, sizeof(control_client)));
  if (client == nullptr) return nullptr;
  client->connected = 1;
  client->fd = fd;
  client->server = server;
  client->selected_peer_id = 0;
  return client;
}

// Registered with both callbacks, waiting for reads only: watch() turns writes on and off.
void* register_client(control_server* server, control_client* client) {
  void* id = uasync_add_socket_t(server->ua, client->fd, client_read_callback,
                                 client_write_callback, client_except_callback, client);
  if (id != nullptr && uasync_set_interest(server->ua, id, UASYNC_INTEREST_READ) != 0) {
    (void)uasync_remove_socket(server->ua, id);
    return nullptr;
  }
  return id;
}

void link_client(control_server* server, control_client* client) {
  client->next = server->clients;
  server->clients = client;
  ++server->client_count;
}

// ---- Unix-domain socket file -----------------------------------------------------------

// The path of an AF_UNIX address: NUL-terminated within sun_path and not empty (an abstract
// name has no file, so no mode and no owner to say who may connect). NULL otherwise.
const char* unix_path(const sockaddr_storage& addr) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
  if (un->sun_path[0] == '\0') return nullptr;
  if (std::memchr(un->sun_path, '\0', sizeof un->sun_path) == nullptr) return nullptr;
  return un->sun_path;
}

enum class SocketFile { kLive, kStale, kGone, kUnknown };

// Whether a server listens on the socket file at path: a non-blocking connect succeeds or
// finds the backlog full (live), is refused (stale: nobody accepts on it) or finds the file
// gone. *err tells why it is unknown.
SocketFile probe_socket_file(const sockaddr_storage& addr, socklen_t len, int* err) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    *err = errno;
    return SocketFile::kUnknown;
  }
  SocketFile state = SocketFile::kLive;
  if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    *err = errno;
    if (*err == ECONNREFUSED) {
      state = SocketFile::kStale;
    } else if (*err == ENOENT) {
      state = SocketFile::kGone;
    } else if (*err != EAGAIN) {
      state = SocketFile::kUnknown;
    }
  }
  close(probe);
  return state;
}

// Clears the way for a new socket file at path: nothing there, or a socket file nobody
// listens on, which is removed. A live socket, any other kind of file (a symbolic link is
// never followed) and a path that cannot be examined are left alone: false, logged.
[[nodiscard]] bool make_room_for_socket(const sockaddr_storage& addr, socklen_t len) {
  const char* path = unix_path(addr);
  struct stat st {};
  if (lstat(path, &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return true;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Cannot examine control socket path %s: %s", path,
                strerror(err));
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL,
                "Control socket path %s exists and is not a socket; left alone", path);
    return false;
  }
  int err = 0;
  switch (probe_socket_file(addr, len, &err)) {
    case SocketFile::kGone:
      return true;
    case SocketFile::kLive:
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL,
                  "Control socket %s is in use: another server listens on it; left alone", path);
      return false;
    case SocketFile::kUnknown:
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL,
                  "Cannot tell whether a server listens on control socket %s: %s; left alone", path,
                  strerror(err));
      return false;
    case SocketFile::kStale:
      break;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    const int unlink_err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to remove stale control socket %s: %s", path,
                strerror(unlink_err));
    return false;
  }
  DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Replaced stale control socket %s: nobody listened on it",
             path);
  return true;
}

// Sets the mode of the socket file just bound, before listen: nobody can have connected
// yet, whatever mode the umask gave it. Then notes the file, for its removal.
[[nodiscard]] bool own_socket_file(control_server* server) {
  const char* path = unix_path(server->bind_addr);
  struct stat st {};
  if (chmod(path, static_cast<mode_t>(unix_socket_mode)) != 0 || lstat(path, &st) != 0) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to set the mode of control socket %s: %s", path,
                strerror(err));
    (void)unlink(path);  // just made by the bind
    return false;
  }
  server->unix_file_created = 1;
  server->unix_file_dev = static_cast<uint64_t>(st.st_dev);
  server->unix_file_ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Removes the socket file made by init, if the path still names it.
void remove_socket_file(control_server* server) {
  if (server->unix_file_created == 0) return;
  server->unix_file_created = 0;
  const char* path = unix_path(server->bind_addr);
  struct stat st {};
  if (path != nullptr && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<uint64_t>(st.st_dev) == server->unix_file_dev &&
      static_cast<uint64_t>(st.st_ino) == server->unix_file_ino) {
    (void)unlink(path);
  }
}

// ---- Listener -----------------------------------------------------------------------

void accept_callback(socket_t fd, void* user_data);

void resume_accepting(void* arg);

// Stops watching the listener and sets the timer that watches it again. Without a timer
// the next control_server_process_updates re-arms it.
void pause_accepting(control_server* server) {
  (void)uasync_remove_socket_t(server->ua, server->listen_fd);
  server->listen_socket_id = nullptr;
  server->accept_pause_timer = uasync_set_timeout(
      server->ua, static_cast<int>(accept_pause_ms * kTicksPerMs), server, resume_accepting);
}

// Watches the paused listener again; when the loop refuses, pauses once more.
void rearm_listener(control_server* server) {
  server->listen_socket_id =
      uasync_add_socket_t(server->ua, server->listen_fd, accept_callback, nullptr, nullptr, server);
  if (server->listen_socket_id != nullptr) return;
  DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to register control socket with uasync");
  pause_accepting(server);
}

void resume_accepting(void* arg) {
  auto* server = static_cast<control_server*>(arg);
  server->accept_pause_timer = nullptr;  // it has fired: the id is no longer valid
  rearm_listener(server);
}

// Who connected, for the connect lines: the peer's IP address text on TCP (the port is not
// shown); on a Unix socket the peer process's credentials as the kernel gives them.
struct peer_text {
  char str[64];
};

peer_text peer_of(const control_server* server, int conn, const sockaddr_storage& peer) {
  peer_text text{};
  if (server->bind_addr.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      std::snprintf(text.str, sizeof text.str, "pid=%ld uid=%lu gid=%lu",
                    static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid),
                    static_cast<unsigned long>(cred.gid));
    } else {
      std::snprintf(text.str, sizeof text.str, "an unknown local process");
    }
    return text;
  }
  const ip_str_t address =
      peer.ss_family == AF_INET
          ? ip_to_str(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, AF_INET)
          : ip_to_str(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, AF_INET6);
  static_assert(sizeof address.str <= sizeof text.str);
  std::memcpy(text.str, address.str, sizeof address.str);
  return text;
}

// 127.0.0.0/8, ::1, and IPv4 loopback addresses mapped into IPv6.
bool is_loopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
         (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
}

void accept_callback(socket_t fd, void* user_data) {
  auto* server = static_cast<control_server*>(user_data);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const int conn = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  if (conn < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    log_line(server->log_file, "ERROR", "Accept failed: %s", strerror(err));
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Accept failed: %s", strerror(err));
    // Out of descriptors, the pending connection stays queued and the listener readable:
    // accepting again at once would fail again in every cycle.
    if (err == EMFILE || err == ENFILE) pause_accepting(server);
    return;
  }
  // A blocking client socket could stall the loop; socket_set_nonblocking logs the cause.
  if (socket_set_nonblocking(conn) != 0) {
    log_line(server->log_file, "ERROR", "Failed to set client socket non-blocking");
    close(conn);
    return;
  }
  DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Accept...");
  if (server->client_count >= server->max_clients) {
    log_line(server->log_file, "ERROR", "Max clients reached, rejecting connection");
    DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Max clients reached, rejecting connection");
    close(conn);
    return;
  }
  control_client* client = new_client(server, conn);
  if (client == nullptr) {
    log_line(server->log_file, "ERROR", "Failed to allocate client structure");
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate client structure");
    close(conn);
    return;
  }
  client->socket_id = register_client(server, client);
  if (client->socket_id == nullptr) {
    log_line(server->log_file, "ERROR", "Failed to register client socket with uasync");
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to register client socket with uasync");
    u_free(client);
    close(conn);
    return;
  }
  link_client(server, client);
  const peer_text from = peer_of(server, conn, peer);
  log_line(server->log_file, "LOG", "Client connected from %s (total: %u)", from.str,
           server->client_count);
  DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control client connected from %s (total: %u)", from.str,
             server->client_count);
}

}  // namespace

// ---- Public functions ---------------------------------------------------------------

extern "C" int control_server_init(control_server* server, UASYNC* ua, HALDO_INSTANCE* instance,
                                   sockaddr_storage* bind_addr, uint32_t max_clients) noexcept {
  if (server == nullptr || ua == nullptr || instance == nullptr || bind_addr == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Invalid parameters for control_server_init");
    return -1;
  }
  *server = control_server{};
  server->listen_fd = -1;
  server->ua = ua;
  server->instance = instance;
  server->max_clients = max_clients == 0 ? kDefaultMaxClients : max_clients;
  std::memcpy(&server->bind_addr, bind_addr, sizeof server->bind_addr);

  // Without a log only the log is lost. The default name fails silently, as it always did;
  // a file the host named is worth one line when it cannot be had. e: close-on-exec.
  if (log_path[0] != '\0') {
    server->log_file = std::fopen(log_path, "we");
    if (server->log_file == nullptr && log_path_set) {
      const int err = errno;
      DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Cannot open control log %s: %s", log_path, strerror(err));
    }
  }
  log_line(server->log_file, "LOG", "Control server log started");

  const int family = server->bind_addr.ss_family;
  const bool local = family == AF_UNIX;
  socklen_t addr_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const char* path = nullptr;
  if (local) {
    path = unix_path(server->bind_addr);
    if (path == nullptr) {
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Control socket path is empty or longer than %zu bytes",
                  sizeof(sockaddr_un{}.sun_path) - 1);
      return -1;
    }
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path) + 1);
    if (!make_room_for_socket(server->bind_addr, addr_len)) return -1;
  }
  // Close-on-exec: a program the host starts must not inherit the listener.
  server->listen_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, local ? 0 : IPPROTO_TCP);
  if (server->listen_fd < 0) {
    const int err = errno;
    server->listen_fd = -1;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to create listening socket: %s", strerror(err));
    return -1;
  }
  const int reuse = 1;
  if (!local &&
      setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Failed to set SO_REUSEADDR: %s", strerror(err));
  }

  // A blocking listener could stall the loop in accept; socket_set_nonblocking logs the cause.
  bool ok = socket_set_nonblocking(server->listen_fd) == 0;
  if (ok && bind(server->listen_fd, reinterpret_cast<const sockaddr*>(&server->bind_addr),
                 addr_len) != 0) {
    const int err = errno;
    if (local) {
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to bind control socket %s: %s", path,
                  strerror(err));
    } else {
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to bind control socket: %s", strerror(err));
    }
    ok = false;
  } else if (ok && local && !own_socket_file(server)) {
    ok = false;
  } else if (ok && listen(server->listen_fd, kListenBacklog) != 0) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to listen on control socket: %s", strerror(err));
    ok = false;
  } else if (ok) {
    server->listen_socket_id =
        uasync_add_socket_t(ua, server->listen_fd, accept_callback, nullptr, nullptr, server);
    if (server->listen_socket_id == nullptr) {
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to register control socket with uasync");
      ok = false;
    }
  }
  if (!ok) {
    close(server->listen_fd);
    server->listen_fd = -1;
    remove_socket_file(server);
    return -1;
  }
  if (local) {
    DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control server listening on unix:%s", path);
    return 0;
  }
  const bool loopback = is_loopback(server->bind_addr);
  if (debug_should_output(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_CONTROL) ||
      (!loopback && debug_should_output(DEBUG_LEVEL_WARN, DEBUG_CATEGORY_CONTROL))) {
    // The address as it was asked for (a port of 0 is shown as 0).
    char text[64];
    if (family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(&server->bind_addr);
      std::snprintf(text, sizeof text, "%s:%d", ip_to_str(&addr->sin_addr, AF_INET).str,
                    ntohs(addr->sin_port));
    } else {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(&server->bind_addr);
      std::snprintf(text, sizeof text, "[%s]:%d", ip_to_str(&addr->sin6_addr, AF_INET6).str,
                    ntohs(addr->sin6_port));
    }
    DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control server listening on %s", text);
    if (!loopback) {
      DEBUG_WARN(DEBUG_CATEGORY_CONTROL,
                 "Control server listens on %s, not a loopback address: anyone who can reach "
                 "it can read the monitor",
                 text);
    }
  }
  return 0;
}

extern "C" int control_server_set_log_path(const char* path) noexcept {
  if (path == nullptr) {
    log_path[0] = '\0';
    log_path_set = true;
    return 0;
  }
  const size_t length = std::strlen(path);
  if (length == 0 || length >= kLogPathRoom) return -1;
  std::memcpy(log_path, path, length + 1);
  log_path_set = std::strcmp(path, kControlLogName) != 0;
  return 0;
}

extern "C" void control_server_process_updates(control_server* server) noexcept {
  if (server == nullptr) return;
  const uint64_t now_tb = get_time_tb();
  const uint64_t deadline_tb = uint64_t{partial_message_deadline_ms} * kTicksPerMs;
  control_client* client = server->clients;
  while (client != nullptr) {
    control_client* next = client->next;  // taken first: the client may be freed below
    if (!client->connected) {
      close_client(server, client);
    } else if (client->recv_len != 0 && now_tb - client->partial_since_tb >= deadline_tb) {
      log_line(server->log_file, "ERROR",
               "Incomplete message held longer than %u ms, closing connection",
               partial_message_deadline_ms);
      DEBUG_WARN(DEBUG_CATEGORY_CONTROL,
                 "Incomplete message held longer than %u ms, closing connection",
                 partial_message_deadline_ms);
      close_client(server, client);
    } else if (client->recv_len != 0) {
      (void)handle_client_data(server, client);
    }
    client = next;
  }
  if (server->listen_fd >= 0 && server->listen_socket_id == nullptr &&
      server->accept_pause_timer == nullptr) {
    rearm_listener(server);  // paused, and its timer could not be set
  }
}

extern "C" void control_server_shutdown(control_server* server) noexcept {
  if (server == nullptr) return;
  while (server->clients != nullptr) close_client(server, server->clients);
  if (server->accept_pause_timer != nullptr) {
    (void)uasync_cancel_timeout(server->ua, server->accept_pause_timer);
    server->accept_pause_timer = nullptr;
  }
  if (server->listen_fd >= 0) {
    (void)uasync_remove_socket_t(server->ua, server->listen_fd);  // none while paused
    server->listen_socket_id = nullptr;
    close(server->listen_fd);
    server->listen_fd = -1;
  }
  remove_socket_file(server);
  if (server->log_file != nullptr) {
    log_line(server->log_file, "LOG", "Control server shutdown complete");
    std::fclose(server->log_file);
    server->log_file = nullptr;
  }
  DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control server shutdown complete");
}

extern "C" uint32_t control_server_get_client_count(const control_server* server) noexcept {
  return server == nullptr ? 0 : server->client_count;
}

extern "C" int control_server_set_unix_socket_mode(unsigned int mode) noexcept {
  if (mode != kOwnerOnlyMode && mode != kOwnerAndGroupMode) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Unix socket mode %04o refused: 0600 or 0660 only", mode);
    return -1;
  }
  unix_socket_mode = mode;
  return 0;
}

// ---- Seam for tests and fuzzing ------------------------------------------------------

namespace haldo::control_server_internal {

void set_partial_message_deadline_ms(uint32_t ms) noexcept { partial_message_deadline_ms = ms; }

void set_accept_pause_ms(uint32_t ms) noexcept { accept_pause_ms = ms; }

control_client* attach_client(control_server* server, socket_t fd) noexcept {
  control_client* client = new_client(server, fd);
  if (client == nullptr) return nullptr;
  if (server->ua != nullptr && fd >= 0) {
    client->socket_id = register_client(server, client);
    if (client->socket_id == nullptr) {
      u_free(client);
      return nullptr;
    }
  }
  link_client(server, client);
  return client;
}

bool deliver(control_server* server, control_client* client, const uint8_t* data,
             size_t len) noexcept {
  while (len > 0) {
    const size_t room = sizeof client->recv_buffer - client->recv_len;
    const size_t count = len < room ? len : room;
    std::memcpy(client->recv_buffer + client->recv_len, data, count);
    if (!take_received(server, client, count) || !client->connected) return false;
    data += count;
    len -= count;
  }
  return true;
}

}  // namespace haldo::control_server_internal
