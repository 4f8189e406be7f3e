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
 * Batched datagrams (socket_batch_*, below) move many datagrams per system call, with the
 * kernel's UDP offloads where the caller asks for them. Their state (buffers, messages, which
 * offloads are on) lives in a socket_batch the caller creates for one socket and destroys;
 * the module itself still keeps none.
 *
 * Threads: every function may be called from any thread; a socket_batch is used by one thread
 * at a time. */
#ifndef HALDO_SOCKET_COMPAT_H
#define HALDO_SOCKET_COMPAT_H

#include <haldo/u_common.h>
#include <netinet/in.h>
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

/* ---- Batched datagrams ------------------------------------------------------------------
 *
 * A socket_batch belongs to one UDP socket (IPv4 or IPv6) and to the caller, who creates it
 * with socket_batch_create and ends it with socket_batch_destroy (the socket stays open). It
 * holds everything a batch needs, made once at creation: the receive buffers, the kernel's
 * message records and control-message space, and the socket's offload state. Receiving and
 * sending then allocate nothing and copy no payload.
 *
 * Offloads are asked for per batch (hence per socket) with the SOCKET_BATCH_* flags, and
 * socket_batch_offloads says which are on:
 *   SOCKET_BATCH_GSO         segmentation offload on send (UDP_SEGMENT): consecutive datagrams
 *                            to the same destination, of one size (the last may be shorter),
 *                            leave as one message that the kernel cuts, at most 64 datagrams
 *                            and 64 KiB (the UDP limit of the family) per message. When the
 *                            kernel or the device refuses it at send time, the datagrams go
 *                            again without it, in order, none lost and none twice; the offload
 *                            is then off for the batch's life and one WARN line says why.
 *   SOCKET_BATCH_GRO         receive offload (UDP_GRO): the kernel may hand over up to 64 KiB
 *                            of datagrams from one source in one buffer; socket_batch_recv
 *                            splits it again, so the caller sees datagrams, never a buffer.
 *   SOCKET_BATCH_LOCAL_ADDR  the local address each datagram arrived at (IP_PKTINFO,
 *                            IPV6_RECVPKTINFO), and sending from a chosen local address: a
 *                            server on a host with several addresses answers from the one it
 *                            was reached at. */

#define SOCKET_BATCH_GSO 0x1
#define SOCKET_BATCH_GRO 0x2
#define SOCKET_BATCH_LOCAL_ADDR 0x4

/* An IPv4 or IPv6 socket address; sa.sa_family tells which (AF_UNSPEC, 0: none). */
typedef union socket_addr {
  struct sockaddr sa;
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
} socket_addr;

/* One datagram of a batch.
 *   data, len   the bytes. Received: inside the batch's buffers, valid until the next
 *               socket_batch_recv on the batch or its destroy. To send: the caller's, read
 *               during the call only.
 *   truncated   received: 1 when the datagram was longer than the buffer and len holds only
 *               its first bytes (the rest is lost); 0 otherwise. Ignored on send.
 *   addr        received: the source; to send: the destination (addr_len bytes of it).
 *   local       with SOCKET_BATCH_LOCAL_ADDR: received, the local address the datagram was
 *               sent to (port 0) and local_ifindex the interface it came in on; to send, the
 *               source address to use (sa_family AF_UNSPEC: the kernel's choice) and
 *               local_ifindex the interface (0: by routing). Without the flag: received,
 *               sa_family AF_UNSPEC; ignored on send. */
typedef struct socket_datagram {
  void* data;
  size_t len;
  int truncated;
  socklen_t addr_len;
  socket_addr addr;
  socket_addr local;
  unsigned int local_ifindex;
} socket_datagram;

typedef struct socket_batch socket_batch;

/* A batch for sock (a UDP socket, bound or not), for up to capacity datagrams per call
 * (1 to 1024) of up to datagram_size bytes each (1 to 65535; with SOCKET_BATCH_GRO every
 * receive buffer holds 65535 bytes, as a coalesced buffer may), asking for the offloads in
 * flags. Offloads the kernel refuses stay off (one WARN line each); the batch is made
 * anyway. NULL, with one ERROR line, for an invalid argument, a descriptor that is not a
 * socket of AF_INET or AF_INET6, or no memory. */
U_API socket_batch* socket_batch_create(socket_t sock, int capacity, size_t datagram_size,
                                        int flags) U_NOEXCEPT;

/* Releases the batch's memory; the socket is not touched. NULL is ignored. The datagrams it
 * received are gone with it. */
U_API void socket_batch_destroy(socket_batch* batch) U_NOEXCEPT;

/* The SOCKET_BATCH_* flags that are on now: those asked for that the kernel accepted, less a
 * segmentation offload that was refused at send time. -1 for NULL. */
U_API int socket_batch_offloads(const socket_batch* batch) U_NOEXCEPT;

/* The capacity given at creation; -1 for NULL. */
U_API int socket_batch_capacity(const socket_batch* batch) U_NOEXCEPT;

/* Receives what is waiting on the batch's socket, never blocking: one recvmmsg of up to
 * min(max, capacity) messages, whose datagrams are written to out[0..n-1] in arrival order,
 * n <= max. With receive offload one message can hold many datagrams; those that do not fit
 * in out stay in the batch, and the next call hands them out first, without a system call.
 * The datagrams handed out before are invalid from the start of each call.
 * Returns n >= 1; -1 with errno EAGAIN (or EWOULDBLOCK) when nothing is waiting, with the
 * system's errno when recvmmsg fails, EINVAL for a NULL pointer or max < 1. Logs nothing. */
U_API int socket_batch_recv(socket_batch* batch, socket_datagram* out, int max) U_NOEXCEPT;

/* Sends dgrams[0..count-1] in order from the batch's socket, in as few sendmmsg calls as the
 * kernel allows (with segmentation offload, grouped as above), at most capacity datagrams
 * per call of this function; on a blocking socket it may wait for room as sendmmsg does, on a
 * non-blocking one it never waits. Returns how many datagrams left, counted from dgrams[0]: the
 * rest (the socket buffer is full, or the first of them was refused) stay the caller's, to
 * send again in order, for instance when the socket is writable. -1 with errno when not even
 * dgrams[0] could be sent: EAGAIN (or EWOULDBLOCK) when the socket buffer is full, the
 * system's errno when the kernel refused dgrams[0] (the caller may drop it and go on),
 * EINVAL for a NULL pointer or count < 1. Logs nothing but the one WARN line of a refused
 * segmentation offload. */
U_API int socket_batch_send(socket_batch* batch, const socket_datagram* dgrams,
                            int count) U_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_SOCKET_COMPAT_H */
