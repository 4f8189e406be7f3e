// What the control server's suites share: wire helpers for a monitor's messages, readers
// of the control log and of the logger's lines, and the fixtures that run a server on a
// real loop over TCP on loopback or a Unix-domain socket, driven by a small monitor client
// in the test, with a host of connections and links. Every test ends with the loop
// destroyed and the tracked allocator back at the block count it had before the loop was
// made. The suites are one per part of the server, in one executable:
//   control_server_test.cpp           clients, the listener, init, shutdown, descriptors
//   control_server_dispatch_test.cpp  framing, commands and responses
//   control_server_output_test.cpp    answers that wait for the socket, slow readers
//   control_server_unix_test.cpp      the Unix-domain socket file and its peers
//   control_server_log_test.cpp       the control log
#ifndef HALDO_TESTS_CONTROL_SERVER_FIXTURE_H
#define HALDO_TESTS_CONTROL_SERVER_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <haldo/control_server.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../common/child_process.h"
#include "../common/log_capture.h"
#include "control_server/control_server_internal.h"
#include "mem/mem_internal.h"
#include "u_async/u_async_internal.h"

namespace control_server_test {

namespace internal = haldo::control_server_internal;

using Bytes = std::vector<uint8_t>;

// ---- Wire helpers -------------------------------------------------------------------

inline void put(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A command of the given size: header, then zero payload bytes up to size.
inline Bytes Command(uint8_t type, uint16_t size = 3) {
  Bytes b;
  put(b, size, 2);
  b.push_back(type);
  b.resize(size < 3 ? 3 : size, 0);
  return b;
}

inline Bytes Select(uint64_t peer_id) {
  Bytes b;
  put(b, 11, 2);
  b.push_back(CMD_SELECT);
  put(b, peer_id, 8);
  return b;
}

// Header, code, text and its NUL. Built in place, not appended byte by byte: GCC 12 at -O3
// takes the appends for writes past the vector's end.
inline Bytes ErrorResponse(uint8_t code, const std::string& text) {
  Bytes b(5 + text.size(), 0);
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = 0xFF;
  b[3] = code;
  std::copy(text.begin(), text.end(), b.begin() + 4);
  return b;
}

const Bytes kNoSelection = ErrorResponse(3, "No connection selected");
const Bytes kNotFound = ErrorResponse(2, "Connection not found");
const Bytes kUnknown = ErrorResponse(1, "Unknown command");

inline std::string Hex(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (uint8_t byte : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", byte);
    text += piece;
  }
  return text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The control log's lines without their "<ms>: " time stamp (checked to be one).
inline std::vector<std::string> LogLines(const std::string& path = "control_server.log") {
  std::vector<std::string> lines;
  const std::string text = ReadFile(path);
  const std::regex stamp("^[0-9]+: ");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch match;
    EXPECT_TRUE(std::regex_search(line, match, stamp)) << line;
    lines.push_back(match.suffix());
    start = end + 1;
  }
  return lines;
}

inline size_t CountLines(const std::vector<std::string>& lines, const std::string& wanted) {
  size_t n = 0;
  for (const auto& line : lines) n += line == wanted ? 1 : 0;
  return n;
}

inline size_t CountLinesStartingWith(const std::vector<std::string>& lines,
                                     const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Opens /dev/null until the next descriptor the process gets is at least `edge`, so that a
// socket made afterwards lies beyond the loop registry's first 16 slots and its registration
// has to grow the registry. The caller closes the returned descriptors.
inline std::vector<int> OccupyDescriptorsBelow(int edge) {
  std::vector<int> held;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    if (fd >= edge) {
      close(fd);
      break;
    }
    held.push_back(fd);
  }
  return held;
}

// ---- Logger lines -------------------------------------------------------------------

inline std::string CaptureLoggerTo(const std::string& path) {
  debug_config_init();
  debug_set_masks(DEBUG_CATEGORY_CONTROL, DEBUG_LEVEL_INFO);
  debug_enable_file_output(path.c_str(), 1);
  return path;
}

// One whole logger line of category control: level, "(control_server:<line>) ", the
// emitting function and the message.
struct Diagnostic {
  const char* level;
  const char* function;
  std::string message;
};

inline size_t CountDiagnostics(const std::string& text, const Diagnostic& d) {
  const std::string wanted =
      "[" + std::string(d.level) + "] [16384] (control_server) " + d.function + "() " + d.message;
  size_t n = 0;
  for (const std::string& line : haldo_test::log_lines(text)) n += line == wanted ? 1 : 0;
  return n;
}

// Names a parameterised case after its row.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

// ---- Fixtures -----------------------------------------------------------------------

struct HostView : testing::Test {  // designators follow the records' field order
  VELT_LINK second_{.next = nullptr, .local_link_id = 2};
  VELT_LINK first_{.next = &second_, .local_link_id = 1};
  VELT_CONN conn_{.next = nullptr, .links = &first_, .peer_node_id = 0x1122334455667788};
  HALDO_INSTANCE host_{.tun = nullptr, .connections = &conn_};
};

// The two kinds of listener; the protocol tests run on both.
enum class Transport { kTcp, kUnix };

inline std::string TransportName(Transport t) { return t == Transport::kTcp ? "Tcp" : "Unix"; }

inline void PrintTo(Transport t, std::ostream* os) { *os << TransportName(t); }

// A loop, a scratch working directory (the control log is written to the current one) and
// a monitor client's view of the server, on the transport the concrete fixture names.
class ControlServerBase : public HostView {
 protected:
  virtual Transport transport() const = 0;

  void SetUp() override {
    char pattern[] = "/tmp/control_server_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    blocks_before_ = u_allocated_blocks();
    ua_ = uasync_create();
    ASSERT_NE(nullptr, ua_);
  }

  void TearDown() override {
    u_fail_allocation_after(-1);
    internal::set_partial_message_deadline_ms(internal::kPartialMessageDeadlineMs);
    internal::set_accept_pause_ms(internal::kAcceptPauseMs);
    ASSERT_EQ(0, control_server_set_log_path("control_server.log"));  // the default again
    EXPECT_EQ(0, control_server_set_unix_socket_mode(0600));
    for (int fd : fds_) close(fd);
    if (started_) control_server_shutdown(&server_);
    uasync_destroy(ua_, 0);
    EXPECT_EQ(blocks_before_, u_allocated_blocks()) << "a block of the server was left behind";
    g_debug_config = debug_config_t{};
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Where the Unix transport's socket file goes.
  std::string SocketPath() const { return dir_ + "/control.sock"; }

  static sockaddr_storage UnixAddress(const std::string& path) { return UnixAddressOf(path); }

 public:
  static sockaddr_storage UnixAddressOf(const std::string& path) {
    sockaddr_storage addr{};
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    un->sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof un->sun_path);
    std::memcpy(un->sun_path, path.c_str(), std::min(path.size(), sizeof un->sun_path - 1));
    return addr;
  }

 protected:
  // 127.0.0.1 or ::1, port 0: the kernel picks a free one; on the Unix transport the socket
  // path (family is ignored).
  sockaddr_storage LoopbackAddress(int family = AF_INET) const {
    if (transport() == Transport::kUnix) return UnixAddress(SocketPath());
    return LoopbackOf(family, 0, nullptr);
  }

  // 127.0.0.1 or ::1 with port (network order); *len, when given, is the family's length.
  static sockaddr_storage LoopbackOf(int family, in_port_t port, socklen_t* len) {
    sockaddr_storage addr{};
    if (family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_port = port;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (len != nullptr) *len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = port;
      in6->sin6_addr = in6addr_loopback;
      if (len != nullptr) *len = sizeof(sockaddr_in6);
    }
    return addr;
  }

  // Starts the server on 127.0.0.1 (or ::1) with a port the kernel picks, or at SocketPath().
  void Start(uint32_t max_clients = 0, int family = AF_INET) {
    sockaddr_storage addr = LoopbackAddress(family);
    ASSERT_EQ(0, control_server_init(&server_, ua_, &host_, &addr, max_clients));
    Started(family);
  }

  // control_server_init has returned 0 for server_: learn the port, shut down at the end.
  void Started(int family = AF_INET) {
    started_ = true;
    if (transport() == Transport::kUnix) {
      family_ = AF_UNIX;
      return;
    }
    family_ = family;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(0, getsockname(server_.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len));
    port_ = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port;
  }

  // The server's address as a client dials it.
  sockaddr_storage ServerAddress(socklen_t* len) const {
    if (family_ == AF_UNIX) {
      *len = sizeof(sockaddr_un);
      return UnixAddress(SocketPath());
    }
    return LoopbackOf(family_, port_, len);
  }

  // A blocking connection to the server; the server has not accepted it yet. A nonzero
  // receive_buffer sets SO_RCVBUF before the connection is made.
  int Dial(int receive_buffer = 0) {
    const int fd = socket(family_, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    if (receive_buffer != 0) {
      EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer));
    }
    socklen_t len = 0;
    const sockaddr_storage addr = ServerAddress(&len);
    EXPECT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&addr), len)) << strerror(errno);
    return fd;
  }

  // 0 when a new connection to the server's address is taken, else the connect's errno.
  int TryConnect() {
    const int fd = socket(family_, SOCK_STREAM, 0);
    socklen_t len = 0;
    const sockaddr_storage addr = ServerAddress(&len);
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? 0 : errno;
    close(fd);
    return result;
  }

  // Dials and polls until the server has listed the new client.
  int Connect(int receive_buffer = 0) {
    const uint32_t before = control_server_get_client_count(&server_);
    const int fd = Dial(receive_buffer);
    for (int i = 0; i < 500 && control_server_get_client_count(&server_) == before; ++i) Pump(1);
    EXPECT_EQ(before + 1, control_server_get_client_count(&server_));
    return fd;
  }

  // Who the connect lines name for a client of this process: its address on TCP, its
  // credentials on a Unix socket.
  std::string ConnectedFrom() const {
    if (transport() == Transport::kTcp) return family_ == AF_INET6 ? "::1" : "127.0.0.1";
    return "pid=" + std::to_string(getpid()) + " uid=" + std::to_string(geteuid()) +
           " gid=" + std::to_string(getegid());
  }

  // What init's INFO line says it listens on, for a server started by Start().
  std::string ListeningOn() const {
    return transport() == Transport::kTcp ? "127.0.0.1:0" : "unix:" + SocketPath();
  }

  // Ends the connection with a reset on the server's side: on TCP a close with SO_LINGER 0;
  // on a Unix socket, which has no reset, a close with an answer left unread, which the
  // server's next receive reports as ECONNRESET.
  void Reset(int fd) {
    if (transport() == Transport::kTcp) {
      const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
      ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close));
    } else {
      Send(fd, Command(CMD_GET_CONN_LIST));
      uint8_t byte = 0;
      for (int i = 0; i < 500 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1; ++i) Pump(1);
      ASSERT_EQ(1, recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT)) << "the answer to leave unread";
    }
    close(fd);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  }

  void Pump(int cycles) {
    for (int i = 0; i < cycles; ++i) uasync_poll(ua_, 10);  // at most 1 ms per cycle
  }

  void Send(int fd, const Bytes& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), 0));
  }

  // Sends without ever blocking the test, polling the loop between tries, so that a request
  // larger than the socket buffers gets through while the server reads it.
  void SendWhilePolling(int fd, const Bytes& bytes) {
    size_t done = 0;
    for (int i = 0; i < 20000 && done < bytes.size(); ++i) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed by the server
      if (done < bytes.size()) Pump(1);
    }
  }

  // Everything the server sends until at least `want` bytes have come, then a few more
  // cycles to catch anything extra.
  Bytes Receive(int fd, size_t want) {
    Bytes got;
    uint8_t chunk[16384];
    for (int i = 0; i < 2000 && got.size() < want; ++i) {
      Pump(1);
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
      if (n == 0) break;
    }
    Pump(5);
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  Bytes Exchange(int fd, const Bytes& request, size_t want) {
    Send(fd, request);
    return Receive(fd, want);
  }

  // True when the server has closed the connection (end of stream, or a reset).
  bool ClosedByServer(int fd) {
    uint8_t chunk[256];
    for (int i = 0; i < 500; ++i) {
      Pump(1);
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n > 0) return false;  // the server sent something instead
    }
    return false;
  }

  UASYNC* ua_ = nullptr;
  control_server server_{};
  bool started_ = false;
  int family_ = AF_INET;
  in_port_t port_ = 0;
  std::vector<int> fds_;
  std::string dir_;
  std::filesystem::path old_cwd_;
  size_t blocks_before_ = 0;
};

// The protocol and lifecycle tests, once over TCP and once over a Unix-domain socket.
class ControlServer : public ControlServerBase, public testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
};

inline std::string TransportCaseName(const testing::TestParamInfo<Transport>& row) {
  return TransportName(row.param);
}

// Tables of cases, each row run on both transports; Row() is the case.
template <typename Case>
class ControlServerWith : public ControlServerBase,
                          public testing::WithParamInterface<std::tuple<Transport, Case>> {
 protected:
  Transport transport() const override { return std::get<0>(this->GetParam()); }
  const Case& Row() const { return std::get<1>(this->GetParam()); }
};

// Every transport with every row of cases.
template <typename Rows>
auto OnBothTransports(const Rows& rows) {
  return testing::Combine(testing::Values(Transport::kTcp, Transport::kUnix),
                          testing::ValuesIn(rows));
}

// "Tcp_<row>" and "Unix_<row>", the row named by name_of.
template <typename Case, typename NameOf>
auto TransportAndRowName(NameOf name_of) {
  return [name_of](const testing::TestParamInfo<std::tuple<Transport, Case>>& row) {
    return TransportName(std::get<0>(row.param)) + "_" + name_of(std::get<1>(row.param));
  };
}

// A server on TCP only: addresses, ports and families.
class TcpControlServer : public ControlServerBase {
 protected:
  Transport transport() const override { return Transport::kTcp; }
};

// A server on a Unix-domain socket only: the socket file, its mode, its owner's peers.
class UnixControlServer : public ControlServerBase {
 protected:
  Transport transport() const override { return Transport::kUnix; }
};

inline int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

}  // namespace control_server_test

#endif  // HALDO_TESTS_CONTROL_SERVER_FIXTURE_H
