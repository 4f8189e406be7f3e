// Internal to the library (never installed): descriptor helpers that fail cleanly and log
// nothing, for callers that report failures their own way.
#ifndef HALDO_FD_UTIL_H
#define HALDO_FD_UTIL_H

#include <fcntl.h>

namespace haldo {

// Adds O_NONBLOCK to fd's status flags, keeping the others. false when the flags cannot be
// read or written (errno tells why); then nothing was written, never -1 | O_NONBLOCK.
[[nodiscard]] inline bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

}  // namespace haldo

#endif  // HALDO_FD_UTIL_H
