// The output queue of a client: responses handed to its socket at once when it takes them,
// else queued whole, in order, and flushed by the write callback when the socket is writable.
// The loop waits for writability exactly while the queue holds something (watching_writes).
#define U_MODULE "control_server"

#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/u_module.h"
#include "control_server/control_server_internal.h"
#include "control_server/control_server_parts.h"

U_ASSERT_MODULE_PART();

namespace haldo::control_server_parts {

namespace {

using haldo::control_server_internal::kOutputQueueLimit;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Waits for writability exactly when writes is set, changing the client's registration in
// place (its write callback is always there; only the interest changes). false: the loop
// refused the change, and the client is marked gone. watching_writes is set here (and
// cleared by mark_gone) only: submit turns writes on as the first block joins an empty
// queue, the write callback off as it empties the queue, so a connected client's flag is
// always out_head != NULL.
[[nodiscard]] bool watch(control_server* server, control_client* client, bool writes) {
  const int events = UASYNC_INTEREST_READ | (writes ? UASYNC_INTEREST_WRITE : 0);
  if (client->socket_id == nullptr ||
      uasync_set_interest(server->ua, client->socket_id, events) != 0) {
    CONTROL_REPORT(server, "ERROR", ERROR, "Failed to register client socket with uasync");
    mark_gone(server, client);
    return false;
  }
  client->watching_writes = writes ? 1 : 0;
  return true;
}

void send_failed(control_server* server, control_client* client, int err) {
  CONTROL_REPORT(server, "ERROR", ERROR, "Client send error: %s", strerror(err));
  mark_gone(server, client);
}

}  // namespace

control_out_block* new_response(size_t size) {
  auto* block = static_cast<control_out_block*>(
      u_malloc(static_cast<uint32_t>(sizeof(control_out_block) + size)));
  if (block == nullptr) return nullptr;
  block->next = nullptr;
  block->size = static_cast<uint32_t>(size);
  block->sent = 0;
  return block;
}

void free_output(control_client* client) {
  while (control_out_block* block = client->out_head) {
    client->out_head = block->next;
    u_free(block);
  }
  client->out_tail = nullptr;
  client->out_queued = 0;
}

Outcome submit(control_server* server, control_client* client, control_out_block* block) {
  if (client->out_queued + block->size > kOutputQueueLimit) {
    const unsigned queued = client->out_queued;
    u_free(block);
    CONTROL_REPORT(server, "ERROR", WARN,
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
    // An empty queue: writes are not watched yet. Registered before the block joins the
    // queue: if the loop refuses, the client is gone and the caller frees the block.
    if (!watch(server, client, true)) return Outcome::kDropped;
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

}  // namespace haldo::control_server_parts
