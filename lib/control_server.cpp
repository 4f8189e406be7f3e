#define U_MODULE "control_server"

#include <arpa/inet.h>
#include <fcntl.h>
#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
static_assert(sizeof(veltmon_msg_header) == 3 && offsetof(veltmon_msg_header, type) == 2);
static_assert(sizeof(veltmon_conn_info) == 40 && offsetof(veltmon_conn_info, name) == 8);
static_assert(sizeof(veltmon_rsp_metrics) == 73 && offsetof(veltmon_rsp_metrics, tun) == 41);
static_assert(sizeof(veltmon_link_metrics) == 50);
static_assert(VELTMON_MAX_MSG_SIZE <= UINT16_MAX, "recv_len counts the whole buffer");
static_assert(sizeof(control_client{}.recv_buffer) == VELTMON_MAX_MSG_SIZE);

namespace {

constexpr uint32_t kDefaultMaxClients = 8;
constexpr int kListenBacklog = 5;
constexpr size_t kHexDumpMaxBytes = 256;  // bytes shown in one RX or TX line
constexpr const char* kControlLogName = "control_server.log";

constexpr size_t kConnListFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_conn_list);
constexpr size_t kMetricsFixed = sizeof(veltmon_msg_header) + sizeof(veltmon_rsp_metrics);
static_assert(kConnListFixed == 4 && kMetricsFixed == 76);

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

// ---- Responses ------------------------------------------------------------------------

// One send per response, its result ignored: a monitor that does not read loses what does
// not fit. MSG_NOSIGNAL: a monitor that has gone must not raise SIGPIPE in the host.
void send_response(const control_client* client, const uint8_t* data, size_t len) {
  (void)send(client->fd, data, len, MSG_NOSIGNAL);
}

void put_header(uint8_t* message, size_t message_size, uint8_t type) {
  veltmon_msg_header header{};
  veltmon_build_header(&header, static_cast<uint16_t>(message_size - sizeof header), type);
  std::memcpy(message, &header, sizeof header);
}

void send_error(control_client* client, uint8_t error_code, const char* msg) {
  const size_t text_size = std::strlen(msg) + 1;  // the NUL goes to the wire
  const size_t size = kConnListFixed + text_size;
  auto* message = static_cast<uint8_t*>(u_malloc(static_cast<uint32_t>(size)));
  if (message == nullptr) return;  // no answer and, by design, no diagnostic
  put_header(message, size, RSP_ERROR);
  const veltmon_rsp_error body{.error_code = error_code};
  std::memcpy(message + sizeof(veltmon_msg_header), &body, sizeof body);
  std::memcpy(message + kConnListFixed, msg, text_size);
  if (client->server != nullptr && client->server->log_file != nullptr) {
    log_hex_data(client->server->log_file, "TX", message, size);
    log_line(client->server->log_file, "LOG", "Sent RSP_ERROR code=%d msg='%s'", error_code, msg);
  }
  send_response(client, message, size);
  u_free(message);
}

// The first connection whose peer_node_id equals peer_id, or NULL.
VELT_CONN* find_connection_by_peer_id(HALDO_INSTANCE* instance, uint64_t peer_id) {
  for (VELT_CONN* conn = instance->connections; conn != nullptr; conn = conn->next) {
    if (conn->peer_node_id == peer_id) return conn;
  }
  return nullptr;
}

void send_conn_list(control_server* server, control_client* client) {
  // The count field has 8 bits: a longer list is cut to its first 255 entries rather than
  // counted modulo 256, which would report 256 connections as none.
  size_t count = 0;
  for (const VELT_CONN* conn = server->instance->connections;
       conn != nullptr && count < VELTMON_MAX_CONN_LIST_ENTRIES; conn = conn->next) {
    ++count;
  }
  const size_t size = kConnListFixed + sizeof(veltmon_conn_info) * count;
  auto* message = static_cast<uint8_t*>(u_malloc(static_cast<uint32_t>(size)));
  if (message == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate connection list buffer");
    return;
  }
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
  log_hex_data(server->log_file, "TX", message, size);
  log_line(server->log_file, "LOG", "Sent RSP_CONN_LIST count=%d", static_cast<int>(count));
  send_response(client, message, size);
  u_free(message);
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

void send_metrics(control_server* server, control_client* client) {
  if (client->selected_peer_id == 0) {
    send_error(client, ERR_NO_SELECTION, "No connection selected");
    return;
  }
  const VELT_CONN* conn = find_connection_by_peer_id(server->instance, client->selected_peer_id);
  if (conn == nullptr) {
    send_error(client, ERR_CONN_NOT_FOUND, "Connection not found");
    return;
  }
  size_t links = 0;
  for (const VELT_LINK* link = conn->links; link != nullptr && links < VELTMON_MAX_LINKS;
       link = link->next) {
    ++links;
  }
  const size_t size = kMetricsFixed + sizeof(veltmon_link_metrics) * links;
  auto* message = static_cast<uint8_t*>(u_malloc(static_cast<uint32_t>(size)));
  if (message == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to allocate metrics buffer");
    return;
  }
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
  log_hex_data(server->log_file, "TX", message, size);
  log_line(server->log_file, "LOG", "Sent RSP_METRICS rtt=%u bytes=%llu links=%d",
           static_cast<unsigned>(conn->rtt_last),
           static_cast<unsigned long long>(conn->bytes_sent_total), static_cast<int>(links));
  send_response(client, message, size);
  u_free(message);
}

// ---- Clients ------------------------------------------------------------------------

void close_client(control_server* server, control_client* client) {
  log_line(server->log_file, "LOG", "Client connection closed");
  if (client->fd >= 0) {
    (void)uasync_remove_socket_t(server->ua, client->fd);
    close(client->fd);
  }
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
// order, and leaves at most 2 bytes or one incomplete message at its front. false: the
// client has been closed (CMD_DISCONNECT, an invalid header) and must not be touched again.
[[nodiscard]] bool handle_client_data(control_server* server, control_client* client) {
  while (client->recv_len > 2) {
    veltmon_msg_header header{};
    std::memcpy(&header, client->recv_buffer, sizeof header);
    if (!veltmon_validate_header(&header)) {
      log_line(server->log_file, "ERROR", "Invalid message header from client");
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Invalid message header from client");
      close_client(server, client);  // no resynchronisation: the stream is given up
      return false;
    }
    if (client->recv_len < header.size) return true;  // wait for the rest
    log_line(server->log_file, "LOG", "Received command type=0x%02X size=%d", header.type,
             static_cast<int>(header.size));
    // The message is at the front of the buffer.
    switch (header.type) {
      case CMD_GET_CONN_LIST:
        send_conn_list(server, client);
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
        send_metrics(server, client);
        break;
      case CMD_DISCONNECT:
        log_line(server->log_file, "LOG", "Client requested disconnect");
        close_client(server, client);
        return false;  // the rest of the buffer went with the client
      default:
        log_line(server->log_file, "ERROR", "Unknown command from client: 0x%02X", header.type);
        DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Unknown command from client: 0x%02X", header.type);
        send_error(client, ERR_UNKNOWN_COMMAND, "Unknown command");
        break;
    }
    if (header.size < client->recv_len) {
      std::memmove(client->recv_buffer, client->recv_buffer + header.size,
                   client->recv_len - header.size);
    }
    client->recv_len = static_cast<uint16_t>(client->recv_len - header.size);
  }
  return true;
}

// count bytes have just been placed after the buffered ones: log them, take them in, frame.
[[nodiscard]] bool take_received(control_server* server, control_client* client, size_t count) {
  log_hex_data(server->log_file, "RX", client->recv_buffer + client->recv_len, count);
  client->recv_len = static_cast<uint16_t>(client->recv_len + count);
  return handle_client_data(server, client);
}

void client_read_callback(socket_t fd, void* user_data) {
  auto* client = static_cast<control_client*>(user_data);
  control_server* server = client->server;
  assert(client->recv_len < sizeof client->recv_buffer);
  const ssize_t received = recv(fd, client->recv_buffer + client->recv_len,
                                sizeof client->recv_buffer - client->recv_len, 0);
  if (received < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    log_line(server->log_file, "ERROR", "Client recv error: %s", strerror(err));
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Client recv error: %s", strerror(err));
    client->connected = 0;
    return;
  }
  if (received == 0) {
    // The client stays listed and registered until control_server_process_updates.
    log_line(server->log_file, "LOG", "Client disconnected (recv returned 0)");
    client->connected = 0;
    return;
  }
  // Runs inside this client's own read callback: after a close the client is gone.
  (void)take_received(server, client, static_cast<size_t>(received));
}

void client_except_callback(socket_t /*fd*/, void* user_data) {
  auto* client = static_cast<control_client*>(user_data);
  DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Client socket exception");
  client->connected = 0;
}

// Adds O_NONBLOCK to the status flags; a failed read of the flags skips the write.
void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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

void link_client(control_server* server, control_client* client) {
  client->next = server->clients;
  server->clients = client;
  ++server->client_count;
}

void accept_callback(socket_t fd, void* user_data) {
  auto* server = static_cast<control_server*>(user_data);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const int conn = accept(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (conn < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    log_line(server->log_file, "ERROR", "Accept failed: %s", strerror(err));
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Accept failed: %s", strerror(err));
    return;
  }
  set_nonblocking(conn);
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
  client->socket_id = uasync_add_socket_t(server->ua, conn, client_read_callback, nullptr,
                                          client_except_callback, client);
  if (client->socket_id == nullptr) {
    log_line(server->log_file, "ERROR", "Failed to register client socket with uasync");
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to register client socket with uasync");
    u_free(client);
    close(conn);
    return;
  }
  link_client(server, client);
  const ip_str_t address =
      peer.ss_family == AF_INET
          ? ip_to_str(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, AF_INET)
          : ip_to_str(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, AF_INET6);
  log_line(server->log_file, "LOG", "Client connected from %s (total: %u)", address.str,
           server->client_count);
  DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control client connected from %s (total: %u)", address.str,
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

  server->log_file = std::fopen(kControlLogName, "w");  // without it only the log is lost
  log_line(server->log_file, "LOG", "Control server log started");

  const int family = server->bind_addr.ss_family;
  server->listen_fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (server->listen_fd < 0) {
    const int err = errno;
    server->listen_fd = -1;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to create listening socket: %s", strerror(err));
    return -1;
  }
  const int reuse = 1;
  if (setsockopt(server->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Failed to set SO_REUSEADDR: %s", strerror(err));
  }
  set_nonblocking(server->listen_fd);

  const socklen_t addr_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  bool ok = true;
  if (bind(server->listen_fd, reinterpret_cast<const sockaddr*>(&server->bind_addr), addr_len) !=
      0) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to bind control socket: %s", strerror(err));
    ok = false;
  } else if (listen(server->listen_fd, kListenBacklog) != 0) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to listen on control socket: %s", strerror(err));
    ok = false;
  } else {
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
    return -1;
  }
  if (debug_should_output(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_CONTROL)) {
    // The address as it was asked for (a port of 0 is shown as 0).
    if (family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(&server->bind_addr);
      DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control server listening on %s:%d",
                 ip_to_str(&addr->sin_addr, AF_INET).str, ntohs(addr->sin_port));
    } else {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(&server->bind_addr);
      DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control server listening on [%s]:%d",
                 ip_to_str(&addr->sin6_addr, AF_INET6).str, ntohs(addr->sin6_port));
    }
  }
  return 0;
}

extern "C" void control_server_process_updates(control_server* server) noexcept {
  if (server == nullptr) return;
  control_client* client = server->clients;
  while (client != nullptr) {
    control_client* next = client->next;  // taken first: the client may be freed below
    if (!client->connected) {
      close_client(server, client);
    } else if (client->recv_len != 0) {
      (void)handle_client_data(server, client);
    }
    client = next;
  }
}

extern "C" void control_server_shutdown(control_server* server) noexcept {
  if (server == nullptr) return;
  while (server->clients != nullptr) close_client(server, server->clients);
  if (server->listen_fd >= 0) {
    (void)uasync_remove_socket_t(server->ua, server->listen_fd);
    server->listen_socket_id = nullptr;
    close(server->listen_fd);
    server->listen_fd = -1;
  }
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

// ---- Seam for tests and fuzzing ------------------------------------------------------

namespace haldo::control_server_internal {

control_client* attach_client(control_server* server, socket_t fd) noexcept {
  control_client* client = new_client(server, fd);
  if (client != nullptr) link_client(server, client);
  return client;
}

bool deliver(control_server* server, control_client* client, const uint8_t* data,
             size_t len) noexcept {
  while (len > 0) {
    const size_t room = sizeof client->recv_buffer - client->recv_len;
    const size_t count = len < room ? len : room;
    std::memcpy(client->recv_buffer + client->recv_len, data, count);
    if (!take_received(server, client, count)) return false;
    data += count;
    len -= count;
  }
  return true;
}

}  // namespace haldo::control_server_internal
