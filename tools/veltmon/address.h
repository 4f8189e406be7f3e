// Monitor addresses as people type them, shared by veltmon (where it connects) and haldo-demo
// (where it listens), so that both read the same text the same way and meet on the default.
//
//   HOST:PORT     HOST a numeric IPv4 address or "localhost" (127.0.0.1)
//   [HOST]:PORT   HOST a numeric IPv6 address, "[::1]:5757"
//
// Host names other than "localhost" are refused rather than resolved: a lookup can wait for
// a name server, and a monitor address is a loopback or a management address anyway.
#ifndef HALDO_TOOLS_VELTMON_ADDRESS_H
#define HALDO_TOOLS_VELTMON_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace veltmon {

// Where haldo-demo listens and veltmon connects when no address is given.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:5757";

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;  // 16 for IPv4, 28 for IPv6
};

// Parses text into *out. Port 0 is accepted only with allow_port_zero (a listener's "pick a
// free port"). On failure returns false, leaves *out alone and sets *error to one line
// without the program's name.
bool parse_address(std::string_view text, bool allow_port_zero, Address* out, std::string* error);

// "127.0.0.1:5757" or "[::1]:5757": the form parse_address reads back.
std::string format_address(const sockaddr_storage& addr);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_ADDRESS_H
