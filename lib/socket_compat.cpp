// Wraps POSIX socket calls behind a C interface that reports failure as -1 or, for error texts,
// passes strerror through. The setup calls log their failures here, while close, send and receive
// hand back the system's result unlogged, with errno as the call left it. No state is kept between
// calls: the descriptor passed in is all that links them.
#define U_MODULE "socket_compat"

#include <fcntl.h>
#include <haldo/debug_config.h>
#include <haldo/socket_compat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd_util.h"
#include "u_module.h"

U_ASSERT_MODULE_NAME();

// The functions below hand a socket_t straight to calls that take an int, so a wider handle would
// be cut short.
static_assert(sizeof(socket_t) == sizeof(int), "a handle is the descriptor number");

// Acquires nothing, so an event loop creation that fails after this call can skip the cleanup.
extern "C" int socket_platform_init(void) noexcept {
  DEBUG_INFO(DEBUG_CATEGORY_SOCKET, "POSIX socket subsystem ready");
  return 0;
}

extern "C" void socket_platform_cleanup(void) noexcept {
  DEBUG_INFO(DEBUG_CATEGORY_SOCKET, "POSIX socket cleanup completed");
}

extern "C" int socket_set_nonblocking(socket_t sock) noexcept {
  // The result is null on success, otherwise the name of the fcntl step that failed, which
  // completes the log line.
  const char* const failed = haldo::add_nonblocking(sock);
  if (failed == nullptr) return 0;
  const int err = errno;  // the filter and the formatter may touch errno
  DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "fcntl(%s) failed: %s", failed, strerror(err));
  return -1;
}

extern "C" int socket_close_wrapper(socket_t sock) noexcept { return close(sock); }

extern "C" const char* socket_strerror(int err) noexcept { return strerror(err); }

extern "C" socket_t socket_create_udp(int family) noexcept {
  const socket_t sock = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == -1) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_SOCKET, "socket(SOCK_DGRAM) failed: %s", strerror(err));
    return -1;
  }
  DEBUG_DEBUG(DEBUG_CATEGORY_SOCKET, "Created UDP socket: %ld", static_cast<long>(sock));
  return sock;
}

// -1 means at least one size was refused; the other may still be in force, as nothing is rolled
// back.
extern "C" int socket_set_buffers(socket_t sock, int sndbuf, int rcvbuf) noexcept {
  int result = 0;
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "SO_SNDBUF failed: %s", strerror(err));
    result = -1;
  }
  // The receive size is applied even when the send size was refused.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    const int err = errno;
    DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "SO_RCVBUF failed: %s", strerror(err));
    result = -1;
  }
  return result;
}

extern "C" int socket_set_reuseaddr(socket_t sock, int reuse) noexcept {
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0) return 0;
  const int err = errno;
  DEBUG_WARN(DEBUG_CATEGORY_SOCKET, "SO_REUSEADDR failed: %s", strerror(err));
  return -1;
}

// Fails for every input and leaves the socket as it was, so callers must cope with an unbound
// socket.
extern "C" int socket_bind_to_device(socket_t sock, const char* ifname) noexcept {
  (void)sock;
  (void)ifname;
  DEBUG_DEBUG(DEBUG_CATEGORY_SOCKET, "SO_BINDTODEVICE not available");
  return -1;
}

extern "C" int socket_set_mark(socket_t sock, int mark) noexcept {
  (void)sock;
  (void)mark;
  DEBUG_DEBUG(DEBUG_CATEGORY_SOCKET, "SO_MARK not available");
  return -1;
}

extern "C" ssize_t socket_sendto(socket_t sock, const void* buf, size_t len, struct sockaddr* dest,
                                 socklen_t dest_len) noexcept {
  return sendto(sock, buf, len, 0, dest, dest_len);
}

// src_len works both ways: the room in src going in, the address length coming out, so it must be
// set again before each call.
extern "C" ssize_t socket_recvfrom(socket_t sock, void* buf, size_t len, struct sockaddr* src,
                                   socklen_t* src_len) noexcept {
  return recvfrom(sock, buf, len, 0, src, src_len);
}
