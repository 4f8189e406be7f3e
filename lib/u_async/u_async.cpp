// The event loop instance: creation (with the one choice of back end), completion of a
// record made by the caller, the resource report, destroy with its leak accounting, and the
// cycle. The registry, the timers, the posted tasks and the two back ends have files of
// their own (u_async_registry, u_async_timers, u_async_posted, u_async_epoll, u_async_poll).
#define U_MODULE "u_async"

#include <fcntl.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd_util.h"
#include "common/u_module.h"
#include "u_async/u_async_backend.h"
#include "u_async/u_async_internal.h"
#include "u_async/u_async_metrics.h"

U_ASSERT_MODULE_NAME();

namespace {

using haldo::kUasyncInitialCapacity;

constexpr int64_t kTicksPerSecond = 10000;

// Gives back everything a failed creation has made so far, then the record. Every part may
// be missing; nothing is logged (the step that failed has said why, when it says anything).
void abandon(UASYNC* ua) {
  for (int& end : ua->wakeup_pipe) {
    if (end >= 0) close(end);
    end = -1;
  }
  if (ua->backend != nullptr) ua->backend->close(ua);
  timeout_heap_destroy(ua->timeout_heap);
  socket_array_destroy(ua->sockets);
  u_free(ua);
}

// made - released as a signed number, the form the report and the leak lines print.
ssize_t signed_difference(size_t made, size_t released) {
  return static_cast<ssize_t>(made - released);
}

bool balanced(const UASYNC* ua) {
  return ua->timer_alloc_count == ua->timer_free_count &&
         ua->socket_alloc_count == ua->socket_free_count;
}

// Destroy's three leak lines, before its clean-up ("before", "") or after it ("after",
// "FINAL "). They are uasync_destroy's diagnostics and carry its name.
#define DESTROY_ERROR(category, ...)                                                    \
  do {                                                                                  \
    if (debug_should_output(DEBUG_LEVEL_ERROR, (category)))                             \
      debug_output(DEBUG_LEVEL_ERROR, (category), "uasync_destroy", U_MODULE, __LINE__, \
                   __VA_ARGS__);                                                        \
  } while (0)

void log_leaks(const UASYNC* ua, const char* stage, const char* final_mark) {
  DESTROY_ERROR(DEBUG_CATEGORY_MEMORY,
                "Memory leaks detected %s cleanup: timers %zu/%zu, sockets %zu/%zu", stage,
                ua->timer_alloc_count, ua->timer_free_count, ua->socket_alloc_count,
                ua->socket_free_count);
  DESTROY_ERROR(DEBUG_CATEGORY_TIMERS, "%sTimer leak: allocated=%zu, u_freed=%zu, diff=%zd",
                final_mark, ua->timer_alloc_count, ua->timer_free_count,
                signed_difference(ua->timer_alloc_count, ua->timer_free_count));
  DESTROY_ERROR(DEBUG_CATEGORY_TIMERS, "%sSocket leak: allocated=%zu, u_freed=%zu, diff=%zd",
                final_mark, ua->socket_alloc_count, ua->socket_free_count,
                signed_difference(ua->socket_alloc_count, ua->socket_free_count));
}

#undef DESTROY_ERROR

}  // namespace

// ---- Instance ----------------------------------------------------------------------------

extern "C" UASYNC* uasync_create_backend(int use_epoll) noexcept {
  (void)socket_platform_init();
  auto* ua = static_cast<UASYNC*>(u_calloc(1, sizeof(UASYNC)));
  if (ua == nullptr) return nullptr;
  ua->poll_fds = nullptr;
  ua->poll_fds_capacity = 0;
  ua->poll_fds_count = 0;
  ua->poll_fds_dirty = 1;
  ua->wakeup_pipe[0] = -1;
  ua->wakeup_pipe[1] = -1;
  ua->wakeup_initialized = 0;
  ua->epoll_fd = -1;
  ua->use_epoll = 0;
  ua->backend = nullptr;

  UASYNC_CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating SA...");
  ua->sockets = socket_array_create(kUasyncInitialCapacity);
  UASYNC_CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating SA1...");
  if (ua->sockets == nullptr || !haldo::install_heap(ua)) {
    abandon(ua);
    return nullptr;
  }
  UASYNC_CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating TH1...");

  // The one choice of back end: epoll when asked for and the system gives a descriptor (its
  // open logs which), otherwise poll.
  ua->backend = use_epoll != 0 ? &haldo::kEpollBackend : &haldo::kPollBackend;
  if (!ua->backend->open(ua)) {
    ua->backend = &haldo::kPollBackend;
    if (!ua->backend->open(ua)) {
      abandon(ua);
      return nullptr;
    }
  }

  UASYNC_CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating TH2...");
  // Close-on-exec, as every descriptor the loop makes: a program the host starts gets none.
  if (pipe2(ua->wakeup_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    UASYNC_CREATE_LOG(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_UASYNC, "pipe() failed: %s", strerror(err));
    abandon(ua);
    return nullptr;
  }
  ua->wakeup_initialized = 1;
  // A blocking pipe would stall a poster on a full pipe and the loop in its drain; an
  // instance that cannot be woken would never run a posted task. Either fails the creation.
  if (!haldo::set_nonblocking(ua->wakeup_pipe[0]) || !haldo::set_nonblocking(ua->wakeup_pipe[1]) ||
      !ua->backend->watch_wakeup(ua)) {
    abandon(ua);
    return nullptr;
  }

  haldo::init_posted_lock(ua);
  UASYNC_CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating TH3...");
  return ua;
}

extern "C" UASYNC* uasync_create(void) noexcept { return uasync_create_backend(1); }

extern "C" void uasync_init_instance(UASYNC* ua) noexcept {
  if (ua == nullptr) return;
  if (ua->sockets == nullptr) ua->sockets = socket_array_create(kUasyncInitialCapacity);
  if (ua->timeout_heap == nullptr) (void)haldo::install_heap(ua);
  // A record made by the caller gets its back end here, once, from the fields the caller
  // set: epoll only with use_epoll 1 and an epoll descriptor.
  if (ua->backend == nullptr)
    ua->backend =
        ua->use_epoll == 1 && ua->epoll_fd >= 0 ? &haldo::kEpollBackend : &haldo::kPollBackend;
}

extern "C" void uasync_print_resources(UASYNC* ua, const char* prefix) noexcept {
  if (ua == nullptr) {
    printf("%s: NULL uasync instance\n", prefix);
    return;
  }
  printf("\n\U0001F50D %s: UASYNC Resource Report for %p\n", prefix, static_cast<void*>(ua));
  printf("   Timer Statistics: allocated=%zu, u_freed=%zu, active=%zd\n", ua->timer_alloc_count,
         ua->timer_free_count, signed_difference(ua->timer_alloc_count, ua->timer_free_count));
  printf("   Socket Statistics: allocated=%zu, u_freed=%zu, active=%zd\n", ua->socket_alloc_count,
         ua->socket_free_count, signed_difference(ua->socket_alloc_count, ua->socket_free_count));
  if (ua->timeout_heap != nullptr) {
    size_t live = 0;
    const TimeoutHeap* h = ua->timeout_heap;
    for (size_t i = 0; i < h->size; ++i) {
      const TimeoutEntry& e = h->heap[i];
      if (e.deleted != 0) continue;
      const auto* node = static_cast<const timeout_node*>(e.data);
      printf("   Timer: node=%p, expires=%llu ms, cancelled=%d\n", e.data,
             static_cast<unsigned long long>(e.expiration), node != nullptr ? node->cancelled : 0);
      ++live;
    }
    printf("   Active timers in heap: %zu\n", live);
  }
  if (ua->sockets != nullptr) {
    const socket_array* sa = ua->sockets;
    printf("   Socket array capacity: %d, active: %d\n", sa->capacity, sa->count);
    int listed = 0;
    for (int s = 0; s < sa->capacity; ++s) {
      const socket_node* n = socket_array_slot(sa, s);
      if (n->active == 0) continue;
      printf("   Socket: fd=%d, active=%d\n", n->fd, n->active);
      ++listed;
    }
    printf("   Total active sockets: %d\n", listed);
  }
  printf("\U0001F51A %s: End of resource report\n\n", prefix);
}

extern "C" void uasync_destroy(UASYNC* ua, int close_fds) noexcept {
  if (ua == nullptr) return;
  DEBUG_DEBUG(DEBUG_CATEGORY_TIMERS, "uasync_destroy: starting cleanup for ua=%p",
              static_cast<void*>(ua));
  uasync_print_resources(ua, "BEFORE_DESTROY");
  if (!balanced(ua)) log_leaks(ua, "before", "");

  haldo::release_timers(ua);
  haldo::release_signals(ua);  // before the registry goes: each ends as uasync_remove_signal

  bool wakeup_read_closed = false;
  bool wakeup_write_closed = false;
  if (ua->sockets != nullptr) {
    socket_array* sa = ua->sockets;
    int freed = 0;
    for (int s = 0; s < sa->capacity; ++s) {
      const socket_node* n = socket_array_slot(sa, s);
      if (n->active == 0) continue;
      if (close_fds != 0 && n->fd >= 0) {
        close(n->fd);
        if (ua->wakeup_initialized == 1 && n->fd == ua->wakeup_pipe[0]) wakeup_read_closed = true;
        if (ua->wakeup_initialized == 1 && n->fd == ua->wakeup_pipe[1]) wakeup_write_closed = true;
      }
      ++ua->socket_free_count;
      ++freed;
    }
    DEBUG_DEBUG(DEBUG_CATEGORY_MEMORY, "Freed %d socket nodes in destroy", freed);
    socket_array_destroy(sa);
    ua->sockets = nullptr;
  }

  if (ua->wakeup_initialized == 1) {  // each descriptor is closed once
    if (!wakeup_read_closed && ua->wakeup_pipe[0] >= 0) close(ua->wakeup_pipe[0]);
    if (!wakeup_write_closed && ua->wakeup_pipe[1] >= 0) close(ua->wakeup_pipe[1]);
    ua->wakeup_pipe[0] = -1;
    ua->wakeup_pipe[1] = -1;
  }
  if (ua->backend != nullptr) ua->backend->close(ua);  // NULL: a record never completed

  if (!balanced(ua)) {
    log_leaks(ua, "after", "FINAL ");
    fflush(stdout);  // abort() flushes nothing: the report above would be lost in a pipe
    abort();
  }
  DEBUG_DEBUG(DEBUG_CATEGORY_TIMERS, "uasync_destroy: completed successfully for ua=%p",
              static_cast<void*>(ua));
  haldo::release_posted_tasks(ua);
  pthread_mutex_destroy(&ua->posted_lock);
  u_free(ua);
  socket_platform_cleanup();
}

extern "C" void uasync_get_stats(UASYNC* ua, size_t* timer_alloc, size_t* timer_u_free,
                                 size_t* socket_alloc, size_t* socket_u_free) noexcept {
  if (ua == nullptr) return;
  if (timer_alloc != nullptr) *timer_alloc = ua->timer_alloc_count;
  if (timer_u_free != nullptr) *timer_u_free = ua->timer_free_count;
  if (socket_alloc != nullptr) *socket_alloc = ua->socket_alloc_count;
  if (socket_u_free != nullptr) *socket_u_free = ua->socket_free_count;
}

extern "C" uint64_t get_time_tb(void) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * static_cast<uint64_t>(kTicksPerSecond) +
         static_cast<uint64_t>(ts.tv_nsec) / 100000u;
}

// ---- Cycle -------------------------------------------------------------------------------

namespace {

bool completed(const UASYNC* ua) {
  return ua != nullptr && ua->sockets != nullptr && ua->timeout_heap != nullptr &&
         ua->backend != nullptr;
}

// What one cycle found to do.
enum class Cycle {
  kRan,      // waited (or not), dispatched, ran the timers that were due
  kNothing,  // no timer and no registration: returned without waiting
};

// One cycle of a completed instance. idle_wait: with no timer and no registration, wait on
// the wakeup entry all the same (uasync_run's cycles) instead of returning, when the
// instance has a wakeup pipe. back_to_back: uasync_run's cycles, between which nothing runs:
// the stretch of the timers that a cycle ran is ended by the next cycle's first clock reading,
// which also serves its wait, instead of a reading of its own.
Cycle run_cycle(UASYNC* ua, int timeout_tb, bool idle_wait, bool back_to_back = false) {
  // Every cycle's line names uasync_poll, also when uasync_run runs the cycle.
  if (debug_should_output(DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_TIMERS))
    debug_output(DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_TIMERS, "uasync_poll", U_MODULE, __LINE__,
                 "poll");
  uint64_t now_us = 0;  // 0: next_wait_ms reads the clock, when a timer is pending
  if (ua->metrics_stretch_kind != UASYNC_CALLBACK_NONE) {  // left open by the previous cycle
    now_us = haldo::loop_clock_us();
    haldo::metrics_close(ua, now_us);
  }
  const int wait_ms = haldo::next_wait_ms(ua, timeout_tb, now_us);
  // An unlimited wait means that no timer is pending; with nothing registered either,
  // nothing but the wakeup pipe could end it. The epoll wakeup entry is not a registration.
  if (wait_ms == -1 && ua->sockets->count == 0 && !(idle_wait && ua->wakeup_initialized == 1))
    return Cycle::kNothing;
  ++ua->metrics_cycles;
  // A wait that was interrupted or failed runs no timer; the next cycle runs them.
  if (ua->backend->wait_and_dispatch(ua, wait_ms)) haldo::process_timeouts(ua, !back_to_back);
  return Cycle::kRan;
}

// The stop flag is an int in the C record, written by signal handlers: only lock-free
// atomic operations on it are async-signal-safe.
static_assert(std::atomic_ref<int>::is_always_lock_free);

// Takes a pending stop request: true once per uasync_stop (or per burst of them).
bool take_stop(UASYNC* ua) {
  return std::atomic_ref<int>(ua->stop_requested).exchange(0, std::memory_order_acq_rel) != 0;
}

}  // namespace

extern "C" void uasync_poll(UASYNC* ua, int timeout_tb) noexcept {
  if (ua == nullptr || ua->sockets == nullptr || ua->timeout_heap == nullptr) return;
  (void)run_cycle(ua, timeout_tb, false);
}

extern "C" int uasync_run(UASYNC* ua) noexcept {
  if (!completed(ua)) return -1;
  // The flag is looked at between cycles: a stop from a callback lets its own cycle finish
  // (the rest of the batch, the timers due), one from elsewhere ends the wait by its byte.
  while (!take_stop(ua)) {
    if (run_cycle(ua, -1, true, true) == Cycle::kNothing) return -1;  // nothing can ever end it
  }
  // The last cycle's timers, if it ran any, end here: what the caller does next is not theirs.
  if (ua->metrics_stretch_kind != UASYNC_CALLBACK_NONE)
    haldo::metrics_close(ua, haldo::loop_clock_us());
  return 0;
}

extern "C" void uasync_stop(UASYNC* ua) noexcept {
  if (ua == nullptr) return;
  // Only async-signal-safe steps: a lock-free store and write(2), errno kept for the
  // interrupted code. The flag is set before the byte is written, so the cycle that the
  // byte ends always finds it.
  const int saved_errno = errno;
  std::atomic_ref<int>(ua->stop_requested).store(1, std::memory_order_release);
  if (ua->wakeup_initialized == 1) {
    const char byte = 0;
    (void)!write(ua->wakeup_pipe[1], &byte, 1);  // a full pipe is readable already
  }
  errno = saved_errno;
}

extern "C" void uasync_mainloop(UASYNC* ua) noexcept {
  for (;;) uasync_poll(ua, -1);
}
