#include <fcntl.h>
#include <gtest/gtest.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../common/child_process.h"
#include "../common/log_capture.h"
#include "common/fd_util.h"
#include "mem/mem_internal.h"
#include "u_async/u_async_internal.h"

namespace {

// ---- Helpers ---------------------------------------------------------------------------

std::vector<int> active_list(const socket_array* sa) {
  return std::vector<int>(sa->active_indices, sa->active_indices + sa->count);
}

void noop_fd(int, void*) {}

// A pipe whose ends are closed by the destructor unless already closed (set to -1).
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int rd() const { return fds[0]; }
  int wr() const { return fds[1]; }
  void poke() const { ASSERT_EQ(1, write(fds[1], "x", 1)); }
};

// A UDP socket bound to a loopback port the kernel picks, readable once poke() has run.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  Udp() {
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  }
  ~Udp() {
    if (fd >= 0) close(fd);
  }
  void poke() const {
    ASSERT_EQ(1, sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
  }
};

using haldo_test::count_of;
using haldo_test::LogCapture;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The lines of captured output with each log line's time stamp and source line number cut
// ("[INFO] [8] (u_async) uasync_create() Creating SA..."); other lines stay as they are.
// Lines of the timeout heap, which reports its own creation, are left out.
std::vector<std::string> output_lines(const std::string& text) {
  return haldo_test::log_lines(text, /*only_log=*/false, {"timeout_heap"});
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// ---- Socket registry -------------------------------------------------------------------

struct Registry : testing::Test {
  socket_array* sa = socket_array_create(16);
  ~Registry() override { socket_array_destroy(sa); }
};

TEST_F(Registry, FreshRegistryIsEmpty) {
  ASSERT_NE(nullptr, sa);
  EXPECT_EQ(16, sa->capacity);
  EXPECT_EQ(0, sa->count);
  EXPECT_EQ(-1, sa->max_fd);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(-1, sa->fd_to_index[i]);
    EXPECT_EQ(-1, sa->index_to_fd[i]);
    EXPECT_EQ(-1, sa->active_indices[i]);
    EXPECT_EQ(-1, socket_array_slot(sa, i)->fd);
    EXPECT_EQ(0, socket_array_slot(sa, i)->active);
  }
}

TEST_F(Registry, DescriptorRangeIsZeroTo1023) {
  EXPECT_EQ(-1, socket_array_add(sa, -1, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, socket_array_add(sa, 1024, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(16, sa->capacity);
  EXPECT_EQ(0, sa->count);
  EXPECT_EQ(0, socket_array_add(sa, 1023, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(1039, sa->capacity);
  EXPECT_EQ(1023, sa->max_fd);
  EXPECT_EQ(-1, socket_array_add(sa, 1023, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, sa->count);
  EXPECT_EQ(-1, socket_array_add(nullptr, 3, noop_fd, nullptr, nullptr, nullptr));
}

TEST_F(Registry, RemovalMovesTheLastEntryAndFreesTheLowestSlot) {
  EXPECT_EQ(0, socket_array_add(sa, 3, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, socket_array_add(sa, 4, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(2, socket_array_add_socket_t(sa, 5, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, socket_array_remove(sa, 3));
  EXPECT_EQ((std::vector<int>{2, 1}), active_list(sa));
  EXPECT_EQ(-1, sa->active_indices[2]);
  EXPECT_EQ(0, socket_array_add(sa, 9, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ((std::vector<int>{2, 1, 0}), active_list(sa));
  EXPECT_EQ(0, sa->fd_to_index[9]);
  EXPECT_EQ(9, sa->index_to_fd[0]);
  EXPECT_EQ(-1, sa->fd_to_index[3]);

  const socket_node* handle = socket_array_get_by_sock(sa, 5);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(1, handle->type);
  EXPECT_EQ(5, handle->sock);
  EXPECT_EQ(noop_fd, handle->read_cbk_sock);
  EXPECT_EQ(nullptr, handle->read_cbk);
  const socket_node* plain = socket_array_get(sa, 4);
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(0, plain->type);
  EXPECT_EQ(-1, plain->sock);
  EXPECT_EQ(nullptr, plain->read_cbk_sock);
}

TEST_F(Registry, RemoveRefusesUnknownAndRepeatedDescriptors) {
  EXPECT_EQ(-1, socket_array_remove(sa, 7));
  EXPECT_EQ(-1, socket_array_remove(sa, 5000));
  ASSERT_EQ(0, socket_array_add(sa, 7, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, socket_array_remove(sa, 7));
  EXPECT_EQ(-1, socket_array_remove(sa, 7));
  EXPECT_EQ(0, sa->count);
  EXPECT_EQ(nullptr, socket_array_get(sa, 7));
  EXPECT_EQ(7, sa->max_fd);  // never lowered
}

struct GrowthCase {
  int initial;
  int fd;
  int capacity;
};

class RegistryGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(RegistryGrowth, FollowsTheRuleAndKeepsRecordAddresses) {
  const GrowthCase c = GetParam();
  socket_array* grown = socket_array_create(c.initial);
  ASSERT_NE(nullptr, grown);
  ASSERT_EQ(0, socket_array_add(grown, 1, noop_fd, nullptr, nullptr, &grown));
  const socket_node* before = socket_array_get(grown, 1);
  ASSERT_EQ(1, socket_array_add(grown, c.fd, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(c.capacity, grown->capacity);
  EXPECT_EQ(before, socket_array_get(grown, 1));
  EXPECT_EQ(&grown, before->user_data);
  EXPECT_EQ((std::vector<int>{0, 1}), active_list(grown));
  for (int fd = 0; fd < grown->capacity; ++fd) {
    const int expected = fd == 1 ? 0 : fd == c.fd ? 1 : -1;
    ASSERT_EQ(expected, grown->fd_to_index[fd]) << fd;
  }
  for (int i = 2; i < grown->capacity; ++i) {
    ASSERT_EQ(-1, grown->active_indices[i]);
    ASSERT_EQ(-1, grown->index_to_fd[i]);
    ASSERT_EQ(0, socket_array_slot(grown, i)->active);
  }
  socket_array_destroy(grown);
}

const GrowthCase kGrowthCases[] = {
    {16, 16, 32}, {16, 40, 56}, {32, 70, 86}, {512, 1023, 1024}, {16, 100, 116}, {16, 15, 16},
};
INSTANTIATE_TEST_SUITE_P(Cases, RegistryGrowth, testing::ValuesIn(kGrowthCases));

// ---- Instances on each back end ----------------------------------------------------------

enum class Backend { kEpoll, kPoll, kBare };

std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kEpoll:
      return "Epoll";
    case Backend::kPoll:
      return "Poll";
    case Backend::kBare:
      return "BarePoll";
  }
  return "Unknown";
}

// kBare: a record completed by uasync_init_instance, on the poll back end without a
// wakeup pipe.
UASYNC* make_instance(Backend backend) {
  if (backend == Backend::kEpoll) return uasync_create();
  if (backend == Backend::kPoll) return uasync_create_backend(0);
  auto* ua = static_cast<UASYNC*>(u_calloc(1, sizeof(UASYNC)));
  ua->wakeup_pipe[0] = -1;
  ua->wakeup_pipe[1] = -1;
  ua->epoll_fd = -1;
  pthread_mutex_init(&ua->posted_lock, nullptr);
  uasync_init_instance(ua);
  return ua;
}

// One instance per test; TearDown destroys it and checks that every tracked block made
// since SetUp was released.
class Loop : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    blocks_before_ = u_allocated_blocks();
    ua = make_instance(GetParam());
    ASSERT_NE(nullptr, ua);
  }
  void TearDown() override {
    if (ua != nullptr) destroy();
    EXPECT_EQ(blocks_before_, u_allocated_blocks());
  }
  void destroy(int close_fds = 0) {
    testing::internal::CaptureStdout();  // the resource report
    uasync_destroy(ua, close_fds);
    report_ = testing::internal::GetCapturedStdout();
    ua = nullptr;
  }
  // Sockets counted by the instance beyond the caller's: the poll back end's wakeup reader.
  size_t own_sockets() const { return GetParam() == Backend::kPoll ? 1 : 0; }
  std::vector<size_t> stats() const {
    std::vector<size_t> s(4);
    uasync_get_stats(ua, &s[0], &s[1], &s[2], &s[3]);
    return s;
  }
  UASYNC* ua = nullptr;
  std::string report_;

 private:
  size_t blocks_before_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, Loop,
                         testing::Values(Backend::kEpoll, Backend::kPoll, Backend::kBare),
                         backend_name);

// Suites for behaviour that needs the wakeup pipe, or epoll itself.
class LoopWithWakeup : public Loop {};
INSTANTIATE_TEST_SUITE_P(Backends, LoopWithWakeup, testing::Values(Backend::kEpoll, Backend::kPoll),
                         backend_name);

TEST_P(Loop, FreshInstanceReportsNoTimerAndOnlyThePollWakeupSocket) {
  const Backend b = GetParam();
  EXPECT_EQ(b == Backend::kEpoll ? 1 : 0, ua->use_epoll);
  EXPECT_EQ(b == Backend::kEpoll, ua->epoll_fd >= 0);
  EXPECT_EQ(b == Backend::kBare ? 0 : 1, ua->wakeup_initialized);
  EXPECT_EQ((std::vector<size_t>{0, 0, own_sockets(), 0}), stats());
  testing::internal::CaptureStdout();
  uasync_print_resources(ua, "FRESH");
  const std::string report = testing::internal::GetCapturedStdout();
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<void*>(ua));
  std::string expected = "\n\U0001F50D FRESH: UASYNC Resource Report for " + std::string(address) +
                         "\n"
                         "   Timer Statistics: allocated=0, u_freed=0, active=0\n"
                         "   Socket Statistics: allocated=" +
                         std::to_string(own_sockets()) +
                         ", u_freed=0, active=" + std::to_string(own_sockets()) +
                         "\n"
                         "   Active timers in heap: 0\n"
                         "   Socket array capacity: 16, active: " +
                         std::to_string(own_sockets()) + "\n";
  if (b == Backend::kPoll)
    expected += "   Socket: fd=" + std::to_string(ua->wakeup_pipe[0]) + ", active=1\n";
  expected += "   Total active sockets: " + std::to_string(own_sockets()) +
              "\n\U0001F51A FRESH: End of resource report\n\n";
  EXPECT_EQ(expected, report);
}

TEST(UasyncReport, NullInstanceGetsOneLine) {
  testing::internal::CaptureStdout();
  uasync_print_resources(nullptr, "X");
  EXPECT_EQ("X: NULL uasync instance\n", testing::internal::GetCapturedStdout());
}

TEST_P(Loop, AddRefusesBadDescriptorsWithoutTouchingCounters) {
  Pipe p;
  EXPECT_EQ(nullptr, uasync_add_socket(ua, -1, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket(ua, 1024, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket_t(ua, -1, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket_t(ua, 1024, noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket(nullptr, p.rd(), noop_fd, nullptr, nullptr, nullptr));
  void* id = uasync_add_socket(ua, p.rd(), noop_fd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(nullptr, uasync_add_socket(ua, p.rd(), noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket_t(ua, p.rd(), noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ((std::vector<size_t>{0, 0, own_sockets() + 1, 0}), stats());
  void* found = nullptr;
  EXPECT_EQ(0, uasync_lookup_socket(ua, p.rd(), &found));
  EXPECT_EQ(id, found);
}

TEST_P(Loop, RemovalByIdOrHandleEndsARegistrationOnceAndClosesNothing) {
  Pipe p;
  Udp u;
  void* plain = uasync_add_socket(ua, p.rd(), noop_fd, nullptr, nullptr, nullptr);
  void* handle = uasync_add_socket_t(ua, u.fd, noop_fd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, plain);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(-1, uasync_remove_socket_t(ua, p.rd()));  // type 0 is not a handle
  void* found = nullptr;
  EXPECT_EQ(0, uasync_lookup_socket(ua, p.rd(), &found));
  EXPECT_EQ(0, uasync_remove_socket(ua, plain));
  EXPECT_EQ(-1, uasync_remove_socket(ua, plain));  // the same id again
  EXPECT_EQ(0, uasync_remove_socket_t(ua, u.fd));
  EXPECT_EQ(-1, uasync_remove_socket_t(ua, u.fd));
  EXPECT_EQ(-1, uasync_remove_socket(ua, handle));
  EXPECT_EQ((std::vector<size_t>{0, 0, own_sockets() + 2, 2}), stats());
  EXPECT_TRUE(is_open(p.rd()));
  EXPECT_TRUE(is_open(u.fd));
}

TEST_P(Loop, RemovalRefusesBadArguments) {
  int not_a_record = 0;
  EXPECT_EQ(-1, uasync_remove_socket(ua, nullptr));
  EXPECT_EQ(-1, uasync_remove_socket(nullptr, &not_a_record));
  EXPECT_EQ(-1, uasync_remove_socket(ua, &not_a_record));
  void* timer = uasync_set_timeout(ua, 10000, nullptr, [](void*) {});
  EXPECT_EQ(-1, uasync_remove_socket(ua, timer));  // a timer id is not a socket id
  EXPECT_EQ(-1, uasync_remove_socket_t(ua, -1));
  EXPECT_EQ(-1, uasync_remove_socket_t(ua, 5000));
  EXPECT_EQ(-1, uasync_remove_socket_t(nullptr, 3));
  EXPECT_EQ((std::vector<size_t>{1, 0, own_sockets(), 0}), stats());
}

TEST_P(Loop, LookupStoresNullForAnUnregisteredDescriptorAndNothingOutOfRange) {
  void* id = &id;
  EXPECT_EQ(-1, uasync_lookup_socket(ua, 1000, &id));
  EXPECT_EQ(nullptr, id);
  id = &id;
  EXPECT_EQ(-1, uasync_lookup_socket(ua, 5000, &id));
  EXPECT_EQ(&id, id);
  EXPECT_EQ(-1, uasync_lookup_socket(ua, -1, &id));
  EXPECT_EQ(-1, uasync_lookup_socket(ua, 3, nullptr));
  EXPECT_EQ(-1, uasync_lookup_socket(nullptr, 3, &id));
  EXPECT_EQ(&id, id);
}

// Every line of a creation, in order, on either back end.
TEST(UasyncCreate, LogsEveryStepInOrderOnEitherBackEnd) {
  for (int use_epoll : {1, 0}) {
    SCOPED_TRACE(use_epoll);
    LogCapture log;
    UASYNC* ua = use_epoll != 0 ? uasync_create() : uasync_create_backend(0);
    const std::vector<std::string> lines = output_lines(log.text());
    ASSERT_NE(nullptr, ua);
    std::vector<std::string> expected = {
        "[INFO] [8192] (socket_compat) socket_platform_init() POSIX socket subsystem ready",
        "[INFO] [8] (u_async) uasync_create() Creating SA...",
        "[INFO] [8] (u_async) uasync_create() Creating SA1...",
        "[INFO] [8] (u_async) uasync_create() Creating TH1..."};
    if (use_epoll != 0)
      expected.push_back("[INFO] [1] (u_async) uasync_create() Using epoll for socket monitoring");
    expected.push_back("[INFO] [8] (u_async) uasync_create() Creating TH2...");
    expected.push_back("[INFO] [8] (u_async) uasync_create() Creating TH3...");
    EXPECT_EQ(expected, lines);
    testing::internal::CaptureStdout();
    uasync_destroy(ua, 0);
    (void)testing::internal::GetCapturedStdout();
  }
}

// With the descriptor limit at the lowest free descriptor, neither the epoll descriptor nor
// the pipe can be had; one above it, epoll succeeds and the pipe fails. Either way: NULL,
// the lines up to the failure, and nothing left behind.
TEST(UasyncCreate, WithoutDescriptorsFailsCleanly) {
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const std::string emfile = strerror(EMFILE);
  for (int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    const size_t blocks = u_allocated_blocks();
    LogCapture log;
    const int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(lowest + spare);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    UASYNC* ua = uasync_create();
    setrlimit(RLIMIT_NOFILE, &saved);
    const bool left_open = is_open(lowest);  // the epoll descriptor of the second row
    const std::vector<std::string> lines = output_lines(log.text());
    EXPECT_EQ(nullptr, ua);
    EXPECT_FALSE(left_open);
    EXPECT_EQ(blocks, u_allocated_blocks());
    std::vector<std::string> expected = {
        "[INFO] [8192] (socket_compat) socket_platform_init() POSIX socket subsystem ready",
        "[INFO] [8] (u_async) uasync_create() Creating SA...",
        "[INFO] [8] (u_async) uasync_create() Creating SA1...",
        "[INFO] [8] (u_async) uasync_create() Creating TH1...",
        spare == 0 ? "[WARN] [1] (u_async) uasync_create() Failed to create epoll fd, falling back "
                     "to poll: " +
                         emfile
                   : "[INFO] [1] (u_async) uasync_create() Using epoll for socket monitoring",
        "[INFO] [8] (u_async) uasync_create() Creating TH2...",
        "[ERROR] [1] (u_async) uasync_create() pipe() failed: " + emfile};
    EXPECT_EQ(expected, lines);
  }
}

TEST(UasyncEpoll, RefusedDescriptorIsRolledBack) {
  const size_t blocks = u_allocated_blocks();
  UASYNC* ua = uasync_create();
  ASSERT_EQ(1, ua->use_epoll);
  FILE* file = tmpfile();  // epoll refuses regular files
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(nullptr, uasync_add_socket(ua, fileno(file), noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_add_socket_t(ua, fileno(file), noop_fd, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, socket_array_get(ua->sockets, fileno(file)));
  EXPECT_EQ(0, ua->sockets->count);
  size_t made = 9;
  size_t ended = 9;
  uasync_get_stats(ua, nullptr, nullptr, &made, &ended);
  EXPECT_EQ(0u, made);
  EXPECT_EQ(0u, ended);
  fclose(file);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(blocks, u_allocated_blocks());
}

TEST(UasyncClock, TicksNeverDecreaseAndAdvanceAboutTenThousandPerSecond) {
  uint64_t last = get_time_tb();
  const auto start = std::chrono::steady_clock::now();
  const uint64_t first = last;
  while (elapsed_ms(start) < 20) {
    const uint64_t now = get_time_tb();
    ASSERT_GE(now, last);
    last = now;
  }
  // Read once more after the 20 ms have passed: a thread descheduled between its last
  // reading in the loop and the elapsed check would otherwise measure far less.
  const uint64_t end = get_time_tb();
  ASSERT_GE(end, last);
  last = end;
  EXPECT_GE(last - first, 150u);  // at least 15 ms in ticks of 100 us
  EXPECT_LT(last - first, 100000u);
}

// ---- Destroy -----------------------------------------------------------------------------

int g_callbacks_in_destroy = 0;
void count_call(void*) { ++g_callbacks_in_destroy; }
void count_fd_call(int, void*) { ++g_callbacks_in_destroy; }

class LoopDestroy : public Loop {
 protected:
  // Live timers, cancelled timers, two registrations and (with a pipe) queued tasks.
  void populate(int* a, int* b) {
    g_callbacks_in_destroy = 0;
    ASSERT_NE(nullptr, uasync_set_timeout(ua, 0, nullptr, count_call));
    ASSERT_NE(nullptr, uasync_set_timeout(ua, 50000, nullptr, count_call));
    void* cancelled = uasync_set_timeout(ua, 20000, nullptr, count_call);
    ASSERT_EQ(0, uasync_cancel_timeout(ua, cancelled));
    ASSERT_NE(nullptr, uasync_add_socket(ua, *a, count_fd_call, count_fd_call, count_fd_call, ua));
    ASSERT_NE(nullptr, uasync_add_socket_t(ua, *b, count_fd_call, nullptr, nullptr, ua));
    uasync_post(ua, count_call, nullptr);
    uasync_post(ua, count_call, nullptr);
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, LoopDestroy,
                         testing::Values(Backend::kEpoll, Backend::kPoll, Backend::kBare),
                         backend_name);

TEST_P(LoopDestroy, ReleasesEverythingAndClosesOnlyWhenAsked) {
  for (int close_fds : {0, 1}) {
    SCOPED_TRACE(close_fds);
    if (ua == nullptr) ua = make_instance(GetParam());
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_EQ(1, write(fds[1], "x", 1));  // readable: a callback would have reason to run
    populate(&fds[0], &fds[1]);
    const int wakeup_read = ua->wakeup_pipe[0];
    LogCapture log;
    uasync_destroy(ua, close_fds);
    ua = nullptr;
    const std::string text = log.text();
    EXPECT_EQ(0, g_callbacks_in_destroy);
    EXPECT_NE(std::string::npos,
              text.find("Memory leaks detected before cleanup: timers 3/0, sockets " +
                        std::to_string(own_sockets() + 2) + "/0"));
    EXPECT_NE(std::string::npos, text.find("Timer leak: allocated=3, u_freed=0, diff=3"));
    EXPECT_NE(std::string::npos, text.find("uasync_destroy: completed successfully"));
    EXPECT_NE(std::string::npos,
              text.find("Freed " + std::to_string(own_sockets() + 2) + " socket nodes in destroy"));
    EXPECT_EQ(std::string::npos, text.find("after cleanup"));
    EXPECT_EQ(close_fds == 0, is_open(fds[0]));
    EXPECT_EQ(close_fds == 0, is_open(fds[1]));
    if (wakeup_read >= 0) {
      EXPECT_FALSE(is_open(wakeup_read));
    }
    if (close_fds == 0) {
      close(fds[0]);
      close(fds[1]);
    }
  }
}

// Everything destroy writes, in order: its lines around the report, the clean-up line of
// the socket helpers last.
TEST_P(Loop, DestroyWritesItsLinesAndTheReportInOrder) {
  Pipe p;
  ASSERT_NE(nullptr, uasync_add_socket(ua, p.rd(), noop_fd, nullptr, nullptr, nullptr));
  auto* timer = static_cast<timeout_node*>(uasync_set_timeout(ua, 50000, nullptr, count_call));
  ASSERT_NE(nullptr, timer);
  const std::string self = PointerText(ua);
  const std::string n = std::to_string(own_sockets() + 1);
  std::vector<std::string> expected = {
      "[DEBUG] [1024] (u_async) uasync_destroy() uasync_destroy: starting cleanup for ua=" + self,
      "",
      "\U0001F50D BEFORE_DESTROY: UASYNC Resource Report for " + self,
      "   Timer Statistics: allocated=1, u_freed=0, active=1",
      "   Socket Statistics: allocated=" + n + ", u_freed=0, active=" + n,
      "   Timer: node=" + PointerText(timer) + ", expires=" + std::to_string(timer->expiration_ms) +
          " ms, cancelled=0",
      "   Active timers in heap: 1",
      "   Socket array capacity: 16, active: " + n};
  if (GetParam() == Backend::kPoll)  // the wakeup registration holds slot 0
    expected.push_back("   Socket: fd=" + std::to_string(ua->wakeup_pipe[0]) + ", active=1");
  expected.insert(
      expected.end(),
      {"   Socket: fd=" + std::to_string(p.rd()) + ", active=1", "   Total active sockets: " + n,
       "\U0001F51A BEFORE_DESTROY: End of resource report", "",
       "[ERROR] [32] (u_async) uasync_destroy() Memory leaks detected before cleanup: timers 1/0, "
       "sockets " +
           n + "/0",
       "[ERROR] [1024] (u_async) uasync_destroy() Timer leak: allocated=1, u_freed=0, diff=1",
       "[ERROR] [1024] (u_async) uasync_destroy() Socket leak: allocated=" + n +
           ", u_freed=0, diff=" + n,
       "[DEBUG] [32] (u_async) uasync_destroy() Freed " + n + " socket nodes in destroy",
       "[DEBUG] [1024] (u_async) uasync_destroy() uasync_destroy: completed successfully for ua=" +
           self,
       "[INFO] [8192] (socket_compat) socket_platform_cleanup() POSIX socket cleanup completed"});
  LogCapture log;
  uasync_destroy(ua, 0);
  ua = nullptr;
  EXPECT_EQ(expected, output_lines(log.text()));
}

// Counters that still differ after the clean-up end the process after the three final
// lines; the report printed before them reaches a pipe also when the logger is silent.
TEST(UasyncDestroy, UnbalancedAfterCleanupAborts) {
  const std::vector<std::string> report_end = {"\U0001F51A BEFORE_DESTROY: End of resource report",
                                               ""};
  std::vector<std::string> logged_end = report_end;
  logged_end.insert(
      logged_end.end(),
      {"[ERROR] [32] (u_async) uasync_destroy() Memory leaks detected before cleanup: timers 0/0, "
       "sockets 1/0",
       "[ERROR] [1024] (u_async) uasync_destroy() Timer leak: allocated=0, u_freed=0, diff=0",
       "[ERROR] [1024] (u_async) uasync_destroy() Socket leak: allocated=1, u_freed=0, diff=1",
       "[DEBUG] [32] (u_async) uasync_destroy() Freed 0 socket nodes in destroy",
       "[ERROR] [32] (u_async) uasync_destroy() Memory leaks detected after cleanup: timers 0/0, "
       "sockets 1/0",
       "[ERROR] [1024] (u_async) uasync_destroy() FINAL Timer leak: allocated=0, u_freed=0, diff=0",
       "[ERROR] [1024] (u_async) uasync_destroy() FINAL Socket leak: allocated=1, u_freed=0, "
       "diff=1"});
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging);
    const ChildResult child = RunInChild([logging] {
      static char buffer[BUFSIZ];
      setvbuf(stdout, buffer, _IOFBF, sizeof buffer);  // as in a pipe, whatever the parent has
      UASYNC* ua = uasync_create();
      ++ua->socket_alloc_count;  // a registration that the registry does not hold
      if (logging) {
        debug_config_init();
        debug_set_level(DEBUG_LEVEL_DEBUG);
        debug_set_console_level(DEBUG_LEVEL_DEBUG);
      }
      uasync_destroy(ua, 0);
    });
    EXPECT_EQ(-1, child.exit_status);  // ended by a signal, not by exit
    const std::vector<std::string> lines = output_lines(child.out);
    const std::vector<std::string>& tail = logging ? logged_end : report_end;
    ASSERT_GE(lines.size(), tail.size()) << child.out;
    EXPECT_EQ(tail,
              std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()));
    EXPECT_NE(std::string::npos,
              child.out.find("   Socket Statistics: allocated=1, u_freed=0, active=1\n"));
  }
}

TEST_P(Loop, ReportListsLiveTimersInArrayOrderOnly) {
  void* late = uasync_set_timeout(ua, 30000, nullptr, count_call);
  void* cancelled = uasync_set_timeout(ua, 20000, nullptr, count_call);
  void* early = uasync_set_timeout(ua, 10000, nullptr, count_call);
  ASSERT_EQ(0, uasync_cancel_timeout(ua, cancelled));
  testing::internal::CaptureStdout();
  uasync_print_resources(ua, "T");
  const std::string report = testing::internal::GetCapturedStdout();
  std::vector<std::string> listed;
  const std::regex line("   Timer: node=(0x[0-9a-f]+), expires=([0-9]+) ms, cancelled=0\n");
  for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it)
    listed.push_back((*it)[1]);
  // Array order: the earliest at the root, then the first child (the one set first).
  char a[32], b[32];
  snprintf(a, sizeof a, "%p", early);
  snprintf(b, sizeof b, "%p", late);
  EXPECT_EQ((std::vector<std::string>{a, b}), listed);
  EXPECT_NE(std::string::npos, report.find("   Active timers in heap: 2\n"));
  EXPECT_NE(std::string::npos,
            report.find("   Timer Statistics: allocated=3, u_freed=0, active=3\n"));
}

// ---- Timers ------------------------------------------------------------------------------

struct TimerLog {
  UASYNC* ua = nullptr;
  std::vector<int> order;
  void* self = nullptr;
  int self_cancel_result = 0;
};

TEST_P(Loop, SetTimeoutRefusesBadArguments) {
  EXPECT_EQ(nullptr, uasync_set_timeout(ua, 0, nullptr, nullptr));
  EXPECT_EQ(nullptr, uasync_set_timeout(ua, -1, nullptr, count_call));
  EXPECT_EQ(nullptr, uasync_set_timeout(nullptr, 0, nullptr, count_call));
  EXPECT_EQ((std::vector<size_t>{0, 0, own_sockets(), 0}), stats());
}

TEST_P(Loop, ZeroDelayRunsInTheNextPollAndEqualDeadlinesTogether) {
  int ran = 0;
  auto bump = [](void* arg) { ++*static_cast<int*>(arg); };
  void* first = uasync_set_timeout(ua, 0, &ran, bump);
  void* second = uasync_set_timeout(ua, 0, &ran, bump);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  const auto* a = static_cast<timeout_node*>(first);
  const auto* b = static_cast<timeout_node*>(second);
  EXPECT_EQ(ua, a->ua);
  EXPECT_LE(b->expiration_ms - a->expiration_ms, 1u);
  uasync_poll(ua, 0);
  EXPECT_EQ(2, ran);
  EXPECT_EQ((std::vector<size_t>{2, 2, own_sockets(), 0}), stats());
}

// The monotonic clock in whole milliseconds, as the loop reads it.
uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The deadline is the monotonic clock's whole milliseconds at the call plus the delay, and
// the sum is cut to whole milliseconds: read against the clock just before and just after
// the call, each delay lies in a window of literal bounds.
TEST_P(Loop, DeadlineIsMonotonicMillisecondsPlusTheDelay) {
  const struct {
    int delay_tb;
    uint64_t low_ms;   // added to the milliseconds read before the call
    uint64_t high_ms;  // added to the milliseconds read after it
  } cases[] = {
      {0, 0, 0},            // due at once
      {9, 0, 1},            // 0.9 ms: the same millisecond, or the next
      {10, 1, 1},           // exactly 1 ms
      {10001, 1000, 1001},  // 1000.1 ms
      {600000, 60000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay_tb << " ticks");
    const uint64_t before = monotonic_ms();
    auto* node =
        static_cast<timeout_node*>(uasync_set_timeout(ua, c.delay_tb, nullptr, count_call));
    const uint64_t after = monotonic_ms();
    ASSERT_NE(nullptr, node);
    EXPECT_GE(node->expiration_ms, before + c.low_ms);
    EXPECT_LE(node->expiration_ms, after + c.high_ms);
    EXPECT_EQ(0, uasync_cancel_timeout(ua, node));
  }
  auto* node = static_cast<timeout_node*>(uasync_set_timeout(ua, 10001, nullptr, count_call));
  TimeoutEntry root{};
  ASSERT_EQ(0, timeout_heap_peek(ua->timeout_heap, &root));
  EXPECT_EQ(node->expiration_ms, root.expiration) << "the deadline is the heap's key";
}

TEST_P(Loop, CancelledTimerNeverRunsAndIsReleasedByTheHeap) {
  int ran = 0;
  auto bump = [](void* arg) { ++*static_cast<int*>(arg); };
  void* id = uasync_set_timeout(ua, 0, &ran, bump);
  void* other = uasync_set_timeout(ua, 0, &ran, bump);
  EXPECT_EQ(0, uasync_cancel_timeout(ua, id));
  EXPECT_EQ(0, uasync_cancel_timeout(ua, id));  // still in the heap: found again
  EXPECT_EQ(1, static_cast<timeout_node*>(id)->cancelled);
  EXPECT_EQ(nullptr, static_cast<timeout_node*>(id)->callback);
  EXPECT_EQ((std::vector<size_t>{2, 0, own_sockets(), 0}), stats());
  uasync_poll(ua, 0);
  EXPECT_EQ(1, ran);
  EXPECT_EQ((std::vector<size_t>{2, 2, own_sockets(), 0}), stats());
  // Both ids are gone now; passing them again is refused without reading the freed nodes.
  LogCapture log;
  EXPECT_EQ(-1, uasync_cancel_timeout(ua, id));
  EXPECT_EQ(-1, uasync_cancel_timeout(ua, other));
  EXPECT_EQ(2, count_of(log.text(), "not found in heap"));
  EXPECT_EQ((std::vector<size_t>{2, 2, own_sockets(), 0}), stats());
}

// Pointers that are not pending timers of this instance: each is refused with -1 and the
// debug line, nothing is marked, and the real timer still runs. The look-alike carries a
// pending timer's exact bytes, key included, at another address.
TEST_P(Loop, CancelOfAnythingButItsOwnPendingTimerChangesNothing) {
  int ran = 0;
  auto bump = [](void* arg) { ++*static_cast<int*>(arg); };
  void* id = uasync_set_timeout(ua, 0, &ran, bump);
  ASSERT_NE(nullptr, id);
  UASYNC* other_loop = uasync_create();
  ASSERT_NE(nullptr, other_loop);
  int other_ran = 0;
  void* foreign = uasync_set_timeout(other_loop, 0, &other_ran, bump);
  void* small = u_malloc(4);
  auto* look_alike = static_cast<timeout_node*>(u_malloc(sizeof(timeout_node)));
  *look_alike = *static_cast<timeout_node*>(id);
  int on_stack = 0;
  const struct {
    const char* what;
    void* t_id;
  } cases[] = {{"a block smaller than a node", small},
               {"a look-alike node", look_alike},
               {"another instance's pending timer", foreign},
               {"memory not from the allocator", &on_stack}};
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(-1, uasync_cancel_timeout(ua, c.t_id)) << c.what;
    EXPECT_EQ(1, count_of(log.text(), "not found in heap")) << c.what;
  }
  EXPECT_EQ(0, static_cast<timeout_node*>(id)->cancelled);
  uasync_poll(ua, 0);
  uasync_poll(other_loop, 0);
  EXPECT_EQ(1, ran);
  EXPECT_EQ(1, other_ran);
  u_free(small);
  u_free(look_alike);
  testing::internal::CaptureStdout();  // the resource report
  uasync_destroy(other_loop, 0);
  testing::internal::GetCapturedStdout();
}

TEST_P(Loop, CancelRefusesNullArgumentsWithAnError) {
  LogCapture log;
  EXPECT_EQ(-1, uasync_cancel_timeout(nullptr, &log));
  EXPECT_EQ(-1, uasync_cancel_timeout(ua, nullptr));
  const std::string text = log.text();
  EXPECT_EQ(2, count_of(text, "ERROR"));
  EXPECT_NE(std::string::npos,
            text.find("uasync_cancel_timeout: invalid parameters ua=(nil), t_id="));
}

void cancel_self(void* arg) {
  auto* log = static_cast<TimerLog*>(arg);
  log->self_cancel_result = uasync_cancel_timeout(log->ua, log->self);
  log->order.push_back(1);
}

TEST_P(Loop, TimerCancellingItselfGetsMinusOneAndIsFreedNormally) {
  TimerLog tl{.ua = ua};
  tl.self = uasync_set_timeout(ua, 0, &tl, cancel_self);
  const auto expires = static_cast<timeout_node*>(tl.self)->expiration_ms;
  LogCapture log;
  uasync_poll(ua, 0);
  const std::string text = log.text();
  EXPECT_EQ(-1, tl.self_cancel_result);
  EXPECT_EQ(std::vector<int>{1}, tl.order);
  EXPECT_NE(std::string::npos, text.find("uasync_cancel_timeout: not found in heap: ua="));
  EXPECT_NE(std::string::npos, text.find("expires=" + std::to_string(expires) + " ms"));
  EXPECT_EQ((std::vector<size_t>{1, 1, own_sockets(), 0}), stats());
}

void set_follower(void* arg) {
  auto* log = static_cast<TimerLog*>(arg);
  log->order.push_back(1);
  uasync_set_timeout(log->ua, 0, arg,
                     [](void* a) { static_cast<TimerLog*>(a)->order.push_back(2); });
}

TEST_P(Loop, TimerSetFromACallbackRunsInThisOrTheNextPass) {
  TimerLog tl{.ua = ua};
  uasync_set_timeout(ua, 0, &tl, set_follower);
  uasync_poll(ua, 0);
  if (tl.order.size() == 1) uasync_poll(ua, 0);  // the clock passed into the next millisecond
  EXPECT_EQ((std::vector<int>{1, 2}), tl.order);
}

TEST_P(Loop, TimersRunInDeadlineOrder) {
  TimerLog tl{.ua = ua};
  auto record = [](int n) {
    return n == 1   ? +[](void* a) { static_cast<TimerLog*>(a)->order.push_back(1); }
           : n == 2 ? +[](void* a) { static_cast<TimerLog*>(a)->order.push_back(2); }
                    : +[](void* a) { static_cast<TimerLog*>(a)->order.push_back(3); };
  };
  uasync_set_timeout(ua, 300, &tl, record(3));
  uasync_set_timeout(ua, 0, &tl, record(1));
  uasync_set_timeout(ua, 150, &tl, record(2));
  for (int i = 0; i < 500 && tl.order.size() < 3; ++i) uasync_poll(ua, 10);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), tl.order);
}

// ---- Timers across a step of the wall clock ----------------------------------------------
// A real step seen by the loop: tests/clock_step_child runs under libfaketime, whose wall
// clock follows an offset file while the monotonic clock is left alone, and steps the wall
// clock an hour while timers of 100 ms to 2 s are pending.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

const char* libfaketime_path() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"}) {
    if (access(path, R_OK) == 0) return path;
  }
  return nullptr;
}

struct ClockStepCase {
  const char* what;
  int step_seconds;
};

const ClockStepCase kClockSteps[] = {{"BackAnHour", -3600}, {"ForwardAnHour", 3600}};

void PrintTo(const ClockStepCase& c, std::ostream* os) { *os << c.what; }

class UasyncClockStep : public testing::TestWithParam<ClockStepCase> {};

TEST_P(UasyncClockStep, PendingTimersRunAfterTheirDelayNeitherEarlyNorAnHourLate) {
  // AddressSanitizer's allocator reads the monotonic clock through libfaketime's wrapper
  // before libfaketime is ready, and libfaketime's set-up allocates: the child hangs at its
  // start. The plain build runs this test.
  if (kAddressSanitizer) GTEST_SKIP() << "libfaketime deadlocks with AddressSanitizer at start";
  const char* library = libfaketime_path();
  if (library == nullptr)
    GTEST_SKIP() << "libfaketime is missing (scripts/deps.sh installs faketime)";
  char pattern[] = "/tmp/clock_step_test_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  const std::string offset_file = dir + "/offset";
  { std::ofstream(offset_file) << "+0\n"; }

  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("FAKETIME"))
      env_text.emplace_back(entry);
  }
  env_text.push_back(std::string("LD_PRELOAD=") + library);
  env_text.push_back("FAKETIME_TIMESTAMP_FILE=" + offset_file);
  env_text.push_back("FAKETIME_NO_CACHE=1");
  env_text.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  const std::string step = std::to_string(GetParam().step_seconds);
  const ChildResult child = RunProgram({CLOCK_STEP_CHILD_PATH, offset_file, step, dir}, &env_text);
  const std::string& text = child.out;
  // libfaketime's shared memory, named after the child; left behind only by a crash.
  for (const char* stem : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"})
    std::filesystem::remove(stem + std::to_string(child.pid));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(0, child.exit_status) << text;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^stepped (-?\d+)$)", std::regex::multiline)))
      << text;
  EXPECT_NEAR(GetParam().step_seconds, std::stoi(m[1]), 2) << "the child saw no step\n" << text;
  // get_time_tb, which the control server's deadlines are read from, follows the monotonic clock.
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(R"(^tb_moved_ms (-?\d+)$)", std::regex::multiline)))
      << text;
  EXPECT_LE(std::abs(std::stoll(m[1])), 1000) << text;
  EXPECT_EQ(std::string::npos, text.find("missing")) << text;
  const std::regex ran(R"(^timer (\d+) ran ([0-9.]+)$)", std::regex::multiline);
  int timers = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ran); it != std::sregex_iterator();
       ++it, ++timers) {
    const double delay = std::stod((*it)[1]);
    const double waited = std::stod((*it)[2]);
    EXPECT_GE(waited, delay - 1.0) << "early: " << it->str();  // whole ms cut at both ends
    EXPECT_LE(waited, delay + 500.0) << "late: " << it->str();
  }
  EXPECT_EQ(6, timers) << text;
  // The control log's stamps stay on the wall clock, the step included.
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(R"(^log_offset_ms (-?\d+)$)", std::regex::multiline)))
      << text;
  EXPECT_LE(std::abs(std::stoll(m[1])), 1000) << text;
}

INSTANTIATE_TEST_SUITE_P(Steps, UasyncClockStep, testing::ValuesIn(kClockSteps),
                         [](const testing::TestParamInfo<ClockStepCase>& row) {
                           return std::string(row.param.what);
                         });

// ---- Poll cycle --------------------------------------------------------------------------

TEST_P(Loop, PollWithZeroBoundNeverBlocks) {
  Udp idle;  // never readable: nothing is ever sent to it
  ASSERT_NE(nullptr, uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) uasync_poll(ua, 0);
  EXPECT_LT(elapsed_ms(start), 2000.0);  // a blocking wait would never return here
}

TEST_P(Loop, BoundedPollRunsATimerDueWithinTheBound) {
  int ran = 0;
  uasync_set_timeout(ua, 300, &ran, [](void* a) { ++*static_cast<int*>(a); });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && ran == 0; ++i) uasync_poll(ua, 10000);
  EXPECT_EQ(1, ran);
  EXPECT_GE(elapsed_ms(start), 28.0);  // 30 ms less the millisecond cut at both ends
}

TEST(UasyncEpoll, UnboundedPollWithNothingToWaitForReturnsAtOnce) {
  UASYNC* ua = uasync_create();
  uasync_poll(ua, -1);  // would hang if it waited
  int ran = 0;
  uasync_set_timeout(ua, 500, &ran, [](void* a) { ++*static_cast<int*>(a); });
  for (int i = 0; i < 100 && ran == 0; ++i) uasync_poll(ua, -1);
  EXPECT_EQ(1, ran);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
}

// One cycle's wait: R = bound / 10 ms, the earliest timer D ms ahead, min(R, D); 0 for a
// timer already due; D alone without a bound. Each row is one uasync_poll call; the upper
// limits are generous, yet far below what a bound taken in the wrong unit would give.
struct WaitCase {
  int bound_tb;
  int timer_tb;  // -1: no timer
  double min_ms;
  double max_ms;
};

TEST_P(Loop, OneCycleWaitsForTheBoundOrTheEarliestTimer) {
  const WaitCase cases[] = {
      {1000, -1, 90, 800},    // R = 100 ms (not 1000 ms, nor 0.1 ms)
      {20000, 500, 45, 800},  // D = 50 ms before R = 2 s; the timer runs in that cycle
      {-1, 500, 45, 800},     // no bound: D
      {1000, 0, 0, 800},      // due at once: no wait, the timer runs
      {9, -1, 0, 800},        // 9 ticks are 0 ms
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bound_tb << " " << c.timer_tb);
    int ran = 0;
    if (c.timer_tb >= 0) {
      ASSERT_NE(nullptr,
                uasync_set_timeout(ua, c.timer_tb, &ran, [](void* a) { ++*static_cast<int*>(a); }));
    }
    const auto start = std::chrono::steady_clock::now();
    uasync_poll(ua, c.bound_tb);
    const double waited = elapsed_ms(start);
    EXPECT_GE(waited, c.min_ms);
    EXPECT_LT(waited, c.max_ms);
    EXPECT_EQ(c.timer_tb >= 0 ? 1 : 0, ran);
  }
}

// A wait longer than an int of milliseconds is cut to INT_MAX; truncated to an int, 2^32 + 1
// ms would become a wait of 1 ms. No delay gives such a deadline on the monotonic clock: the
// clamp guards against a deadline changed behind the loop's back, as here.
TEST_P(Loop, FarDeadlineIsClampedNotWrapped) {
  auto* node = static_cast<timeout_node*>(uasync_set_timeout(ua, 10000, nullptr, count_call));
  node->expiration_ms += (uint64_t{1} << 32) + 1 - 1000;
  ua->timeout_heap->heap[0].expiration = node->expiration_ms;
  const auto start = std::chrono::steady_clock::now();
  uasync_poll(ua, 500);  // bound 50 ms: the clamped wait is min(50 ms, INT_MAX ms)
  EXPECT_GE(elapsed_ms(start), 45.0);
}

struct Calls {
  UASYNC* ua = nullptr;
  std::string seq;  // one letter per callback: e except, r read, w write
  void* id = nullptr;
  int fd = -1;
};

void rec_except(int, void* a) { static_cast<Calls*>(a)->seq += 'e'; }
void rec_read(int, void* a) { static_cast<Calls*>(a)->seq += 'r'; }
void rec_write(int, void* a) { static_cast<Calls*>(a)->seq += 'w'; }

TEST_P(Loop, DescriptorReadyBothWaysGetsReadThenWrite) {
  Udp u;
  u.poke();
  Calls c;
  ASSERT_NE(nullptr, uasync_add_socket_t(ua, u.fd, rec_read, rec_write, rec_except, &c));
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  EXPECT_EQ("rw", c.seq);
}

TEST_P(Loop, HangUpWithDataGivesExceptionThenRead) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(1, write(fds[1], "x", 1));
  close(fds[1]);
  Calls c;
  ASSERT_NE(nullptr, uasync_add_socket(ua, fds[0], rec_read, nullptr, rec_except, &c));
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  EXPECT_EQ("er", c.seq);
  close(fds[0]);  // the registration stays until destroy
}

void remove_self_on_except(int, void* a) {
  auto* c = static_cast<Calls*>(a);
  c->seq += 'e';
  EXPECT_EQ(0, uasync_remove_socket(c->ua, c->id));
}

// The same event, but the exception callback ends the registration: the read callback would
// get the caller's user data after the caller let go of it.
TEST_P(Loop, ExceptionCallbackRemovingItselfGetsNoReadCallback) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(1, write(fds[1], "x", 1));
  close(fds[1]);
  Calls c{.ua = ua};
  c.id = uasync_add_socket(ua, fds[0], rec_read, nullptr, remove_self_on_except, &c);
  ASSERT_NE(nullptr, c.id);
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  for (int i = 0; i < 5; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("e", c.seq);
  close(fds[0]);
}

// A hang-up with urgent data pending, for a registration with only an exception callback:
// epoll reports the hang-up (urgent data is never asked for); poll asks for POLLPRI and
// calls the exception callback once for the hang-up and once for the urgent data.
TEST_P(Loop, HangUpWithUrgentDataCallsTheExceptionCallbackOncePerReportedCondition) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  ASSERT_EQ(0, listen(listener, 1));
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&addr), len));
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_EQ(1, send(client, "u", 1, MSG_OOB));
  pollfd urgent{server, POLLPRI, 0};
  ASSERT_EQ(1, poll(&urgent, 1, 2000));  // the urgent byte has arrived
  ASSERT_EQ(0, shutdown(server, SHUT_RDWR));
  Calls c;
  ASSERT_NE(nullptr, uasync_add_socket(ua, server, nullptr, nullptr, rec_except, &c));
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  EXPECT_EQ(GetParam() == Backend::kEpoll ? "e" : "ee", c.seq);
  void* id = nullptr;
  ASSERT_EQ(0, uasync_lookup_socket(ua, server, &id));
  EXPECT_EQ(0, uasync_remove_socket(ua, id));
  close(server);
  close(client);
  close(listener);
}

void remove_self_and_close(int fd, void* a) {
  auto* c = static_cast<Calls*>(a);
  c->seq += 'r';
  EXPECT_EQ(0, uasync_remove_socket(c->ua, c->id));
  close(fd);
}

TEST_P(Loop, ReadCallbackRemovingItselfGetsNoWriteCallback) {
  Udp u;
  u.poke();
  Calls c{.ua = ua};
  c.id = uasync_add_socket(ua, u.fd, remove_self_and_close, rec_write, rec_except, &c);
  ASSERT_NE(nullptr, c.id);
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  u.fd = -1;  // closed by the callback
  for (int i = 0; i < 5; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("r", c.seq);
}

void drain_and_record(int fd, void* a) {
  static_cast<Calls*>(a)->seq += 'r';
  char byte;
  (void)recv(fd, &byte, 1, MSG_DONTWAIT);
}

// Write interest on, then off, on an always-writable socket, then removal: the registration
// keeps its id, callbacks and counts throughout, and waits only for what it is asked to.
TEST_P(Loop, InterestChangeTurnsWritesOnAndOffInPlace) {
  Udp u;
  Calls c{.ua = ua};
  c.id = uasync_add_socket(ua, u.fd, drain_and_record, rec_write, rec_except, &c);
  ASSERT_NE(nullptr, c.id);
  const std::vector<size_t> counts = stats();
  ASSERT_EQ(0, uasync_set_interest(ua, c.id, UASYNC_INTEREST_READ));
  for (int i = 0; i < 5; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("", c.seq) << "writable, but writes are not waited for";
  ASSERT_EQ(0, uasync_set_interest(ua, c.id, UASYNC_INTEREST_READ | UASYNC_INTEREST_WRITE));
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("www", c.seq);
  ASSERT_EQ(0, uasync_set_interest(ua, c.id, UASYNC_INTEREST_READ));
  c.seq.clear();
  u.poke();
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("r", c.seq) << "read interest stays, write interest is off again";
  // Nothing read: a datagram waits, but the registration waits for writes only.
  ASSERT_EQ(0, uasync_set_interest(ua, c.id, UASYNC_INTEREST_WRITE));
  u.poke();
  c.seq.clear();
  for (int i = 0; i < 2; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("ww", c.seq);
  void* id = nullptr;
  ASSERT_EQ(0, uasync_lookup_socket(ua, u.fd, &id));
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(counts, stats());
  EXPECT_EQ(0, uasync_remove_socket(ua, c.id));
  EXPECT_EQ(-1, uasync_set_interest(ua, c.id, UASYNC_INTEREST_READ)) << "removed";
  c.seq.clear();
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("", c.seq);
}

TEST_P(Loop, InterestChangeRefusesBadArguments) {
  Udp u;
  Calls c;
  void* id = uasync_add_socket(ua, u.fd, rec_read, rec_write, nullptr, &c);
  ASSERT_NE(nullptr, id);
  int other = 0;
  EXPECT_EQ(-1, uasync_set_interest(nullptr, id, UASYNC_INTEREST_READ));
  EXPECT_EQ(-1, uasync_set_interest(ua, nullptr, UASYNC_INTEREST_READ));
  EXPECT_EQ(-1, uasync_set_interest(ua, &other, UASYNC_INTEREST_READ)) << "not a record";
  EXPECT_EQ(-1, uasync_set_interest(ua, id, 4));
  EXPECT_EQ(0, uasync_set_interest(ua, id, 0));  // errors and hang-ups only
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("", c.seq);
}

void read_then_stop_writes(int fd, void* a) {
  auto* c = static_cast<Calls*>(a);
  drain_and_record(fd, a);
  EXPECT_EQ(0, uasync_set_interest(c->ua, c->id, UASYNC_INTEREST_READ));
}

// Readable and writable in one event; the read callback turns writes off: the write
// callback of that same event is not called.
TEST_P(Loop, WritesTurnedOffByTheReadCallbackAreNotCalledForTheSameEvent) {
  Udp u;
  u.poke();
  Calls c{.ua = ua};
  c.id = uasync_add_socket(ua, u.fd, read_then_stop_writes, rec_write, nullptr, &c);
  ASSERT_NE(nullptr, c.id);
  for (int i = 0; i < 200 && c.seq.empty(); ++i) uasync_poll(ua, 10);
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 0);
  EXPECT_EQ("r", c.seq);
}

// A record reused by a later add waits for all its callbacks again.
TEST_P(Loop, AddAfterAnInterestChangeWaitsForEverything) {
  Udp u;
  Calls c;
  void* id = uasync_add_socket(ua, u.fd, rec_read, rec_write, nullptr, &c);
  ASSERT_EQ(0, uasync_set_interest(ua, id, UASYNC_INTEREST_READ));
  ASSERT_EQ(0, uasync_remove_socket(ua, id));
  ASSERT_EQ(id, uasync_add_socket(ua, u.fd, rec_read, rec_write, nullptr, &c));
  uasync_poll(ua, 0);
  EXPECT_EQ("w", c.seq);
}

// Two readable descriptors; the first read callback removes the other registration, closes
// its descriptor, and registers a new, never readable socket under the same descriptor
// number, which reuses the freed record. The event of the old registration, later in the
// same batch, must not reach the new one.
struct Reuse {
  UASYNC* ua = nullptr;
  int fds[2] = {-1, -1};
  void* ids[2] = {nullptr, nullptr};
  int reads = 0;
  int stale = 0;
  void* new_id = nullptr;
  int replaced = -1;
};

void count_stale(int, void* a) { ++static_cast<Reuse*>(a)->stale; }

void replace_other(int fd, void* a) {
  auto* r = static_cast<Reuse*>(a);
  ++r->reads;
  char byte;
  (void)recv(fd, &byte, 1, 0);
  if (r->replaced >= 0) return;
  const int other = fd == r->fds[0] ? 1 : 0;
  r->replaced = other;
  EXPECT_EQ(0, uasync_remove_socket(r->ua, r->ids[other]));
  const int fresh = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(r->fds[other], dup2(fresh, r->fds[other]));  // closes the old socket
  close(fresh);
  r->new_id = uasync_add_socket(r->ua, r->fds[other], count_stale, nullptr, count_stale, r);
}

TEST_P(Loop, RecordReusedWithinABatchGetsNoStaleEvents) {
  Udp a;
  Udp b;
  a.poke();
  b.poke();
  Reuse r{.ua = ua, .fds = {a.fd, b.fd}};
  r.ids[0] = uasync_add_socket(ua, a.fd, replace_other, nullptr, nullptr, &r);
  r.ids[1] = uasync_add_socket(ua, b.fd, replace_other, nullptr, nullptr, &r);
  // Both descriptors are ready before the first wait, so they come in one batch.
  for (int i = 0; i < 200 && r.reads == 0; ++i) uasync_poll(ua, 10);
  for (int i = 0; i < 5; ++i) uasync_poll(ua, 0);
  ASSERT_GE(r.replaced, 0);
  EXPECT_EQ(r.ids[r.replaced], r.new_id);  // the freed record was reused
  EXPECT_EQ(1, r.reads);
  EXPECT_EQ(0, r.stale);
}

TEST_P(Loop, DescriptorClosedBehindTheLoopLeavesItUsable) {
  Pipe p;
  Calls c;
  c.id = uasync_add_socket(ua, p.rd(), rec_read, nullptr, rec_except, &c);
  ASSERT_NE(nullptr, c.id);
  close(p.fds[0]);
  p.fds[0] = -1;
  int ran = 0;
  uasync_set_timeout(ua, 0, &ran, [](void* a) { ++*static_cast<int*>(a); });
  for (int i = 0; i < 5; ++i) uasync_poll(ua, 0);
  EXPECT_EQ(1, ran);
  // poll reports the stale descriptor as invalid (an exception); epoll dropped it on close.
  if (GetParam() == Backend::kEpoll) {
    EXPECT_EQ("", c.seq);
  } else {
    EXPECT_NE(std::string::npos, c.seq.find('e'));
    EXPECT_EQ(std::string::npos, c.seq.find('r'));
  }
  EXPECT_EQ(0, uasync_remove_socket(ua, c.id));
}

TEST(UasyncEpoll, OneCycleDispatchesAtMost64Events) {
  UASYNC* ua = uasync_create();
  std::vector<Pipe> pipes(100);
  std::vector<int> seen(100, 0);
  auto count = [](int, void* a) { ++*static_cast<int*>(a); };  // leaves the byte: stays ready
  for (int i = 0; i < 100; ++i) {
    pipes[i].poke();
    ASSERT_NE(nullptr, uasync_add_socket(ua, pipes[i].rd(), count, nullptr, nullptr, &seen[i]));
  }
  uasync_poll(ua, 0);
  int total = 0;
  for (int n : seen) total += n;
  EXPECT_EQ(64, total);
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 0);
  for (int n : seen) EXPECT_GE(n, 1);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
}

TEST(UasyncPollBackend, ArrayHasTheWakeupEntryFirstThenActiveOrder) {
  UASYNC* ua = uasync_create_backend(0);
  Pipe a, b, c;
  void* id_a = uasync_add_socket(ua, a.rd(), noop_fd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, uasync_add_socket(ua, b.rd(), nullptr, nullptr, noop_fd, nullptr));
  ASSERT_NE(nullptr, uasync_add_socket_t(ua, c.wr(), nullptr, noop_fd, nullptr, nullptr));
  EXPECT_EQ(0, uasync_remove_socket(ua, id_a));
  uasync_poll(ua, 0);
  ASSERT_EQ(0, ua->poll_fds_dirty);
  ASSERT_EQ(4, ua->poll_fds_count);
  const pollfd expected[] = {{ua->wakeup_pipe[0], POLLIN, 0},
                             {ua->wakeup_pipe[0], POLLIN, 0},  // the wakeup registration
                             {c.wr(), POLLOUT, 0},             // moved into a's place
                             {b.rd(), POLLPRI, 0}};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(expected[j].fd, ua->poll_fds[j].fd) << j;
    EXPECT_EQ(expected[j].events, ua->poll_fds[j].events) << j;
  }
  EXPECT_GE(ua->poll_fds_capacity, 16);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
}

// ---- Failing waits -----------------------------------------------------------------------

int g_alarms = 0;
void on_alarm(int) {
  ++g_alarms;
  const timespec span{0, 40 * 1000000L};  // long enough for the timer to fall due
  nanosleep(&span, nullptr);
}

TEST_P(LoopWithWakeup, InterruptedWaitRunsNoTimerAndTheNextCycleDoes) {
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: the wait ends with EINTR
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
  int ran = 0;
  uasync_set_timeout(ua, 300, &ran, [](void* a) { ++*static_cast<int*>(a); });
  g_alarms = 0;
  itimerval once{{0, 0}, {0, 10000}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &once, nullptr));
  uasync_poll(ua, -1);
  EXPECT_EQ(1, g_alarms);
  EXPECT_EQ(0, ran);
  uasync_poll(ua, 0);
  EXPECT_EQ(1, ran);
  sigaction(SIGALRM, &previous, nullptr);
}

TEST_P(LoopWithWakeup, FailedWaitIsReportedAndRunsNoTimer) {
  int ran = 0;
  uasync_set_timeout(ua, 0, &ran, [](void* a) { ++*static_cast<int*>(a); });
  Pipe not_epoll;
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const int saved_epoll = ua->epoll_fd;
  testing::internal::CaptureStderr();
  if (GetParam() == Backend::kEpoll) {
    ua->epoll_fd = not_epoll.rd();  // epoll_wait: EINVAL
  } else {
    rlimit one = saved;
    one.rlim_cur = 1;  // poll: more entries than the descriptor limit gives EINVAL
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &one));
  }
  uasync_poll(ua, 0);
  ua->epoll_fd = saved_epoll;
  setrlimit(RLIMIT_NOFILE, &saved);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      GetParam() == Backend::kEpoll ? "epoll_wait: Invalid argument\n" : "poll: Invalid argument\n",
      err);
  EXPECT_EQ(0, ran);
  uasync_poll(ua, 0);
  EXPECT_EQ(1, ran);
}

// ---- Posted tasks and wakeup -------------------------------------------------------------

TEST_P(LoopWithWakeup, WakeupEndsTheWaitAndRunsNoTask) {
  EXPECT_EQ(ua->wakeup_pipe[1], uasync_get_wakeup_fd(ua));
  EXPECT_EQ(0, uasync_wakeup(ua));
  const auto start = std::chrono::steady_clock::now();
  uasync_poll(ua, 50000);  // 5 s unless the byte ends it
  EXPECT_LT(elapsed_ms(start), 2500.0);
  char byte;
  EXPECT_EQ(-1, read(ua->wakeup_pipe[0], &byte, 1));  // drained
  EXPECT_EQ(EAGAIN, errno);
}

TEST(UasyncWakeup, WithoutThePipeWakeupFailsAndPostedTasksNeverRun) {
  EXPECT_EQ(-1, uasync_wakeup(nullptr));
  EXPECT_EQ(-1, uasync_get_wakeup_fd(nullptr));
  UASYNC* ua = make_instance(Backend::kBare);
  EXPECT_EQ(-1, uasync_wakeup(ua));
  EXPECT_EQ(-1, uasync_get_wakeup_fd(ua));
  int ran = 0;
  uasync_post(
      ua, [](void* a) { ++*static_cast<int*>(a); }, &ran);  // queued, never run
  uasync_poll(ua, 0);
  EXPECT_EQ(0, ran);
  uasync_memsync(ua);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);  // frees the task without running it
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, ran);
}

TEST_P(LoopWithWakeup, NullCallbackQueuesNothingAndWritesNoByte) {
  uasync_post(ua, nullptr, nullptr);
  uasync_post(nullptr, count_call, nullptr);
  EXPECT_EQ(nullptr, ua->posted_tasks_head);
  char byte;
  EXPECT_EQ(-1, read(ua->wakeup_pipe[0], &byte, 1));
}

struct PostLog {
  UASYNC* ua = nullptr;
  std::vector<int> order;
};

void post_again(void* a) {
  auto* log = static_cast<PostLog*>(a);
  log->order.push_back(1);
  uasync_post(
      log->ua, [](void* b) { static_cast<PostLog*>(b)->order.push_back(2); }, a);
}

TEST_P(LoopWithWakeup, TaskPostedByATaskRunsInALaterCycle) {
  PostLog log{.ua = ua};
  uasync_post(ua, post_again, &log);
  uasync_poll(ua, 1000);
  EXPECT_EQ(std::vector<int>{1}, log.order);
  uasync_poll(ua, 1000);
  EXPECT_EQ((std::vector<int>{1, 2}), log.order);
}

int bytes_in_pipe(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Posts write a byte only when none is pending, so the pipe is filled with wakeups here;
// the first post then finds it full and its byte is lost, yet every task runs.
TEST_P(LoopWithWakeup, FullPipeLosesBytesButNoTask) {
  ASSERT_GT(fcntl(ua->wakeup_pipe[1], F_SETPIPE_SZ, 4096), 0);
  int wakeups = 0;
  while (uasync_wakeup(ua) == 0) ++wakeups;
  EXPECT_EQ(fcntl(ua->wakeup_pipe[1], F_GETPIPE_SZ), wakeups);
  const int posts = 5000;
  int ran = 0;
  for (int i = 0; i < posts; ++i)
    uasync_post(
        ua, [](void* a) { ++*static_cast<int*>(a); }, &ran);
  uasync_poll(ua, 1000);
  EXPECT_EQ(posts, ran);
  EXPECT_EQ(0, bytes_in_pipe(ua->wakeup_pipe[0]));
}

// One byte per burst: the first post of a burst writes, the others find the wakeup pending.
// Once the loop has drained, the next post writes again; a task posted by a task writes its
// own byte, which brings the later cycle. uasync_wakeup writes every time.
TEST_P(LoopWithWakeup, PostsCoalesceTheirWakeupBytes) {
  PostLog log{.ua = ua};
  for (int i = 0; i < 100; ++i)
    uasync_post(
        ua, [](void* a) { static_cast<PostLog*>(a)->order.push_back(0); }, &log);
  EXPECT_EQ(1, bytes_in_pipe(ua->wakeup_pipe[0]));
  uasync_post(ua, post_again, &log);
  EXPECT_EQ(1, bytes_in_pipe(ua->wakeup_pipe[0]));
  uasync_poll(ua, 1000);
  ASSERT_EQ(101u, log.order.size());
  EXPECT_EQ(1, bytes_in_pipe(ua->wakeup_pipe[0])) << "written by the task's own post";
  uasync_poll(ua, 1000);
  ASSERT_EQ(102u, log.order.size());
  EXPECT_EQ(2, log.order.back());
  EXPECT_EQ(0, bytes_in_pipe(ua->wakeup_pipe[0]));
  EXPECT_EQ(0, uasync_wakeup(ua));
  EXPECT_EQ(0, uasync_wakeup(ua));
  EXPECT_EQ(2, bytes_in_pipe(ua->wakeup_pipe[0]));
  uasync_post(
      ua, [](void* a) { static_cast<PostLog*>(a)->order.push_back(3); }, &log);
  EXPECT_EQ(3, bytes_in_pipe(ua->wakeup_pipe[0])) << "a drained loop leaves no wakeup pending";
  uasync_poll(ua, 1000);
  ASSERT_EQ(103u, log.order.size());
  EXPECT_EQ(3, log.order.back());
  EXPECT_EQ(0, bytes_in_pipe(ua->wakeup_pipe[0]));
}

// ---- Failure injection -------------------------------------------------------------------

// Descriptors open in this process (the listing's own included, the same each time).
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Walks u_fail_allocation_after(n) for n = 0, 1, 2, ... over attempt: while the n-th
// allocation of an attempt fails, the attempt must fail, and failed(n) checks what it left;
// the first attempt that gets every allocation ends the walk. Returns the failures walked.
template <typename Attempt, typename Failed>
int walk_allocation_failures(Attempt attempt, Failed failed) {
  for (int n = 0; n < 1000; ++n) {
    u_fail_allocation_after(n);
    const bool ok = attempt();
    u_fail_allocation_after(-1);
    if (ok) return n;
    SCOPED_TRACE(testing::Message() << "allocation " << n << " failed");
    failed(n);
    if (testing::Test::HasFailure()) return n;  // one report, not a thousand
  }
  ADD_FAILURE() << "no attempt got all its allocations";
  return -1;
}

// What an operation that failed for want of memory must leave as it was, read as the loop
// and its caller can see it. Timer counters count as their difference: a push that fails
// releases its node, so both counters rise together.
struct LoopState {
  size_t blocks = 0;
  int descriptors = 0;
  int capacity = 0;
  int count = 0;
  int max_fd = 0;
  uint64_t next_generation = 0;
  std::vector<int> fd_to_index;
  std::vector<int> index_to_fd;
  std::vector<int> active_indices;
  std::vector<const socket_node*> record_blocks;
  std::vector<std::tuple<int, int, uint64_t>> records;  // fd, active, generation per slot
  const TimeoutEntry* heap_array = nullptr;
  size_t heap_size = 0;
  size_t heap_capacity = 0;
  std::vector<std::tuple<uint64_t, void*, int>> entries;  // expiration, data, deleted
  size_t timers_alive = 0;
  size_t socket_alloc = 0;
  size_t socket_free = 0;
  const posted_task* head = nullptr;
  const posted_task* tail = nullptr;
  int wakeup_bytes = -1;
  int wakeup_pending = 0;

  explicit LoopState(const UASYNC* ua)
      : blocks(u_allocated_blocks()), descriptors(open_descriptors()) {
    const socket_array* sa = ua->sockets;
    capacity = sa->capacity;
    count = sa->count;
    max_fd = sa->max_fd;
    next_generation = sa->next_generation;
    fd_to_index.assign(sa->fd_to_index, sa->fd_to_index + sa->capacity);
    index_to_fd.assign(sa->index_to_fd, sa->index_to_fd + sa->capacity);
    active_indices.assign(sa->active_indices, sa->active_indices + sa->capacity);
    record_blocks.assign(
        sa->sockets, sa->sockets + (sa->capacity + SOCKET_ARRAY_CHUNK - 1) / SOCKET_ARRAY_CHUNK);
    for (int s = 0; s < sa->capacity; ++s) {
      const socket_node* n = socket_array_slot(sa, s);
      records.emplace_back(n->fd, n->active, n->generation);
    }
    const TimeoutHeap* h = ua->timeout_heap;
    heap_array = h->heap;
    heap_size = h->size;
    heap_capacity = h->capacity;
    for (size_t i = 0; i < h->size; ++i)
      entries.emplace_back(h->heap[i].expiration, h->heap[i].data, h->heap[i].deleted);
    timers_alive = ua->timer_alloc_count - ua->timer_free_count;
    socket_alloc = ua->socket_alloc_count;
    socket_free = ua->socket_free_count;
    head = ua->posted_tasks_head;
    tail = ua->posted_tasks_tail;
    if (ua->wakeup_initialized == 1) ioctl(ua->wakeup_pipe[0], FIONREAD, &wakeup_bytes);
    wakeup_pending = ua->wakeup_pending;
  }
};

void expect_unchanged(const LoopState& before, const LoopState& after) {
  EXPECT_EQ(before.blocks, after.blocks) << "tracked blocks";
  EXPECT_EQ(before.descriptors, after.descriptors) << "open descriptors";
  EXPECT_EQ(before.capacity, after.capacity) << "registry capacity";
  EXPECT_EQ(before.count, after.count) << "registrations";
  EXPECT_TRUE(before.records == after.records && before.record_blocks == after.record_blocks &&
              before.fd_to_index == after.fd_to_index && before.index_to_fd == after.index_to_fd &&
              before.active_indices == after.active_indices && before.max_fd == after.max_fd &&
              before.next_generation == after.next_generation)
      << "registry tables or records";
  EXPECT_EQ(before.heap_size, after.heap_size) << "heap entries";
  EXPECT_TRUE(before.heap_array == after.heap_array &&
              before.heap_capacity == after.heap_capacity && before.entries == after.entries)
      << "heap array";
  EXPECT_EQ(before.timers_alive, after.timers_alive) << "timer counters";
  EXPECT_EQ(before.socket_alloc, after.socket_alloc) << "socket_alloc_count";
  EXPECT_EQ(before.socket_free, after.socket_free) << "socket_free_count";
  EXPECT_TRUE(before.head == after.head && before.tail == after.tail) << "task queue";
  EXPECT_EQ(before.wakeup_bytes, after.wakeup_bytes) << "bytes in the wakeup pipe";
  EXPECT_EQ(before.wakeup_pending, after.wakeup_pending) << "wakeup pending flag";
}

// Registrations at descriptor numbers that each make the registry grow (16 slots at first:
// 32, then 64, 128, 256, 1039), walked on every back end. A failed add returns NULL and
// leaves the registry, the counters and the back end as they were; the registrations that
// got through all work afterwards.
TEST_P(Loop, RegistryGrowthFailingAtAnyAllocationLeavesTheLoopAsItWas) {
  Pipe p;
  const int wanted[] = {16, 33, 70, 200, 1023};
  std::vector<int> fds;
  int reads = 0;
  auto count_read = [](int, void* a) { ++*static_cast<int*>(a); };
  for (int at : wanted) {
    const int fd = fcntl(p.rd(), F_DUPFD, at);  // the lowest free descriptor from at on
    ASSERT_GE(fd, at);
    ASSERT_LE(fd, 1023) << "descriptors from " << at << " to 1023 are all in use";
    fds.push_back(fd);
    SCOPED_TRACE(testing::Message()
                 << "descriptor " << fd << ", capacity " << ua->sockets->capacity);
    ASSERT_GE(fd, ua->sockets->capacity);  // the add has to grow the registry
    const LoopState before(ua);
    void* id = nullptr;
    const int walked = walk_allocation_failures(
        [&] {
          id = uasync_add_socket(ua, fd, count_read, nullptr, nullptr, &reads);
          return id != nullptr;
        },
        [&](int) {
          expect_unchanged(before, LoopState(ua));
          void* found = &found;
          EXPECT_EQ(-1, uasync_lookup_socket(ua, fd, &found));
          if (ua->epoll_fd >= 0) {  // never handed to epoll
            epoll_event ev{};
            EXPECT_EQ(-1, epoll_ctl(ua->epoll_fd, EPOLL_CTL_MOD, fd, &ev));
            EXPECT_EQ(ENOENT, errno);
          }
        });
    ASSERT_GE(walked, 4) << "the tables and a record block are allocations of their own";
    ASSERT_NE(nullptr, id);
    EXPECT_GT(ua->sockets->capacity, fd);
  }
  p.poke();  // every duplicate reads the same pipe
  for (int i = 0; i < 200 && reads < static_cast<int>(fds.size()); ++i) uasync_poll(ua, 10);
  EXPECT_GE(reads, static_cast<int>(fds.size()));
  for (int fd : fds) {
    void* id = nullptr;
    ASSERT_EQ(0, uasync_lookup_socket(ua, fd, &id));
    EXPECT_EQ(0, uasync_remove_socket(ua, id));
    close(fd);
  }
}

// A failed post queues nothing and writes no wakeup byte; the posts that got through run.
TEST_P(Loop, PostFailingAtAnyAllocationQueuesNothing) {
  int ran = 0;
  auto bump = [](void* a) { ++*static_cast<int*>(a); };
  uasync_post(ua, bump, &ran);  // an older task the failures must not disturb
  for (int round = 0; round < 3; ++round) {
    const LoopState before(ua);
    const int walked = walk_allocation_failures(
        [&] {
          const posted_task* tail = ua->posted_tasks_tail;
          uasync_post(ua, bump, &ran);
          return ua->posted_tasks_tail != tail;
        },
        [&](int) { expect_unchanged(before, LoopState(ua)); });
    EXPECT_GE(walked, 1);
  }
  uasync_poll(ua, 1000);
  EXPECT_EQ(GetParam() == Backend::kBare ? 0 : 4, ran);  // without a pipe nothing runs them
}

// Timers set one after another across the growths of the heap's array (16, 32, 64 entries)
// and of its index, each set walked: a failure gives NULL with one error line, leaves the
// heap as it was and the counters balanced; every timer that was set runs.
TEST_P(Loop, TimerSetFailingAtAnyAllocationLeavesTheHeapAsItWas) {
  int ran = 0;
  auto bump = [](void* a) { ++*static_cast<int*>(a); };
  constexpr int kTimers = 70;
  for (int k = 0; k < kTimers; ++k) {
    SCOPED_TRACE(testing::Message() << k << " timers pending");
    const LoopState before(ua);
    std::string logged;
    const int walked = walk_allocation_failures(
        [&] {
          LogCapture log;
          void* id = uasync_set_timeout(ua, 0, &ran, bump);
          logged = log.text();
          return id != nullptr;
        },
        [&](int) {
          expect_unchanged(before, LoopState(ua));
          EXPECT_EQ(1, count_of(logged, "uasync_set_timeout: failed to "));
          EXPECT_EQ(1, count_of(logged, "[ERROR]"));
        });
    ASSERT_GE(walked, 1);
    ASSERT_EQ(static_cast<size_t>(k + 1), ua->timeout_heap->size);
  }
  uasync_poll(ua, 0);
  EXPECT_EQ(kTimers, ran);
  size_t made = 0;
  size_t released = 0;
  uasync_get_stats(ua, &made, &released, nullptr, nullptr);
  EXPECT_EQ(made, released);
}

// Descriptors 0 to at_least - 1 taken by /dev/null, so that what is opened next lands at or
// above at_least; released by the destructor.
struct LowDescriptorsTaken {
  std::vector<int> fds;
  explicit LowDescriptorsTaken(int at_least) {
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fds.push_back(fd);
      if (fd >= at_least - 1) break;
    }
  }
  ~LowDescriptorsTaken() {
    for (int fd : fds) close(fd);
  }
};

struct CreationCase {
  const char* what;
  int use_epoll;
  int pipe_at_least;  // the wakeup pipe's descriptors are at least this
};

const CreationCase kCreationCases[] = {
    {"epoll", 1, 0},
    {"poll", 0, 0},
    // The poll back end's wakeup registration must grow the registry.
    {"poll, wakeup pipe above the first 16 registry slots", 0, 16},
    {"epoll, wakeup pipe above the first 16 registry slots", 1, 16},
};

class LoopCreation : public testing::TestWithParam<CreationCase> {};

// A creation that fails at any allocation returns NULL and leaves no tracked block and no
// descriptor behind; the one that gets every allocation makes an instance that runs a
// posted task and is destroyed leaving nothing either.
TEST_P(LoopCreation, FailingAtAnyAllocationReturnsNullAndLeavesNothing) {
  const CreationCase c = GetParam();
  LowDescriptorsTaken taken(c.pipe_at_least);
  Udp idle;  // the epoll instance needs a registration to wait at all
  const size_t blocks = u_allocated_blocks();
  const int descriptors = open_descriptors();
  UASYNC* ua = nullptr;
  const int walked = walk_allocation_failures(
      [&] {
        ua = uasync_create_backend(c.use_epoll);
        return ua != nullptr;
      },
      [&](int) {
        EXPECT_EQ(blocks, u_allocated_blocks());
        EXPECT_EQ(descriptors, open_descriptors());
      });
  ASSERT_NE(nullptr, ua);
  EXPECT_GE(walked, 8) << "the record, the registry's six blocks and the heap's";
  EXPECT_GE(ua->wakeup_pipe[0], c.pipe_at_least);
  EXPECT_EQ(c.use_epoll, ua->use_epoll);
  EXPECT_EQ(c.use_epoll != 0 ? 0u : 1u, ua->socket_alloc_count) << "the poll wakeup registration";
  int ran = 0;
  std::thread poster([&] {
    uasync_post(
        ua, [](void* a) { ++*static_cast<int*>(a); }, &ran);
  });
  poster.join();
  ASSERT_NE(nullptr, uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr));
  uasync_poll(ua, 10000);
  EXPECT_EQ(1, ran);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(blocks, u_allocated_blocks());
  EXPECT_EQ(descriptors, open_descriptors());
}

std::string creation_name(const testing::TestParamInfo<CreationCase>& param) {
  return std::string(param.param.use_epoll != 0 ? "Epoll" : "Poll") +
         (param.param.pipe_at_least > 0 ? "PipeAbove16" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopCreation, testing::ValuesIn(kCreationCases), creation_name);

// epoll refuses the wakeup pipe's entry: no instance, since posted tasks could never end its
// wait, and nothing is left behind; the next creation, with epoll itself again, works.
int refuse_wakeup_entry(int epfd, int op, int fd, epoll_event* event) {
  if (op == EPOLL_CTL_ADD && event != nullptr && event->data.ptr == nullptr) {
    errno = ENOSPC;  // what the system answers past max_user_watches
    return -1;
  }
  return epoll_ctl(epfd, op, fd, event);
}

TEST(UasyncCreate, RefusedWakeupEntryReturnsNullAndReleasesEverything) {
  const size_t blocks = u_allocated_blocks();
  const int descriptors = open_descriptors();
  UASYNC* ua = nullptr;
  std::string text;
  {
    LogCapture log;
    haldo::set_epoll_ctl(refuse_wakeup_entry);
    ua = uasync_create();
    haldo::set_epoll_ctl(nullptr);
    text = log.text();
  }
  EXPECT_EQ(nullptr, ua);
  EXPECT_EQ(blocks, u_allocated_blocks());
  EXPECT_EQ(descriptors, open_descriptors()) << "the epoll descriptor and both pipe ends";
  const std::vector<std::string> lines = output_lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("[ERROR] [1] (u_async) uasync_create() Failed to add wakeup pipe to epoll: " +
                std::string(strerror(ENOSPC)),
            lines.back());

  ua = uasync_create();
  ASSERT_NE(nullptr, ua);
  Udp idle;  // the epoll instance needs a registration to wait at all
  ASSERT_NE(nullptr, uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr));
  int ran = 0;
  std::thread poster([&] {
    uasync_post(
        ua, [](void* a) { ++*static_cast<int*>(a); }, &ran);
  });
  poster.join();
  for (int i = 0; i < 10 && ran == 0; ++i) uasync_poll(ua, 10000);  // ends early by the wakeup
  EXPECT_EQ(1, ran);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
}

// The loop's non-blocking helper adds O_NONBLOCK and keeps the other status flags; on a
// descriptor whose flags cannot be read it fails and writes nothing.
TEST(LoopNonblocking, AddsTheFlagKeepsTheOthersAndFailsCleanly) {
  const int fd = open("/dev/null", O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(haldo::set_nonblocking(fd));
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(O_WRONLY, flags & O_ACCMODE);
  EXPECT_NE(0, flags & O_APPEND);
  EXPECT_NE(0, flags & O_NONBLOCK);
  close(fd);
  errno = 0;
  EXPECT_FALSE(haldo::set_nonblocking(fd));
  EXPECT_EQ(EBADF, errno);
}

// ---- Threads -----------------------------------------------------------------------------

class UasyncThreads : public Loop {};

// A task queued with nothing to run it for this long means that its wakeup was lost: the
// tests below fail then, instead of waiting for ever. Far beyond any scheduling delay.
constexpr auto kLostWakeup = std::chrono::seconds(2);
INSTANTIATE_TEST_SUITE_P(Backends, UasyncThreads, testing::Values(Backend::kEpoll, Backend::kPoll),
                         backend_name);

TEST_P(UasyncThreads, TasksPostedBeforeAPollRunInOrderInThatCycle) {
  PostLog log{.ua = ua};
  std::thread poster([&] {
    uasync_post(
        ua, [](void* a) { static_cast<PostLog*>(a)->order.push_back(1); }, &log);
    uasync_post(
        ua, [](void* a) { static_cast<PostLog*>(a)->order.push_back(2); }, &log);
    uasync_post(
        ua, [](void* a) { static_cast<PostLog*>(a)->order.push_back(3); }, &log);
  });
  poster.join();
  LogCapture capture;
  uasync_poll(ua, 1000);
  const std::string text = capture.text();
  EXPECT_EQ((std::vector<int>{1, 2, 3}), log.order);
  EXPECT_EQ(3, count_of(text, "process_posted_tasks() POSTed task get"));
}

struct Sequence {
  std::vector<int> last;  // per poster: the last number seen; loop thread only
  int total = 0;
  bool in_order = true;
};

struct Item {
  Sequence* seq;
  int poster;
  int number;
};

void check_item(void* a) {
  auto* item = static_cast<Item*>(a);
  Sequence* s = item->seq;
  if (item->number != s->last[static_cast<size_t>(item->poster)] + 1) s->in_order = false;
  s->last[static_cast<size_t>(item->poster)] = item->number;
  ++s->total;
}

TEST_P(UasyncThreads, ManyPostersWhileTheLoopRunsEveryTaskOnceInOrder) {
  constexpr int kPosters = 4;
  constexpr int kEach = 3000;
  Sequence seq;
  seq.last.assign(kPosters, -1);
  std::vector<Item> items;
  items.reserve(kPosters * kEach);
  for (int p = 0; p < kPosters; ++p)
    for (int n = 0; n < kEach; ++n) items.push_back({&seq, p, n});
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n) uasync_post(ua, check_item, &items[p * kEach + n]);
    });
  // Bounded waits of 10 ms: a task queued behind a lost wakeup would never run, however many
  // cycles followed, so the loop gives up once no task has run for kLostWakeup.
  int seen = 0;
  auto progress = std::chrono::steady_clock::now();
  while (seq.total < kPosters * kEach &&
         std::chrono::steady_clock::now() - progress < kLostWakeup) {
    uasync_poll(ua, 100);
    if (seq.total != seen) {
      seen = seq.total;
      progress = std::chrono::steady_clock::now();
    }
  }
  for (auto& t : posters) t.join();
  ASSERT_EQ(kPosters * kEach, seq.total) << "tasks stayed queued: a wakeup was lost";
  EXPECT_TRUE(seq.in_order);
  for (int last : seq.last) EXPECT_EQ(kEach - 1, last);
}

TEST_P(UasyncThreads, UnboundedWaitEndsWithAPostFromAnotherThread) {
  // The poll back end always has its wakeup registration, so this wait has no limit; the
  // epoll instance needs a registration to wait at all.
  Udp idle;
  if (GetParam() == Backend::kEpoll) {
    ASSERT_NE(nullptr, uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr));
  }
  std::atomic<int> ran{0};
  std::atomic<bool> lost{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uasync_post(
        ua, [](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &ran);
    // A lost wakeup would leave the wait below without end: the poster unsticks it.
    const auto deadline = std::chrono::steady_clock::now() + kLostWakeup;
    while (ran.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ran.load() == 0) {
      lost = true;
      uasync_wakeup(ua);
    }
  });
  uasync_poll(ua, -1);
  poster.join();
  EXPECT_FALSE(lost.load()) << "the post did not end the wait";
  EXPECT_EQ(1, ran.load());
}

// Lost-wakeup stress: the loop waits without limit, so a post whose wakeup went missing
// would leave its task queued with nothing to end the wait. Each poster posts a burst, then
// waits for its tasks to run before the next one, so the pending flag rises and falls all
// the time while other posters race with the drain. The first poster that sees its tasks
// wait for kLostWakeup ends the test; uasync_wakeup then unsticks the loop so that it stops.
TEST_P(UasyncThreads, CoalescedWakeupsLoseNoTaskUnderRacingPosters) {
  constexpr int kPosters = 4;
  constexpr int kRounds = 1500;
  Udp idle;  // the epoll instance needs a registration to wait at all
  if (GetParam() == Backend::kEpoll) {
    ASSERT_NE(nullptr, uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr));
  }
  struct Counter {
    std::atomic<int> ran{0};
  };
  std::vector<Counter> counters(kPosters);
  std::atomic<int> lost_at_round{-1};
  std::atomic<bool> stop{false};
  auto bump = [](void* a) { static_cast<Counter*>(a)->ran.fetch_add(1); };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      Counter& mine = counters[static_cast<size_t>(p)];
      int posted = 0;
      for (int round = 0; round < kRounds && lost_at_round.load() < 0; ++round) {
        const int burst = 1 + (round + p) % 3;
        for (int b = 0; b < burst; ++b) uasync_post(ua, bump, &mine);
        posted += burst;
        const auto deadline = std::chrono::steady_clock::now() + kLostWakeup;
        while (mine.ran.load() < posted && lost_at_round.load() < 0) {
          if (std::chrono::steady_clock::now() > deadline) {
            int none = -1;
            lost_at_round.compare_exchange_strong(none, round);
            break;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  std::thread loop([&] {
    while (!stop.load()) uasync_poll(ua, -1);
  });
  for (auto& t : posters) t.join();
  uasync_post(
      ua, [](void* a) { static_cast<std::atomic<bool>*>(a)->store(true); }, &stop);
  EXPECT_EQ(0, uasync_wakeup(ua));  // a byte even behind a stuck pending flag
  loop.join();
  ASSERT_EQ(-1, lost_at_round.load())
      << "a wakeup was lost: a poster's tasks waited " << kLostWakeup.count() << " s";
  for (const Counter& c : counters) EXPECT_EQ(kRounds * 2, c.ran.load());
}

// Plain writes that another thread makes before its uasync_memsync are seen by the loop
// thread after its own uasync_memsync, while the loop keeps running its cycles. The flag
// that tells the loop to look is relaxed and orders nothing itself: only the two memsync
// calls order the writes before the reads (ThreadSanitizer reports a race without them).
TEST_P(UasyncThreads, MemsyncPublishesAnotherThreadsWritesToTheLoopThread) {
  struct Settings {
    int values[64];
    const char* name;
  };
  Settings shared{};  // plain memory, no atomics
  std::atomic<bool> published{false};
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) shared.values[i] = i * i;
    shared.name = "written by the other thread";
    uasync_memsync(ua);
    published.store(true, std::memory_order_relaxed);
  });
  for (int i = 0; i < 5000 && !published.load(std::memory_order_relaxed); ++i) uasync_poll(ua, 10);
  ASSERT_TRUE(published.load(std::memory_order_relaxed));
  uasync_memsync(ua);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(i * i, shared.values[i]) << i;
  EXPECT_STREQ("written by the other thread", shared.name);
  writer.join();
  // memsync leaves posted_lock free: a post and its task still go through.
  int ran = 0;
  uasync_post(
      ua, [](void* a) { ++*static_cast<int*>(a); }, &ran);
  uasync_poll(ua, 1000);
  EXPECT_EQ(1, ran);
}

// ---- Running until stopped ---------------------------------------------------------------

// A socket that stays readable (its byte is never read): each cycle reports it again, so
// its calls count the cycles that dispatched. Each call asks for a stop.
struct StoppingReader {
  UASYNC* ua = nullptr;
  int calls = 0;
  static void on_read(int, void* arg) {
    auto* self = static_cast<StoppingReader*>(arg);
    ++self->calls;
    uasync_stop(self->ua);
  }
};

void count_run(void* arg) { ++*static_cast<int*>(arg); }
void stop_loop(void* arg) { uasync_stop(static_cast<UASYNC*>(arg)); }

// The cycles that a stretch of captured output ran: one "poll" line each.
int cycles_in(const std::string& text) { return count_of(text, "uasync_poll() poll"); }

// A run that returns is always followed by one more: a zero-delay timer stops it in its
// first cycle.
void expect_second_run_works(UASYNC* ua) {
  int ran = 0;
  ASSERT_NE(nullptr, uasync_set_timeout(ua, 0, &ran, count_run));
  ASSERT_NE(nullptr, uasync_set_timeout(ua, 0, ua, stop_loop));
  EXPECT_EQ(0, uasync_run(ua));
  EXPECT_EQ(1, ran);
}

TEST_P(Loop, StopFromACallbackEndsTheRunWhenItsCycleEnds) {
  Udp readable;
  readable.poke();
  StoppingReader reader{.ua = ua};
  void* id = uasync_add_socket(ua, readable.fd, StoppingReader::on_read, nullptr, nullptr, &reader);
  ASSERT_NE(nullptr, id);
  int timer_ran = 0;
  ASSERT_NE(nullptr, uasync_set_timeout(ua, 0, &timer_ran, count_run));
  LogCapture capture;
  EXPECT_EQ(0, uasync_run(ua));
  const std::string text = capture.text();
  EXPECT_EQ(1, reader.calls) << "a second cycle would have reported the socket again";
  EXPECT_EQ(1, timer_ran) << "the stopping cycle still runs the timers that are due";
  EXPECT_EQ(1, cycles_in(text));
  // The stop is used up: the next run cycles again, and its callback stops it again.
  EXPECT_EQ(0, uasync_run(ua));
  EXPECT_EQ(2, reader.calls);
  EXPECT_EQ(0, uasync_remove_socket(ua, id));
}

TEST_P(Loop, StopBeforeTheRunMakesItReturnWithoutACycle) {
  Udp readable;
  readable.poke();
  StoppingReader reader{.ua = ua};
  void* id = uasync_add_socket(ua, readable.fd, StoppingReader::on_read, nullptr, nullptr, &reader);
  ASSERT_NE(nullptr, id);
  uasync_stop(ua);
  uasync_stop(ua);  // requests do not add up: one run uses them all
  EXPECT_EQ(0, uasync_run(ua));
  EXPECT_EQ(0, reader.calls);
  EXPECT_EQ(0, uasync_run(ua));  // stopped by its callback this time
  EXPECT_EQ(1, reader.calls);
  EXPECT_EQ(0, uasync_remove_socket(ua, id));
  expect_second_run_works(ua);
}

TEST(UasyncRun, InstanceThatNothingCanWakeReturnsWhenNothingIsLeft) {
  // With a wakeup pipe, a run with nothing to do waits for a post or a stop (the threaded
  // tests below); without one nothing could ever end that wait.
  UASYNC* ua = make_instance(Backend::kBare);
  ASSERT_NE(nullptr, ua);
  EXPECT_EQ(-1, uasync_run(ua));
  expect_second_run_works(ua);  // a timer is something to wait for
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
}

TEST(UasyncRun, NullAndIncompleteInstancesAreRefused) {
  EXPECT_EQ(-1, uasync_run(nullptr));
  uasync_stop(nullptr);  // ignored
  UASYNC record{};       // never completed: no registry, heap or back end
  EXPECT_EQ(-1, uasync_run(&record));
}

TEST(UasyncStop, KeepsErrnoAndWritesOneWakeupByte) {
  UASYNC* ua = uasync_create();
  ASSERT_NE(nullptr, ua);
  errno = ERANGE;
  uasync_stop(ua);
  EXPECT_EQ(ERANGE, errno) << "a signal handler must not change the interrupted code's errno";
  char bytes[8];
  EXPECT_EQ(1, read(ua->wakeup_pipe[0], bytes, sizeof bytes));
  EXPECT_EQ(0, uasync_run(ua));  // the request stands until a run takes it
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
}

// Runs ua on this thread until uasync_run returns, with a watchdog: when the run has not
// returned after 10 s (a stop whose wakeup was lost), it notes that and stops the loop
// itself, waking it with uasync_wakeup as well, so that the test fails instead of hanging.
struct WatchedRun {
  int result = 0;
  int cycles = 0;
  bool watchdog_fired = false;
};

WatchedRun run_watched(UASYNC* ua) {
  WatchedRun run;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(mu);
    if (!done_cv.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
      run.watchdog_fired = true;
      uasync_stop(ua);
      (void)uasync_wakeup(ua);  // the stop's own byte may be what went missing
    }
  });
  {
    LogCapture capture;
    run.result = uasync_run(ua);
    run.cycles = cycles_in(capture.text());
  }
  {
    std::lock_guard<std::mutex> hold(mu);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  return run;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class UasyncRunThreads : public Loop {};
INSTANTIATE_TEST_SUITE_P(Backends, UasyncRunThreads,
                         testing::Values(Backend::kEpoll, Backend::kPoll), backend_name);

TEST_P(UasyncRunThreads, StopFromAnotherThreadEndsTheWaitOfAnIdleLoop) {
  // Nothing registered and no timer: on epoll uasync_poll(ua, -1) would return at once, but
  // a run waits for what other threads send.
  std::atomic<int> ran{0};
  std::thread other([&] {
    pause_ms(20);  // the loop is waiting by now
    uasync_post(
        ua, [](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &ran);
    uasync_stop(ua);
  });
  const WatchedRun first = run_watched(ua);
  other.join();
  EXPECT_EQ(0, first.result);
  EXPECT_FALSE(first.watchdog_fired);
  EXPECT_EQ(1, ran.load());
  EXPECT_LE(first.cycles, 2) << "the post's cycle, then at most the stop's: no spinning";

  // Again, with a registration that never becomes ready: only the stop's byte ends the wait.
  Udp idle;
  void* id = uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, id);
  std::thread stopper([&] {
    pause_ms(20);
    uasync_stop(ua);
  });
  const WatchedRun second = run_watched(ua);
  stopper.join();
  EXPECT_EQ(0, second.result);
  EXPECT_FALSE(second.watchdog_fired);
  EXPECT_LE(second.cycles, 2) << "at most a byte left by the first run, then the stop's";
  EXPECT_EQ(0, uasync_remove_socket(ua, id));
  expect_second_run_works(ua);
}

UASYNC* g_stop_target = nullptr;
void stop_from_handler(int) { uasync_stop(g_stop_target); }

// The handler runs on the loop's own thread (its wait ends with EINTR) or on another one
// (the wakeup byte ends it).
struct SignalCase {
  const char* name;
  bool on_loop_thread;
};
const SignalCase kSignalCases[] = {{"on_the_loop_thread", true}, {"on_another_thread", false}};

class UasyncStopSignalThreads : public testing::TestWithParam<std::tuple<Backend, SignalCase>> {};

TEST_P(UasyncStopSignalThreads, StopFromASignalHandlerEndsTheRun) {
  const auto [backend, signal_case] = GetParam();
  const size_t blocks_before = u_allocated_blocks();
  UASYNC* ua = make_instance(backend);
  ASSERT_NE(nullptr, ua);
  g_stop_target = ua;
  struct sigaction action {};
  action.sa_handler = stop_from_handler;  // no SA_RESTART
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
  Udp idle;
  void* id = uasync_add_socket(ua, idle.fd, noop_fd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, id);
  const pthread_t loop_thread = pthread_self();
  std::thread sender([&, on_loop = signal_case.on_loop_thread] {
    pause_ms(20);
    if (on_loop) {
      pthread_kill(loop_thread, SIGUSR1);
    } else {
      raise(SIGUSR1);  // handled on this thread
    }
  });
  const WatchedRun run = run_watched(ua);
  sender.join();
  EXPECT_EQ(0, run.result);
  EXPECT_FALSE(run.watchdog_fired);
  EXPECT_LE(run.cycles, 1);
  sigaction(SIGUSR1, &previous, nullptr);
  g_stop_target = nullptr;
  EXPECT_EQ(0, uasync_remove_socket(ua, id));
  expect_second_run_works(ua);
  testing::internal::CaptureStdout();
  uasync_destroy(ua, 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(blocks_before, u_allocated_blocks());
}

std::string signal_case_name(const testing::TestParamInfo<std::tuple<Backend, SignalCase>>& info) {
  return backend_name({std::get<0>(info.param), info.index}) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, UasyncStopSignalThreads,
                         testing::Combine(testing::Values(Backend::kEpoll, Backend::kPoll),
                                          testing::ValuesIn(kSignalCases)),
                         signal_case_name);

}  // namespace
