#include "address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace veltmon {

namespace {

constexpr std::string_view kForms = "expected HOST:PORT or [IPv6]:PORT";

bool parse_port(std::string_view text, bool allow_zero, uint16_t* port) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [rest, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no spaces and takes no sign here. "57x" stops at the x and fails on rest !=
  // end; 65536 parses but fails the range test before the cast could wrap it to 0.
  if (text.empty() || ec != std::errc{} || rest != end || value > 65535) return false;
  if (value == 0 && !allow_zero) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool parse_address(std::string_view text, bool allow_port_zero, Address* out, std::string* error) {
  // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict) on "'" + std::string.
  std::string quoted;
  quoted.append("'").append(text).append("'");
  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:5757" close is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6. The size test comes before text[close + 1] is read.
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "bad address " + quoted + ": " + std::string(kForms);
      return false;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    bracketed = true;
  } else {
    const size_t colon = text.rfind(':');
    // A second colon is refused because "::1:5757" without brackets does not say where the port
    // begins.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      *error = "bad address " + quoted + ": " + std::string(kForms);
      return false;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  if (!parse_port(port_text, allow_port_zero, &port)) {
    *error = "bad address " + quoted + ": the port must be a number from " +
             (allow_port_zero ? "0" : "1") + " to 65535";
    return false;
  }

  Address parsed;
  const std::string host_text(host);  // inet_pton wants a NUL-terminated text
  if (bracketed) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host_text.c_str(), &v6.sin6_addr) != 1) {
      *error = "bad address " + quoted + ": '" + host_text + "' is not a numeric IPv6 address";
      return false;
    }
    std::memcpy(&parsed.storage, &v6, sizeof v6);
    parsed.length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    // The comparison is case-sensitive, and a bracketed "localhost" goes to the IPv6 parser, which
    // refuses it.
    const char* numeric = host_text == "localhost" ? "127.0.0.1" : host_text.c_str();
    if (inet_pton(AF_INET, numeric, &v4.sin_addr) != 1) {
      *error = "bad address " + quoted + ": '" + host_text +
               "' is not a numeric IPv4 address (IPv6 goes in brackets)";
      return false;
    }
    std::memcpy(&parsed.storage, &v4, sizeof v4);
    parsed.length = sizeof v4;
  }
  *out = parsed;
  return true;
}

bool parse_control_address(std::string_view text, bool allow_port_zero, Address* out,
                           std::string* error) {
  std::string_view path;
  if (text.starts_with("unix:")) {
    path = text.substr(5);
  } else if (text.starts_with("/") || text.starts_with("./")) {
    path = text;
  } else {
    return parse_address(text, allow_port_zero, out, error);
  }
  std::string quoted;
  quoted.append("'").append(text).append("'");
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.empty()) {
    *error = "bad address " + quoted + ": the socket path is empty";
    return false;
  }
  if (path.find('\0') != std::string_view::npos) {
    *error = "bad address " + quoted + ": the socket path holds a NUL byte";
    return false;
  }
  if (path.size() >= sizeof un.sun_path) {
    *error = "bad address " + quoted + ": the socket path is longer than " +
             std::to_string(sizeof un.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  Address parsed;
  std::memcpy(&parsed.storage, &un, sizeof un);
  parsed.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  *out = parsed;
  return true;
}

std::string unix_socket_path(const sockaddr_storage& addr) {
  sockaddr_un un;
  std::memcpy(&un, &addr, sizeof un);
  return std::string(un.sun_path, strnlen(un.sun_path, sizeof un.sun_path));
}

std::string format_address(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_UNIX) return "unix:" + unix_socket_path(addr);
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &addr, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    std::string bracketed = "[";
    bracketed.append(text).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
    return bracketed;
  }
  sockaddr_in v4;
  std::memcpy(&v4, &addr, sizeof v4);
  inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

bool is_loopback_address(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
         (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
}

}  // namespace veltmon
