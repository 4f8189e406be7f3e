// Internal to the library (never installed): the test hook of the batched send.
#ifndef HALDO_SOCKET_COMPAT_INTERNAL_H
#define HALDO_SOCKET_COMPAT_INTERNAL_H

#include <sys/socket.h>

namespace haldo {

// The sendmmsg that socket_batch_send calls. Tests replace it to make the kernel refuse a
// segmented send or fill the socket buffer midway; nullptr puts the system's back.
// Process-wide; set it while no batch is sending.
using SendmmsgFunction = int (*)(int fd, mmsghdr* msgs, unsigned int vlen, int flags);
void set_sendmmsg(SendmmsgFunction function) noexcept;

}  // namespace haldo

#endif  // HALDO_SOCKET_COMPAT_INTERNAL_H
