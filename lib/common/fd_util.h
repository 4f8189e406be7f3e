// Internal to the library (never installed): descriptor helpers that fail cleanly and log
// nothing, for callers that report failures their own way.
#ifndef HALDO_FD_UTIL_H
#define HALDO_FD_UTIL_H

#include <fcntl.h>

namespace haldo {

// Adds O_NONBLOCK to fd's status flags, keeping the others. Null on success; otherwise the
// name of the fcntl command that failed, "F_GETFL" or "F_SETFL", with errno telling why.
// A failed read of the flags writes nothing (never -1 | O_NONBLOCK).
[[nodiscard]] inline const char* add_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) return "F_GETFL";
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return "F_SETFL";
  return nullptr;
}

// The same as a yes or no, for callers that report the failure their own way.
[[nodiscard]] inline bool set_nonblocking(int fd) { return add_nonblocking(fd) == nullptr; }

}  // namespace haldo

#endif  // HALDO_FD_UTIL_H
