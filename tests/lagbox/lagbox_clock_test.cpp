// lagbox's clock and descriptors: the loop's timers run after their delay and long before
// ten times it; held datagrams keep their delays across a step of the wall clock an hour
// back and an hour forward (libfaketime moves the process's wall clock and leaves the
// monotonic one alone); and every socket of a running lagbox is close-on-exec.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lagbox_loop.h"
#include "lagbox_test_support.h"

// libfaketime deadlocks while a sanitizer's runtime starts (its clock_gettime is called
// before libfaketime is ready), so the clock-step test runs in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LAGBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LAGBOX_SANITIZED 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

void Fired(void* arg) { *static_cast<Clock::time_point*>(arg) = Clock::now(); }

// A bound generous enough for a loaded machine and tight enough for a loop that waits ten
// times too long: a 150 ms timer runs after 149 ms (deadlines are whole milliseconds) and
// before 1 s, with a socket registered (select() bounded by the timer) and without.
TEST(LagboxLoopTiming, TimerRunsAfterItsDelayAndWellBeforeTenTimesIt) {
  for (const bool with_socket : {false, true}) {
    SCOPED_TRACE(with_socket ? "a quiet socket registered" : "no registration");
    UASYNC* ua = uasync_create();
    ASSERT_NE(nullptr, ua);
    int sv[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    if (with_socket) {
      ASSERT_NE(nullptr, uasync_add_socket(
                             ua, sv[0], [](int, void*) {}, nullptr, nullptr, nullptr));
    }
    Clock::time_point fired{};
    const Clock::time_point start = Clock::now();
    ASSERT_NE(nullptr, uasync_set_timeout(ua, 1500, &fired, Fired));
    for (int i = 0; i < 50 && fired == Clock::time_point{}; ++i) uasync_poll(ua, -1);
    ASSERT_NE(Clock::time_point{}, fired);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fired - start).count();
    EXPECT_GE(ms, 149);
    EXPECT_LT(ms, 1000);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uasync_destroy(ua);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(LagboxLoopTiming, DeadlinesAreOnTheMonotonicClock) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t mono_ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  const uint64_t now = uasync_now_ms();
  EXPECT_GE(now, mono_ms);
  EXPECT_LT(now, mono_ms + 1000);
  UASYNC* ua = uasync_create();
  auto* node = static_cast<timeout_node*>(uasync_set_timeout(ua, 20000, &ts, Fired));
  ASSERT_NE(nullptr, node);
  EXPECT_GE(node->expiration_ms, now + 2000);
  EXPECT_LE(node->expiration_ms, uasync_now_ms() + 2000);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  uasync_destroy(ua);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

const char* FakeTimeLibrary() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
        "/usr/lib64/faketime/libfaketime.so.1"}) {
    struct stat st {};
    if (stat(path, &st) == 0) return path;
  }
  return nullptr;
}

// Runs `date +%s` with the same clock environment: the wall clock the process sees.
long long FakedWallClock(const std::string& env) {
  FILE* p = popen((env + " date +%s").c_str(), "r");
  if (p == nullptr) return -1;
  long long v = -1;
  if (fscanf(p, "%lld", &v) != 1) v = -1;
  pclose(p);
  return v;
}

// Held datagrams with delays of 100 ms to 2 s, one endpoint per delay, while the wall clock
// of lagbox's process steps an hour back or an hour forward: each arrives within its delay
// plus a margin, none early.
TEST(LagboxClockStep, HeldDatagramsKeepTheirDelaysWhenTheWallClockSteps) {
#ifdef LAGBOX_SANITIZED
  GTEST_SKIP() << "libfaketime cannot start beside a sanitizer runtime; the plain build runs this";
#endif
  const char* lib = FakeTimeLibrary();
  if (lib == nullptr) GTEST_SKIP() << "libfaketime is missing (scripts/deps.sh installs faketime)";
  lagbox_test::TempFile offset("+0\n");
  const std::string env_prefix = std::string("LD_PRELOAD=") + lib +
                                 " FAKETIME_TIMESTAMP_FILE=" + offset.path() +
                                 " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1";
  auto write_offset = [&](const char* text) {
    FILE* f = fopen(offset.path().c_str(), "w");
    fputs(text, f);
    fclose(f);
  };
  // The step is real for a process under these settings.
  write_offset("-3600\n");
  const long long back = FakedWallClock(env_prefix);
  write_offset("+0\n");
  ASSERT_NEAR(static_cast<double>(time(nullptr) - 3600), static_cast<double>(back), 5.0);

  const int delays[] = {100, 500, 1000, 2000};
  for (const char* step : {"-3600\n", "+3600\n"}) {
    SCOPED_TRACE(std::string("wall clock step ") + step);
    write_offset("+0\n");
    std::vector<unsigned> listen;
    std::vector<int> rx;
    std::string config;
    for (int d : delays) {
      const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
      ASSERT_NE(0u, forward);
      rx.push_back(lagbox_test::BindUdp(forward));
      ASSERT_GE(rx.back(), 0);
      listen.push_back(forward + 10000);
      config += "[127.0.0.1:" + std::to_string(forward + 10000) +
                "]\nprob=100, delay=" + std::to_string(d) + "\n";
    }
    lagbox_test::TempFile file(config);
    // The environment reaches lagbox through a shell: LagboxRun execs it directly.
    const std::string script = "exec env " + env_prefix + " " + LAGBOX_PATH + " " + file.path();
    lagbox_test::LagboxRun run;
    ASSERT_TRUE(run.StartShell(script));
    ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop")) << run.Stderr();
    const int tx = lagbox_test::BindUdp(0);
    Clock::time_point sent[4];
    for (size_t i = 0; i < 4; ++i) {
      sent[i] = Clock::now();
      ASSERT_TRUE(lagbox_test::SendTo(tx, listen[i], "held", 4));
    }
    ASSERT_TRUE(run.WaitForOutput("Applying delay", 4, 2000));
    write_offset(step);  // within the first 100 ms: every datagram is still held
    for (size_t i = 0; i < 4; ++i) {
      std::vector<unsigned char> buf;
      const int margin = 600;
      const auto left =
          delays[i] + margin -
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent[i]).count();
      ASSERT_EQ(4, lagbox_test::RecvWithin(rx[i], &buf, static_cast<int>(std::max<long>(left, 0))))
          << "the " << delays[i] << " ms datagram did not arrive in time";
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent[i]).count();
      EXPECT_GE(took, delays[i] - 1) << "the " << delays[i] << " ms datagram came early";
    }
    close(tx);
    for (int fd : rx) close(fd);
  }
}

// The flags line of /proc/PID/fdinfo/FD (octal) of every socket of a running lagbox.
TEST(LagboxDescriptors, EverySocketOfARunningLagboxIsCloseOnExec) {
  const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
  ASSERT_NE(0u, forward);
  lagbox_test::TempFile config(
      "[127.0.0.1:" + std::to_string(forward + 10000) +
      "]\nprob=100, delay=0\n[127.0.0.1:" + std::to_string(forward + 10001) + "]\n");
  // What this process holds (a pipe of whoever started it, say) lagbox inherits: not its own.
  std::set<std::string> inherited;
  if (DIR* self = opendir("/proc/self/fd")) {
    for (dirent* e = readdir(self); e != nullptr; e = readdir(self)) {
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0) inherited.insert(target);
    }
    closedir(self);
  }
  for (const bool options : {false, true}) {
    lagbox_test::LagboxRun run;
    std::vector<std::string> argv{"lagbox"};
    if (options) argv.insert(argv.end(), {"--quiet", "--stats", "60", "--reload"});
    argv.push_back(config.path());
    ASSERT_TRUE(run.Start(argv));
    ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop")) << run.Stderr();
    const std::string fd_dir = "/proc/" + std::to_string(run.pid()) + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    ASSERT_NE(nullptr, d);
    int sockets = 0;
    int pipes = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = fd_dir + "/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      const std::string what = target;
      const bool is_socket = what.rfind("socket:", 0) == 0;
      const bool is_pipe = what.rfind("pipe:", 0) == 0;
      if ((!is_socket && !is_pipe) || inherited.count(what) != 0) continue;
      sockets += is_socket;
      pipes += is_pipe;
      const std::string info =
          lagbox_test::ReadFile("/proc/" + std::to_string(run.pid()) + "/fdinfo/" + e->d_name);
      const size_t at = info.find("flags:");
      ASSERT_NE(std::string::npos, at) << info;
      const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
      EXPECT_NE(0u, flags & O_CLOEXEC) << what << " flags " << std::oct << flags;
    }
    closedir(d);
    EXPECT_EQ(2, sockets);
    EXPECT_EQ(options ? 2 : 0, pipes);  // the signal pipe's two ends
  }
}

}  // namespace
