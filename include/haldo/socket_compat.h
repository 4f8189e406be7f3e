/* socket_compat: the library's thin layer over the platform's socket calls.
 *
 * One place for the daemon to create UDP sockets, set their options and move datagrams. The
 * module keeps no state: each function is one or two system calls and at most one diagnostic
 * per failed call, in the category DEBUG_CATEGORY_SOCKET. No function retries, closes or
 * otherwise touches a socket after a failure: the caller owns every handle.
 *
 * On POSIX the socket subsystem needs no start-up or tear-down; socket_platform_init and
 * socket_platform_cleanup only log. The event loop calls them once per instance.
 *
 * Threads: every function may be called from any thread. */
#ifndef HALDO_SOCKET_COMPAT_H
#define HALDO_SOCKET_COMPAT_H

#include <haldo/u_common.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket handle: the descriptor number on this platform, -1 for no socket. */
typedef int socket_t;

/* Logs INFO "POSIX socket subsystem ready". Always returns 0. */
U_API int socket_platform_init(void) U_NOEXCEPT;

/* Logs INFO "POSIX socket cleanup completed". */
U_API void socket_platform_cleanup(void) U_NOEXCEPT;

/* Adds O_NONBLOCK to the descriptor's status flags, keeping the others. 0, or -1 when reading
 * (F_GETFL, then the write is not tried) or writing (F_SETFL) the flags fails; either failure
 * logs one ERROR line with the system's error text. */
U_API int socket_set_nonblocking(socket_t sock) U_NOEXCEPT;

/* Closes the descriptor; returns close()'s result unchanged (-1 with errno set on failure).
 * Logs nothing. */
U_API int socket_close_wrapper(socket_t sock) U_NOEXCEPT;

/* The system's text for an error number; the text is the system's, valid until the next
 * call from the same thread. */
U_API const char* socket_strerror(int err) U_NOEXCEPT;

/* A new blocking UDP socket (SOCK_DGRAM, IPPROTO_UDP) of the address family (AF_INET,
 * AF_INET6), with no option set; the caller owns it. -1 and an ERROR line on failure.
 * Close-on-exec is the host's choice, as for a socket it makes itself: the socket is made
 * without it, so a program the host starts inherits it unless the host sets FD_CLOEXEC
 * (fcntl(sock, F_SETFD, FD_CLOEXEC)). Every descriptor the library makes for itself (the
 * loop's, the control server's, the log files) is close-on-exec. */
U_API socket_t socket_create_udp(int family) U_NOEXCEPT;

/* Sets SO_SNDBUF to sndbuf and then SO_RCVBUF to rcvbuf (bytes, passed to the system as
 * they are); the second is tried even when the first failed. 0 when both succeed, else -1,
 * with one WARN line per failed option. */
U_API int socket_set_buffers(socket_t sock, int sndbuf, int rcvbuf) U_NOEXCEPT;

/* Sets SO_REUSEADDR to reuse. 0, or -1 and a WARN line. */
U_API int socket_set_reuseaddr(socket_t sock, int reuse) U_NOEXCEPT;

/* Not available in this library: always -1 with a DEBUG line; the socket is not touched and
 * ifname is not read (it may be NULL). */
U_API int socket_bind_to_device(socket_t sock, const char* ifname) U_NOEXCEPT;

/* Not available in this library: always -1 with a DEBUG line; the socket is not touched. */
U_API int socket_set_mark(socket_t sock, int mark) U_NOEXCEPT;

/* One sendto() with flags 0; its result unchanged (bytes sent, or -1 with errno). */
U_API ssize_t socket_sendto(socket_t sock, const void* buf, size_t len, struct sockaddr* dest,
                            socklen_t dest_len) U_NOEXCEPT;

/* One recvfrom() with flags 0; its result unchanged (bytes received, or -1 with errno). */
U_API ssize_t socket_recvfrom(socket_t sock, void* buf, size_t len, struct sockaddr* src,
                              socklen_t* src_len) U_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_SOCKET_COMPAT_H */
