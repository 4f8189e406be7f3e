/* control_server: the monitor control server that a host embeds.
 *
 * The server listens on one TCP address or one Unix-domain socket, accepts up to max_clients
 * monitor connections, frames what each monitor sends (veltmon_protocol.h) and answers from
 * the host's records (host_view.h). Every byte it receives and sends, and every client that
 * comes and goes, is written to the control log, truncated by control_server_init:
 * "control_server.log" in the current directory unless the host has named another file, or
 * none, with control_server_set_log_path. Diagnostics also go to the logger in category
 * control. Each control log line starts with the wall-clock time in ms since the epoch.
 *
 * Who may read the monitor: the protocol has no login. On TCP anyone who can reach the port
 * reads every connection's name and metrics (init warns when the address is not a loopback
 * one). On a Unix-domain socket the file system decides: the socket file is the host's
 * effective user's, with mode 0600 (or 0660, control_server_set_unix_socket_mode), and each
 * accepted client's pid, uid and gid are logged. Protocol, framing and limits are the same on
 * both.
 *
 * Calling order for a host:
 *   1. create the event loop and a control_server record (the host owns the record);
 *      optionally control_server_set_log_path(path or NULL);
 *   2. control_server_init(server, ua, instance, &addr, max_clients), once;
 *   3. poll the loop, and call control_server_process_updates(server) regularly: a client
 *      whose peer has gone is closed only there, and the 10 s limit on an incomplete message
 *      is checked only there. Every 100 to 1000 ms is the recommended rate: after each
 *      cycle of a loop polled with a bound (haldo-demo polls with a bound of 200 ms and
 *      calls it after every cycle), or from a repeating timer of uasync_run's loop (the
 *      example examples/echo_relay uses 250 ms). A gone client lingers, listed and counted,
 *      until the next call; nothing else waits for it;
 *   4. control_server_shutdown(server) before uasync_destroy(ua).
 *
 * Misbehaving monitors cost the host little:
 *   - a response is delivered whole and in order, or the client is closed. What the socket
 *     cannot take at once waits in the client's output queue, flushed when the socket is
 *     writable; a client whose queue would pass 65536 unsent bytes is closed as a slow reader;
 *   - a client whose peer has gone is logged once and no longer watched; it stays listed and
 *     counted until control_server_process_updates closes it;
 *   - when accept fails for lack of descriptors (EMFILE, ENFILE) the listener is paused for
 *     500 ms, with one log line per pause; pending connections wait in the backlog;
 *   - control_server_process_updates closes a client that has held an incomplete message for
 *     10 s or more; a monitor that sends nothing is left alone.
 *
 * Ownership: the record and the instance are the host's; the client records, their output
 * queues and every response buffer are the server's (tracked allocator). Sends never raise
 * SIGPIPE. Every descriptor the server opens (listener, clients, control log) is
 * close-on-exec, so a program the host starts inherits none of them.
 * Threads: none of its own. Everything runs on the event loop's thread: the four functions
 * below and the socket and timer callbacks the server registers. */
#ifndef HALDO_CONTROL_SERVER_H
#define HALDO_CONTROL_SERVER_H

#include <haldo/host_view.h>
#include <haldo/u_async.h>
#include <haldo/veltmon_protocol.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct control_server;
struct control_out_block; /* one queued response; private to the server */

/* One accepted monitor connection; from u_calloc, freed only by the server. A connected
 * client is registered with the loop (waiting for writes exactly while its output queue
 * holds something); a gone one is not. */
typedef struct control_client {
  struct control_client* next;   /* next client, newer ones first */
  struct control_server* server; /* the owning server */
  socket_t fd;                   /* the connection, non-blocking */
  /* The loop registration id, through which the write interest is changed; NULL while the
   * client is not registered (gone). */
  void* socket_id;
  uint8_t recv_buffer[VELTMON_MAX_MSG_SIZE]; /* unhandled bytes; a partial message at 0 */
  uint16_t recv_len;                         /* valid bytes; below 4096 between callbacks */
  uint64_t selected_peer_id;                 /* chosen with CMD_SELECT; 0: none */
  uint8_t connected;                         /* 0: gone, closed by the next process_updates */
  /* 1 while the loop waits for writes: exactly out_head != NULL on a connected client, 0 on
   * a gone one. Derived; the server decides by out_head. */
  uint8_t watching_writes;
  uint32_t out_queued;                /* unsent bytes in the output queue, <= 65536 */
  struct control_out_block* out_head; /* oldest queued response (maybe partly sent) */
  struct control_out_block* out_tail; /* newest queued response */
  uint64_t partial_since_tb; /* get_time_tb() (monotonic) when the incomplete message at the
                                front of recv_buffer began to arrive; while recv_len != 0 */
} control_client;

/* One server; the host allocates it, control_server_init fills every field. */
typedef struct control_server {
  HALDO_INSTANCE* instance; /* reported on; not owned, valid until shutdown */
  UASYNC* ua;               /* carries every socket; not owned, valid until shutdown */
  socket_t listen_fd;       /* the listening socket, or -1 */
  /* The listener's loop registration id; NULL while the listener is paused (see
   * accept_pause_timer; process_updates re-arms one left without a timer) or there is none. */
  void* listen_socket_id;
  struct sockaddr_storage bind_addr; /* copy of the address asked for */
  control_client* clients;           /* newest first */
  uint32_t client_count;             /* length of clients */
  uint32_t max_clients;              /* 8 when 0 was passed */
  FILE* log_file;                    /* the control log, or NULL when it could not be opened */
  void* accept_pause_timer;          /* timer that re-arms the paused listener, or NULL */
  /* AF_UNIX: the socket file made by init, identified by device and inode. Shutdown (or a
   * failed init) removes it only while the path still names that file. */
  uint8_t unix_file_created; /* 1 while the file made by init is to be removed */
  uint64_t unix_file_dev;
  uint64_t unix_file_ino;
} control_server;

/* ---- Control log location: process-wide, set before control_server_init --------------- */

/* Where the control log of every server initialised after this call is written: path
 * (relative to the current directory at init), created or truncated by control_server_init;
 * NULL for no control log at all (the logger's diagnostics are unchanged). Until the first
 * call the log is "control_server.log" in the current directory; passing that name restores
 * it. The text is copied. Returns 0, or -1 for an empty path or one longer than 4095
 * bytes (nothing changes then). Servers already initialised keep their log. A named file
 * that cannot be opened is reported once by init at WARN in category control, and the
 * server runs without a log. Loop thread (the thread that initialises the servers), at
 * start-up. */
U_API int control_server_set_log_path(const char* path) U_NOEXCEPT;

/* ---- Servers --------------------------------------------------------------------------- */

/* Clears *server, opens the control log (see control_server_set_log_path; truncating it; a
 * log that cannot be opened is only not written), creates a non-blocking stream socket of
 * bind_addr's family (TCP with SO_REUSEADDR; on AF_UNIX see below), binds it (a 16-byte
 * address for AF_INET; for AF_UNIX the path's offset, the path and its NUL; 28 bytes for any
 * other family), listens (backlog 5) and registers it with ua. max_clients 0 means 8. Returns
 * 0 when listening, -1 otherwise (a socket that cannot be made non-blocking fails the call
 * too): with a NULL argument the record is untouched; after a later failure no socket is left
 * open, the log may be, and control_server_shutdown closes it. Copies *bind_addr; keeps ua and
 * instance. A TCP address outside 127.0.0.0/8 and ::1 is served too, with one WARN line.
 *
 * bind_addr of family AF_UNIX (a struct sockaddr_un with a NUL-terminated path of at most
 * 107 bytes; no abstract names) makes a Unix-domain stream socket at that path, with the
 * mode set by control_server_set_unix_socket_mode (0600 unless asked) whatever the umask,
 * before anyone can connect. A socket file on which nobody listens (left by a host that
 * died) is replaced; a socket on which a server listens, any other kind of file (a symbolic
 * link included) and a directory are left alone, and init fails with an ERROR line that
 * names the path. control_server_shutdown removes the socket file. */
U_API int control_server_init(control_server* server, UASYNC* ua, HALDO_INSTANCE* instance,
                              struct sockaddr_storage* bind_addr, uint32_t max_clients) U_NOEXCEPT;

/* Closes every client marked as gone and every client that has held an incomplete message
 * for 10 s or more, and gives every other client with buffered bytes another framing pass.
 * Re-arms a listener left paused without a timer (the timer could not be set). Sends nothing
 * unasked. NULL is ignored. Call it every 100 to 1000 ms (see the calling order above); it
 * costs one walk of the client list. */
U_API void control_server_process_updates(control_server* server) U_NOEXCEPT;

/* Closes every client, the listening socket (removing its socket file on AF_UNIX) and the
 * control log, and cancels the timer of a paused listener. The record must have been filled by
 * control_server_init (a successful one or one that failed after its argument check). NULL is
 * ignored. */
U_API void control_server_shutdown(control_server* server) U_NOEXCEPT;

/* Clients in the list (gone ones not yet closed included); 0 for NULL. */
U_API uint32_t control_server_get_client_count(const control_server* server) U_NOEXCEPT;

/* ---- Mode of the Unix-domain socket file ----------------------------------------------- */

/* Chooses the mode of the socket file that control_server_init makes for an AF_UNIX
 * address: 0600, the default (only the file's owner, the host's effective user, may
 * connect), or 0660 (its group too: the host's effective group, or the directory's when the
 * directory is set-group-ID). Process-wide: applies to every server initialised after the
 * call. Returns 0, or -1 with an ERROR line for any other mode (the setting stays). Call it
 * before control_server_init, on the thread that initialises the servers. */
U_API int control_server_set_unix_socket_mode(unsigned int mode) U_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_CONTROL_SERVER_H */
