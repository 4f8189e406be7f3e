// The control server's control log: what it records, where it is written, and what happens
// when it cannot be. Fixtures: control_server_fixture.h.

#include "control_server_fixture.h"

namespace {

using namespace control_server_test;  // NOLINT(google-build-using-namespace)

// ---- Control log --------------------------------------------------------------------

TEST_P(ControlServer, ControlLogRecordsTheWholeSession) {
  // These settings reappear in the RSP_METRICS log line: an empty link list gives links=0, and
  // 4000000000 is above 2147483647, so a counter printed as a signed 32-bit number would not
  // match.
  conn_.links = nullptr;
  conn_.rtt_last = 17;
  conn_.bytes_sent_total = 4000000000u;
  Start();
  const int fd = Connect();
  const Bytes select = Select(0x1122334455667788);
  // The 20 bytes are kUnknown: five for header, code and NUL, plus the 15 characters of "Unknown
  // command".
  EXPECT_EQ(20u, Exchange(fd, Command(0x09), 20).size());
  // A selection gets no answer here. With a want of 0, Receive skips its waiting loop and just
  // polls a few cycles, which is why no [TX] line follows this request below.
  Exchange(fd, select, 0);
  const Bytes metrics = Exchange(fd, Command(CMD_GET_METRICS), 76);
  const Bytes list = Exchange(fd, Command(CMD_GET_CONN_LIST), 44);
  Send(fd, Command(CMD_DISCONNECT));
  EXPECT_TRUE(ClosedByServer(fd));
  // Shut down before the log is read, since its last line is written by the shutdown. Clearing
  // started_ keeps TearDown from shutting the same server down again.
  control_server_shutdown(&server_);
  started_ = false;

  // The order matters as much as the text, because the whole vector is compared. The two long [TX]
  // lines are built from the bytes the client received, so they tie the log to the wire.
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
  // One request over the limit and one exactly on it. The first is logged as "2C 01 01 00 ...",
  // 300 being 0x012C in little-endian order, and is cut after 256 bytes; the second must appear
  // whole, without the suffix.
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
  // The temporary stream closes at the end of this statement, so the stale line is on disk before
  // init opens the file.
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

// The scratch directory's name is not known until SetUp, so "<dir>" holds its place and the test
// body replaces it.
const LogPathCase kLogPathCases[] = {
    {"absolute_path", "<dir>/logs/control.log", "logs/control.log"},
    {"relative_path", "logs/relative.log", "logs/relative.log"},
    {"no_log", nullptr, nullptr},
    {"default_name_again", "control_server.log", "control_server.log"},
};

class ControlLogPath : public TcpControlServer, public testing::WithParamInterface<LogPathCase> {};

TEST_P(ControlLogPath, LogIsWrittenWhereTheHostSaidOrNowhere) {
  const LogPathCase& c = GetParam();
  // Opening a log does not create its parent directory, so it has to exist before Start().
  std::filesystem::create_directory("logs");
  ASSERT_EQ(0, control_server_set_log_path("logs/earlier.log"));  // replaced by the next call
  std::string path = c.path != nullptr ? c.path : "";
  if (path.starts_with("<dir>")) path.replace(0, 5, dir_);
  // Null is passed on as null, not as the empty string held in path, because an empty path is
  // refused.
  ASSERT_EQ(0, control_server_set_log_path(c.path != nullptr ? path.c_str() : nullptr));
  // Same length, so the string's buffer is overwritten in place and a server that had kept the
  // pointer would open a file named with x's.
  path.assign(path.size(), 'x');  // the text was copied
  Start();
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  control_server_shutdown(&server_);
  started_ = false;

  std::vector<std::string> files;
  // Lists every regular file under the scratch directory, so a log left at earlier.log or at the
  // default name would also fail the comparison.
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
  // TearDown knows only server_, so the second server must be shut down here, before the loop is
  // destroyed and the blocks are counted.
  control_server_shutdown(&second);
  control_server_shutdown(&server_);
  started_ = false;
  // The first server still writes its closing line after the path was set to null: it keeps the
  // log it opened at init.
  EXPECT_EQ((std::vector<std::string>{"[LOG] Control server log started",
                                      "[LOG] Control server shutdown complete"}),
            LogLines());
}

TEST_F(TcpControlServer, RefusedLogPathsChangeNothing) {
  ASSERT_EQ(0, control_server_set_log_path("kept.log"));
  EXPECT_EQ(-1, control_server_set_log_path(""));
  // Just over the limit: 4095 characters are accepted below and 4096 are not. After both refusals
  // the log must still go to kept.log.
  EXPECT_EQ(-1, control_server_set_log_path(std::string(4096, 'a').c_str()));
  Start();
  EXPECT_EQ((std::vector<std::string>{"[LOG] Control server log started"}), LogLines("kept.log"));
  // 4095 bytes fit (too long a name for the file system: a later init would report it).
  EXPECT_EQ(0, control_server_set_log_path(std::string(4095, 'a').c_str()));
}

TEST_F(TcpControlServer, NamedLogThatCannotBeOpenedIsReportedOnceAndTheServerRuns) {
  const std::string logger = dir_ + "/logger.txt";
  CaptureLoggerTo(logger);
  // Setting the path succeeds although the directory is missing; the failure shows up when init
  // tries to open the file.
  ASSERT_EQ(0, control_server_set_log_path("missing/control.log"));
  Start();
  EXPECT_EQ(nullptr, server_.log_file);
  const int fd = Connect();
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
  debug_disable_file_output();
  // The count compares whole lines, so 1 means that init gave the warning and that serving a
  // client did not repeat it.
  EXPECT_EQ(1u, CountDiagnostics(ReadFile(logger),
                                 {"WARN", "control_server_init",
                                  "Cannot open control log missing/control.log: No such file or "
                                  "directory"}));
}

}  // namespace
