// Internal to the library, its tests and its fuzz targets (never installed): the control
// server's fixed limits, knobs that let a test shorten its two delays, and a seam into its
// receive path that needs no listening socket.
#ifndef HALDO_CONTROL_SERVER_INTERNAL_H
#define HALDO_CONTROL_SERVER_INTERNAL_H

#include <haldo/control_server.h>

#include <cstddef>
#include <cstdint>

namespace haldo::control_server_internal {

// Unsent response bytes one client may have queued. Six of the largest responses (a list of
// 255 connections, 10 204 bytes) fit beyond what the socket holds; a monitor that lets more
// pile up is closed as a slow reader. Eight clients hold at most 512 KiB.
constexpr uint32_t kOutputQueueLimit = 65536;

// How long a client may hold an incomplete message before control_server_process_updates
// closes it: long enough for any monitor on a slow link to finish a 4096-byte message.
constexpr uint32_t kPartialMessageDeadlineMs = 10000;

// How long the listener stays paused after accept ran out of descriptors. A descriptor
// freed by the host in the meantime is used at the next try; the control log gets at most
// two "Accept failed" lines a second while the shortage lasts.
constexpr uint32_t kAcceptPauseMs = 500;

// Test knobs: replace the two delays above for every server of the process, until set back.
// Loop thread, while no server is between init and shutdown.
void set_partial_message_deadline_ms(uint32_t ms) noexcept;
void set_accept_pause_ms(uint32_t ms) noexcept;

// Links a new client for fd at the head of server's list, connected and with nothing
// selected, as an accepted connection is. When server->ua is set and fd >= 0 the socket is
// registered with that loop, as accept does (the caller makes it non-blocking); otherwise
// it is not registered, and with fd -1 every send fails, which marks the client gone. NULL
// when the record cannot be allocated or the loop refuses fd. The client is the server's,
// closed like any other.
control_client* attach_client(control_server* server, socket_t fd) noexcept;

// Hands data to client as successive reads of its socket would: each read takes at most the
// buffer's free room, gets its "RX" line and a framing pass. Returns false as soon as the
// client has been closed (CMD_DISCONNECT, an invalid header, a slow reader: it must not be
// touched again) or marked gone (a failed send: it waits for process_updates); the rest of
// data is then dropped.
bool deliver(control_server* server, control_client* client, const uint8_t* data,
             size_t len) noexcept;

}  // namespace haldo::control_server_internal

#endif  // HALDO_CONTROL_SERVER_INTERNAL_H
