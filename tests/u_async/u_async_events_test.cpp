// The loop's periodic timers, signals as loop events and health figures. Part of u_async_test
// (the same executable, so the shuffled runs of the suite run these too); every test leaves
// the process's signal mask and dispositions as it found them.
#include <gtest/gtest.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/child_process.h"
#include "../common/log_capture.h"
#include "clock_step_run.h"
#include "mem/mem_internal.h"
#include "u_async/u_async_internal.h"

namespace {

using haldo_test::LogCapture;

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

enum class Backend { kEpoll, kPoll };

std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kEpoll ? "Epoll" : "Poll";
}

// The calling thread's mask and the dispositions of the signals these tests use: equal
// before and after every test.
struct SignalState {
  sigset_t mask;
  struct sigaction actions[3];
  static constexpr int kSignals[3] = {SIGHUP, SIGTERM, SIGUSR2};
  SignalState() {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], nullptr, &actions[i]);
  }
  void expect_same(const SignalState& other) const {
    for (int i = 0; i < 3; ++i) {
      const int s = kSignals[i];
      EXPECT_EQ(sigismember(&mask, s), sigismember(&other.mask, s)) << "mask of signal " << s;
      EXPECT_EQ(reinterpret_cast<void*>(actions[i].sa_handler),
                reinterpret_cast<void*>(other.actions[i].sa_handler))
          << "disposition of signal " << s;
    }
  }
};

// One instance per test on the back end of the parameter; TearDown destroys it (its report
// kept in report_) and checks that every tracked block and the signal state are as before.
class Events : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    blocks_before_ = u_allocated_blocks();
    ua = uasync_create_backend(GetParam() == Backend::kEpoll ? 1 : 0);
    ASSERT_NE(nullptr, ua);
  }
  void TearDown() override {
    if (ua != nullptr) destroy();
    EXPECT_EQ(blocks_before_, u_allocated_blocks());
    signals_before_.expect_same(SignalState());
  }
  void destroy() {
    testing::internal::CaptureStdout();
    uasync_destroy(ua, 0);
    report_ = testing::internal::GetCapturedStdout();
    ua = nullptr;
  }
  std::vector<size_t> stats() const {
    std::vector<size_t> s(4);
    uasync_get_stats(ua, &s[0], &s[1], &s[2], &s[3]);
    return s;
  }
  size_t own_sockets() const { return GetParam() == Backend::kPoll ? 1 : 0; }
  // Polls until done() or limit_ms have passed; false on the limit.
  template <typename Done>
  bool poll_until(Done done, int limit_ms = 5000) {
    const int64_t until = now_us() + int64_t{limit_ms} * 1000;
    while (!done()) {
      if (now_us() > until) return false;
      uasync_poll(ua, 10);
    }
    return true;
  }
  UASYNC* ua = nullptr;
  std::string report_;

 private:
  size_t blocks_before_ = 0;
  SignalState signals_before_;
};

// ---- Periodic timers ---------------------------------------------------------------------

class UasyncInterval : public Events {};
INSTANTIATE_TEST_SUITE_P(Backends, UasyncInterval, testing::Values(Backend::kEpoll, Backend::kPoll),
                         backend_name);

void count_run(void* arg) { ++*static_cast<int*>(arg); }

TEST_P(UasyncInterval, RefusesBadArgumentsAndTellsOneShotTimersApart) {
  int runs = 0;
  EXPECT_EQ(nullptr, uasync_set_interval(ua, 10, &runs, nullptr));
  EXPECT_EQ(nullptr, uasync_set_interval(ua, 0, &runs, count_run));
  EXPECT_EQ(nullptr, uasync_set_interval(ua, -10, &runs, count_run));
  EXPECT_EQ(nullptr, uasync_set_interval(nullptr, 10, &runs, count_run));
  EXPECT_EQ((std::vector<size_t>{0, 0, own_sockets(), 0}), stats());
  void* once = uasync_set_timeout(ua, 10000, &runs, count_run);
  uint64_t n = 7;
  EXPECT_EQ(-1, uasync_get_interval_counts(ua, once, &n, nullptr));
  EXPECT_EQ(-1, uasync_get_interval_counts(ua, nullptr, &n, nullptr));
  EXPECT_EQ(7u, n);
  void* every = uasync_set_interval(ua, 10000, &runs, count_run);
  EXPECT_EQ(0, uasync_get_interval_counts(ua, every, &n, nullptr));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(-1, uasync_get_interval_counts(nullptr, every, &n, nullptr));
  EXPECT_EQ(0, uasync_cancel_timeout(ua, once));
  EXPECT_EQ(0, uasync_cancel_timeout(ua, every));
}

// What each run saw: when it ran and which period it stood for.
struct Grid {
  UASYNC* ua = nullptr;
  void* id = nullptr;
  std::vector<int64_t> at_us;
  std::vector<uint64_t> period;  // runs + skipped at the run: the period it ran for
  std::vector<uint64_t> skipped;
  int hold_ms = 0;  // the first run holds the loop this long
  int cancel_at = 0;
  int cancel_result = 1;
  int64_t set_from = 0, set_to = 0;  // the clock before and after the timer was set

  void start(UASYNC* loop, int interval_tb);
};

void on_grid(void* arg) {
  auto* g = static_cast<Grid*>(arg);
  uint64_t runs = 0, skipped = 0;
  ASSERT_EQ(0, uasync_get_interval_counts(g->ua, g->id, &runs, &skipped));
  g->at_us.push_back(now_us());
  g->period.push_back(runs + skipped);
  g->skipped.push_back(skipped);
  EXPECT_EQ(g->at_us.size(), runs);
  if (g->hold_ms > 0 && g->at_us.size() == 1) pause_ms(g->hold_ms);
  if (g->cancel_at > 0 && static_cast<int>(g->at_us.size()) == g->cancel_at)
    g->cancel_result = uasync_cancel_timeout(g->ua, g->id);
}

// Sets the periodic timer that on_grid records into this grid.
void Grid::start(UASYNC* loop, int interval_tb) {
  ua = loop;
  set_from = now_us();
  id = uasync_set_interval(loop, interval_tb, this, on_grid);
  set_to = now_us();
}

// Run n stands for period n of the grid start + n x interval: never more than the loop's
// millisecond early, and however late a run comes, its period is at most two behind the
// latest one due, so the count of periods follows the clock and not the number of callbacks.
void expect_on_grid(const Grid& g, int64_t interval_us) {
  ASSERT_FALSE(g.at_us.empty());
  for (size_t i = 0; i < g.at_us.size(); ++i) {
    SCOPED_TRACE(i);
    const auto n = static_cast<int64_t>(g.period[i]);
    if (i > 0) {
      EXPECT_GT(g.period[i], g.period[i - 1]);
    }
    EXPECT_GE(g.at_us[i], g.set_from + n * interval_us - 1000) << "early";
    // Up to two periods late before a skip; generous beyond that: the callback may start a
    // little after the cycle's clock reading.
    EXPECT_LE(g.at_us[i], g.set_to + (n + 2) * interval_us + 20000) << "periods behind the clock";
  }
}

TEST_P(UasyncInterval, RunsOnAFixedGridWhateverTheCallbacksTake) {
  Grid g;
  g.start(ua, 20);  // 2 ms
  ASSERT_NE(nullptr, g.id);
  ASSERT_TRUE(poll_until([&] { return g.at_us.size() >= 100; }));
  expect_on_grid(g, 2000);
  // A re-arm from each callback would lose a period for every late cycle; the grid keeps
  // runs + skipped equal to the periods passed.
  const int64_t elapsed = g.at_us.back() - g.set_from;
  EXPECT_NEAR(static_cast<double>(g.period.back()), static_cast<double>(elapsed) / 2000.0, 11.0);
  EXPECT_EQ((std::vector<size_t>{1, 0, own_sockets(), 0}), stats()) << "one node for every run";
  EXPECT_EQ(0, uasync_cancel_timeout(ua, g.id));
}

// A re-arm from the callback loses the rest of a millisecond at every run (8 % of a 1 ms
// timer); the grid loses nothing. The exact figure is loop_bench's; the bound here is generous.
TEST_P(UasyncInterval, OneMillisecondTimerKeepsUpWithTheClockForASecond) {
  int runs = 0;
  const int64_t from = now_us();
  void* id = uasync_set_interval(ua, UASYNC_TB_PER_MS, &runs, count_run);
  while (now_us() - from < 1000000) uasync_poll(ua, -1);
  uint64_t counted = 0, skipped = 0;
  ASSERT_EQ(0, uasync_get_interval_counts(ua, id, &counted, &skipped));
  EXPECT_EQ(static_cast<uint64_t>(runs), counted);
  EXPECT_NEAR(1000.0, static_cast<double>(counted + skipped), 10.0) << "periods passed";
  EXPECT_GE(runs, 800) << "skipped " << skipped;
  EXPECT_EQ(0, uasync_cancel_timeout(ua, id));
}

TEST_P(UasyncInterval, HeldUpLoopRunsOnceThenFollowsTheScheduleWithoutABurst) {
  Grid g;
  g.start(ua, 10);  // 1 ms
  pause_ms(50);     // the loop held 50 ms
  const int64_t held_until = now_us();
  uasync_poll(ua, 0);
  ASSERT_EQ(1u, g.at_us.size()) << "one run for the 50 periods due, not a burst";
  const auto held_ms = (held_until - g.set_from) / 1000;
  EXPECT_GE(g.skipped[0], 49u);
  EXPECT_LE(static_cast<int64_t>(g.skipped[0]), held_ms + 1);
  uasync_poll(ua, 0);  // the next period lies ahead: nothing, or one run if 1 ms went by
  EXPECT_LE(g.at_us.size(), 2u);
  ASSERT_TRUE(poll_until([&] { return g.at_us.size() >= 20; }));
  expect_on_grid(g, 1000);
}

TEST_P(UasyncInterval, CancelFromItsOwnCallbackReleasesTheNodeWhenTheCallbackReturns) {
  Grid g;
  g.cancel_at = 3;
  g.start(ua, 10);
  ASSERT_TRUE(poll_until([&] { return g.at_us.size() >= 3; }));
  EXPECT_EQ(0, g.cancel_result);
  EXPECT_EQ((std::vector<size_t>{1, 1, own_sockets(), 0}), stats());
  const int64_t until = now_us() + 30000;
  while (now_us() < until) uasync_poll(ua, 10);
  EXPECT_EQ(3u, g.at_us.size());
  EXPECT_EQ(-1, uasync_cancel_timeout(ua, g.id));
}

TEST_P(UasyncInterval, CancelBeforeTheFirstRunRunsNothingAndTheHeapReleasesIt) {
  int runs = 0;
  void* id = uasync_set_interval(ua, 10, &runs, count_run);
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(0, uasync_cancel_timeout(ua, id));
  EXPECT_EQ(-1, uasync_get_interval_counts(ua, id, nullptr, nullptr));
  EXPECT_EQ((std::vector<size_t>{1, 0, own_sockets(), 0}), stats()) << "held until the root";
  pause_ms(5);
  uasync_poll(ua, 0);
  EXPECT_EQ(0, runs);
  EXPECT_EQ((std::vector<size_t>{1, 1, own_sockets(), 0}), stats());
}

TEST_P(UasyncInterval, PendingPeriodicTimersAreListedAndReleasedByDestroy) {
  int runs = 0;
  auto* a = static_cast<timeout_node*>(uasync_set_interval(ua, 10, &runs, count_run));
  auto* b = static_cast<timeout_node*>(uasync_set_interval(ua, 50000, &runs, count_run));
  void* c = uasync_set_interval(ua, 20000, &runs, count_run);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(0, uasync_cancel_timeout(ua, c));
  ASSERT_TRUE(poll_until([&] { return runs >= 3; }));
  const std::string next_a = std::to_string(a->expiration_ms);
  LogCapture log(DEBUG_LEVEL_ERROR);
  uasync_destroy(ua, 0);
  ua = nullptr;
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("   Timer Statistics: allocated=3, u_freed=0, active=3\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("   Timer: node=" + PointerText(a) +
                                         ", expires=" + next_a + " ms, cancelled=0\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("   Timer: node=" + PointerText(b) + ", expires="));
  EXPECT_NE(std::string::npos, text.find("   Active timers in heap: 2\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Memory leaks detected before cleanup: timers 3/0"));
  EXPECT_EQ(std::string::npos, text.find("after cleanup")) << "balanced after the clean-up";
}

// A step of the wall clock moves no period: tests/clock_step_child runs under libfaketime
// (its wall clock follows an offset file, its monotonic clock is left alone), steps the wall
// clock an hour with a 100 ms periodic timer pending, and says how the timer went on.

class UasyncIntervalClockStep : public testing::TestWithParam<int> {};

TEST_P(UasyncIntervalClockStep, PeriodicTimerKeepsItsScheduleAcrossTheStep) {
  if (const char* why = haldo_test::clock_step_skip_reason()) GTEST_SKIP() << why;
  const ChildResult child = haldo_test::run_clock_step_child("interval_step_test", GetParam());
  ASSERT_EQ(0, child.exit_status) << child.out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(child.out, m, std::regex(R"(^stepped (-?\d+)$)", std::regex::multiline)));
  EXPECT_NEAR(GetParam(), std::stoi(m[1]), 2) << "the child saw no step\n" << child.out;
  ASSERT_TRUE(
      std::regex_search(child.out, m,
                        std::regex(R"(^interval 100 runs (\d+) skipped (\d+) last ([0-9.]+)$)",
                                   std::regex::multiline)))
      << child.out;
  const int runs = std::stoi(m[1]);
  const int skipped = std::stoi(m[2]);
  const double last = std::stod(m[3]);
  // The child waits about 2 s for its one-shot timers: some twenty periods, none an hour's.
  EXPECT_GE(last, 1900.0) << child.out;
  EXPECT_NEAR(last / 100.0, runs + skipped, 1.0) << child.out;
  EXPECT_LE(skipped, 2) << child.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, UasyncIntervalClockStep, testing::Values(-3600, 3600),
                         [](const testing::TestParamInfo<int>& row) {
                           return std::string(row.param < 0 ? "BackAnHour" : "ForwardAnHour");
                         });

// ---- Health figures ----------------------------------------------------------------------

class UasyncMetrics : public Events {};
INSTANTIATE_TEST_SUITE_P(Backends, UasyncMetrics, testing::Values(Backend::kEpoll, Backend::kPoll),
                         backend_name);

void sleep_20ms(void*) { pause_ms(20); }
void sleep_20ms_fd(int fd, void*) {
  char byte;
  (void)!read(fd, &byte, 1);
  pause_ms(20);
}

uasync_metrics_t metrics_of(UASYNC* ua) {
  uasync_metrics_t m{};
  EXPECT_EQ(0, uasync_get_metrics(ua, &m));
  return m;
}

TEST_P(UasyncMetrics, RefusesNullArguments) {
  uasync_metrics_t m{};
  EXPECT_EQ(-1, uasync_get_metrics(nullptr, &m));
  EXPECT_EQ(-1, uasync_get_metrics(ua, nullptr));
  const uasync_metrics_t fresh = metrics_of(ua);
  EXPECT_EQ(0u, fresh.cycles);
  EXPECT_EQ(0u, fresh.callback_us);
  EXPECT_EQ(UASYNC_CALLBACK_NONE, fresh.longest_kind);
}

// A slow callback of each kind shows as the longest, once; idle polls add wait time only.
TEST_P(UasyncMetrics, SlowCallbackShowsAsTheLongestOfItsKindAndIdleTimeAsWaiting) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  void* sock = uasync_add_socket(ua, fds[0], sleep_20ms_fd, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, sock);
  struct Case {
    const char* what;
    int kind;
    std::function<void()> load;
  };
  const Case cases[] = {
      {"timer", UASYNC_CALLBACK_TIMER, [&] { uasync_set_timeout(ua, 0, nullptr, sleep_20ms); }},
      {"socket", UASYNC_CALLBACK_SOCKET, [&] { ASSERT_EQ(1, write(fds[1], "x", 1)); }},
      {"posted", UASYNC_CALLBACK_POSTED, [&] { uasync_post(ua, sleep_20ms, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)metrics_of(ua);  // a new longest from here
    const uasync_metrics_t before = metrics_of(ua);
    c.load();
    uasync_poll(ua, 0);
    const uasync_metrics_t after = metrics_of(ua);
    EXPECT_EQ(before.cycles + 1, after.cycles);
    EXPECT_GE(after.longest_callback_us, 20000u);
    EXPECT_LT(after.longest_callback_us, 20000000u);
    EXPECT_EQ(1u, after.longest_callbacks);
    EXPECT_EQ(c.kind, after.longest_kind);
    EXPECT_GE(after.callback_us - before.callback_us, 20000u);
    const uasync_metrics_t next = metrics_of(ua);
    EXPECT_EQ(0u, next.longest_callback_us) << "since the last read";
    EXPECT_EQ(UASYNC_CALLBACK_NONE, next.longest_kind);
  }
  // Idle: three bounded polls of 10 ms with nothing to do.
  const uasync_metrics_t before = metrics_of(ua);
  for (int i = 0; i < 3; ++i) uasync_poll(ua, 100);
  const uasync_metrics_t after = metrics_of(ua);
  EXPECT_EQ(before.cycles + 3, after.cycles);
  EXPECT_GE(after.wait_us - before.wait_us, 25000u);
  EXPECT_EQ(before.callback_us, after.callback_us);
  EXPECT_EQ(UASYNC_CALLBACK_NONE, after.longest_kind);
  EXPECT_EQ(0, uasync_remove_socket(ua, sock));
  close(fds[0]);
  close(fds[1]);
}

TEST_P(UasyncMetrics, CountsPendingTimersAndWaitingTasks) {
  int runs = 0;
  void* a = uasync_set_timeout(ua, 50000, &runs, count_run);
  void* b = uasync_set_timeout(ua, 50000, &runs, count_run);
  void* every = uasync_set_interval(ua, 50000, &runs, count_run);
  ASSERT_EQ(0, uasync_cancel_timeout(ua, b));
  uasync_post(ua, count_run, &runs);
  uasync_post(ua, count_run, &runs);
  uasync_metrics_t m = metrics_of(ua);
  EXPECT_EQ(2u, m.timers_pending) << "the cancelled one is not";
  EXPECT_EQ(2u, m.posted_waiting);
  uasync_poll(ua, 0);
  m = metrics_of(ua);
  EXPECT_EQ(2, runs);
  EXPECT_EQ(0u, m.posted_waiting);
  EXPECT_EQ(2u, m.timers_pending);
  EXPECT_EQ(0, uasync_cancel_timeout(ua, a));
  EXPECT_EQ(0, uasync_cancel_timeout(ua, every));
  uasync_poll(ua, 0);
  EXPECT_EQ(0u, metrics_of(ua).timers_pending);
}

// uasync_run ends a cycle's timers at the next cycle's first reading: the wait that follows
// is not theirs, nor is what the caller does after the run.
struct RunLoad {
  UASYNC* ua;
  int step = 0;
};
void run_load(void* arg) {
  auto* load = static_cast<RunLoad*>(arg);
  if (load->step++ == 0) {
    pause_ms(20);
    uasync_set_timeout(load->ua, 2000, load, run_load);  // 200 ms of waiting
  } else {
    uasync_stop(load->ua);
  }
}

TEST_P(UasyncMetrics, UnderUasyncRunTimersEndAtTheNextReadingAndAtTheReturn) {
  RunLoad load{ua};
  uasync_set_timeout(ua, 0, &load, run_load);
  ASSERT_EQ(0, uasync_run(ua));
  const uasync_metrics_t ran = metrics_of(ua);
  EXPECT_EQ(UASYNC_CALLBACK_TIMER, ran.longest_kind);
  EXPECT_GE(ran.longest_callback_us, 20000u);
  EXPECT_LT(ran.longest_callback_us, 150000u) << "the 200 ms wait counted as the timer's";
  EXPECT_GE(ran.wait_us, 150000u);
  pause_ms(20);
  const uasync_metrics_t after = metrics_of(ua);
  EXPECT_EQ(ran.callback_us, after.callback_us) << "the caller's time after the run";
  EXPECT_GE(after.wait_us - ran.wait_us, 15000u);
}

// The wakeup pipe is the loop's own: a wakeup with no task behind it runs no callback.
TEST_P(UasyncMetrics, BareWakeupIsNoCallback) {
  (void)metrics_of(ua);
  ASSERT_EQ(0, uasync_wakeup(ua));
  uasync_poll(ua, 0);
  const uasync_metrics_t m = metrics_of(ua);
  EXPECT_EQ(UASYNC_CALLBACK_NONE, m.longest_kind);
  EXPECT_EQ(0u, m.longest_callbacks);
}

// Two timers of one cycle make one stretch: the longest is their sum, and says so.
TEST_P(UasyncMetrics, TimersOfOneCycleMakeOneStretch) {
  uasync_set_timeout(ua, 0, nullptr, sleep_20ms);
  uasync_set_timeout(ua, 0, nullptr, sleep_20ms);
  uasync_poll(ua, 0);
  const uasync_metrics_t m = metrics_of(ua);
  EXPECT_EQ(2u, m.longest_callbacks);
  EXPECT_GE(m.longest_callback_us, 40000u);
  EXPECT_EQ(UASYNC_CALLBACK_TIMER, m.longest_kind);
}

// ---- Signals as loop events ----------------------------------------------------------------

class UasyncSignalThreads : public Events {};
INSTANTIATE_TEST_SUITE_P(Backends, UasyncSignalThreads,
                         testing::Values(Backend::kEpoll, Backend::kPoll), backend_name);

// What the callbacks saw, per signal.
struct Seen {
  int hup = 0, term = 0, usr2 = 0;
  bool on_other_thread = false;
  pthread_t loop = pthread_self();
  UASYNC* ua = nullptr;
  void* remove_id = nullptr;  // the callback removes this registration
  int remove_result = 1;
};

void on_signal(int signo, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  if (pthread_equal(seen->loop, pthread_self()) == 0) seen->on_other_thread = true;
  if (signo == SIGHUP) ++seen->hup;
  if (signo == SIGTERM) ++seen->term;
  if (signo == SIGUSR2) ++seen->usr2;
  if (seen->remove_id != nullptr) {
    seen->remove_result = uasync_remove_signal(seen->ua, seen->remove_id);
    seen->remove_id = nullptr;
  }
}

// SIGHUP and SIGTERM registered with on_signal, both counted in seen.
void add_hup_and_term(UASYNC* ua, Seen* seen, void** hup, void** term) {
  *hup = uasync_add_signal(ua, SIGHUP, on_signal, seen);
  *term = uasync_add_signal(ua, SIGTERM, on_signal, seen);
  ASSERT_NE(nullptr, *hup);
  ASSERT_NE(nullptr, *term);
}

struct Sender {
  const char* what;
  void (*send)(int signo);
};

const Sender kSenders[] = {
    {"another_process",
     [](int signo) {
       const pid_t parent = getpid();
       const pid_t child = fork();
       if (child == 0) {
         kill(parent, signo);
         _exit(0);
       }
       int status = 0;
       waitpid(child, &status, 0);
     }},
    // A thread that has not blocked the signal: the kernel may hand it that thread.
    {"another_thread", [](int signo) { std::thread([signo] { kill(getpid(), signo); }).join(); }},
    {"another_thread_that_blocked_it",
     [](int signo) {
       std::thread([signo] {
         EXPECT_EQ(0, uasync_block_claimed_signals());
         kill(getpid(), signo);
       }).join();
     }},
};

TEST_P(UasyncSignalThreads, SignalFromAnotherProcessOrThreadRunsItsCallbackOnTheLoopThread) {
  Seen seen;
  void *hup = nullptr, *term = nullptr;
  ASSERT_NO_FATAL_FAILURE(add_hup_and_term(ua, &seen, &hup, &term));
  int sent = 0;
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.what);
    sender.send(SIGHUP);
    sender.send(SIGTERM);
    ++sent;
    EXPECT_TRUE(poll_until([&] { return seen.hup == sent && seen.term == sent; }))
        << "SIGHUP " << seen.hup << ", SIGTERM " << seen.term;
  }
  EXPECT_FALSE(seen.on_other_thread);
  EXPECT_EQ(0, uasync_remove_signal(ua, hup));
  EXPECT_EQ(0, uasync_remove_signal(ua, term));
  EXPECT_EQ(-1, uasync_remove_signal(ua, term)) << "gone";
}

TEST_P(UasyncSignalThreads, TwoSignalsPendingTogetherRunInOneCycle) {
  Seen seen;
  void *hup = nullptr, *term = nullptr;
  ASSERT_NO_FATAL_FAILURE(add_hup_and_term(ua, &seen, &hup, &term));
  uasync_metrics_t before{}, after{};
  ASSERT_EQ(0, uasync_get_metrics(ua, &before));
  pthread_kill(pthread_self(), SIGTERM);  // blocked here: both wait for the loop
  pthread_kill(pthread_self(), SIGHUP);
  uasync_poll(ua, 0);
  ASSERT_EQ(0, uasync_get_metrics(ua, &after));
  EXPECT_EQ(1, seen.hup);
  EXPECT_EQ(1, seen.term);
  EXPECT_EQ(before.cycles + 1, after.cycles);
  EXPECT_EQ(UASYNC_CALLBACK_SOCKET, after.longest_kind);
  EXPECT_EQ(0, uasync_remove_signal(ua, hup));
  EXPECT_EQ(0, uasync_remove_signal(ua, term));
}

std::atomic<int> g_usr2_handled{0};
void count_usr2(int) { g_usr2_handled.fetch_add(1); }

// The state the daemon had before: mask and disposition come back exactly; an ignored
// signal is still delivered while registered.
struct PriorState {
  const char* what;
  bool blocked;
  void (*handler)(int);
};

TEST_P(UasyncSignalThreads, UnregisterRestoresTheMaskAndTheDisposition) {
  const PriorState priors[] = {{"default_unblocked", false, SIG_DFL},
                               {"ignored_blocked", true, SIG_IGN},
                               {"handled_unblocked", false, count_usr2}};
  struct sigaction original {};
  ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &original));
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  for (const PriorState& prior : priors) {
    SCOPED_TRACE(prior.what);
    struct sigaction set {};
    set.sa_handler = prior.handler;
    sigemptyset(&set.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &set, nullptr));
    pthread_sigmask(prior.blocked ? SIG_BLOCK : SIG_UNBLOCK, &usr2, nullptr);

    Seen seen;
    void* id = uasync_add_signal(ua, SIGUSR2, on_signal, &seen);
    ASSERT_NE(nullptr, id);
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(1, sigismember(&now, SIGUSR2));
    pthread_kill(pthread_self(), SIGUSR2);
    EXPECT_TRUE(poll_until([&] { return seen.usr2 == 1; }));
    EXPECT_EQ(0, uasync_remove_signal(ua, id));

    struct sigaction after {};
    sigaction(SIGUSR2, nullptr, &after);
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void*>(prior.handler), reinterpret_cast<void*>(after.sa_handler));
    EXPECT_EQ(prior.blocked ? 1 : 0, sigismember(&now, SIGUSR2));
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  }
  ASSERT_EQ(0, sigaction(SIGUSR2, &original, nullptr));
}

TEST_P(UasyncSignalThreads, CallbackMayRemoveItsOwnRegistrationAndTheOldHandlerTakesOver) {
  struct sigaction handler {
  }, original{};
  handler.sa_handler = count_usr2;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &handler, &original));
  g_usr2_handled = 0;
  Seen seen;
  seen.ua = ua;
  void* id = uasync_add_signal(ua, SIGUSR2, on_signal, &seen);
  ASSERT_NE(nullptr, id);
  seen.remove_id = id;
  pthread_kill(pthread_self(), SIGUSR2);
  EXPECT_TRUE(poll_until([&] { return seen.usr2 == 1; }));
  EXPECT_EQ(0, seen.remove_result);
  EXPECT_EQ(0, g_usr2_handled.load());
  pthread_kill(pthread_self(), SIGUSR2);  // unblocked again: the daemon's handler runs
  EXPECT_EQ(1, g_usr2_handled.load());
  EXPECT_EQ(1, seen.usr2);
  ASSERT_EQ(0, sigaction(SIGUSR2, &original, nullptr));
}

TEST_P(UasyncSignalThreads, SecondClaimOfASignalIsRefusedWithAClearError) {
  UASYNC* other = uasync_create();
  ASSERT_NE(nullptr, other);
  Seen seen;
  void* mine = uasync_add_signal(ua, SIGHUP, on_signal, &seen);
  ASSERT_NE(nullptr, mine);
  {
    LogCapture log(DEBUG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(nullptr, uasync_add_signal(other, SIGHUP, on_signal, &seen));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(nullptr, uasync_add_signal(ua, SIGHUP, on_signal, &seen)) << "nor twice on one";
    const std::string text = log.text();
    EXPECT_NE(std::string::npos,
              text.find("uasync_add_signal: signal 1 is already registered on instance " +
                        PointerText(ua)))
        << text;
  }
  EXPECT_EQ(-1, uasync_remove_signal(other, mine)) << "not other's";
  for (int bad : {0, -1, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, 32, 65}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(nullptr, uasync_add_signal(ua, bad, on_signal, &seen));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(nullptr, uasync_add_signal(ua, SIGTERM, nullptr, &seen));
  EXPECT_EQ(nullptr, uasync_add_signal(nullptr, SIGTERM, on_signal, &seen));
  EXPECT_EQ(-1, uasync_remove_signal(ua, nullptr));
  EXPECT_EQ(0, uasync_remove_signal(ua, mine));
  void* theirs = uasync_add_signal(other, SIGHUP, on_signal, &seen);
  EXPECT_NE(nullptr, theirs) << "free again once removed";
  EXPECT_EQ(0, uasync_remove_signal(other, theirs));
  testing::internal::CaptureStdout();
  uasync_destroy(other, 0);
  (void)testing::internal::GetCapturedStdout();
}

TEST_P(UasyncSignalThreads, RegistrationCountsAsASocketAndDestroyEndsIt) {
  Seen seen;
  ASSERT_NE(nullptr, uasync_add_signal(ua, SIGHUP, on_signal, &seen));
  EXPECT_EQ((std::vector<size_t>{0, 0, own_sockets() + 1, 0}), stats());
  LogCapture log(DEBUG_LEVEL_ERROR);
  uasync_destroy(ua, 0);  // with the registration left: ended like uasync_remove_signal
  ua = nullptr;
  const std::string text = log.text();
  const std::string n = std::to_string(own_sockets() + 1);
  EXPECT_NE(std::string::npos,
            text.find("   Socket Statistics: allocated=" + n + ", u_freed=0, active=" + n + "\n"));
  EXPECT_NE(std::string::npos, text.find("   Total active sockets: " + n + "\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("Memory leaks detected before cleanup: timers 0/0, sockets " + n + "/0"));
  EXPECT_EQ(std::string::npos, text.find("after cleanup"));
  // TearDown checks that SIGHUP's mask and disposition are back.
}

// The blocked mask survives fork and exec: a program the daemon starts would begin with
// SIGTERM blocked. uasync_reset_signals_for_exec, between fork and exec, gives it a fresh
// process's mask and dispositions.
TEST_P(UasyncSignalThreads, ExecdChildGetsTheDefaultMaskAndDispositionThroughTheReset) {
  Seen seen;
  void *hup = nullptr, *term = nullptr;
  ASSERT_NO_FATAL_FAILURE(add_hup_and_term(ua, &seen, &hup, &term));
  const uint64_t ours = (uint64_t{1} << (SIGHUP - 1)) | (uint64_t{1} << (SIGTERM - 1));
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "plain fork and exec");
    const ChildResult child = RunInChild([reset] {
      if (reset) uasync_reset_signals_for_exec();
      execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
      _exit(127);
    });
    ASSERT_EQ(0, child.exit_status);
    std::istringstream lines(child.out);
    std::string line;
    uint64_t blocked = ~uint64_t{0}, ignored = ~uint64_t{0}, caught = ~uint64_t{0};
    while (std::getline(lines, line)) {
      const auto hex = [&](const char* name, uint64_t* out) {
        if (line.rfind(name, 0) == 0)
          *out = std::stoull(line.substr(std::strlen(name)), nullptr, 16);
      };
      hex("SigBlk:", &blocked);
      hex("SigIgn:", &ignored);
      hex("SigCgt:", &caught);
    }
    EXPECT_EQ(0u, ignored & ours);
    EXPECT_EQ(0u, caught & ours);
    EXPECT_EQ(reset ? 0u : ours, blocked & ours);
  }
  EXPECT_EQ(0, uasync_remove_signal(ua, hup));
  EXPECT_EQ(0, uasync_remove_signal(ua, term));
}

}  // namespace
