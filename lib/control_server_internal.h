// Internal to the library, its tests and its fuzz targets (never installed): a seam into the
// control server's receive path that needs neither a listening socket nor an event loop.
#ifndef HALDO_CONTROL_SERVER_INTERNAL_H
#define HALDO_CONTROL_SERVER_INTERNAL_H

#include <haldo/control_server.h>

#include <cstddef>
#include <cstdint>

namespace haldo::control_server_internal {

// Links a new client for fd at the head of server's list, connected and with nothing
// selected, as an accepted connection is, but without registering fd with the loop (pass
// -1: responses are then built, logged and their send fails quietly). NULL when the record
// cannot be allocated. The client is the server's, closed like any other.
control_client* attach_client(control_server* server, socket_t fd) noexcept;

// Hands data to client as successive reads of its socket would: each read takes at most the
// buffer's free room, gets its "RX" line and a framing pass. Returns false as soon as the
// client has been closed (CMD_DISCONNECT, an invalid header); the rest is then dropped.
bool deliver(control_server* server, control_client* client, const uint8_t* data,
             size_t len) noexcept;

}  // namespace haldo::control_server_internal

#endif  // HALDO_CONTROL_SERVER_INTERNAL_H
