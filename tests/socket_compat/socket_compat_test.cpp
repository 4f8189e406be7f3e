/*
 * Checks the socket wrappers from two sides: what they do to real descriptors, and what they write
 * to the log. A test calls a wrapper, reads the effect back through the plain system call where
 * there is one, then searches or counts lines in the captured text. Failures are provoked with a
 * descriptor number that was just closed, with -1 or with an unknown address family, so no special
 * privileges or network setup are needed beyond loopback. The fixture holds the capture, so it is
 * in place before a test body starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <haldo/debug_config.h>
#include <haldo/socket_compat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../common/log_capture.h"

namespace {

using haldo_test::count_of;
using haldo_test::log_lines;

// Turns the logger on at DEBUG for every category and collects what it prints.
class SocketLog : public testing::Test {
 protected:
  std::string log() { return capture_.text(); }

 private:
  // GoogleTest builds a new fixture object for each test, so line counts in one test are not mixed
  // up with a capture object left from another.
  haldo_test::LogCapture capture_;
};

// Yields a number that was valid a moment ago, so calls on it fail with EBADF. This holds only
// until something opens a descriptor, because POSIX hands out the lowest free number; use the
// result before creating another socket.
int closed_descriptor() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  close(fd);
  return fd;
}

TEST_F(SocketLog, PlatformPairOnlyLogs) {
  EXPECT_EQ(0, socket_platform_init());
  socket_platform_cleanup();
  const std::string text = log();
  EXPECT_EQ(2, count_of(text, "INFO"));
  EXPECT_NE(std::string::npos, text.find("POSIX socket subsystem ready"));
  EXPECT_NE(std::string::npos, text.find("POSIX socket cleanup completed"));
  EXPECT_NE(std::string::npos, text.find("(socket_compat:"));
}

TEST_F(SocketLog, CreateUdpGivesABlockingDatagramSocket) {
  const socket_t sock = socket_create_udp(AF_INET);
  // Stops the test here on failure, since the option and flag checks below mean nothing without a
  // valid descriptor.
  ASSERT_GE(sock, 0);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(0, getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len));
  EXPECT_EQ(SOCK_DGRAM, type);
  EXPECT_EQ(0, fcntl(sock, F_GETFL) & O_NONBLOCK);
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Created UDP socket: " + std::to_string(sock)));
  close(sock);
}

TEST_F(SocketLog, CreateUdpWithUnknownFamilyFailsWithOneError) {
  EXPECT_EQ(-1, socket_create_udp(12345));
  const std::string text = log();
  // Counting newlines rather than "ERROR" also catches extra output at other levels.
  EXPECT_EQ(1, count_of(text, "\n"));
  EXPECT_NE(std::string::npos, text.find("ERROR"));
  EXPECT_NE(std::string::npos, text.find("socket(SOCK_DGRAM) failed: "));
  EXPECT_EQ(std::string::npos, text.find("Created UDP socket"));
}

TEST_F(SocketLog, NonblockingKeepsTheOtherFlagsAndIsIdempotent) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // O_APPEND is set first as a marker: a wrapper that wrote O_NONBLOCK alone, without reading the
  // current flags, would clear it and fail the check below.
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_APPEND));
  EXPECT_EQ(0, socket_set_nonblocking(fds[1]));
  EXPECT_EQ(0, socket_set_nonblocking(fds[1]));
  const int flags = fcntl(fds[1], F_GETFL);
  EXPECT_NE(0, flags & O_NONBLOCK);
  EXPECT_NE(0, flags & O_APPEND);
  EXPECT_EQ("", log());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SocketLog, NonblockingOnClosedHandleReportsTheFlagReadOnly) {
  // A single line is expected because the failed flag read must end the call; going on to set the
  // flags would fail too and log a second error.
  EXPECT_EQ(-1, socket_set_nonblocking(closed_descriptor()));
  const std::string text = log();
  EXPECT_EQ(1, count_of(text, "\n"));
  EXPECT_NE(std::string::npos, text.find("fcntl(F_GETFL) failed: Bad file descriptor"));
}

TEST_F(SocketLog, BuffersAppliesBothSizes) {
  const socket_t sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(0, socket_set_buffers(sock, 65536, 131072));
  int rcv = 0;
  socklen_t len = sizeof rcv;
  ASSERT_EQ(0, getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, &len));
  EXPECT_GE(rcv, 131072);  // the kernel doubles the value it is given
  EXPECT_EQ("", log());
  close(sock);
}

// The first failure must not cut the call short: the receive size is still tried after the send
// size fails, giving two warnings and one overall result of -1.
TEST_F(SocketLog, BuffersReportsEachFailedOptionInOrder) {
  EXPECT_EQ(-1, socket_set_buffers(closed_descriptor(), 4096, 4096));
  const std::string text = log();
  EXPECT_EQ(2, count_of(text, "WARN"));
  const size_t snd = text.find("SO_SNDBUF failed: Bad file descriptor");
  const size_t rcv = text.find("SO_RCVBUF failed: Bad file descriptor");
  ASSERT_NE(std::string::npos, snd);
  ASSERT_NE(std::string::npos, rcv);
  EXPECT_LT(snd, rcv);
}

TEST_F(SocketLog, ReuseAddrSetsTheOptionAndReportsAFailureOnce) {
  const socket_t sock = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(0, socket_set_reuseaddr(sock, 1));
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(0, getsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, &len));
  EXPECT_NE(0, reuse);
  // The first socket is still open here, so the temporary one gets a different number and the
  // failing call cannot touch it.
  EXPECT_EQ(-1, socket_set_reuseaddr(closed_descriptor(), 1));
  const std::string text = log();
  EXPECT_EQ(1, count_of(text, "WARN"));
  EXPECT_NE(std::string::npos, text.find("SO_REUSEADDR failed: Bad file descriptor"));
  close(sock);
}

TEST_F(SocketLog, UnavailableFeaturesRefuseAnyArguments) {
  // A bad descriptor with a null name gives the same refusal as the plausible arguments in the
  // next test, so the result does not hinge on the input.
  EXPECT_EQ(-1, socket_bind_to_device(-1, nullptr));
  EXPECT_EQ(-1, socket_set_mark(-1, 7));
  const std::string text = log();
  EXPECT_EQ(2, count_of(text, "DEBUG"));
  EXPECT_NE(std::string::npos, text.find("SO_BINDTODEVICE not available"));
  EXPECT_NE(std::string::npos, text.find("SO_MARK not available"));
}

TEST_F(SocketLog, UnavailableFeaturesAreSilentBelowDebug) {
  // With the threshold at INFO the DEBUG notices are dropped, while the -1 results must stay the
  // same.
  debug_set_level(DEBUG_LEVEL_INFO);
  EXPECT_EQ(-1, socket_bind_to_device(3, "eth0"));
  EXPECT_EQ(-1, socket_set_mark(3, 1));
  EXPECT_EQ("", log());
}

// Every diagnostic of the module with its level, category, source and function.
TEST_F(SocketLog, EveryDiagnosticHasItsLevelCategoryAndFunction) {
  // This number is shared by the failing calls below, so the one successful socket creation has to
  // come after them; earlier, it could be given this very number and the calls would succeed.
  const int closed = closed_descriptor();
  EXPECT_EQ(0, socket_platform_init());
  socket_platform_cleanup();
  EXPECT_EQ(-1, socket_set_nonblocking(closed));
  EXPECT_EQ(-1, socket_create_udp(12345));
  EXPECT_EQ(-1, socket_set_buffers(closed, 4096, 4096));
  EXPECT_EQ(-1, socket_set_reuseaddr(closed, 1));
  EXPECT_EQ(-1, socket_bind_to_device(closed, "eth0"));
  EXPECT_EQ(-1, socket_set_mark(closed, 1));
  const socket_t sock = socket_create_udp(AF_INET);
  const std::string ebadf = strerror(EBADF);
  const std::string p = "(socket_compat) ";
  // Entries stand in call order, so moving a call above means moving its entry. The raw text has
  // "(socket_compat:" with more after the colon, whereas these have "(socket_compat)", so they
  // match the output of log_lines and not the raw capture.
  const std::vector<std::string> expected = {
      "[INFO] [8192] " + p + "socket_platform_init() POSIX socket subsystem ready",
      "[INFO] [8192] " + p + "socket_platform_cleanup() POSIX socket cleanup completed",
      "[ERROR] [8192] " + p + "socket_set_nonblocking() fcntl(F_GETFL) failed: " + ebadf,
      "[ERROR] [8192] " + p +
          "socket_create_udp() socket(SOCK_DGRAM) failed: " + strerror(EAFNOSUPPORT),
      "[WARN] [8192] " + p + "socket_set_buffers() SO_SNDBUF failed: " + ebadf,
      "[WARN] [8192] " + p + "socket_set_buffers() SO_RCVBUF failed: " + ebadf,
      "[WARN] [8192] " + p + "socket_set_reuseaddr() SO_REUSEADDR failed: " + ebadf,
      "[DEBUG] [8192] " + p + "socket_bind_to_device() SO_BINDTODEVICE not available",
      "[DEBUG] [8192] " + p + "socket_set_mark() SO_MARK not available",
      "[DEBUG] [8192] " + p + "socket_create_udp() Created UDP socket: " + std::to_string(sock)};
  EXPECT_EQ(expected, log_lines(log()));
  // The checks above do not abort the test, so creation may have failed and left -1 here.
  if (sock >= 0) close(sock);
}

TEST_F(SocketLog, CloseAndDatagramCallsPassThePlatformResult) {
  // Cleared so that the EBADF seen below must come from the wrapper's close and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(-1, socket_close_wrapper(-1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_STREQ(strerror(EBADF), socket_strerror(EBADF));

  const socket_t rx = socket_create_udp(AF_INET);
  const socket_t tx = socket_create_udp(AF_INET);
  // Port 0 lets the kernel pick a free port, which avoids clashes with other processes.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&addr), len));
  // Writes the chosen port back into addr, which then serves as the destination for the sends.
  // Without this step the datagram would be addressed to port 0.
  ASSERT_EQ(0, getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len));
  EXPECT_EQ(5, socket_sendto(tx, "hello", 5, reinterpret_cast<sockaddr*>(&addr), len));
  char buf[16];
  sockaddr_in from{};
  // Must hold the buffer size before the call, as recvfrom reads it as a limit and then overwrites
  // it with the actual address length.
  socklen_t from_len = sizeof from;
  EXPECT_EQ(5, socket_recvfrom(rx, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &from_len));
  EXPECT_EQ(0, memcmp(buf, "hello", 5));
  // The sender was never bound; the kernel gives it the loopback source address because the
  // destination is loopback.
  EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
  EXPECT_EQ(-1, socket_sendto(-1, "x", 1, reinterpret_cast<sockaddr*>(&addr), len));
  EXPECT_EQ(0, socket_close_wrapper(rx));
  EXPECT_EQ(0, socket_close_wrapper(tx));
  // The failed close and the failed send above are included in this count, so it also shows that
  // these wrappers return errors without logging them.
  const std::string text = log();
  EXPECT_EQ(2, count_of(text, "\n"));  // the two "Created UDP socket" lines only
}

}  // namespace
