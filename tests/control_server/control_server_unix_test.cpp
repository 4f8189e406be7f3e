// The control server on a Unix-domain socket: the socket file's mode and owner, stale and
// occupied paths, and its removal at shutdown. Fixtures: control_server_fixture.h.

#include "control_server_fixture.h"

namespace {

using namespace control_server_test;  // NOLINT(google-build-using-namespace)

// ---- The Unix-domain socket file ----------------------------------------------------

mode_t ModeOf(const std::string& path) {
  // lstat does not follow links, so a symbolic link at the path fails the socket check below
  // instead of passing as its target.
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so 04660
  // would not pass for 0660.
  return st.st_mode & 07777;
}

// Each row runs one server from start to shutdown. Umask 0 masks nothing, so there 0600 has to
// come from the server; umask 077 would strip the group bits, so there 0660 has to as well.
TEST_F(UnixControlServer, SocketFileHasTheModeAskedForWhateverTheUmask) {
  const struct {
    mode_t umask;
    unsigned asked;  // 0: the default
    mode_t mode;
  } rows[] = {{022, 0, 0600}, {0, 0, 0600}, {077, 0, 0600}, {0, 0660, 0660}, {077, 0660, 0660}};
  // The umask can only be read by setting it, so 022 merely stands in until the first row sets its
  // own.
  const mode_t saved = umask(022);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << row.umask << " asked " << row.asked);
    umask(row.umask);
    // The mode is a setting that outlives a server, and 0 itself is refused, so rows asking for
    // the default pass 0600 explicitly.
    ASSERT_EQ(0, control_server_set_unix_socket_mode(row.asked != 0 ? row.asked : 0600));
    Start();
    umask(saved);
    EXPECT_EQ(row.mode, ModeOf(SocketPath()));
    struct stat st {};
    ASSERT_EQ(0, lstat(SocketPath().c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(getegid(), st.st_gid);
    const int fd = Connect();
    // The answer is 4 bytes of header and count plus 40 for the fixture's single connection, 44 in
    // all.
    EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
    control_server_shutdown(&server_);
    // Tells TearDown that nothing is left to shut down, should a later row stop the test before
    // its own Start().
    started_ = false;
  }
  umask(saved);
  // Any other mode is refused and changes nothing.
  ASSERT_EQ(0, control_server_set_unix_socket_mode(0660));
  // 0620 lies within 0660 and 04660 only adds a bit to it, so neither a subset nor a superset of
  // an accepted mode gets through.
  for (unsigned refused : {0u, 0666u, 0777u, 0700u, 0620u, 04660u}) {
    EXPECT_EQ(-1, control_server_set_unix_socket_mode(refused)) << std::oct << refused;
  }
  // A refusal that fell back to the default would show here as 0600 instead of the 0660 accepted
  // last.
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
  // Selects the expected exit status of the child, 0 or 1, and whether one client or none is
  // counted and logged.
  bool connects;
};

// Connecting to a socket file needs write permission. The two 0660 rows differ only in the child's
// group, so the group alone decides between them.
const OtherUserCase kOtherUserCases[] = {
    {"OwnerOnlyRefusesAnotherUser", 0600, false, false},
    {"OwnerOnlyRefusesTheGroupToo", 0600, true, false},
    {"GroupModeLetsTheGroupIn", 0660, true, true},
    {"GroupModeRefusesOtherGroups", 0660, false, false},
};

class UnixOtherUser : public UnixControlServer,
                      public testing::WithParamInterface<OtherUserCase> {};

// The kernel completes the child's connect from the listen queue, so the child can exit before the
// parent polls at all. The server accepts it only in the later Pump loop, and the credentials it
// logs are those of a process that has already ended.
TEST_P(UnixOtherUser, ConnectsOnlyWhenTheSocketFileAllowsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user (nobody)";
  const OtherUserCase& c = GetParam();
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  // Only the socket file's mode decides: its directory lets everyone through.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
  ASSERT_EQ(0, control_server_set_unix_socket_mode(c.mode));
  Start();
  const gid_t group = c.socket_group ? getegid() : kNogroup;
  const sockaddr_storage addr = UnixAddress(SocketPath());
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user ID goes last, because without root the two group calls would be refused. Dropping
    // the supplementary groups keeps one inherited from root from opening the socket.
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(kNobody) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // _exit ends the child without running the test framework's or the fixture's cleanup, which
    // belongs to the parent.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0) _exit(0);
    _exit(errno == EACCES ? 1 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(c.connects ? 0 : 1, WEXITSTATUS(status)) << "0 connected, 1 EACCES, 2 setuid, 3 other";
  // In the refused rows the count stays 0 and the loop runs all 200 cycles, which gives a client
  // let in by mistake time to appear.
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
  // Closing the descriptor does not remove the file that bind made, so the name stays behind with
  // no listener.
  close(fd);
}

TEST_F(UnixControlServer, StaleSocketFileIsReplaced) {
  LeaveStaleSocket(SocketPath());
  // Sets the leftover apart from the 0600 expected below, so a file that was simply kept would be
  // noticed.
  ASSERT_EQ(0, chmod(SocketPath().c_str(), 0777));
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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
  // Puts the obstacle at path, with dir for anything it needs beside it. Null means there is no
  // obstacle and selects a path in an absent directory.
  std::function<void(const std::string& path, const std::string& dir)> occupy;
  const char* diagnostic;  // {PATH} stands for the path
  std::function<void(const std::string& path, const std::string& dir)> check;  // left alone
};

// Replaces the first {PATH} only, 6 characters long, and returns a text without one unchanged.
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
       // The temporary stream is closed at the end of the statement, so the content is in the file
       // before init runs.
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
       // symlink_status does not follow links, so whatever appeared under the target's name would
       // count, even another dangling link.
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
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
  // Taken once the logger's file is open, and compared before that file is closed, so it counts on
  // both sides. The shutdown in between closes what the failed init may still hold, such as the
  // control log.
  const int descriptors_before = OpenDescriptorCount();
  sockaddr_storage addr = UnixAddress(path);
  EXPECT_EQ(-1, control_server_init(&server_, ua_, &host_, &addr, 0));
  EXPECT_EQ(-1, server_.listen_fd);
  control_server_shutdown(&server_);
  EXPECT_EQ(descriptors_before, OpenDescriptorCount()) << "no socket is left open";
  if (c.check != nullptr) c.check(path, dir_);
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  // An obstacle is reported by the check made before binding, while a missing directory only shows
  // when bind itself fails, hence the two function names.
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
  // Connected before the second init, so that its later exchange proves existing clients survive
  // the attempt, not just new ones.
  const int served = Connect();
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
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
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
  // Copying zero characters leaves sun_path all NUL.
  sockaddr_storage empty = UnixAddress("");  // an abstract name: no file, no mode
  sockaddr_storage unterminated = UnixAddress("");
  // Fills the whole array and leaves no terminator. It holds 108 bytes, so the longest path that
  // still has its NUL is 107.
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

// The first server's file is replaced by a second server's socket at the same path: the
// first one's shutdown leaves the second's socket, which goes on taking connections.
TEST_F(UnixControlServer, ShutdownLeavesAnotherServersSocketThatTookThePlaceOfItsOwn) {
  Start();
  // Removes only the name: the first server keeps its open listener, but the path is free for the
  // second to bind.
  ASSERT_EQ(0, unlink(SocketPath().c_str()));
  control_server second;
  sockaddr_storage addr = UnixAddress(SocketPath());
  ASSERT_EQ(0, control_server_init(&second, ua_, &host_, &addr, 0));
  // Both files are sockets with the same path and mode, so this passes only if shutdown can tell
  // its own file from the other.
  control_server_shutdown(&server_);
  started_ = false;
  EXPECT_EQ(0600, ModeOf(SocketPath())) << "the second server's socket is gone";
  // TryConnect dials the path and not a particular server, so it reaches the second although
  // server_ is already shut down.
  EXPECT_EQ(0, TryConnect()) << "new connections reach the second server";
  // TearDown knows only server_, so this one has to be shut down here, before the loop is
  // destroyed.
  control_server_shutdown(&second);
  EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "its own shutdown removes it";
}

TEST_F(UnixControlServer, ShutdownLeavesAFileThatTookThePlaceOfTheSocket) {
  Start();
  ASSERT_EQ(0, unlink(SocketPath().c_str()));
  // Here the newcomer is a regular file, whose content shows below that it was neither removed nor
  // rewritten.
  std::ofstream(SocketPath()) << "someone else's\n";
  control_server_shutdown(&server_);
  started_ = false;
  EXPECT_EQ("someone else's\n", ReadFile(SocketPath()));
}

}  // namespace
