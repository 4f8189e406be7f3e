// Our event loop and allocator beside libuv, libev and libevent, on the same workloads:
//   BM_Set/<loop>/N     set N zero-delay timers (cost per timer)
//   BM_Fire/<loop>/N    run the loop until those N timers have fired (cost per timer)
//   BM_BurstAfterIdle/<loop>/N  set N timers, fire them, run three idle loop cycles, then
//                       set N again: the second set is timed (cost per timer); the loop
//                       is then run until they have fired
//   BM_Cancel/<loop>/N  cancel every other of N timers pending one hour ahead, in a fixed
//                       random order (cost per cancel)
//   BM_Posts/<loop>/M   a second thread posts M tasks while the loop thread runs them
//                       (tasks per second); every repetition makes its own loop
//   BM_Idle/<loop>      one loop iteration that finds nothing to do (cost per iteration)
// Each timer case runs in two shapes. BM_Set and the others keep one loop for all rounds,
// after one warm-up round on it: a daemon with a steady timer count. BM_FreshSet,
// BM_FreshFire, BM_FreshBurstAfterIdle and BM_FreshCancel make a new loop for every round
// (untimed) after one warm-up round on a loop of their own, as the peers' own benchmarks do:
// what a burst costs on a loop whose arrays and tables start small. The timer handles
// themselves are the caller's memory in both shapes, made once per case.
//   BM_FreeOldest/haldo/L  u_malloc + u_free of 64 bytes beside L other live blocks, freeing
//                       the oldest block each time
// A peer's cases exist only when CMake found it (HALDO_HAVE_LIBUV, HALDO_HAVE_LIBEV,
// HALDO_HAVE_LIBEVENT); ours are always built. Every case checks that each timer fired or
// was cancelled and each task ran exactly as asked, and releases everything it made.
// Everything runs with the system allocator's default settings, as in a daemon.
//
//   scripts/bench_peers.sh [--benchmark_filter=...]   installs the peers, builds, prints a table
#include <benchmark/benchmark.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/u_module.h"
#include "quiet_destroy.h"

#ifdef HALDO_HAVE_LIBUV
#include <uv.h>
#endif
#ifdef HALDO_HAVE_LIBEV
#include <ev.h>
#endif
#ifdef HALDO_HAVE_LIBEVENT
#include <event2/event.h>
#include <event2/event_struct.h>
#include <event2/thread.h>
#endif

U_ASSERT_MODULE_NAME();

namespace {

using Clock = std::chrono::steady_clock;

enum class Delay { kZero, kOneHour };  // zero-delay timers fire at once, one-hour ones never

constexpr int kMaxRuns = 1000;  // non-blocking loop runs allowed before due timers count as lost

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::destroy_quietly;

// ---- Timers: one class per loop with the same five operations -------------------------
//   start(i, delay)    arms timer i (0 <= i < capacity); false when the loop refuses it
//   run_until(target)  runs the loop, never waiting, until target timers have fired in all
//   idle(cycles)       runs that many loop cycles without waiting, with nothing to do
//   stop(i)            cancels pending timer i; false when the loop did not cancel it
//   release(n)         after every timer of 0..n-1 has fired or been cancelled: gives back
//                      what the loop still holds for them; false when something is left
//   fired()            timers fired since construction
//   renew()            after release: the loop is destroyed and a new one made in its
//                      place (the timer handles stay); false when it cannot be made

void count_fired(void* arg) { ++*static_cast<int64_t*>(arg); }

class HaldoTimers {
 public:
  static constexpr const char* kName = "haldo";
  explicit HaldoTimers(size_t capacity) : ua_(uasync_create()), ids_(capacity) {}
  ~HaldoTimers() {
    if (ua_ != nullptr) destroy_quietly(ua_);
  }
  HaldoTimers(const HaldoTimers&) = delete;
  HaldoTimers& operator=(const HaldoTimers&) = delete;

  const char* error() const { return ua_ == nullptr ? "uasync_create failed" : nullptr; }
  bool start(size_t i, Delay delay) {
    ids_[i] = uasync_set_timeout(ua_, delay == Delay::kZero ? 0 : 36000000, &fired_, count_fired);
    return ids_[i] != nullptr;
  }
  bool run_until(int64_t target) {
    for (int runs = 0; fired_ < target && runs < kMaxRuns; ++runs) uasync_poll(ua_, 0);
    return fired_ >= target;
  }
  void idle(int cycles) {
    for (int i = 0; i < cycles; ++i) uasync_poll(ua_, 0);
  }
  bool stop(size_t i) { return uasync_cancel_timeout(ua_, ids_[i]) == 0; }
  bool release(size_t) {
    uasync_poll(ua_, 0);  // the heap discards the cancelled entries and frees their nodes
    size_t made = 0;
    size_t freed = 0;
    uasync_get_stats(ua_, &made, &freed, nullptr, nullptr);
    return made == freed;
  }
  int64_t fired() const { return fired_; }
  bool renew() {
    if (ua_ != nullptr) destroy_quietly(ua_);
    ua_ = uasync_create();
    return ua_ != nullptr;
  }

 private:
  UASYNC* ua_;
  std::vector<void*> ids_;
  int64_t fired_ = 0;
};

#ifdef HALDO_HAVE_LIBUV
// A uv_timer_t cannot be initialised again before it is closed, and closing completes in a
// later loop run: start initialises the handle, release closes them all.
class LibuvTimers {
 public:
  static constexpr const char* kName = "libuv";
  explicit LibuvTimers(size_t capacity) : timers_(capacity) { ok_ = uv_loop_init(&loop_) == 0; }
  ~LibuvTimers() { close_loop(); }
  LibuvTimers(const LibuvTimers&) = delete;
  LibuvTimers& operator=(const LibuvTimers&) = delete;

  const char* error() const { return ok_ ? nullptr : "uv_loop_init failed"; }
  bool start(size_t i, Delay delay) {
    uv_timer_t* t = &timers_[i];
    uv_timer_init(&loop_, t);
    t->data = this;
    return uv_timer_start(t, on_timer, delay == Delay::kZero ? 0 : 3600000, 0) == 0;
  }
  bool run_until(int64_t target) {
    for (int runs = 0; fired_ < target && runs < kMaxRuns; ++runs) uv_run(&loop_, UV_RUN_NOWAIT);
    return fired_ >= target;
  }
  void idle(int cycles) {
    for (int i = 0; i < cycles; ++i) uv_run(&loop_, UV_RUN_NOWAIT);
  }
  bool stop(size_t i) { return uv_timer_stop(&timers_[i]) == 0; }
  bool release(size_t n) {
    closed_ = 0;
    for (size_t i = 0; i < n; ++i) uv_close(reinterpret_cast<uv_handle_t*>(&timers_[i]), on_close);
    for (int runs = 0; closed_ < n && runs < kMaxRuns; ++runs) uv_run(&loop_, UV_RUN_NOWAIT);
    return closed_ == n;
  }
  int64_t fired() const { return fired_; }
  bool renew() {
    close_loop();
    loop_ = uv_loop_t{};
    ok_ = uv_loop_init(&loop_) == 0;
    return ok_;
  }

 private:
  void close_loop() {
    if (!ok_) return;
    // A case that stopped early may leave handles open: close them, or the loop stays busy.
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
          if (uv_is_closing(h) == 0) uv_close(h, nullptr);
        },
        nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
    ok_ = false;
  }
  static void on_timer(uv_timer_t* t) { ++static_cast<LibuvTimers*>(t->data)->fired_; }
  static void on_close(uv_handle_t* h) { ++static_cast<LibuvTimers*>(h->data)->closed_; }

  uv_loop_t loop_{};
  std::vector<uv_timer_t> timers_;
  bool ok_ = false;
  int64_t fired_ = 0;
  size_t closed_ = 0;
};
#endif

#ifdef HALDO_HAVE_LIBEV
class LibevTimers {
 public:
  static constexpr const char* kName = "libev";
  explicit LibevTimers(size_t capacity) : loop_(ev_loop_new(EVFLAG_AUTO)), timers_(capacity) {}
  ~LibevTimers() {
    if (loop_ != nullptr) ev_loop_destroy(loop_);
  }
  LibevTimers(const LibevTimers&) = delete;
  LibevTimers& operator=(const LibevTimers&) = delete;

  const char* error() const { return loop_ == nullptr ? "ev_loop_new failed" : nullptr; }
  bool start(size_t i, Delay delay) {
    ev_timer* t = &timers_[i];
    ev_timer_init(t, on_timer, delay == Delay::kZero ? 0. : 3600., 0.);
    t->data = this;
    ev_timer_start(loop_, t);
    return true;
  }
  bool run_until(int64_t target) {
    for (int runs = 0; fired_ < target && runs < kMaxRuns; ++runs) ev_run(loop_, EVRUN_NOWAIT);
    return fired_ >= target;
  }
  void idle(int cycles) {
    for (int i = 0; i < cycles; ++i) ev_run(loop_, EVRUN_NOWAIT);
  }
  bool stop(size_t i) {
    ev_timer_stop(loop_, &timers_[i]);
    return !ev_is_active(&timers_[i]);
  }
  bool release(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (ev_is_active(&timers_[i]) || ev_is_pending(&timers_[i])) return false;
    }
    return true;
  }
  int64_t fired() const { return fired_; }
  bool renew() {
    if (loop_ != nullptr) ev_loop_destroy(loop_);
    loop_ = ev_loop_new(EVFLAG_AUTO);
    return loop_ != nullptr;
  }

 private:
  static void on_timer(struct ev_loop*, ev_timer* t, int) {
    ++static_cast<LibevTimers*>(t->data)->fired_;
  }

  struct ev_loop* loop_;
  std::vector<ev_timer> timers_;
  int64_t fired_ = 0;
};
#endif

#ifdef HALDO_HAVE_LIBEVENT
// libev's shared library exports libevent's names too; when both are linked, make sure the
// calls reach libevent.
const char* libevent_binding_error() {
  return std::strcmp(event_get_version(), LIBEVENT_VERSION) == 0
             ? nullptr
             : "libevent calls reach another library's event_* functions";
}

class LibeventTimers {
 public:
  static constexpr const char* kName = "libevent";
  explicit LibeventTimers(size_t capacity) : events_(capacity) { base_ = new_base(); }
  ~LibeventTimers() {
    if (base_ != nullptr) event_base_free(base_);
  }
  LibeventTimers(const LibeventTimers&) = delete;
  LibeventTimers& operator=(const LibeventTimers&) = delete;

  const char* error() const {
    if (libevent_binding_error() != nullptr) return libevent_binding_error();
    return base_ == nullptr ? "event_base_new_with_config failed" : nullptr;
  }
  bool start(size_t i, Delay delay) {
    event* e = &events_[i];
    const timeval after{delay == Delay::kZero ? 0 : 3600, 0};
    return evtimer_assign(e, base_, on_timer, this) == 0 && evtimer_add(e, &after) == 0;
  }
  bool run_until(int64_t target) {
    for (int runs = 0; fired_ < target && runs < kMaxRuns; ++runs) {
      event_base_loop(base_, EVLOOP_NONBLOCK);
    }
    return fired_ >= target;
  }
  void idle(int cycles) {
    for (int i = 0; i < cycles; ++i) event_base_loop(base_, EVLOOP_NONBLOCK);
  }
  bool stop(size_t i) { return event_del(&events_[i]) == 0; }
  bool release(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (event_pending(&events_[i], EV_TIMEOUT, nullptr) != 0) return false;
    }
    return true;
  }
  int64_t fired() const { return fired_; }
  bool renew() {
    if (base_ != nullptr) event_base_free(base_);
    base_ = new_base();
    return base_ != nullptr;
  }

 private:
  static event_base* new_base() {
    if (libevent_binding_error() != nullptr) return nullptr;
    // No locks, whether or not the posts case has switched threading on: the timers are
    // used from one thread, as ours are.
    event_config* config = event_config_new();
    if (config == nullptr) return nullptr;
    event_config_set_flag(config, EVENT_BASE_FLAG_NOLOCK);
    event_base* base = event_base_new_with_config(config);
    event_config_free(config);
    return base;
  }
  static void on_timer(evutil_socket_t, short, void* arg) {
    ++static_cast<LibeventTimers*>(arg)->fired_;
  }

  event_base* base_ = nullptr;
  std::vector<event> events_;
  int64_t fired_ = 0;
};
#endif

// The loop's own error, or the warm-up's: one untimed round of n zero-delay timers set and
// fired before the measured rounds, so that the loop's arrays have reached their size for n
// timers and the memory that n timers take has been touched once.
template <class Loop>
const char* warm_up(Loop& loop, size_t n) {
  if (loop.error() != nullptr) return loop.error();
  bool all_set = true;
  for (size_t i = 0; i < n; ++i) all_set &= loop.start(i, Delay::kZero);
  if (!all_set) return "a timer was refused";
  if (!loop.run_until(loop.fired() + static_cast<int64_t>(n)) || !loop.release(n)) {
    return "a warm-up timer did not fire or was not released";
  }
  return nullptr;
}

enum class Phase { kSet, kFire };
enum class Shape { kReused, kFresh };  // one loop for every round, or a new loop per round

// What a round of the fresh shape starts with: a new loop in place of the last round's.
template <Shape shape, class Loop>
bool start_round(Loop& loop, benchmark::State& state) {
  if (shape == Shape::kReused || loop.renew()) return true;
  state.SkipWithError("a new loop could not be made");
  return false;
}

// Each round sets n zero-delay timers and runs the loop until they have fired; only the
// phase asked for is timed.
template <class Loop, Phase timed, Shape shape>
void BM_SetOrFire(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Loop loop(n);
  if (const char* error = warm_up(loop, n)) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    if (!start_round<shape>(loop, state)) break;
    Clock::time_point start = Clock::now();
    bool all_set = true;
    for (size_t i = 0; i < n; ++i) all_set &= loop.start(i, Delay::kZero);
    if (timed == Phase::kSet) state.SetIterationTime(seconds_since(start));
    if (!all_set) {
      state.SkipWithError("a timer was refused");
      break;
    }
    const int64_t target = loop.fired() + static_cast<int64_t>(n);
    start = Clock::now();
    const bool all_fired = loop.run_until(target);
    if (timed == Phase::kFire) state.SetIterationTime(seconds_since(start));
    if (!all_fired || loop.fired() != target || !loop.release(n)) {
      state.SkipWithError("a timer did not fire, fired twice or was not released");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}

// Each round is one burst of n timers set and fired, a pause of three idle loop cycles, and
// a second burst whose set is timed: what a daemon pays for a burst after a quiet spell,
// when whatever the first burst freed may have gone back to the system. In the fresh shape
// the first burst's loop is destroyed before the pause and the second burst is set on a new
// loop: nothing of the first loop's arrays is still held by a loop.
template <class Loop, Shape shape>
void BM_BurstAfterIdle(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Loop loop(n);
  if (const char* error = warm_up(loop, n)) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    if (!start_round<shape>(loop, state)) break;
    bool all_set = true;
    for (size_t i = 0; i < n; ++i) all_set &= loop.start(i, Delay::kZero);
    int64_t target = loop.fired() + static_cast<int64_t>(n);
    bool all_fired = all_set && loop.run_until(target) && loop.release(n);
    if (!start_round<shape>(loop, state)) break;
    loop.idle(3);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < n; ++i) all_set &= loop.start(i, Delay::kZero);
    state.SetIterationTime(seconds_since(start));
    target = loop.fired() + static_cast<int64_t>(n);
    all_fired = all_fired && all_set && loop.run_until(target) && loop.release(n);
    if (!all_set || !all_fired || loop.fired() != target) {
      state.SkipWithError("a timer was refused, did not fire or was not released");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}

// The even-numbered timers in an order drawn once from a fixed seed, so that every loop
// cancels the same sequence.
std::vector<size_t> every_other_shuffled(size_t n) {
  std::vector<size_t> order;
  for (size_t i = 0; i < n; i += 2) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(20240611));
  return order;
}

template <class Loop, Shape shape>
void BM_Cancel(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<size_t> order = every_other_shuffled(n);
  Loop loop(n);
  if (const char* error = warm_up(loop, n)) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    if (!start_round<shape>(loop, state)) break;
    const int64_t fired_before = loop.fired();
    bool all_set = true;
    for (size_t i = 0; i < n; ++i) all_set &= loop.start(i, Delay::kOneHour);
    if (!all_set) {
      state.SkipWithError("a timer was refused");
      break;
    }
    const Clock::time_point start = Clock::now();
    bool all_cancelled = true;
    for (size_t i : order) all_cancelled &= loop.stop(i);
    state.SetIterationTime(seconds_since(start));
    for (size_t i = 1; i < n; i += 2) all_cancelled &= loop.stop(i);
    if (!all_cancelled || loop.fired() != fired_before || !loop.release(n)) {
      state.SkipWithError("a timer was not cancelled, fired or was not released");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(order.size()) * state.iterations());
}

// One loop iteration with nothing to do: one timer pending an hour ahead (without it some
// loops would not iterate at all), nothing ready.
template <class Loop>
void BM_Idle(benchmark::State& state) {
  Loop loop(1);
  if (loop.error() != nullptr) {
    state.SkipWithError(loop.error());
    return;
  }
  if (!loop.start(0, Delay::kOneHour)) {
    state.SkipWithError("a timer was refused");
    return;
  }
  for (auto _ : state) loop.idle(1);
  if (!loop.stop(0) || loop.fired() != 0 || !loop.release(1))
    state.SkipWithError("the pending timer fired or was not released");
  state.SetItemsProcessed(state.iterations());
}

// ---- Posts from a second thread -----------------------------------------------------
//   post()                  producer thread: queues one task that counts itself
//   run_until(target, done) loop thread: waits and runs tasks until target have run; done
//                           turns true once the producer has posted its last task
//   ran()                   tasks run since construction

void count_task(void* arg) { ++*static_cast<int64_t*>(arg); }
void never_called(int, void*) {}

// The loop waits with one idle pipe registered, as a daemon with sockets would. The wait is
// bounded (1 s) instead of endless so that a lost wakeup ends the case with an error rather
// than hanging it: with the producer done, a wait that lasts its whole bound while tasks are
// missing means a wakeup or a task was lost.
class HaldoPosts {
 public:
  static constexpr const char* kName = "haldo";
  HaldoPosts() : ua_(uasync_create()) {
    if (ua_ == nullptr || pipe(idle_) != 0) return;
    idle_id_ = uasync_add_socket(ua_, idle_[0], never_called, nullptr, nullptr, nullptr);
  }
  ~HaldoPosts() {
    if (ua_ != nullptr) destroy_quietly(ua_);
    for (int fd : idle_) {
      if (fd >= 0) close(fd);
    }
  }
  HaldoPosts(const HaldoPosts&) = delete;
  HaldoPosts& operator=(const HaldoPosts&) = delete;

  const char* error() const {
    if (ua_ == nullptr) return "uasync_create failed";
    return idle_id_ == nullptr ? "could not register the idle pipe" : nullptr;
  }
  void post() { uasync_post(ua_, count_task, &ran_); }
  bool run_until(int64_t target, const std::atomic<bool>& done) {
    constexpr int kBoundTb = 10000;
    constexpr std::chrono::milliseconds kStall(900);
    while (ran_ < target) {
      const bool all_posted = done.load(std::memory_order_acquire);
      const int64_t before = ran_;
      const Clock::time_point start = Clock::now();
      uasync_poll(ua_, kBoundTb);
      if (ran_ == before && all_posted && Clock::now() - start >= kStall) return false;
    }
    return ran_ == target;
  }
  int64_t ran() const { return ran_; }

 private:
  UASYNC* ua_;
  int idle_[2] = {-1, -1};
  void* idle_id_ = nullptr;
  int64_t ran_ = 0;  // loop thread only
};

#if defined(HALDO_HAVE_LIBUV) || defined(HALDO_HAVE_LIBEV) || defined(HALDO_HAVE_LIBEVENT)
// The usual way to hand work to a peer loop: malloc'ed tasks on a mutex-guarded list, and
// the loop's own cross-thread signal after each post. The loop takes the whole list at once.
class TaskQueue {
 public:
  TaskQueue() = default;
  ~TaskQueue() {
    while (head_ != nullptr) {
      Task* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void push(void (*fn)(void*), void* arg) {
    auto* task = static_cast<Task*>(std::malloc(sizeof(Task)));
    if (task == nullptr) {  // the loop would wait for it for ever
      std::fputs("peer_bench: out of memory for a task\n", stderr);
      std::abort();
    }
    *task = Task{fn, arg, nullptr};
    std::lock_guard<std::mutex> hold(mu_);
    if (tail_ != nullptr) {
      tail_->next = task;
    } else {
      head_ = task;
    }
    tail_ = task;
  }
  void run_all() {
    Task* task = nullptr;
    {
      std::lock_guard<std::mutex> hold(mu_);
      task = head_;
      head_ = tail_ = nullptr;
    }
    while (task != nullptr) {
      Task* next = task->next;
      task->fn(task->arg);
      std::free(task);
      task = next;
    }
  }

 private:
  struct Task {
    void (*fn)(void*);
    void* arg;
    Task* next;
  };
  std::mutex mu_;
  Task* head_ = nullptr;
  Task* tail_ = nullptr;
};
#endif

#ifdef HALDO_HAVE_LIBUV
class LibuvPosts {
 public:
  static constexpr const char* kName = "libuv";
  LibuvPosts() {
    if (uv_loop_init(&loop_) != 0) return;
    loop_ok_ = true;
    async_ok_ = uv_async_init(&loop_, &async_, on_async) == 0;
    async_.data = this;
  }
  ~LibuvPosts() {
    if (async_ok_) {
      uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
      uv_run(&loop_, UV_RUN_DEFAULT);
    }
    if (loop_ok_) uv_loop_close(&loop_);
  }
  LibuvPosts(const LibuvPosts&) = delete;
  LibuvPosts& operator=(const LibuvPosts&) = delete;

  const char* error() const { return async_ok_ ? nullptr : "uv_loop_init or uv_async_init failed"; }
  void post() {
    queue_.push(count_task, &ran_);
    uv_async_send(&async_);
  }
  bool run_until(int64_t target, const std::atomic<bool>&) {
    while (ran_ < target) uv_run(&loop_, UV_RUN_ONCE);
    return ran_ == target;
  }
  int64_t ran() const { return ran_; }

 private:
  static void on_async(uv_async_t* async) {
    static_cast<LibuvPosts*>(async->data)->queue_.run_all();
  }

  uv_loop_t loop_{};
  uv_async_t async_{};
  bool loop_ok_ = false;
  bool async_ok_ = false;
  TaskQueue queue_;
  int64_t ran_ = 0;
};
#endif

#ifdef HALDO_HAVE_LIBEV
class LibevPosts {
 public:
  static constexpr const char* kName = "libev";
  LibevPosts() : loop_(ev_loop_new(EVFLAG_AUTO)) {
    if (loop_ == nullptr) return;
    ev_async_init(&async_, on_async);
    async_.data = this;
    ev_async_start(loop_, &async_);
  }
  ~LibevPosts() {
    if (loop_ == nullptr) return;
    ev_async_stop(loop_, &async_);
    ev_loop_destroy(loop_);
  }
  LibevPosts(const LibevPosts&) = delete;
  LibevPosts& operator=(const LibevPosts&) = delete;

  const char* error() const { return loop_ == nullptr ? "ev_loop_new failed" : nullptr; }
  void post() {
    queue_.push(count_task, &ran_);
    ev_async_send(loop_, &async_);
  }
  bool run_until(int64_t target, const std::atomic<bool>&) {
    while (ran_ < target) ev_run(loop_, EVRUN_ONCE);
    return ran_ == target;
  }
  int64_t ran() const { return ran_; }

 private:
  static void on_async(struct ev_loop*, ev_async* async, int) {
    static_cast<LibevPosts*>(async->data)->queue_.run_all();
  }

  struct ev_loop* loop_;
  ev_async async_{};
  TaskQueue queue_;
  int64_t ran_ = 0;
};
#endif

#ifdef HALDO_HAVE_LIBEVENT
// A user event that the producer makes active after each post; the base is made with
// threading switched on, so that event_active from another thread wakes the loop.
class LibeventPosts {
 public:
  static constexpr const char* kName = "libevent";
  LibeventPosts() {
    if (libevent_binding_error() != nullptr || !threads_on()) return;
    base_ = event_base_new();
    if (base_ != nullptr) user_ = event_new(base_, -1, 0, on_user, this);
  }
  ~LibeventPosts() {
    if (user_ != nullptr) event_free(user_);
    if (base_ != nullptr) event_base_free(base_);
  }
  LibeventPosts(const LibeventPosts&) = delete;
  LibeventPosts& operator=(const LibeventPosts&) = delete;

  const char* error() const {
    if (libevent_binding_error() != nullptr) return libevent_binding_error();
    return user_ == nullptr ? "evthread_use_pthreads, event_base_new or event_new failed" : nullptr;
  }
  void post() {
    queue_.push(count_task, &ran_);
    event_active(user_, EV_READ, 0);
  }
  bool run_until(int64_t target, const std::atomic<bool>&) {
    while (ran_ < target) event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NO_EXIT_ON_EMPTY);
    return ran_ == target;
  }
  int64_t ran() const { return ran_; }

 private:
  static bool threads_on() {
    static const bool on = evthread_use_pthreads() == 0;
    return on;
  }
  static void on_user(evutil_socket_t, short, void* arg) {
    static_cast<LibeventPosts*>(arg)->queue_.run_all();
  }

  event_base* base_ = nullptr;
  event* user_ = nullptr;
  TaskQueue queue_;
  int64_t ran_ = 0;
};
#endif

template <class Loop>
void BM_Posts(benchmark::State& state) {
  const int64_t m = state.range(0);
  Loop loop;
  if (loop.error() != nullptr) {
    state.SkipWithError(loop.error());
    return;
  }
  for (auto _ : state) {
    const int64_t target = loop.ran() + m;
    std::atomic<bool> done{false};
    std::thread producer([&] {
      for (int64_t i = 0; i < m; ++i) loop.post();
      done.store(true, std::memory_order_release);
    });
    const bool all_ran = loop.run_until(target, done);
    producer.join();
    if (!all_ran) {
      state.SkipWithError("a posted task did not run or ran twice");
      break;
    }
  }
  state.SetItemsProcessed(m * state.iterations());
}

// ---- Our allocator ---------------------------------------------------------------------

// Allocates one 64-byte block and frees the oldest live one: the live count stays at L + 1
// and every free finds the block farthest from the live list's head.
void BM_FreeOldest(benchmark::State& state) {
  std::deque<void*> held;
  bool all_made = true;
  for (int64_t i = 0; i < state.range(0); ++i) {
    held.push_back(u_malloc(64));
    all_made &= held.back() != nullptr;
  }
  if (!all_made) state.SkipWithError("u_malloc failed");
  for (auto _ : state) {
    void* p = u_malloc(64);
    if (p == nullptr) {
      state.SkipWithError("u_malloc failed");
      break;
    }
    held.push_back(p);
    u_free(held.front());
    held.pop_front();
  }
  for (void* p : held) u_free(p);
  state.SetItemsProcessed(state.iterations());
}

// ---- Registration: one workload at a time, ours first --------------------------------

enum class TimerWorkload { kSet, kFire, kBurstAfterIdle, kCancel };

template <class Loop>
void register_timer_case(TimerWorkload workload, Shape shape) {
  struct Case {
    const char* name;
    void (*reused)(benchmark::State&);
    void (*fresh)(benchmark::State&);
  };
  const Case cases[] = {
      {"Set", BM_SetOrFire<Loop, Phase::kSet, Shape::kReused>,
       BM_SetOrFire<Loop, Phase::kSet, Shape::kFresh>},
      {"Fire", BM_SetOrFire<Loop, Phase::kFire, Shape::kReused>,
       BM_SetOrFire<Loop, Phase::kFire, Shape::kFresh>},
      {"BurstAfterIdle", BM_BurstAfterIdle<Loop, Shape::kReused>,
       BM_BurstAfterIdle<Loop, Shape::kFresh>},
      {"Cancel", BM_Cancel<Loop, Shape::kReused>, BM_Cancel<Loop, Shape::kFresh>}};
  const Case& c = cases[static_cast<int>(workload)];
  const bool fresh = shape == Shape::kFresh;
  const std::string name = std::string("BM_") + (fresh ? "Fresh" : "") + c.name + "/" + Loop::kName;
  benchmark::internal::Benchmark* b =
      benchmark::RegisterBenchmark(name.c_str(), fresh ? c.fresh : c.reused);
  if (workload == TimerWorkload::kSet || workload == TimerWorkload::kFire) b->Arg(1000);
  b->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

template <class Loop>
void register_post_cases() {
  const std::string name = std::string("BM_Posts/") + Loop::kName;
  benchmark::RegisterBenchmark(name.c_str(), BM_Posts<Loop>)
      ->Arg(100000)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3)  // one round swings with where the two threads run: take the median
      ->ReportAggregatesOnly(true);
}

template <class Loop>
void register_idle_case() {
  benchmark::RegisterBenchmark((std::string("BM_Idle/") + Loop::kName + "/1").c_str(),
                               BM_Idle<Loop>);
}

bool register_all() {
  for (Shape shape : {Shape::kReused, Shape::kFresh}) {
    for (TimerWorkload workload : {TimerWorkload::kSet, TimerWorkload::kFire,
                                   TimerWorkload::kBurstAfterIdle, TimerWorkload::kCancel}) {
      register_timer_case<HaldoTimers>(workload, shape);
#ifdef HALDO_HAVE_LIBUV
      register_timer_case<LibuvTimers>(workload, shape);
#endif
#ifdef HALDO_HAVE_LIBEV
      register_timer_case<LibevTimers>(workload, shape);
#endif
#ifdef HALDO_HAVE_LIBEVENT
      register_timer_case<LibeventTimers>(workload, shape);
#endif
    }
  }
  register_post_cases<HaldoPosts>();
#ifdef HALDO_HAVE_LIBUV
  register_post_cases<LibuvPosts>();
#endif
#ifdef HALDO_HAVE_LIBEV
  register_post_cases<LibevPosts>();
#endif
#ifdef HALDO_HAVE_LIBEVENT
  register_post_cases<LibeventPosts>();
#endif
  register_idle_case<HaldoTimers>();
#ifdef HALDO_HAVE_LIBUV
  register_idle_case<LibuvTimers>();
#endif
#ifdef HALDO_HAVE_LIBEV
  register_idle_case<LibevTimers>();
#endif
#ifdef HALDO_HAVE_LIBEVENT
  register_idle_case<LibeventTimers>();
#endif
  benchmark::RegisterBenchmark("BM_FreeOldest/haldo", BM_FreeOldest)->Arg(10)->Arg(100000);
  return true;
}

[[maybe_unused]] const bool registered = register_all();

}  // namespace
