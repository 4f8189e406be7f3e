// The control server's public functions, its listener and its clients' lifecycle: init opens
// the control log and the listener, accept admits a client, the read and exception callbacks
// take what its socket brings (framing and answers: control_server_dispatch.cpp), a gone
// client waits for process_updates, which closes it, and shutdown closes everything.
#define U_MODULE "control_server"

#include <arpa/inet.h>
#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/u_module.h"
#include "control_server/control_server_internal.h"
#include "control_server/control_server_parts.h"

U_ASSERT_MODULE_PART();

static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28,
              "bind address lengths of the two families");
static_assert(sizeof(sockaddr_storage) == 128, "the whole bind address is copied");

using namespace haldo::control_server_parts;

namespace {

using haldo::control_server_internal::kAcceptPauseMs;
using haldo::control_server_internal::kPartialMessageDeadlineMs;

constexpr uint32_t kDefaultMaxClients = 8;
constexpr int kListenBacklog = 5;

// The two delays; the test knobs replace them.
uint32_t partial_message_deadline_ms = kPartialMessageDeadlineMs;
uint32_t accept_pause_ms = kAcceptPauseMs;

// ---- Clients ------------------------------------------------------------------------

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
    CONTROL_REPORT(server, "ERROR", ERROR, "Client recv error: %s", strerror(err));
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

enum class Admission { kAdmitted, kNoRecord, kNotRegistered };

// Makes the record of a new client for fd, connected and with nothing selected, registers
// it with the loop when watched is set (both callbacks, waiting for reads only: watch() in
// the output part turns writes on and off) and links it at the head of the list. *client is
// the new client, or NULL when the record could not be allocated or the loop refused fd;
// fd is the caller's to close then.
Admission admit_client(control_server* server, socket_t fd, bool watched, control_client** client) {
  *client = nullptr;
  auto* c = static_cast<control_client*>(u_calloc(1, sizeof(control_client)));
  if (c == nullptr) return Admission::kNoRecord;
  c->connected = 1;
  c->fd = fd;
  c->server = server;
  c->selected_peer_id = 0;
  if (watched) {
    c->socket_id = uasync_add_socket_t(server->ua, fd, client_read_callback, client_write_callback,
                                       client_except_callback, c);
    if (c->socket_id != nullptr &&
        uasync_set_interest(server->ua, c->socket_id, UASYNC_INTEREST_READ) != 0) {
      (void)uasync_remove_socket(server->ua, c->socket_id);
      c->socket_id = nullptr;
    }
    if (c->socket_id == nullptr) {
      u_free(c);
      return Admission::kNotRegistered;
    }
  }
  c->next = server->clients;
  server->clients = c;
  ++server->client_count;
  *client = c;
  return Admission::kAdmitted;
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
      server->ua, static_cast<int>(accept_pause_ms * UASYNC_TB_PER_MS), server, resume_accepting);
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
    CONTROL_REPORT(server, "ERROR", ERROR, "Accept failed: %s", strerror(err));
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
    CONTROL_REPORT(server, "ERROR", WARN, "Max clients reached, rejecting connection");
    close(conn);
    return;
  }
  control_client* client = nullptr;
  switch (admit_client(server, conn, true, &client)) {
    case Admission::kNoRecord:
      CONTROL_REPORT(server, "ERROR", ERROR, "Failed to allocate client structure");
      close(conn);
      return;
    case Admission::kNotRegistered:
      CONTROL_REPORT(server, "ERROR", ERROR, "Failed to register client socket with uasync");
      close(conn);
      return;
    case Admission::kAdmitted:
      break;
  }
  const peer_text from = peer_of(server, conn, peer);
  log_line(server->log_file, "LOG", "Client connected from %s (total: %u)", from.str,
           server->client_count);
  DEBUG_INFO(DEBUG_CATEGORY_CONTROL, "Control client connected from %s (total: %u)", from.str,
             server->client_count);
}

}  // namespace

namespace haldo::control_server_parts {

void mark_gone(control_server* server, control_client* client) {
  client->connected = 0;
  if (client->socket_id != nullptr) {
    (void)uasync_remove_socket_t(server->ua, client->fd);
    client->socket_id = nullptr;
  }
  client->watching_writes = 0;  // a gone client is watched for nothing
}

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

}  // namespace haldo::control_server_parts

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

  const char* unopened = nullptr;
  server->log_file = open_control_log(&unopened);
  if (unopened != nullptr) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Cannot open control log %s: %s", unopened, strerror(err));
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

extern "C" void control_server_process_updates(control_server* server) noexcept {
  if (server == nullptr) return;
  const uint64_t now_tb = get_time_tb();
  const uint64_t deadline_tb = uint64_t{partial_message_deadline_ms} * UASYNC_TB_PER_MS;
  control_client* client = server->clients;
  while (client != nullptr) {
    control_client* next = client->next;  // taken first: the client may be freed below
    if (!client->connected) {
      close_client(server, client);
    } else if (client->recv_len != 0 && now_tb - client->partial_since_tb >= deadline_tb) {
      CONTROL_REPORT(server, "ERROR", WARN,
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

// ---- Seam for tests and fuzzing ------------------------------------------------------

namespace haldo::control_server_internal {

void set_partial_message_deadline_ms(uint32_t ms) noexcept { partial_message_deadline_ms = ms; }

void set_accept_pause_ms(uint32_t ms) noexcept { accept_pause_ms = ms; }

control_client* attach_client(control_server* server, socket_t fd) noexcept {
  control_client* client = nullptr;
  (void)admit_client(server, fd, server->ua != nullptr && fd >= 0, &client);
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
