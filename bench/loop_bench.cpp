// Event loop costs: zero-delay timers, cancellation, one idle poll cycle per back end with
// idle sockets registered, and cross-thread posts.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target loop_bench && build/release/bench/loop_bench
#include <benchmark/benchmark.h>
#include <haldo/u_async.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "quiet_destroy.h"
#include "u_async/u_async_internal.h"

namespace {

void count_timer(void* arg) { ++*static_cast<int64_t*>(arg); }
void never_called(int, void*) {}

using bench::destroy_quietly;

// 1000 sockets and the benchmark's own descriptors need more than the usual soft limit of
// 1024: raise it to the hard limit.
bool raise_fd_limit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= wanted;
}

// Sets N zero-delay timers and runs one poll cycle, which fires them all.
void BM_ZeroTimersSetAndFire(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  UASYNC* ua = uasync_create();
  int64_t fired = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) uasync_set_timeout(ua, 0, &fired, count_timer);
    uasync_poll(ua, 0);
  }
  if (fired != n * static_cast<int64_t>(state.iterations())) state.SkipWithError("timers lost");
  state.SetItemsProcessed(fired);
  destroy_quietly(ua);
}
BENCHMARK(BM_ZeroTimersSetAndFire)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZeroTimersSetAndFire)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cancels N pending timers (one hour ahead), in the order they were set. Setting them and
// releasing the cancelled nodes afterwards are not timed.
void BM_CancelPendingTimers(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  UASYNC* ua = uasync_create();
  std::vector<void*> ids(n);
  int64_t fired = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& id : ids) id = uasync_set_timeout(ua, 36000000, &fired, count_timer);
    state.ResumeTiming();
    for (void* id : ids) benchmark::DoNotOptimize(uasync_cancel_timeout(ua, id));
    state.PauseTiming();
    uasync_poll(ua, 0);  // the heap discards the cancelled entries
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
  destroy_quietly(ua);
}
BENCHMARK(BM_CancelPendingTimers)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One uasync_poll(ua, 0) with K idle UDP sockets registered; range(0) is 1 for epoll, 0 for
// the poll back end.
void BM_IdlePollCycle(benchmark::State& state) {
  const bool epoll = state.range(0) == 1;
  const auto sockets = static_cast<int>(state.range(1));
  if (!raise_fd_limit(static_cast<rlim_t>(sockets) + 64)) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  UASYNC* ua = uasync_create_backend(epoll ? 1 : 0);
  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || uasync_add_socket(ua, fd, never_called, nullptr, nullptr, nullptr) == nullptr) {
      if (fd >= 0) close(fd);
      state.SkipWithError("could not register a socket");
      break;
    }
    fds.push_back(fd);
  }
  for (auto _ : state) uasync_poll(ua, 0);
  for (int fd : fds) close(fd);
  destroy_quietly(ua);
}
BENCHMARK(BM_IdlePollCycle)->ArgNames({"epoll", "sockets"})->ArgsProduct({{1, 0}, {0, 100, 1000}});

// A second thread posts N tasks while the loop thread polls until all of them have run.
void BM_CrossThreadPosts(benchmark::State& state) {
  const auto n = static_cast<int64_t>(state.range(0));
  UASYNC* ua = uasync_create();
  int64_t ran = 0;  // loop thread only
  auto run_one = [](void* arg) { ++*static_cast<int64_t*>(arg); };
  for (auto _ : state) {
    const int64_t target = ran + n;
    std::thread poster([&] {
      for (int64_t i = 0; i < n; ++i) uasync_post(ua, run_one, &ran);
    });
    while (ran < target) uasync_poll(ua, 10);
    poster.join();
  }
  state.SetItemsProcessed(ran);
  destroy_quietly(ua);
}
BENCHMARK(BM_CrossThreadPosts)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Periodic timers and the health figures ----------------------------------------------

// A 1 ms periodic timer over 10 s on an idle loop: runs and skipped periods (runs + skipped
// is the number of periods passed, so a timer that drifted would show fewer of both).
void BM_PeriodicTimer1msFor10s(benchmark::State& state) {
  UASYNC* ua = uasync_create();
  int64_t runs = 0;
  for (auto _ : state) {
    void* id = uasync_set_interval(ua, UASYNC_TB_PER_MS, &runs, count_timer);
    const uint64_t until = get_time_tb() + 10 * UASYNC_TB_PER_SECOND;
    while (get_time_tb() < until) uasync_poll(ua, -1);
    uint64_t counted = 0, skipped = 0;
    uasync_get_interval_counts(ua, id, &counted, &skipped);
    state.counters["runs"] = static_cast<double>(counted);
    state.counters["skipped"] = static_cast<double>(skipped);
    uasync_cancel_timeout(ua, id);
    uasync_poll(ua, 0);
  }
  destroy_quietly(ua);
}
BENCHMARK(BM_PeriodicTimer1msFor10s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One read of the figures between cycles (its clock read included).
void BM_GetMetrics(benchmark::State& state) {
  UASYNC* ua = uasync_create();
  uasync_poll(ua, 0);  // a first cycle: from here on each read brings the wait time up to date
  uasync_metrics_t m{};
  for (auto _ : state) {
    uasync_get_metrics(ua, &m);
    benchmark::DoNotOptimize(m);
  }
  destroy_quietly(ua);
}
BENCHMARK(BM_GetMetrics);

}  // namespace
