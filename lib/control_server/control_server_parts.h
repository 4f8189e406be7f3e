// Internal to the control server's sources: what its parts share. Each part is one file, and
// each section below names the file that defines what it declares:
//   control_server.cpp           the public functions, the listener and the clients' lifecycle
//                                (accept, the read and exception callbacks, close)
//   control_server_dispatch.cpp  framing, the dispatch of commands, the response builders
//   control_server_output.cpp    the output queue and the write callback
//   control_server_unix.cpp      the Unix-domain socket file and the peer's credentials
//   control_server_log.cpp       the control log, and CONTROL_REPORT for both logs
// Every part defines U_MODULE "control_server": log lines and location texts name the module.
#ifndef HALDO_CONTROL_SERVER_PARTS_H
#define HALDO_CONTROL_SERVER_PARTS_H

#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One response, its bytes right after this record in the same block: the response is built
// in place, and when the socket cannot take all of it the block itself joins the client's
// queue, so queueing never needs memory of its own.
struct control_out_block {
  control_out_block* next;  // the next newer response in the queue, or NULL
  uint32_t size;            // bytes of the response
  uint32_t sent;            // bytes of it the socket has taken
};

namespace haldo::control_server_parts {

// ---- control_server_log.cpp ------------------------------------------------------------

// "<ms>: [<tag>] <text>\n", flushed at once; <ms> is wall-clock milliseconds since the
// epoch. A NULL log writes nothing.
__attribute__((format(printf, 3, 4))) void log_line(FILE* log, const char* tag, const char* format,
                                                    ...);

// "<ms>: [<prefix>] " and "%02X " per byte for the first 256 bytes, then
// "... (<len> bytes total)" when there were more. Nothing for a NULL log or data, or len 0.
void log_hex_data(FILE* log, const char* prefix, const uint8_t* data, size_t len);

// The control log of a server being initialised, truncated and close-on-exec, or NULL: when
// the host asked for none, or when the file cannot be opened. *unopened is then the path of a
// file the host named (errno tells why it failed; the default name fails silently), else NULL.
FILE* open_control_log(const char** unopened);

// Reports one event to both logs with the same text: "[<tag>] <text>" in server's control log
// (tag "LOG" or "ERROR") and the logger's line at level (ERROR, WARN or INFO: the DEBUG_*
// call-site form of that name) in category control, naming the calling function, as a
// DEBUG_* call written there would.
#define CONTROL_REPORT(server, tag, level, ...)                                  \
  do {                                                                           \
    haldo::control_server_parts::log_line((server)->log_file, tag, __VA_ARGS__); \
    DEBUG_##level(DEBUG_CATEGORY_CONTROL, __VA_ARGS__);                          \
  } while (0)

// ---- control_server_output.cpp ---------------------------------------------------------

inline uint8_t* bytes_of(control_out_block* block) { return reinterpret_cast<uint8_t*>(block + 1); }

// A block for a response of size bytes, or NULL when memory ran out.
control_out_block* new_response(size_t size);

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
                             control_out_block* block);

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
void client_write_callback(socket_t fd, void* user_data);

// Frees every queued response: what was not yet sent is lost with the connection.
void free_output(control_client* client);

// ---- control_server_dispatch.cpp -------------------------------------------------------

// The framing loop and the dispatcher: handles every complete message in the buffer, in
// order, and leaves at most 2 bytes or one incomplete message at its front; a client marked
// gone on the way gets no further answer. false: the client has been closed (CMD_DISCONNECT,
// an invalid header, a slow reader) and must not be touched again.
[[nodiscard]] bool handle_client_data(control_server* server, control_client* client);

// count bytes have just been placed after the buffered ones: log them, take them in, frame.
[[nodiscard]] bool take_received(control_server* server, control_client* client, size_t count);

// ---- control_server_unix.cpp -----------------------------------------------------------

// The path of an AF_UNIX address: NUL-terminated within sun_path and not empty (an abstract
// name has no file, so no mode and no owner to say who may connect). NULL otherwise.
const char* unix_path(const sockaddr_storage& addr);

// Clears the way for a new socket file at path: nothing there, or a socket file nobody
// listens on, which is removed. A live socket, any other kind of file (a symbolic link is
// never followed) and a path that cannot be examined are left alone: false, logged.
[[nodiscard]] bool make_room_for_socket(const sockaddr_storage& addr, socklen_t len);

// Sets the mode of the socket file just bound, before listen: nobody can have connected
// yet, whatever mode the umask gave it. Then notes the file, for its removal.
[[nodiscard]] bool own_socket_file(control_server* server);

// Removes the socket file made by init, if the path still names it.
void remove_socket_file(control_server* server);

// Who connected, for the connect lines: the peer's IP address text on TCP (the port is not
// shown); on a Unix socket the peer process's credentials as the kernel gives them.
struct peer_text {
  char str[64];
};
peer_text peer_of(const control_server* server, int conn, const sockaddr_storage& peer);

// ---- control_server.cpp ----------------------------------------------------------------

// The peer has gone: the client is no longer watched, so a socket that stays readable or
// in error costs no loop cycles, and waits, listed and counted, for process_updates.
void mark_gone(control_server* server, control_client* client);

// Unregisters, closes and frees the client with everything it has queued and unlinks it from
// the server's list; the close goes to the control log and the logger.
void close_client(control_server* server, control_client* client);

}  // namespace haldo::control_server_parts

#endif  // HALDO_CONTROL_SERVER_PARTS_H
