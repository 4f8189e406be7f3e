// The control server's clients and listener: admission and the client limit, monitors that
// leave or stall, the accept pause, init on every family and its failures, shutdown, and
// the descriptors a program started by the host inherits. Fixtures: control_server_fixture.h.

#include "control_server_fixture.h"

namespace {

using namespace control_server_test;  // NOLINT(google-build-using-namespace)

INSTANTIATE_TEST_SUITE_P(Transports, ControlServer,
                         testing::Values(Transport::kTcp, Transport::kUnix), TransportCaseName);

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

// ---- Monitors that leave or stall, and descriptors that run out --------------------------

// A monitor that leaves, by closing or by a reset, is logged once however long the host
// waits before control_server_process_updates, and its socket is no longer watched.
struct DepartureCase {
  const char* name;
  bool reset;
  const char* control_log_line;  // the one line that says it left
};

const DepartureCase kDepartureCases[] = {
    {"Close", false, "[LOG] Client disconnected (recv returned 0)"},
    {"Reset", true, nullptr},  // "[ERROR] Client recv error: " and the reset's text
};

class Departure : public ControlServerWith<DepartureCase> {};

TEST_P(Departure, IsLoggedOnceAndNoLongerWatched) {
  const DepartureCase& c = Row();
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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
// ---- Init, addresses and the logger -------------------------------------------------

TEST_P(ControlServer, LoggerSeesTheServerInCategoryControl) {
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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

  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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

// ---- Descriptors a program started by the host inherits ------------------------------

// The host starts a program while it holds a loop on each back end, the server with a
// client, the control log and the logger's file: the program finds none of their
// descriptors open. The test's own client socket, opened without close-on-exec, shows
// that the check sees an inherited descriptor.
TEST_P(ControlServer, ProgramStartedByTheHostInheritsNoDescriptorOfTheLibrary) {
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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
