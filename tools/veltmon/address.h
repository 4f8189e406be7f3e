// Monitor addresses as people type them, shared by veltmon (where it connects) and haldo-demo
// (where it listens), so that both read the same text the same way and meet on the default.
//
//   HOST:PORT     HOST a numeric IPv4 address or "localhost" (127.0.0.1)
//   [HOST]:PORT   HOST a numeric IPv6 address, "[::1]:5757"
//   unix:PATH     a Unix-domain socket (parse_control_address only); a bare PATH that
//                 begins with "/" or "./" is one too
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
  socklen_t length = 0;  // 16 for IPv4, 28 for IPv6, the path's end for a Unix socket
};

// Parses text into *out. Port 0 is accepted only with allow_port_zero (a listener's "pick a
// free port"). On failure returns false, leaves *out alone and sets *error to one line
// without the program's name.
bool parse_address(std::string_view text, bool allow_port_zero, Address* out, std::string* error);

// The control server's address, where veltmon connects and haldo-demo listens: a form of
// parse_address, or a Unix-domain socket (unix:PATH, /PATH, ./PATH; at most 107 bytes of
// path). Failures as parse_address; TCP forms fail with parse_address's very messages.
bool parse_control_address(std::string_view text, bool allow_port_zero, Address* out,
                           std::string* error);

// The path of a Unix-domain socket address.
std::string unix_socket_path(const sockaddr_storage& addr);

// True for 127.0.0.0/8, ::1 and IPv4 loopback addresses mapped into IPv6: the addresses that
// only this machine reaches.
bool is_loopback_address(const sockaddr_storage& addr);

// "127.0.0.1:5757", "[::1]:5757" or "unix:PATH": the form parse_control_address reads back.
std::string format_address(const sockaddr_storage& addr);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_ADDRESS_H
