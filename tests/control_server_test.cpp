// The control server over real TCP on loopback, driven by a small monitor client in the test
// and a host fixture of connections and links. Every test ends with the loop destroyed and
// the tracked allocator back at the block count it had before the loop was made.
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

#include "child_process.h"
#include "control_server_internal.h"
#include "log_capture.h"
#include "mem_internal.h"
#include "u_async_internal.h"

namespace {

namespace internal = haldo::control_server_internal;

using Bytes = std::vector<uint8_t>;

// ---- Wire helpers -------------------------------------------------------------------

void put(Bytes& out, uint64_t value, int width) {
  // Appends the value least significant byte first: put(out, 0x27DC, 2) adds DC, then 27. Bits
  // above the requested width are dropped without notice, and width must stay at 8 or below, since
  // shifting a 64-bit value by 64 or more is undefined.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The left side is taken by value, grown and returned, so a chain of commands becomes one buffer
// that a single send can carry. Bytes is only an alias of a std type, so argument-dependent lookup
// does not find this operator: it works by ordinary lookup, for code inside this namespace.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A command of the given size: header, then zero payload bytes up to size.
Bytes Command(uint8_t type, uint16_t size = 3) {
  Bytes b;
  put(b, size, 2);
  b.push_back(type);
  // The size field keeps the value asked for even when it is below 3, while the buffer never
  // shrinks below the three header bytes. Command(CMD_SELECT, 10) therefore yields the header and
  // seven zero bytes, and Command(type, 1) three bytes whose header claims one.
  b.resize(size < 3 ? 3 : size, 0);
  return b;
}

Bytes Select(uint64_t peer_id) {
  Bytes b;
  // 11 is the whole message: two size bytes, the type and the eight bytes of the id. The size
  // field counts the header too.
  put(b, 11, 2);
  b.push_back(CMD_SELECT);
  put(b, peer_id, 8);
  return b;
}

Bytes ErrorResponse(uint8_t code, const std::string& text) {
  Bytes b;
  // The 5 stands for two size bytes, the 0xFF type, the code and the closing NUL. "Unknown
  // command" has 15 characters, so its response is 20 bytes long.
  put(b, 5 + text.size(), 2);
  b.push_back(0xFF);
  b.push_back(code);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

const Bytes kNoSelection = ErrorResponse(3, "No connection selected");
const Bytes kNotFound = ErrorResponse(2, "Connection not found");
const Bytes kUnknown = ErrorResponse(1, "Unknown command");

std::string Hex(const Bytes& bytes) {
  std::string text;
  // Two hex digits, a space and the terminating NUL fill the four bytes exactly. The space after
  // the last byte stays in the text, and the expected [RX] and [TX] lines depend on it.
  char piece[4];
  for (uint8_t byte : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", byte);
    text += piece;
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file. The inner
  // braces make the end-of-stream iterator.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The control log's lines without their "<ms>: " time stamp (checked to be one).
std::vector<std::string> LogLines(const std::string& path = "control_server.log") {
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

size_t CountLines(const std::vector<std::string>& lines, const std::string& wanted) {
  size_t n = 0;
  for (const auto& line : lines) n += line == wanted ? 1 : 0;
  return n;
}

size_t CountLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test that
  // does not search the rest.
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Opens /dev/null until the next descriptor the process gets is at least `edge`, so that a
// socket made afterwards lies beyond the loop registry's first 16 slots and its registration
// has to grow the registry. The caller closes the returned descriptors.
std::vector<int> OccupyDescriptorsBelow(int edge) {
  // The system hands out the lowest free descriptor number, so the loop fills the gaps from below.
  // With edge 64 it stops at the first number of 64 or more and closes it again, which leaves that
  // number for the next socket. If open fails, the loop ends early and the caller gets what was
  // held so far.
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

std::string CaptureLoggerTo(const std::string& path) {
  // Tests call this before Start, because lines written by control_server_init are among those
  // they look for. The INFO level keeps [DEBUG] lines out of the file. Before reading the file
  // back they call debug_disable_file_output, and TearDown puts g_debug_config back to its
  // defaults.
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

size_t CountDiagnostics(const std::string& text, const Diagnostic& d) {
  // The wanted text holds "(control_server)" without a line number, so the comparison relies on
  // log_lines handing the lines over in that form. The whole line has to be equal: a message with
  // something appended is not counted.
  const std::string wanted =
      "[" + std::string(d.level) + "] [16384] (control_server) " + d.function + "() " + d.message;
  size_t n = 0;
  for (const std::string& line : haldo_test::log_lines(text)) n += line == wanted ? 1 : 0;
  return n;
}

// Names a parameterised case after its row.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& row) {
  // GoogleTest takes the name as it stands, so a row's name may hold only letters, digits and
  // underscores and must be unique within its suite.
  return row.param.name;
}

// ---- Fixtures -----------------------------------------------------------------------

struct HostView : testing::Test {  // designators follow the records' field order
  // The chain runs host_, conn_, first_ (link 1), second_ (link 2). It fixes the sizes that recur
  // in the tests: a list answer of 4 + 40 = 44 bytes and a metrics answer of 76 + 2 * 50 = 176
  // bytes. Tests change these records directly, some of them while the server is running.
  VELT_LINK second_{.next = nullptr, .local_link_id = 2};
  VELT_LINK first_{.next = &second_, .local_link_id = 1};
  VELT_CONN conn_{.next = nullptr, .links = &first_, .peer_node_id = 0x1122334455667788};
  HALDO_INSTANCE host_{.tun = nullptr, .connections = &conn_};
};

// The two kinds of listener; the protocol tests run on both.
enum class Transport { kTcp, kUnix };

std::string TransportName(Transport t) { return t == Transport::kTcp ? "Tcp" : "Unix"; }

void PrintTo(Transport t, std::ostream* os) { *os << TransportName(t); }

// A loop, a scratch working directory (the control log is written to the current one) and
// a monitor client's view of the server, on the transport the concrete fixture names.
class ControlServerBase : public HostView {
 protected:
  virtual Transport transport() const = 0;

  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/control_server_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // Counted before the loop is created, so that the comparison in TearDown covers the loop's own
    // blocks as well as the server's.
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
    sockaddr_storage addr{};
    if (family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
    }
    return addr;
  }

  // Starts the server on 127.0.0.1 (or ::1) with a port the kernel picks, or at SocketPath().
  void Start(uint32_t max_clients = 0, int family = AF_INET) {
    sockaddr_storage addr = LoopbackAddress(family);
    // A failed assertion returns from this helper only. Started is then not reached, started_
    // stays false and TearDown skips the shutdown.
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
    sockaddr_storage addr{};
    if (family_ == AF_UNIX) {
      addr = UnixAddress(SocketPath());
      *len = sizeof(sockaddr_un);
    } else if (family_ == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      in4->sin_port = port_;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      *len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = port_;
      in6->sin6_addr = in6addr_loopback;
      *len = sizeof(sockaddr_in6);
    }
    return addr;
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
    // Waits up to 500 cycles for the count to change. A connection that the server turns away
    // never raises the count, so tests of the client limit use Dial instead.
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
    // A blocking send from the thread that also runs the server. A request larger than the socket
    // buffers would wait for a reader that gets no turn, so such requests go through
    // SendWhilePolling.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), 0));
  }

  // Sends without ever blocking the test, polling the loop between tries, so that a request
  // larger than the socket buffers gets through while the server reads it.
  void SendWhilePolling(int fd, const Bytes& bytes) {
    size_t done = 0;
    // Ends when everything is sent, when the connection fails or after 20000 tries, and does not
    // report which. The flood cases need this: there the server may close the client while
    // requests are still being sent.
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
    // want is the least to wait for, not a limit: bytes beyond it are returned too, so that
    // comparing sizes exposes a surplus answer. With want 0 this loop is skipped, and the five
    // cycles after it show whether a request stayed unanswered.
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
      // This recv consumes what it finds, and pending data counts as not closed. Answers still on
      // their way must therefore be read before asking whether the connection has ended.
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
  // Descriptors that TearDown closes: the client ends and, in some tests, the placeholders that
  // hold low numbers. A test that closes one itself has to take it out of here, because the number
  // may by then belong to another file.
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

std::string TransportCaseName(const testing::TestParamInfo<Transport>& row) {
  return TransportName(row.param);
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlServer,
                         testing::Values(Transport::kTcp, Transport::kUnix), TransportCaseName);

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

// ---- Connection list ----------------------------------------------------------------

TEST_P(ControlServer, EmptyListIsFourBytes) {
  host_.connections = nullptr;
  Start();
  const int fd = Connect();
  EXPECT_EQ((Bytes{0x04, 0x00, 0x81, 0x00}), Exchange(fd, Command(CMD_GET_CONN_LIST), 4));
}

TEST_P(ControlServer, ListCarriesTheConnectionsInOrderWithNulPaddedNames) {
  VELT_CONN second{.next = nullptr, .peer_node_id = 0x0102030405060708};
  std::strcpy(second.log_name, "fifteen-chars-x");  // 15 characters: 17 NULs follow
  std::strcpy(conn_.log_name, "alpha");
  conn_.next = &second;
  Start();
  const int fd = Connect();

  Bytes want;
  put(want, 84, 2);
  want.push_back(0x81);
  want.push_back(2);
  put(want, 0x1122334455667788, 8);
  want.insert(want.end(), {'a', 'l', 'p', 'h', 'a'});
  want.resize(want.size() + 27, 0);
  put(want, 0x0102030405060708, 8);
  for (char c : std::string("fifteen-chars-x")) want.push_back(static_cast<uint8_t>(c));
  want.resize(want.size() + 17, 0);
  ASSERT_EQ(84u, want.size());
  EXPECT_EQ(want, Exchange(fd, Command(CMD_GET_CONN_LIST), 84));
}

TEST_P(ControlServer, ListOf300ConnectionsSendsTheFirst255) {
  // The count field has 8 bits; a longer list is cut, never counted modulo 256.
  std::vector<VELT_CONN> many(300);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].peer_node_id = i + 1;
    many[i].next = i + 1 < many.size() ? &many[i + 1] : nullptr;
  }
  host_.connections = many.data();
  Start();
  const int fd = Connect();
  const Bytes got = Exchange(fd, Command(CMD_GET_CONN_LIST), 10204);
  ASSERT_EQ(10204u, got.size());
  EXPECT_EQ(0xDC, got[0]);  // 10204 = 0x27DC, little-endian
  EXPECT_EQ(0x27, got[1]);
  EXPECT_EQ(255, got[3]);
  EXPECT_EQ(255, got[4 + 40 * 254]);  // the last entry is the 255th connection
}

// ---- Metrics ------------------------------------------------------------------------

TEST_P(ControlServer, MetricsCarryEveryFieldAtItsOffset) {
  conn_.rtt_last = 0x1234;
  conn_.rtt_avg_10 = 0x2345;
  conn_.rtt_avg_100 = 0x3456;
  conn_.jitter = 0xFFFF;
  conn_.bytes_sent_total = 4000000000u;  // widened to 64 bits, not sign-extended
  conn_.retransmissions_count = 0x01020304;
  conn_.ack_packets_count = 0x05060708;
  conn_.unacked_bytes = 0x090A0B0C;
  conn_.optimal_inflight = 0x0D0E0F10;
  tun_if tun{.bytes_read = 0x1112131415161718,
             .bytes_written = 0x2122232425262728,
             .packets_read = 0x31323334,
             .packets_written = 0x41424344,
             .read_errors = 0x51525354,
             .write_errors = 0x61626364};
  host_.tun = &tun;
  first_.link_status = 7;
  first_.encrypt_errors = (size_t{1} << 32) + 5;  // narrowed to its low 32 bits: 5
  first_.decrypt_errors = 6;
  first_.send_errors = 0xFFFFFFFF;
  first_.recv_errors = (size_t{7} << 40) | 8;
  first_.total_encrypted = (size_t{1} << 40) + 1;  // 64 bits on the wire: kept whole
  first_.total_decrypted = 0xA1A2A3A4A5A6A7A8;
  first_.rtt_last = 0xBEEF;
  first_.tt_last = 0xCAFE;
  first_.bandwidth = 0xB1B2B3B4;
  first_.nat_changes_count = 3;
  second_.link_status = 9;
  Start();
  const int fd = Connect();

  Bytes want;
  put(want, 176, 2);
  want.push_back(0x82);
  put(want, 0x1234, 4);
  put(want, 0x2345, 4);
  put(want, 0x3456, 4);
  put(want, 0xFFFF, 4);
  put(want, 4000000000u, 8);
  put(want, 0x01020304, 4);
  put(want, 0x05060708, 4);
  put(want, 0x090A0B0C, 4);
  put(want, 0x0D0E0F10, 4);
  want.push_back(2);
  ASSERT_EQ(44u, want.size());
  put(want, 0x1112131415161718, 8);
  put(want, 0x2122232425262728, 8);
  put(want, 0x31323334, 4);
  put(want, 0x41424344, 4);
  put(want, 0x51525354, 4);
  put(want, 0x61626364, 4);
  ASSERT_EQ(76u, want.size());
  want.push_back(1);
  want.push_back(7);
  put(want, 5, 4);
  put(want, 6, 4);
  put(want, 0xFFFFFFFF, 4);
  put(want, 8, 4);
  put(want, (uint64_t{1} << 40) + 1, 8);
  put(want, 0xA1A2A3A4A5A6A7A8, 8);
  put(want, 0xB1B2B3B4, 4);
  put(want, 3, 4);
  put(want, 0xBEEF, 4);
  put(want, 0xCAFE, 4);
  want.push_back(2);
  want.push_back(9);
  want.resize(176, 0);
  EXPECT_EQ(want, Exchange(fd, Select(0x1122334455667788) + Command(CMD_GET_METRICS), 176));
}

TEST_P(ControlServer, MissingTunInterfaceReportsZeros) {
  conn_.links = nullptr;
  conn_.rtt_last = 42;
  Start();
  const int fd = Connect();
  const Bytes got = Exchange(fd, Select(0x1122334455667788) + Command(CMD_GET_METRICS), 76);
  ASSERT_EQ(76u, got.size());
  EXPECT_EQ((Bytes{76, 0, 0x82, 42}), Bytes(got.begin(), got.begin() + 4));
  EXPECT_EQ(0, got[43]) << "links_count";
  EXPECT_EQ(Bytes(32, 0), Bytes(got.begin() + 44, got.end()));
}

// size follows from links_count, not from links: 76 + 50 * links_count. One link gives 126,
// sixteen give 876, and 17 or 20 links still give 876.
struct LinkCountCase {
  size_t links;
  size_t size;
  uint8_t links_count;
};

const LinkCountCase kLinkCounts[] = {
    {0, 76, 0}, {1, 126, 1}, {16, 876, 16}, {17, 876, 16}, {20, 876, 16},
};

class MetricsLinks : public ControlServerWith<LinkCountCase> {};

TEST_P(MetricsLinks, SendsAtMostSixteenLinksInListOrder) {
  std::vector<VELT_LINK> links(Row().links);
  for (size_t i = 0; i < links.size(); ++i) {
    links[i].local_link_id = static_cast<uint8_t>(100 + i);
    links[i].next = i + 1 < links.size() ? &links[i + 1] : nullptr;
  }
  conn_.links = links.empty() ? nullptr : links.data();
  Start();
  const int fd = Connect();
  const Bytes got = Exchange(fd, Select(0x1122334455667788) + Command(CMD_GET_METRICS), Row().size);
  ASSERT_EQ(Row().size, got.size());
  EXPECT_EQ(Row().size, size_t{got[0]} | size_t{got[1]} << 8);
  EXPECT_EQ(Row().links_count, got[43]);
  for (size_t j = 0; j < Row().links_count; ++j) EXPECT_EQ(100 + j, got[76 + 50 * j]);
}

INSTANTIATE_TEST_SUITE_P(Counts, MetricsLinks, OnBothTransports(kLinkCounts),
                         TransportAndRowName<LinkCountCase>([](const LinkCountCase& c) {
                           return "Links" + std::to_string(c.links);
                         }));

// ---- Errors and selection -----------------------------------------------------------

TEST_P(ControlServer, ErrorResponsesAreExact) {
  Start();
  const int fd = Connect();
  EXPECT_EQ(27u, kNoSelection.size());
  EXPECT_EQ(25u, kNotFound.size());
  ASSERT_EQ(20u, kUnknown.size());
  EXPECT_EQ((Bytes{0x14, 0x00, 0xFF, 0x01}), Bytes(kUnknown.begin(), kUnknown.begin() + 4));

  EXPECT_EQ(kNoSelection, Exchange(fd, Command(CMD_GET_METRICS), 27)) << "fresh client";
  EXPECT_EQ(kNotFound, Exchange(fd, Select(0xDEAD) + Command(CMD_GET_METRICS), 25));
  EXPECT_EQ(kNotFound, Exchange(fd, Command(CMD_GET_METRICS), 25)) << "the selection stays";
  EXPECT_EQ(kNoSelection, Exchange(fd, Select(0) + Command(CMD_GET_METRICS), 27)) << "0 clears";
  for (uint8_t type : {0x00, 0x05, 0x7F, 0x81, 0x82, 0xFF}) {
    EXPECT_EQ(kUnknown, Exchange(fd, Command(type), 20)) << "type " << int{type};
  }
  EXPECT_EQ(kUnknown, Exchange(fd, Command(0x00, 100), 20)) << "payload is skipped";
  EXPECT_EQ(1u, control_server_get_client_count(&server_)) << "the client stays connected";
  EXPECT_EQ(4u + 40, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
}

TEST_P(ControlServer, SelectUsesTheFirstEightPayloadBytesAndIgnoresShortPayloads) {
  Start();
  const int fd = Connect();
  // size 10: seven payload bytes, consumed without an answer and without effect.
  Bytes short_select = Command(CMD_SELECT, 10);
  for (size_t i = 3; i < 10; ++i) short_select[i] = 0x88 - static_cast<uint8_t>(i - 3) * 0x11;
  EXPECT_EQ(Bytes{}, Exchange(fd, short_select, 0));
  EXPECT_EQ(kNoSelection, Exchange(fd, Command(CMD_GET_METRICS), 27));

  Bytes long_select = Select(0x1122334455667788);
  long_select.resize(40, 0xEE);
  long_select[0] = 40;
  const Bytes got = Exchange(fd, long_select + Command(CMD_GET_METRICS), 176);
  ASSERT_EQ(176u, got.size());
  EXPECT_EQ(0x82, got[2]);
}

TEST_P(ControlServer, SelectionIsPerClientAndLookedUpAnewForEachRequest) {
  Start();
  const int a = Connect();
  const int b = Connect();
  EXPECT_EQ(Bytes{}, Exchange(a, Select(0x1122334455667788), 0));
  EXPECT_EQ(176u, Exchange(a, Command(CMD_GET_METRICS), 176).size());
  EXPECT_EQ(kNoSelection, Exchange(b, Command(CMD_GET_METRICS), 27));

  host_.connections = nullptr;  // the connection goes away: the selection stays
  EXPECT_EQ(kNotFound, Exchange(a, Command(CMD_GET_METRICS), 25));
  host_.connections = &conn_;  // and metrics resume once it is back
  EXPECT_EQ(176u, Exchange(a, Command(CMD_GET_METRICS), 176).size());
}

// ---- Framing ------------------------------------------------------------------------

TEST_P(ControlServer, MessageArrivingByteByByteIsDispatchedOnce) {
  Start();
  const int fd = Connect();
  const Bytes metrics = Command(CMD_GET_METRICS, 7);  // four payload bytes to skip
  for (size_t i = 0; i + 1 < metrics.size(); ++i) {
    EXPECT_EQ(Bytes{}, Exchange(fd, Bytes{metrics[i]}, 0)) << "answered early at byte " << i;
  }
  EXPECT_EQ(kNoSelection, Exchange(fd, Bytes{metrics.back()}, 27));
  EXPECT_EQ(1u, CountLines(LogLines(), "[LOG] Received command type=0x03 size=7"));
}

TEST_P(ControlServer, SeveralMessagesInOneReadAreAnsweredInOrder) {
  Start();
  const int fd = Connect();
  const Bytes request = Command(CMD_GET_METRICS) + Select(0x1122334455667788) + Command(0x42) +
                        Command(CMD_GET_CONN_LIST) + Command(CMD_GET_METRICS);
  const Bytes got = Exchange(fd, request, 27 + 20 + 44 + 176);
  ASSERT_EQ(27u + 20 + 44 + 176, got.size());
  EXPECT_EQ(kNoSelection, Bytes(got.begin(), got.begin() + 27));
  EXPECT_EQ(kUnknown, Bytes(got.begin() + 27, got.begin() + 47));
  EXPECT_EQ(0x81, got[49]);
  EXPECT_EQ(0x82, got[93]);
}

TEST_P(ControlServer, MessagesLargerThanOneReadAreReassembled) {
  Start();
  const int fd = Connect();
  // Three messages of 4000 bytes and one of the maximum 4096: the 4096-byte buffer fills,
  // is drained and refilled across reads, and a message always restarts at its front.
  const Bytes request = Command(CMD_GET_CONN_LIST, 4000) + Command(CMD_GET_CONN_LIST, 4000) +
                        Command(CMD_GET_CONN_LIST, 4000) + Command(CMD_GET_CONN_LIST, 4096);
  const Bytes got = Exchange(fd, request, 4 * 44);
  EXPECT_EQ(4u * 44, got.size());
  EXPECT_EQ(1u, control_server_get_client_count(&server_));
}

TEST_P(ControlServer, DisconnectClosesAtOnceAndDropsTheRestOfTheRead) {
  Start();
  const int fd = Connect();
  Send(fd, Command(CMD_DISCONNECT) + Command(CMD_GET_CONN_LIST));
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  const auto lines = LogLines();
  EXPECT_EQ(1u, CountLines(lines, "[LOG] Client requested disconnect"));
  EXPECT_EQ(1u, CountLines(lines, "[LOG] Client connection closed"));
  EXPECT_EQ(0u, CountLines(lines, "[LOG] Sent RSP_CONN_LIST count=1"));
}

const uint16_t kInvalidSizes[] = {0, 1, 2, 4097, 5000, 0xFFFF};

class InvalidHeader : public ControlServerWith<uint16_t> {};

TEST_P(InvalidHeader, ClosesTheClientAndHandlesNothingAfterIt) {
  Start();
  const int fd = Connect();
  Bytes bad;
  put(bad, Row(), 2);
  bad.push_back(CMD_GET_CONN_LIST);
  Send(fd, bad + Command(CMD_GET_CONN_LIST) + Command(CMD_GET_METRICS));
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  const auto lines = LogLines();
  EXPECT_EQ(1u, CountLines(lines, "[ERROR] Invalid message header from client"));
  for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find("Received command"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InvalidHeader, OnBothTransports(kInvalidSizes),
                         TransportAndRowName<uint16_t>([](uint16_t size) {
                           return "Size" + std::to_string(size);
                         }));

TEST_P(ControlServer, TwoBytesWaitForTheRestOfTheHeader) {
  Start();
  const int fd = Connect();
  EXPECT_EQ(Bytes{}, Exchange(fd, Bytes{0x02, 0x00}, 0));  // size 2 is not judged yet
  control_server_process_updates(&server_);
  EXPECT_EQ(1u, control_server_get_client_count(&server_));
  Send(fd, Bytes{0x01});
  EXPECT_TRUE(ClosedByServer(fd));
}

// ---- Clients ------------------------------------------------------------------------

TEST_P(ControlServer, NinthClientIsAcceptedAndClosedAtOnceWithTheDefaultLimit) {
  Start(0);
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Connect());
  EXPECT_EQ(8u, server_.max_clients);
  const int ninth = Dial();
  EXPECT_TRUE(ClosedByServer(ninth));
  EXPECT_EQ(8u, control_server_get_client_count(&server_));
  EXPECT_EQ(1u, CountLines(LogLines(), "[ERROR] Max clients reached, rejecting connection"));
  for (int fd : clients) EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
}

TEST_P(ControlServer, ExplicitLimitIsKept) {
  Start(2);
  Connect();
  Connect();
  EXPECT_TRUE(ClosedByServer(Dial()));
  EXPECT_EQ(2u, control_server_get_client_count(&server_));
}

TEST_P(ControlServer, PeerCloseWaitsForProcessUpdates) {
  Start();
  const int fd = Connect();
  const int other = Connect();
  shutdown(fd, SHUT_WR);
  Pump(20);
  EXPECT_EQ(2u, control_server_get_client_count(&server_)) << "only marked while it waits";
  EXPECT_GE(CountLines(LogLines(), "[LOG] Client disconnected (recv returned 0)"), 1u);
  control_server_process_updates(&server_);
  EXPECT_EQ(1u, control_server_get_client_count(&server_));
  EXPECT_EQ(1u, CountLines(LogLines(), "[LOG] Client connection closed"));
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(44u, Exchange(other, Command(CMD_GET_CONN_LIST), 44).size()) << "others unharmed";
}

TEST_P(ControlServer, PeerThatVanishesMidResponseRaisesNoSigpipe) {
  Start();
  const int fd = Connect();
  // Many requests, then the monitor is gone before the answers: sends to a closed peer
  // fail with EPIPE, which must not become a signal in the host.
  Bytes burst;
  for (int i = 0; i < 200; ++i) burst = burst + Command(CMD_GET_CONN_LIST);
  Send(fd, burst);
  close(fd);
  fds_.clear();
  Pump(20);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  control_server_process_updates(&server_);
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
}

TEST_P(ControlServer, ShutdownClosesClientsListenerAndLog) {
  Start();
  const int a = Connect();
  const int b = Connect();
  const int c = Connect();
  control_server_shutdown(&server_);
  started_ = false;
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  EXPECT_EQ(-1, server_.listen_fd);
  EXPECT_EQ(nullptr, server_.log_file);
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ((std::vector<std::string>{
                "[LOG] Client connection closed", "[LOG] Client connection closed",
                "[LOG] Client connection closed", "[LOG] Control server shutdown complete"}),
            tail);
  for (int fd : {a, b, c}) EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_NE(0, TryConnect()) << "nobody listens any more";
  if (transport() == Transport::kUnix) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SocketPath())))
        << "the socket file goes with the listener";
  }
}

// ---- Monitors that do not read, leave, stall or come in floods -------------------------

// A monitor that asks again and again without reading: the answers fill its 4 KiB receive
// buffer and the server's 4 KiB send buffer, then the client's output queue. It either gets
// every answer whole and in order once it reads, or it is closed as a slow reader; never a
// cut answer followed by more bytes.
struct FloodCase {
  const char* name;
  uint8_t type;        // the command repeated
  size_t answer_size;  // of each answer
  int requests;
  bool slow_reader;  // the answers cannot all wait: the client is closed
};

// The answer sizes are the longest possible: 4 + 255 * 40 = 10204 for the list and 76 + 16 * 50 =
// 876 for metrics. The cases within the bound ask for 51020, 61320 and 60000 bytes in total. The
// floods ask for 400000 bytes at the least, far more than can wait.
const FloodCase kFloodCases[] = {
    {"ListsWithinTheBound", CMD_GET_CONN_LIST, 10204, 5, false},
    {"ListFlood", CMD_GET_CONN_LIST, 10204, 3000, true},
    {"MetricsWithinTheBound", CMD_GET_METRICS, 876, 70, false},
    {"MetricsFlood", CMD_GET_METRICS, 876, 3000, true},
    {"ErrorsWithinTheBound", 0x42, 20, 3000, false},
    {"ErrorFlood", 0x42, 20, 20000, true},
};

class Flood : public ControlServerWith<FloodCase> {};

TEST_P(Flood, AnswersArriveWholeAndInOrderOrTheClientIsClosed) {
  const FloodCase& c = Row();
  std::vector<VELT_CONN> many(255);  // the longest list answer
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].peer_node_id = i + 1;
    many[i].next = i + 1 < many.size() ? &many[i + 1] : nullptr;
  }
  std::vector<VELT_LINK> links(20);  // the longest metrics answer: 16 of them
  for (size_t i = 0; i < links.size(); ++i) {
    links[i].local_link_id = static_cast<uint8_t>(i);
    links[i].next = i + 1 < links.size() ? &links[i + 1] : nullptr;
  }
  many[0].links = links.data();
  host_.connections = many.data();
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start();
  const int fd = Connect(4096);
  Exchange(fd, Select(1), 0);
  const Bytes answer = Exchange(fd, Command(c.type), c.answer_size);  // one, read at once
  ASSERT_EQ(c.answer_size, answer.size());
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(server_.clients->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  int send_buffer = 0;  // as the system sets it: doubled, for its bookkeeping
  socklen_t option_size = sizeof send_buffer;
  ASSERT_EQ(0, getsockopt(server_.clients->fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &option_size));

  Bytes requests;
  for (int i = 0; i < c.requests; ++i) {
    const Bytes one = Command(c.type);
    requests.insert(requests.end(), one.begin(), one.end());
  }
  SendWhilePolling(fd, requests);
  Pump(50);  // the monitor reads nothing yet
  if (!c.slow_reader) {
    ASSERT_EQ(1u, control_server_get_client_count(&server_));
    EXPECT_GT(server_.clients->out_queued, 0u) << "the socket could not take them all";
    EXPECT_EQ(1, server_.clients->watching_writes);
  }

  Bytes got;
  bool closed = false;
  uint8_t chunk[16384];
  const size_t all = c.answer_size * static_cast<size_t>(c.requests);
  for (int i = 0; i < 20000 && !closed && got.size() < all; ++i) {
    Pump(1);
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
      if (n <= 0) break;
    }
  }
  const size_t whole = got.size() / answer.size();
  for (size_t i = 0; i < whole; ++i) {
    ASSERT_TRUE(std::equal(answer.begin(), answer.end(), got.begin() + i * answer.size()))
        << "answer " << i << " is not whole";
  }
  const size_t tail = got.size() % answer.size();
  EXPECT_TRUE(std::equal(got.end() - tail, got.end(), answer.begin())) << "a cut answer";
  EXPECT_EQ(c.slow_reader, closed);
  if (tail != 0) {
    EXPECT_TRUE(closed) << "only the last bytes before the close may be cut";
  }

  const auto lines = LogLines();
  const size_t sent = CountLinesStartingWith(lines, "[LOG] Sent ") - 1;  // less the first
  const size_t slow = CountLinesStartingWith(lines, "[ERROR] Client is a slow reader (");
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  if (c.slow_reader) {
    EXPECT_EQ(0u, control_server_get_client_count(&server_));
    EXPECT_EQ(1u, slow);
    EXPECT_EQ(1, haldo_test::count_of(text, "submit() Client is a slow reader (")) << text;
    // Logged as sent: what the monitor got, plus what was still queued at the close and
    // what the server's socket held (the close resets the connection: the server had not
    // read all requests).
    EXPECT_GE(sent, whole);
    EXPECT_LE(sent,
              whole +
                  (internal::kOutputQueueLimit + static_cast<size_t>(send_buffer)) / c.answer_size +
                  2);
    EXPECT_LT(sent, static_cast<size_t>(c.requests));
  } else {
    EXPECT_EQ(all, got.size());
    EXPECT_EQ(0u, slow);
    EXPECT_EQ(static_cast<size_t>(c.requests), sent);
    EXPECT_EQ(0u, server_.clients->out_queued);
    EXPECT_EQ(0, server_.clients->watching_writes) << "writes are watched only while queued";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flood, OnBothTransports(kFloodCases),
                         TransportAndRowName<FloodCase>([](const FloodCase& c) {
                           return std::string(c.name);
                         }));

// Answers that must wait for the socket turn write interest on and, once sent, off again,
// in place: the client keeps its registration (the same socket id, no add or remove counted).
TEST_P(ControlServer, QueuedAnswersKeepTheClientsRegistration) {
  std::vector<VELT_CONN> many(255);  // long list answers fill the socket quickly
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].peer_node_id = i + 1;
    many[i].next = i + 1 < many.size() ? &many[i + 1] : nullptr;
  }
  host_.connections = many.data();
  Start();
  const int fd = Connect(4096);
  ASSERT_EQ(1u, control_server_get_client_count(&server_));
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(server_.clients->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  void* id = server_.clients->socket_id;
  size_t made = 0, ended = 0;
  uasync_get_stats(ua_, nullptr, nullptr, &made, &ended);
  Bytes requests;
  for (int i = 0; i < 5; ++i) {
    const Bytes one = Command(CMD_GET_CONN_LIST);
    requests.insert(requests.end(), one.begin(), one.end());
  }
  SendWhilePolling(fd, requests);
  Pump(20);
  ASSERT_EQ(1u, control_server_get_client_count(&server_));
  EXPECT_EQ(1, server_.clients->watching_writes);
  EXPECT_GT(server_.clients->out_queued, 0u);
  const Bytes got = Receive(fd, 5 * 10204);
  EXPECT_EQ(5u * 10204u, got.size());
  EXPECT_EQ(0, server_.clients->watching_writes);
  EXPECT_EQ(id, server_.clients->socket_id);
  void* looked_up = nullptr;
  ASSERT_EQ(0, uasync_lookup_socket(ua_, server_.clients->fd, &looked_up));
  EXPECT_EQ(id, looked_up);
  size_t made_after = 0, ended_after = 0;
  uasync_get_stats(ua_, nullptr, nullptr, &made_after, &ended_after);
  EXPECT_EQ(made, made_after);
  EXPECT_EQ(ended, ended_after);
}

// A monitor that leaves, by closing or by a reset, is logged once however long the host
// waits before control_server_process_updates, and its socket is no longer watched.
struct DepartureCase {
  const char* name;
  bool reset;
  // Null for the reset case, whose line ends in the system's error text. The test builds it with
  // strerror at run time.
  const char* control_log_line;  // the one line that says it left
};

const DepartureCase kDepartureCases[] = {
    {"Close", false, "[LOG] Client disconnected (recv returned 0)"},
    {"Reset", true, nullptr},  // "[ERROR] Client recv error: " and the reset's text
};

class Departure : public ControlServerWith<DepartureCase> {};

TEST_P(Departure, IsLoggedOnceAndNoLongerWatched) {
  const DepartureCase& c = Row();
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start();
  const int fd = Connect();
  const int other = Connect();
  const int server_fd = server_.clients->next->fd;  // newest first
  if (c.reset) {
    Reset(fd);
  } else {
    close(fd);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  }
  Pump(200);  // a host that calls process_updates rarely

  void* id = nullptr;
  EXPECT_EQ(-1, uasync_lookup_socket(ua_, server_fd, &id)) << "still watched";
  EXPECT_EQ(2u, control_server_get_client_count(&server_)) << "counted until process_updates";
  const std::string line = c.control_log_line != nullptr
                               ? std::string(c.control_log_line)
                               : std::string("[ERROR] Client recv error: ") + strerror(ECONNRESET);
  const auto lines = LogLines();
  EXPECT_EQ(1u, CountLines(lines, line));
  EXPECT_EQ(1u, CountLines(lines, "[LOG] Client disconnected (recv returned 0)") +
                    CountLinesStartingWith(lines, "[ERROR] Client recv error: "))
      << "one line per departure";
  control_server_process_updates(&server_);
  EXPECT_EQ(1u, control_server_get_client_count(&server_));
  EXPECT_EQ(1u, CountLines(LogLines(), "[LOG] Client connection closed"));
  EXPECT_EQ(44u, Exchange(other, Command(CMD_GET_CONN_LIST), 44).size()) << "others unharmed";
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  EXPECT_EQ(c.reset ? 1u : 0u,
            CountDiagnostics(text, {"ERROR", "client_except_callback", "Client socket exception"}))
      << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, Departure, OnBothTransports(kDepartureCases),
                         TransportAndRowName<DepartureCase>([](const DepartureCase& c) {
                           return std::string(c.name);
                         }));

TEST_P(ControlServer, IncompleteMessagePastTheDeadlineClosesOnlyThatClient) {
  internal::set_partial_message_deadline_ms(50);
  Start();
  const int stalled = Connect();    // 3 bytes of an 11-byte select, then nothing
  const int trickling = Connect();  // a 4000-byte message, one byte at a time
  const int idle = Connect();       // connected, sends nothing
  const int done = Connect();       // one whole message, then nothing
  const Bytes select = Select(1);
  Send(stalled, Bytes(select.begin(), select.begin() + 3));
  Send(done, select);
  const Bytes slow_message = Command(CMD_GET_CONN_LIST, 4000);
  size_t trickled = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000 && control_server_get_client_count(&server_) > 2; ++i) {
    if (i % 5 == 0 && trickled < slow_message.size()) Send(trickling, {slow_message[trickled++]});
    Pump(1);
    control_server_process_updates(&server_);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The server counts the deadline in whole ticks of 100 us, so it may end up to one tick
  // short of 50 ms of real time.
  EXPECT_GE(waited, std::chrono::microseconds(49900)) << "closed before the deadline";
  EXPECT_EQ(2u, control_server_get_client_count(&server_));
  EXPECT_LT(trickled, slow_message.size()) << "a byte now and then does not move the deadline";
  EXPECT_TRUE(ClosedByServer(stalled));
  EXPECT_TRUE(ClosedByServer(trickling));
  EXPECT_EQ(2u,
            CountLines(LogLines(),
                       "[ERROR] Incomplete message held longer than 50 ms, closing connection"));
  EXPECT_EQ(44u, Exchange(idle, Command(CMD_GET_CONN_LIST), 44).size()) << "left alone";
  EXPECT_EQ(44u, Exchange(done, Command(CMD_GET_CONN_LIST), 44).size()) << "left alone";
}

// A message that begins in the read completing the one before it is timed from that read,
// not from when the one before began: a healthy monitor whose messages each arrive in two
// pieces is never closed for the time its earlier messages took.
TEST_P(ControlServer, MessageBeginningInTheReadThatCompletesAnotherIsTimedFromThatRead) {
  constexpr int kDeadlineMs = 200;
  internal::set_partial_message_deadline_ms(kDeadlineMs);
  Start();
  const int fd = Connect();
  control_client* client = server_.clients;
  const auto pump_until = [&](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) Pump(1);
    return done();
  };
  const Bytes first = Select(1);
  const Bytes second = Select(2);
  Send(fd, Bytes(first.begin(), first.begin() + 5));
  ASSERT_TRUE(pump_until([&] { return client->recv_len == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs));  // the first is late now
  Send(fd, Bytes(first.begin() + 5, first.end()) + Bytes(second.begin(), second.begin() + 5));
  ASSERT_TRUE(pump_until([&] { return client->selected_peer_id == 1; }));
  ASSERT_EQ(5u, client->recv_len) << "the second message's first 5 bytes wait";
  control_server_process_updates(&server_);
  ASSERT_EQ(1u, control_server_get_client_count(&server_))
      << "closed on the deadline of the message before";

  std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs));  // now its own is past
  control_server_process_updates(&server_);
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(1u, CountLines(LogLines(),
                           "[ERROR] Incomplete message held longer than 200 ms, "
                           "closing connection"));
}

// Out of descriptors: accept fails with EMFILE and the connection stays queued. The listener
// pauses, so the failure is logged once per pause instead of once per loop cycle, and the
// connection is accepted once descriptors are back.
struct PausedAcceptCase {
  const char* name;
  bool timer_fails;  // the re-arm timer cannot be set: process_updates re-arms the listener
};

const PausedAcceptCase kPausedAcceptCases[] = {
    {"TimerRearms", false},
    {"ProcessUpdatesRearmsWithoutTimer", true},
};

class PausedAccept : public ControlServerWith<PausedAcceptCase> {
 protected:
  // Runs in a child process, which alone has its descriptor limit lowered. Failures go to
  // standard error; the result is false after any.
  bool RunInChild() {
    // Read before the descriptor limit is lowered: a sanitizer's first check of this
    // fixture's type needs a descriptor of its own.
    const bool timer_fails = Row().timer_fails;
    constexpr uint32_t kPauseMs = 50;
    internal::set_accept_pause_ms(kPauseMs);
    Start();
    const int fd = Dial();
    // Opened before the limit is lowered: reading the control log needs no new descriptor.
    const int log_fd = open("control_server.log", O_RDONLY);
    if (log_fd < 0) return false;
    const std::string failed_line = std::string("[ERROR] Accept failed: ") + strerror(EMFILE);
    const auto failed_lines = [&] {
      std::string text;
      char chunk[4096];
      ssize_t n = 0;
      while ((n = pread(log_fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
        text.append(chunk, static_cast<size_t>(n));
      return haldo_test::count_of(text, ": " + failed_line + "\n");
    };
    rlimit old_limit{};
    if (getrlimit(RLIMIT_NOFILE, &old_limit) != 0) return false;
    const int lowest_free = dup(0);
    close(lowest_free);
    const rlimit no_more{.rlim_cur = static_cast<rlim_t>(lowest_free),
                         .rlim_max = old_limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &no_more) != 0) return false;
    if (timer_fails) u_fail_allocation_after(0);  // the pause's timer node
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && failed_lines() == 0; ++i) Pump(1);
    Pump(200);
    const auto waited = std::chrono::steady_clock::now() - start;
    u_fail_allocation_after(-1);
    const int failures = failed_lines();
    // A timer may fire up to 1 ms early.
    const int pauses_at_most =
        static_cast<int>(waited / std::chrono::milliseconds(kPauseMs - 1)) + 1;
    EXPECT_GE(failures, 1);
    if (timer_fails) {
      EXPECT_EQ(1, failures) << "nothing re-arms the listener before process_updates";
    } else {
      EXPECT_LE(failures, pauses_at_most) << "one line per pause, not per cycle";
    }
    EXPECT_EQ(0u, control_server_get_client_count(&server_));

    EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &old_limit));
    control_server_process_updates(&server_);
    for (int i = 0; i < 1000 && control_server_get_client_count(&server_) == 0; ++i) Pump(1);
    EXPECT_EQ(1u, control_server_get_client_count(&server_)) << "accepted once it can be";
    EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
    return !HasFailure();
  }
};

TEST_P(PausedAccept, LogsOncePerPauseAndAcceptsWhenDescriptorsAreBack) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ua_ = uasync_create();  // the child's own loop; the parent's stays untouched
    // _exit skips TearDown and the rest of the test program in the child. Otherwise it would
    // remove the scratch directory under the parent and go on to run the remaining tests a second
    // time.
    _exit(ua_ != nullptr && RunInChild() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "see the child's failures above";
}

INSTANTIATE_TEST_SUITE_P(Cases, PausedAccept, OnBothTransports(kPausedAcceptCases),
                         TransportAndRowName<PausedAcceptCase>([](const PausedAcceptCase& c) {
                           return std::string(c.name);
                         }));

// ---- Control log --------------------------------------------------------------------

TEST_P(ControlServer, ControlLogRecordsTheWholeSession) {
  conn_.links = nullptr;
  conn_.rtt_last = 17;
  conn_.bytes_sent_total = 4000000000u;
  Start();
  const int fd = Connect();
  const Bytes select = Select(0x1122334455667788);
  EXPECT_EQ(20u, Exchange(fd, Command(0x09), 20).size());
  Exchange(fd, select, 0);
  const Bytes metrics = Exchange(fd, Command(CMD_GET_METRICS), 76);
  const Bytes list = Exchange(fd, Command(CMD_GET_CONN_LIST), 44);
  Send(fd, Command(CMD_DISCONNECT));
  EXPECT_TRUE(ClosedByServer(fd));
  control_server_shutdown(&server_);
  started_ = false;

  const std::vector<std::string> want = {
      "[LOG] Control server log started",
      "[LOG] Client connected from " + ConnectedFrom() + " (total: 1)",
      "[RX] " + Hex(Command(0x09)),
      "[LOG] Received command type=0x09 size=3",
      "[ERROR] Unknown command from client: 0x09",
      "[TX] " + Hex(kUnknown),
      "[LOG] Sent RSP_ERROR code=1 msg='Unknown command'",
      "[RX] " + Hex(select),
      "[LOG] Received command type=0x02 size=11",
      "[LOG] Client selected connection: 1122334455667788",
      "[RX] " + Hex(Command(CMD_GET_METRICS)),
      "[LOG] Received command type=0x03 size=3",
      "[TX] " + Hex(metrics),
      "[LOG] Sent RSP_METRICS rtt=17 bytes=4000000000 links=0",
      "[RX] " + Hex(Command(CMD_GET_CONN_LIST)),
      "[LOG] Received command type=0x01 size=3",
      "[TX] " + Hex(list),
      "[LOG] Sent RSP_CONN_LIST count=1",
      "[RX] " + Hex(Command(CMD_DISCONNECT)),
      "[LOG] Received command type=0x04 size=3",
      "[LOG] Client requested disconnect",
      "[LOG] Client connection closed",
      "[LOG] Control server shutdown complete",
  };
  EXPECT_EQ(want, LogLines());
}

TEST_P(ControlServer, HexLinesShowAtMost256Bytes) {
  Start();
  const int fd = Connect();
  const Bytes big = Command(CMD_GET_CONN_LIST, 300);
  const Bytes exact = Command(CMD_GET_CONN_LIST, 256);
  Exchange(fd, big, 44);
  Exchange(fd, exact, 44);
  const auto lines = LogLines();
  const std::string big_line =
      "[RX] " + Hex(Bytes(big.begin(), big.begin() + 256)) + "... (300 bytes total)";
  EXPECT_EQ(1u, CountLines(lines, big_line));
  EXPECT_EQ(1u, CountLines(lines, "[RX] " + Hex(exact)));
}

TEST_P(ControlServer, InitTruncatesTheControlLog) {
  std::ofstream("control_server.log") << "stale line\n";
  Start();
  EXPECT_EQ((std::vector<std::string>{"[LOG] Control server log started"}), LogLines());
}

TEST_P(ControlServer, UnopenableControlLogOnlyDisablesTheLog) {
  std::filesystem::create_directory("control_server.log");  // fopen "w" fails, even for root
  Start();
  EXPECT_EQ(nullptr, server_.log_file);
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  EXPECT_EQ(kUnknown, Exchange(fd, Command(0x00), 20));
}

// Where the host puts the control log: a path (absolute, or relative to the directory of
// the init), or none at all.
struct LogPathCase {
  const char* name;
  const char* path;  // given to control_server_set_log_path; nullptr: no log
  const char*
      written_to;  // where the log must be, relative to the scratch directory; nullptr: none
};

const LogPathCase kLogPathCases[] = {
    {"absolute_path", "<dir>/logs/control.log", "logs/control.log"},
    {"relative_path", "logs/relative.log", "logs/relative.log"},
    {"no_log", nullptr, nullptr},
    {"default_name_again", "control_server.log", "control_server.log"},
};

class ControlLogPath : public TcpControlServer, public testing::WithParamInterface<LogPathCase> {};

TEST_P(ControlLogPath, LogIsWrittenWhereTheHostSaidOrNowhere) {
  const LogPathCase& c = GetParam();
  std::filesystem::create_directory("logs");
  ASSERT_EQ(0, control_server_set_log_path("logs/earlier.log"));  // replaced by the next call
  std::string path = c.path != nullptr ? c.path : "";
  if (path.starts_with("<dir>")) path.replace(0, 5, dir_);
  ASSERT_EQ(0, control_server_set_log_path(c.path != nullptr ? path.c_str() : nullptr));
  path.assign(path.size(), 'x');  // the text was copied
  Start();
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  control_server_shutdown(&server_);
  started_ = false;

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(dir_));
  if (c.written_to == nullptr) {
    EXPECT_EQ(std::vector<std::string>{}, files) << "no log anywhere";
    return;
  }
  EXPECT_EQ(std::vector<std::string>{c.written_to}, files);
  const std::vector<std::string> lines = LogLines(c.written_to);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("[LOG] Control server log started", lines.front());
  EXPECT_EQ(1u, CountLines(lines, "[LOG] Sent RSP_CONN_LIST count=1"));
  EXPECT_EQ("[LOG] Control server shutdown complete", lines.back());
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlLogPath, testing::ValuesIn(kLogPathCases),
                         CaseName<LogPathCase>);

TEST_F(TcpControlServer, LogPathAppliesOnlyToServersInitialisedAfterIt) {
  Start();  // the default log, in the current directory
  ASSERT_EQ(0, control_server_set_log_path(nullptr));
  control_server second{};
  sockaddr_storage addr = LoopbackAddress();
  ASSERT_EQ(0, control_server_init(&second, ua_, &host_, &addr, 0));
  EXPECT_EQ(nullptr, second.log_file);
  control_server_shutdown(&second);
  control_server_shutdown(&server_);
  started_ = false;
  EXPECT_EQ((std::vector<std::string>{"[LOG] Control server log started",
                                      "[LOG] Control server shutdown complete"}),
            LogLines());
}

TEST_F(TcpControlServer, RefusedLogPathsChangeNothing) {
  ASSERT_EQ(0, control_server_set_log_path("kept.log"));
  EXPECT_EQ(-1, control_server_set_log_path(""));
  EXPECT_EQ(-1, control_server_set_log_path(std::string(4096, 'a').c_str()));
  Start();
  EXPECT_EQ((std::vector<std::string>{"[LOG] Control server log started"}), LogLines("kept.log"));
  // 4095 bytes fit (too long a name for the file system: a later init would report it).
  EXPECT_EQ(0, control_server_set_log_path(std::string(4095, 'a').c_str()));
}

TEST_F(TcpControlServer, NamedLogThatCannotBeOpenedIsReportedOnceAndTheServerRuns) {
  const std::string logger = dir_ + "/logger.txt";
  CaptureLoggerTo(logger);
  ASSERT_EQ(0, control_server_set_log_path("missing/control.log"));
  Start();
  EXPECT_EQ(nullptr, server_.log_file);
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  debug_disable_file_output();
  EXPECT_EQ(1u, CountDiagnostics(ReadFile(logger),
                                 {"WARN", "control_server_init",
                                  "Cannot open control log missing/control.log: No such file or "
                                  "directory"}));
}

// ---- Init, addresses and the logger -------------------------------------------------

TEST_P(ControlServer, LoggerSeesTheServerInCategoryControl) {
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start(1);
  const int fd = Connect();
  Exchange(fd, Command(0x00), 20);
  Exchange(fd, Select(0xAB), 0);
  Exchange(fd, Command(CMD_SELECT, 10), 0);  // short: no diagnostic
  Send(fd, Command(CMD_DISCONNECT));
  EXPECT_TRUE(ClosedByServer(fd));
  const int second = Connect();
  EXPECT_TRUE(ClosedByServer(Dial())) << "over the limit of 1";
  Send(second, Bytes{0x01, 0x10, CMD_GET_CONN_LIST});  // size 4097: invalid
  EXPECT_TRUE(ClosedByServer(second));
  control_server_shutdown(&server_);
  started_ = false;
  debug_disable_file_output();
  const std::string text = ReadFile(log);

  const Diagnostic once[] = {
      // The address as it was asked for: port 0 stays 0 in the text.
      {"INFO", "control_server_init", "Control server listening on " + ListeningOn()},
      {"WARN", "handle_client_data", "Unknown command from client: 0x00"},
      {"INFO", "handle_client_data", "Client selected connection: 00000000000000AB"},
      {"WARN", "accept_callback", "Max clients reached, rejecting connection"},
      {"ERROR", "handle_client_data", "Invalid message header from client"},
      {"INFO", "control_server_shutdown", "Control server shutdown complete"},
  };
  for (const Diagnostic& d : once)
    EXPECT_EQ(1u, CountDiagnostics(text, d)) << d.message << "\n" << text;
  const Diagnostic twice[] = {
      {"INFO", "accept_callback",
       "Control client connected from " + ConnectedFrom() + " (total: 1)"},
      {"INFO", "close_client", "Control client disconnected (total: 0)"},
  };
  for (const Diagnostic& d : twice)
    EXPECT_EQ(2u, CountDiagnostics(text, d)) << d.message << "\n" << text;
  // Every accepted connection is announced, the rejected one too, before the limit test.
  EXPECT_EQ(3u, CountDiagnostics(text, {"WARN", "accept_callback", "Accept..."})) << text;
  const size_t rejected = text.find("Max clients reached");
  ASSERT_NE(std::string::npos, rejected);
  const size_t rejected_line = text.rfind('\n', rejected);
  ASSERT_NE(std::string::npos, rejected_line);
  const std::string announced = "accept_callback() Accept...";
  ASSERT_GE(rejected_line, announced.size());
  EXPECT_EQ(announced, text.substr(rejected_line - announced.size(), announced.size()))
      << "the line before the rejection\n"
      << text;
  EXPECT_EQ(std::string::npos, text.find("[DEBUG]")) << text;
}

TEST_P(ControlServer, PeerResetIsARecvErrorAndAnExceptionAndWaitsForProcessUpdates) {
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start();
  Reset(Connect());
  for (int i = 0; i < 500 && server_.clients->connected; ++i) Pump(1);
  EXPECT_EQ(0, server_.clients->connected);
  EXPECT_EQ(1u, control_server_get_client_count(&server_)) << "only marked until process_updates";
  const std::string reset_text = std::string("Client recv error: ") + strerror(ECONNRESET);
  EXPECT_EQ(1u, CountLines(LogLines(), "[ERROR] " + reset_text));
  control_server_process_updates(&server_);
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  EXPECT_EQ(1u,
            CountDiagnostics(text, {"ERROR", "client_except_callback", "Client socket exception"}))
      << text;
  EXPECT_EQ(1u, CountDiagnostics(text, {"ERROR", "client_read_callback", reset_text})) << text;
}

// ---- Init failures ------------------------------------------------------------------

int OpenDescriptorCount() {
  int n = 0;
  // The iterator has a descriptor of its own open on the directory while it counts. It is in the
  // result every time, so only the difference between two counts has a meaning.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

enum class InitFault {
  kNullServer,
  kNullLoop,
  kNullInstance,
  kNullAddress,
  kAddressInUse,         // the running server's port
  kFamilyWithoutTcp,     // AF_NETLINK
  kRegistrationRefused,  // the loop cannot grow its registry for the socket
};

struct InitFailureCase {
  const char* name;
  InitFault fault;
  const char* diagnostic;  // ERROR from control_server_init; the system's error text follows
  // True for the rows with a null argument: init must then leave the record and the control log as
  // they were. In the other rows it gets far enough to open the log, which the caller still has to
  // close through shutdown.
  bool record_untouched;   // rejected at the argument check
};

const InitFailureCase kInitFailureCases[] = {
    {"NullServer", InitFault::kNullServer, "Invalid parameters for control_server_init", true},
    {"NullLoop", InitFault::kNullLoop, "Invalid parameters for control_server_init", true},
    {"NullInstance", InitFault::kNullInstance, "Invalid parameters for control_server_init", true},
    {"NullAddress", InitFault::kNullAddress, "Invalid parameters for control_server_init", true},
    {"AddressInUse", InitFault::kAddressInUse, "Failed to bind control socket: ", false},
    {"FamilyWithoutTcp", InitFault::kFamilyWithoutTcp,
     "Failed to create listening socket: ", false},
    {"RegistrationRefused", InitFault::kRegistrationRefused,
     "Failed to register control socket with uasync", false},
};

class InitFailure : public TcpControlServer, public testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailure, ReturnsMinusOneLeavesNoSocketAndSaysWhyInCategoryControl) {
  const InitFailureCase& c = GetParam();
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start();  // holds the port that AddressInUse asks for, and must go on serving
  sockaddr_storage addr = LoopbackAddress();
  std::string diagnostic = c.diagnostic;
  if (c.fault == InitFault::kAddressInUse) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = port_;
    diagnostic += strerror(EADDRINUSE);
  }
  if (c.fault == InitFault::kFamilyWithoutTcp) {
    addr = sockaddr_storage{.ss_family = AF_NETLINK};
    errno = 0;
    const int probe = socket(AF_NETLINK, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_LT(probe, 0);
    diagnostic += strerror(errno);
  }
  std::vector<int> held;  // the new socket then lies beyond the registry's 16 slots
  if (c.fault == InitFault::kRegistrationRefused) held = OccupyDescriptorsBelow(64);

  control_server second;
  std::memset(&second, 0x5A, sizeof second);
  control_server copy;
  std::memcpy(&copy, &second, sizeof copy);
  const std::string control_log_before = ReadFile("control_server.log");
  const int descriptors_before = OpenDescriptorCount();
  const size_t blocks_before = u_allocated_blocks();
  if (c.fault == InitFault::kRegistrationRefused) u_fail_allocation_after(0);
  const int result = control_server_init(c.fault == InitFault::kNullServer ? nullptr : &second,
                                         c.fault == InitFault::kNullLoop ? nullptr : ua_,
                                         c.fault == InitFault::kNullInstance ? nullptr : &host_,
                                         c.fault == InitFault::kNullAddress ? nullptr : &addr, 0);
  u_fail_allocation_after(-1);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(blocks_before, u_allocated_blocks());
  if (c.record_untouched) {
    EXPECT_EQ(0, std::memcmp(&copy, &second, sizeof copy));
    EXPECT_EQ(control_log_before, ReadFile("control_server.log")) << "the log is not opened";
  } else {
    EXPECT_EQ(-1, second.listen_fd);
    EXPECT_EQ(nullptr, second.listen_socket_id);
    EXPECT_NE(nullptr, second.log_file) << "only the control log stays open";
    control_server_shutdown(&second);
    EXPECT_EQ(nullptr, second.log_file);
  }
  EXPECT_EQ(descriptors_before, OpenDescriptorCount()) << "no socket is left open";
  for (int fd : held) close(fd);

  debug_disable_file_output();
  const std::string text = ReadFile(log);
  EXPECT_EQ(1u, CountDiagnostics(text, {"ERROR", "control_server_init", diagnostic})) << text;
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size()) << "the first serves on";
}

INSTANTIATE_TEST_SUITE_P(Cases, InitFailure, testing::ValuesIn(kInitFailureCases),
                         CaseName<InitFailureCase>);

TEST_F(TcpControlServer, NullServerIsIgnored) {
  control_server_process_updates(nullptr);
  control_server_shutdown(nullptr);
  EXPECT_EQ(0u, control_server_get_client_count(nullptr));
}

// ---- Allocation failures ------------------------------------------------------------
// Each walk fails the n-th allocation from a point on, n = 0, 1, ... until the operation
// succeeds: every failure point is met once.

TEST_P(ControlServer, InitFailsCleanlyAtEveryAllocation) {
  const std::vector<int> held = OccupyDescriptorsBelow(64);  // registration grows the registry
  fds_.insert(fds_.end(), held.begin(), held.end());
  sockaddr_storage addr = LoopbackAddress();
  const int descriptors_before = OpenDescriptorCount();
  int failures = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100) << "init never succeeded";
    const size_t blocks_before = u_allocated_blocks();
    u_fail_allocation_after(n);
    const int result = control_server_init(&server_, ua_, &host_, &addr, 0);
    u_fail_allocation_after(-1);
    if (result == 0) break;
    ++failures;
    EXPECT_EQ(-1, server_.listen_fd);
    control_server_shutdown(&server_);
    EXPECT_EQ(blocks_before, u_allocated_blocks()) << "allocation " << n;
    EXPECT_EQ(descriptors_before, OpenDescriptorCount()) << "allocation " << n;
    if (transport() == Transport::kUnix) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SocketPath())))
          << "a failed init leaves no socket file, allocation " << n;
    }
  }
  Started();
  EXPECT_GT(failures, 0) << "registering the listener had to allocate";
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
}

TEST_P(ControlServer, AcceptDropsOnlyThatConnectionAtEveryAllocation) {
  Start();
  const std::vector<int> held = OccupyDescriptorsBelow(64);  // registration grows the registry
  fds_.insert(fds_.end(), held.begin(), held.end());
  const auto outcome_lines = [] {
    const auto lines = LogLines();
    return CountLines(lines, "[ERROR] Failed to allocate client structure") +
           CountLines(lines, "[ERROR] Failed to register client socket with uasync");
  };
  int failures = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100) << "accept never succeeded";
    const size_t blocks_before = u_allocated_blocks();
    const size_t failed_before = outcome_lines();
    u_fail_allocation_after(n);
    const int fd = Dial();
    for (int i = 0; i < 500 && control_server_get_client_count(&server_) == 0 &&
                    outcome_lines() == failed_before;
         ++i) {
      Pump(1);
    }
    u_fail_allocation_after(-1);
    if (control_server_get_client_count(&server_) == 1) break;
    ++failures;
    EXPECT_EQ(failed_before + 1, outcome_lines()) << "allocation " << n;
    EXPECT_TRUE(ClosedByServer(fd)) << "allocation " << n;
    EXPECT_EQ(blocks_before, u_allocated_blocks()) << "allocation " << n;
  }
  EXPECT_GE(failures, 2) << "the client record and the registry's growth";
  EXPECT_EQ(
      1u, CountLines(LogLines(), "[LOG] Client connected from " + ConnectedFrom() + " (total: 1)"));
  EXPECT_EQ(44u, Exchange(fds_.back(), Command(CMD_GET_CONN_LIST), 44).size());
}

struct ResponseCase {
  const char* name;
  // For the metrics cases this picks the answer: a known id leads to metrics, an unknown one to
  // "not found", and none at all to "no selection".
  Bytes before;            // sent and handled first, unharmed
  uint8_t type;            // the command whose response is walked
  size_t size;             // of its response
  const char* diagnostic;  // ERROR when its response cannot be allocated, or none
};

const ResponseCase kResponseCases[] = {
    {"ConnectionList", {}, CMD_GET_CONN_LIST, 44, "Failed to allocate connection list buffer"},
    {"Metrics", Select(0x1122334455667788), CMD_GET_METRICS, 176,
     "Failed to allocate metrics buffer"},
    {"UnknownCommand", {}, 0x42, 20, nullptr},
    {"NoSelection", {}, CMD_GET_METRICS, 27, nullptr},
    {"NotFound", Select(0xDEAD), CMD_GET_METRICS, 25, nullptr},
};

class ResponseAllocation : public ControlServerWith<ResponseCase> {};

TEST_P(ResponseAllocation, FailedResponseIsNeitherSentNorLoggedAndTheClientStays) {
  const ResponseCase& c = Row();
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start();
  const int fd = Connect();
  Exchange(fd, c.before, 0);
  int failures = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100) << "the response was never sent";
    const size_t blocks_before = u_allocated_blocks();
    const auto lines_before = LogLines();
    const size_t received_before = CountLinesStartingWith(lines_before, "[LOG] Received command");
    u_fail_allocation_after(n);
    Send(fd, Command(c.type));
    for (int i = 0;
         i < 500 && CountLinesStartingWith(LogLines(), "[LOG] Received command") == received_before;
         ++i) {
      Pump(1);
    }
    u_fail_allocation_after(-1);
    const Bytes got = Receive(fd, 0);
    if (!got.empty()) {
      EXPECT_EQ(c.size, got.size());
      EXPECT_EQ(CountLinesStartingWith(lines_before, "[LOG] Sent ") + 1,
                CountLinesStartingWith(LogLines(), "[LOG] Sent "));
      break;
    }
    ++failures;
    EXPECT_EQ(CountLinesStartingWith(lines_before, "[LOG] Sent "),
              CountLinesStartingWith(LogLines(), "[LOG] Sent "))
        << "allocation " << n;
    EXPECT_EQ(CountLinesStartingWith(lines_before, "[TX] "),
              CountLinesStartingWith(LogLines(), "[TX] "))
        << "allocation " << n;
    EXPECT_EQ(blocks_before, u_allocated_blocks()) << "allocation " << n;
    EXPECT_EQ(1u, control_server_get_client_count(&server_)) << "allocation " << n;
  }
  EXPECT_GE(failures, 1);
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  if (c.diagnostic != nullptr) {
    const char* function = c.type == CMD_GET_CONN_LIST ? "send_conn_list" : "send_metrics";
    EXPECT_EQ(static_cast<size_t>(failures),
              CountDiagnostics(text, {"ERROR", function, c.diagnostic}))
        << text;
  } else {
    EXPECT_EQ(std::string::npos, text.find("[ERROR]")) << "an error response fails silently";
  }
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size()) << "the next is answered";
}

INSTANTIATE_TEST_SUITE_P(Responses, ResponseAllocation, OnBothTransports(kResponseCases),
                         TransportAndRowName<ResponseCase>([](const ResponseCase& c) {
                           return std::string(c.name);
                         }));

bool Ipv6LoopbackAvailable() {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loop6{.sin6_family = AF_INET6, .sin6_addr = in6addr_loopback};
  const bool available =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) == 0;
  if (probe >= 0) close(probe);
  return available;
}

TEST_F(TcpControlServer, Ipv6AddressesWork) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";

  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start(0, AF_INET6);
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  debug_disable_file_output();
  EXPECT_NE(std::string::npos,
            ReadFile(log).find("control_server_init() Control server listening on [::1]:0\n"));
  EXPECT_EQ(1u, CountLines(LogLines(), "[LOG] Client connected from ::1 (total: 1)"));
}

// Anyone who can reach a TCP listener reads the monitor: one WARN at init says so for an
// address outside 127.0.0.0/8 and ::1.
struct ExposureCase {
  const char* name;
  int family;
  const char* address;
  const char* shown;  // as the INFO line shows it, port 0
  bool warned;
};

const ExposureCase kExposureCases[] = {
    {"Loopback", AF_INET, "127.0.0.1", "127.0.0.1:0", false},
    {"OtherLoopback", AF_INET, "127.3.2.1", "127.3.2.1:0", false},
    {"AnyIpv4", AF_INET, "0.0.0.0", "0.0.0.0:0", true},
    {"Ipv6Loopback", AF_INET6, "::1", "[::1]:0", false},
    {"AnyIpv6", AF_INET6, "::", "[::]:0", true},
};

TEST_F(TcpControlServer, ListenerOffLoopbackWarnsOnceThatAnyoneCanReadTheMonitor) {
  for (const ExposureCase& c : kExposureCases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !Ipv6LoopbackAvailable()) continue;
    const std::string log = dir_ + "/logger.txt";
    CaptureLoggerTo(log);
    sockaddr_storage addr{};
    if (c.family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
      in4->sin_family = AF_INET;
      ASSERT_EQ(1, inet_pton(AF_INET, c.address, &in4->sin_addr));
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(1, inet_pton(AF_INET6, c.address, &in6->sin6_addr));
    }
    ASSERT_EQ(0, control_server_init(&server_, ua_, &host_, &addr, 0));
    control_server_shutdown(&server_);
    debug_disable_file_output();
    const std::string text = ReadFile(log);
    EXPECT_EQ(1u, CountDiagnostics(text, {"INFO", "control_server_init",
                                          std::string("Control server listening on ") + c.shown}))
        << text;
    EXPECT_EQ(c.warned ? 1u : 0u,
              CountDiagnostics(text, {"WARN", "control_server_init",
                                      std::string("Control server listens on ") + c.shown +
                                          ", not a loopback address: anyone who can reach it "
                                          "can read the monitor"}))
        << text;
    EXPECT_EQ(c.warned ? 1 : 0, haldo_test::count_of(text, "[WARN]")) << text;
  }
}

// ---- The Unix-domain socket file ----------------------------------------------------

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
  return st.st_mode & 07777;
}

TEST_F(UnixControlServer, SocketFileHasTheModeAskedForWhateverTheUmask) {
  const struct {
    mode_t umask;
    unsigned asked;  // 0: the default
    mode_t mode;
  } rows[] = {{022, 0, 0600}, {0, 0, 0600}, {077, 0, 0600}, {0, 0660, 0660}, {077, 0660, 0660}};
  const mode_t saved = umask(022);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << row.umask << " asked " << row.asked);
    umask(row.umask);
    ASSERT_EQ(0, control_server_set_unix_socket_mode(row.asked != 0 ? row.asked : 0600));
    Start();
    umask(saved);
    EXPECT_EQ(row.mode, ModeOf(SocketPath()));
    struct stat st {};
    ASSERT_EQ(0, lstat(SocketPath().c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(getegid(), st.st_gid);
    const int fd = Connect();
    EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
    control_server_shutdown(&server_);
    started_ = false;
  }
  umask(saved);
  // Any other mode is refused and changes nothing.
  ASSERT_EQ(0, control_server_set_unix_socket_mode(0660));
  for (unsigned refused : {0u, 0666u, 0777u, 0700u, 0620u, 04660u}) {
    EXPECT_EQ(-1, control_server_set_unix_socket_mode(refused)) << std::oct << refused;
  }
  Start();
  EXPECT_EQ(0660, ModeOf(SocketPath()));
}

// Another user is refused by the file's mode, or let in as the file's group with 0660; an
// accepted client's credentials are its own in both logs. The child changes its identity,
// which only root can do.
struct OtherUserCase {
  const char* name;
  unsigned mode;
  bool socket_group;  // the child's group is the socket file's (else nogroup)
  bool connects;
};

const OtherUserCase kOtherUserCases[] = {
    {"OwnerOnlyRefusesAnotherUser", 0600, false, false},
    {"OwnerOnlyRefusesTheGroupToo", 0600, true, false},
    {"GroupModeLetsTheGroupIn", 0660, true, true},
    {"GroupModeRefusesOtherGroups", 0660, false, false},
};

class UnixOtherUser : public UnixControlServer,
                      public testing::WithParamInterface<OtherUserCase> {};

TEST_P(UnixOtherUser, ConnectsOnlyWhenTheSocketFileAllowsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user (nobody)";
  const OtherUserCase& c = GetParam();
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  // Only the socket file's mode decides: its directory lets everyone through.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  ASSERT_EQ(0, control_server_set_unix_socket_mode(c.mode));
  Start();
  const gid_t group = c.socket_group ? getegid() : kNogroup;
  const sockaddr_storage addr = UnixAddress(SocketPath());
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(kNobody) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0) _exit(0);
    _exit(errno == EACCES ? 1 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(c.connects ? 0 : 1, WEXITSTATUS(status)) << "0 connected, 1 EACCES, 2 setuid, 3 other";
  for (int i = 0; i < 200 && control_server_get_client_count(&server_) == 0; ++i) Pump(1);
  EXPECT_EQ(c.connects ? 1u : 0u, control_server_get_client_count(&server_));
  control_server_shutdown(&server_);
  started_ = false;
  debug_disable_file_output();
  const std::string from = "pid=" + std::to_string(child) + " uid=" + std::to_string(kNobody) +
                           " gid=" + std::to_string(group) + " (total: 1)";
  EXPECT_EQ(c.connects ? 1u : 0u, CountLines(LogLines(), "[LOG] Client connected from " + from));
  EXPECT_EQ(c.connects ? 1u : 0u,
            CountDiagnostics(ReadFile(log),
                             {"INFO", "accept_callback", "Control client connected from " + from}));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnixOtherUser, testing::ValuesIn(kOtherUserCases),
                         CaseName<OtherUserCase>);

// A socket file left by a host that died, on which nobody listens.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_storage addr = ControlServerBase::UnixAddressOf(path);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)));
  close(fd);
}

TEST_F(UnixControlServer, StaleSocketFileIsReplaced) {
  LeaveStaleSocket(SocketPath());
  ASSERT_EQ(0, chmod(SocketPath().c_str(), 0777));
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  Start();
  EXPECT_EQ(0600, ModeOf(SocketPath())) << "a new file, not the old one";
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  debug_disable_file_output();
  EXPECT_EQ(1u, CountDiagnostics(ReadFile(log), {"WARN", "make_room_for_socket",
                                                 "Replaced stale control socket " + SocketPath() +
                                                     ": nobody listened on it"}))
      << ReadFile(log);
}

// Whatever else is at the path stays as it was, and init fails saying why, with the path.
struct OccupiedPathCase {
  const char* name;
  std::function<void(const std::string& path, const std::string& dir)> occupy;
  const char* diagnostic;  // {PATH} stands for the path
  std::function<void(const std::string& path, const std::string& dir)> check;  // left alone
};

std::string ReplacePath(std::string text, const std::string& path) {
  const size_t at = text.find("{PATH}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

const OccupiedPathCase kOccupiedPathCases[] = {
    {"RegularFile",
     [](const std::string& path, const std::string&) { std::ofstream(path) << "precious\n"; },
     "Control socket path {PATH} exists and is not a socket; left alone",
     [](const std::string& path, const std::string&) { EXPECT_EQ("precious\n", ReadFile(path)); }},
    {"Directory",
     [](const std::string& path, const std::string&) {
       std::filesystem::create_directory(path);
       std::ofstream(path + "/inside") << "kept\n";
     },
     "Control socket path {PATH} exists and is not a socket; left alone",
     [](const std::string& path, const std::string&) {
       EXPECT_EQ("kept\n", ReadFile(path + "/inside"));
     }},
    {"SymbolicLinkToAFile",
     [](const std::string& path, const std::string& dir) {
       std::ofstream(dir + "/target") << "precious\n";
       std::filesystem::create_symlink(dir + "/target", path);
     },
     "Control socket path {PATH} exists and is not a socket; left alone",
     [](const std::string& path, const std::string& dir) {
       EXPECT_TRUE(std::filesystem::is_symlink(path));
       EXPECT_EQ("precious\n", ReadFile(dir + "/target"));
     }},
    {"DanglingSymbolicLink",
     [](const std::string& path, const std::string& dir) {
       std::filesystem::create_symlink(dir + "/elsewhere.sock", path);
     },
     "Control socket path {PATH} exists and is not a socket; left alone",
     [](const std::string& path, const std::string& dir) {
       EXPECT_TRUE(std::filesystem::is_symlink(path));
       EXPECT_FALSE(
           std::filesystem::exists(std::filesystem::symlink_status(dir + "/elsewhere.sock")))
           << "nothing is made through the link";
     }},
    {"MissingDirectory", nullptr,  // the path is inside a directory that does not exist
     "Failed to bind control socket {PATH}: No such file or directory", nullptr},
};

class UnixOccupiedPath : public UnixControlServer,
                         public testing::WithParamInterface<OccupiedPathCase> {};

TEST_P(UnixOccupiedPath, IsLeftAloneAndInitFailsNamingThePath) {
  const OccupiedPathCase& c = GetParam();
  const std::string path = c.occupy != nullptr ? SocketPath() : dir_ + "/absent/control.sock";
  if (c.occupy != nullptr) c.occupy(path, dir_);
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  const int descriptors_before = OpenDescriptorCount();
  sockaddr_storage addr = UnixAddress(path);
  EXPECT_EQ(-1, control_server_init(&server_, ua_, &host_, &addr, 0));
  EXPECT_EQ(-1, server_.listen_fd);
  control_server_shutdown(&server_);
  EXPECT_EQ(descriptors_before, OpenDescriptorCount()) << "no socket is left open";
  if (c.check != nullptr) c.check(path, dir_);
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  EXPECT_EQ(
      1u, CountDiagnostics(
              text, {"ERROR", c.occupy != nullptr ? "make_room_for_socket" : "control_server_init",
                     ReplacePath(c.diagnostic, path)}))
      << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnixOccupiedPath, testing::ValuesIn(kOccupiedPathCases),
                         CaseName<OccupiedPathCase>);

TEST_F(UnixControlServer, SocketOfAnotherListeningServerIsLeftAlone) {
  Start();  // the other server, which must go on serving
  const int served = Connect();
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  control_server second;
  sockaddr_storage addr = UnixAddress(SocketPath());
  EXPECT_EQ(-1, control_server_init(&second, ua_, &host_, &addr, 0));
  control_server_shutdown(&second);  // removes nothing: it made no file
  debug_disable_file_output();
  EXPECT_EQ(1u, CountDiagnostics(ReadFile(log),
                                 {"ERROR", "make_room_for_socket",
                                  "Control socket " + SocketPath() +
                                      " is in use: another server listens on it; left alone"}))
      << ReadFile(log);
  EXPECT_EQ(0600, ModeOf(SocketPath()));
  EXPECT_EQ(44u, Exchange(served, Command(CMD_GET_CONN_LIST), 44).size());
  EXPECT_EQ(0, TryConnect()) << "new connections still reach the first server";
}

TEST_F(UnixControlServer, PathsWithoutAFileNameAreRefused) {
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  sockaddr_storage empty = UnixAddress("");  // an abstract name: no file, no mode
  sockaddr_storage unterminated = UnixAddress("");
  std::memset(reinterpret_cast<sockaddr_un*>(&unterminated)->sun_path, 'x',
              sizeof(sockaddr_un{}.sun_path));
  for (sockaddr_storage* addr : {&empty, &unterminated}) {
    EXPECT_EQ(-1, control_server_init(&server_, ua_, &host_, addr, 0));
    control_server_shutdown(&server_);
  }
  debug_disable_file_output();
  EXPECT_EQ(2u, CountDiagnostics(ReadFile(log),
                                 {"ERROR", "control_server_init",
                                  "Control socket path is empty or longer than 107 bytes"}))
      << ReadFile(log);
}

TEST_F(UnixControlServer, ShutdownLeavesAFileThatTookThePlaceOfTheSocket) {
  Start();
  ASSERT_EQ(0, unlink(SocketPath().c_str()));
  std::ofstream(SocketPath()) << "someone else's\n";
  control_server_shutdown(&server_);
  started_ = false;
  EXPECT_EQ("someone else's\n", ReadFile(SocketPath()));
}

// ---- Descriptors a program started by the host inherits ------------------------------

// The host starts a program while it holds a loop on each back end, the server with a
// client, the control log and the logger's file: the program finds none of their
// descriptors open. The test's own client socket, opened without close-on-exec, shows
// that the check sees an inherited descriptor.
TEST_P(ControlServer, ProgramStartedByTheHostInheritsNoDescriptorOfTheLibrary) {
  const std::string log = dir_ + "/logger.txt";
  CaptureLoggerTo(log);
  UASYNC* poll_loop = uasync_create_backend(0);
  ASSERT_NE(nullptr, poll_loop);
  Start();
  const int client = Connect();
  ASSERT_NE(nullptr, server_.clients);
  ASSERT_NE(nullptr, server_.log_file);
  ASSERT_NE(nullptr, g_debug_config.file_output);
  const std::vector<std::pair<std::string, int>> library = {
      {"epoll descriptor", ua_->epoll_fd},
      {"wakeup pipe, read end", ua_->wakeup_pipe[0]},
      {"wakeup pipe, write end", ua_->wakeup_pipe[1]},
      {"poll loop's wakeup pipe, read end", poll_loop->wakeup_pipe[0]},
      {"poll loop's wakeup pipe, write end", poll_loop->wakeup_pipe[1]},
      {"listener", server_.listen_fd},
      {"accepted client", server_.clients->fd},
      {"control log", fileno(server_.log_file)},
      {"logger's file", fileno(g_debug_config.file_output)},
  };
  std::vector<std::string> argv_text = {
      "/bin/sh", "-c", "for fd; do [ -e /proc/self/fd/$fd ] && echo \"$fd\"; done; exit 0", "sh",
      std::to_string(client)};
  for (const auto& [what, fd] : library) {
    ASSERT_GE(fd, 3) << what;
    argv_text.push_back(std::to_string(fd));
  }
  const ChildResult child = RunProgram(argv_text);
  ASSERT_EQ(0, child.exit_status);
  const std::string& open_in_child = child.out;
  EXPECT_EQ(std::to_string(client) + "\n", open_in_child)
      << "the first line is the test's own socket; any other is the library's";
  for (const auto& [what, fd] : library) {
    EXPECT_EQ(std::string::npos, ("\n" + open_in_child).find("\n" + std::to_string(fd) + "\n"))
        << what << " (" << fd << ") was inherited";
  }
  testing::internal::CaptureStdout();
  uasync_destroy(poll_loop, 0);
  (void)testing::internal::GetCapturedStdout();
}

}  // namespace
