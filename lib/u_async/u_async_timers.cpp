// The event loop's timers: one-shot timeout_node records keyed by their deadline in whole
// milliseconds of the monotonic clock, in the instance's heap, run by process_timeouts at the
// end of each cycle. The monotonic clock is not moved by a step of the wall clock (NTP, a
// virtual machine resumed, an operator's date): a timer waits its delay whatever the time
// of day does meanwhile.
#define U_MODULE "u_async"

#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <time.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "common/u_module.h"
#include "mem/mem_internal.h"
#include "u_async/timeout_heap_internal.h"
#include "u_async/u_async_internal.h"
#include "u_async/u_async_metrics.h"

U_ASSERT_MODULE_PART();

namespace {

constexpr int64_t kUsPerTick = 100;

// The timer whose callback is running on this thread, so that a cancel from inside it can
// name its deadline; any other id that is no longer in the heap may be freed memory.
thread_local const timeout_node* t_running_timer = nullptr;

// The monotonic clock in whole microseconds: the same rounding down that the wall clock's
// microseconds gave, so deadlines are cut to whole milliseconds exactly as before.
uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonic_ms() { return monotonic_us() / 1000u; }

// A guard: a wait too long for an int cannot come from a delay (at most about 60 hours), but
// a deadline is a plain field that a caller could change.
int clamp_ms(uint64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

void timeout_node_free_callback(void* user_data, void* data) {
  auto* ua = static_cast<UASYNC*>(user_data);
  if (ua != nullptr) {
    ++ua->timer_free_count;
    if (ua->timers_cancelled_held > 0)
      --ua->timers_cancelled_held;  // only cancelled ones come here
  }
  u_free(data);
}

void run_periodic(UASYNC* ua, timeout_node* node, uint64_t now_ms);

// Counts a new timer's node and sets the fields a one-shot and a periodic timer share. The
// count comes before the push: if the push fails the node is freed, and that free must find
// a matching alloc in the counters.
inline void start_node(UASYNC* ua, timeout_node* node, void* arg, timeout_callback_t callback,
                       int periodic) {
  ++ua->timer_alloc_count;
  node->arg = arg;
  node->callback = callback;
  node->ua = ua;
  node->cancelled = 0;
  node->periodic = periodic;
}

}  // namespace

// ---- Within the loop -----------------------------------------------------------------------

bool haldo::install_heap(UASYNC* ua) {
  ua->timeout_heap = timeout_heap_create(kUasyncInitialCapacity);
  if (ua->timeout_heap == nullptr) return false;
  timeout_heap_set_free_callback(ua->timeout_heap, ua, timeout_node_free_callback);
  return true;
}

// A wait too long for an int is cut to INT_MAX ms (about 24.8 days), never wrapped.
int haldo::next_wait_ms(UASYNC* ua, int timeout_tb, uint64_t now_us) {
  int timer_ms = -1;  // -1: no live timer
  TimeoutEntry entry{};
  if (timeout_heap_peek(ua->timeout_heap, &entry) == 0) {
    const uint64_t now = now_us != 0 ? now_us / 1000u : monotonic_ms();
    timer_ms = entry.expiration <= now ? 0 : clamp_ms(entry.expiration - now);
  }
  if (timeout_tb < 0) return timer_ms;
  const int bound_ms = timeout_tb / 10;
  if (timer_ms < 0) return bound_ms;
  return timer_ms < bound_ms ? timer_ms : bound_ms;
}

void haldo::process_timeouts(UASYNC* ua, bool end_reading) {
  if (ua == nullptr || ua->timeout_heap == nullptr) return;
  // One reading serves the whole pass, and ends the health figures' wait or dispatch stretch.
  const uint64_t now_us = loop_clock_us();
  metrics_close(ua, now_us);
  const uint64_t now = now_us / 1000u;
  TimeoutEntry entry{};
  while (timeout_heap_peek(ua->timeout_heap, &entry) == 0 && entry.expiration <= now) {
    if (timeout_heap_pop(ua->timeout_heap, &entry) != 0) break;
    // The next node's memory loads while this timer runs and is freed.
    if (ua->timeout_heap->size > 0) u_prefetch_block(ua->timeout_heap->heap[0].data);
    auto* node = static_cast<timeout_node*>(entry.data);
    if (node->periodic != 0) {
      run_periodic(ua, node, now);
      continue;
    }
    if (node->callback != nullptr && node->cancelled == 0) {
      ua->metrics_stretch_kind = UASYNC_CALLBACK_TIMER;
      ++ua->metrics_stretch_count;
      const timeout_node* outer = t_running_timer;
      t_running_timer = node;
      node->callback(node->arg);
      t_running_timer = outer;
    }
    if (node->ua != nullptr) ++node->ua->timer_free_count;
    u_free(node);
  }
  // The end of the timers that ran: the second reading of a cycle, only when one ran.
  if (end_reading && ua->metrics_stretch_kind != UASYNC_CALLBACK_NONE)
    metrics_close(ua, loop_clock_us());
}

void haldo::release_timers(UASYNC* ua) {
  if (ua->timeout_heap == nullptr) return;
  TimeoutEntry entry{};
  // Cancelled entries met on the way go to timeout_node_free_callback.
  while (timeout_heap_pop(ua->timeout_heap, &entry) == 0) {
    if (entry.data == nullptr) continue;
    ++ua->timer_free_count;
    u_free(entry.data);
  }
  timeout_heap_destroy(ua->timeout_heap);
  ua->timeout_heap = nullptr;
}

// ---- Public interface ------------------------------------------------------------------------

extern "C" void* uasync_set_timeout(UASYNC* ua, int timeout_tb, void* arg,
                                    timeout_callback_t callback) noexcept {
  if (callback == nullptr || timeout_tb < 0 || ua == nullptr || ua->timeout_heap == nullptr)
    return nullptr;
  auto* node = static_cast<timeout_node*>(u_malloc(sizeof(timeout_node)));
  if (node == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS, "uasync_set_timeout: failed to allocate node");
    return nullptr;
  }
  start_node(ua, node, arg, callback, 0);
  node->expiration_ms =
      (monotonic_us() + static_cast<uint64_t>(timeout_tb) * static_cast<uint64_t>(kUsPerTick)) /
      1000u;
  if (timeout_heap_push(ua->timeout_heap, node->expiration_ms, node) != 0) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS, "uasync_set_timeout: failed to push to heap");
    u_free(node);
    ++ua->timer_free_count;
    return nullptr;
  }
  // A burst's next sets take the allocator's next kept blocks and mostly get this same
  // deadline: the index slot of the set after the next one starts loading now.
  timeout_heap_prefetch_slot(ua->timeout_heap, node->expiration_ms,
                             u_block_after_next_hint(sizeof(timeout_node)));
  return node;
}

extern "C" err_t uasync_cancel_timeout(UASYNC* ua, void* t_id) noexcept {
  TimeoutHeap* h = ua != nullptr ? ua->timeout_heap : nullptr;
  if (ua == nullptr || t_id == nullptr || h == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS,
                "uasync_cancel_timeout: invalid parameters ua=%p, t_id=%p, heap=%p",
                static_cast<void*>(ua), t_id, static_cast<void*>(h));
    return -1;
  }
  // An id that is no longer in the heap may already be freed: its key is read only while
  // the allocator knows the address as a live block that reaches past the key. Such a block
  // is either this timer's node, whose key is its expiration_ms, or some other block,
  // whose bytes then match no entry of this heap: every entry's data is one of its nodes.
  auto* const node = static_cast<timeout_node*>(t_id);
  uint64_t key = 0;
  if (u_copy_if_live(t_id, offsetof(timeout_node, expiration_ms), &key, sizeof key) &&
      timeout_heap_cancel(h, key, t_id) == 0) {
    if (node->cancelled == 0) ++ua->timers_cancelled_held;
    node->cancelled = 1;
    node->callback = nullptr;
    return 0;
  }
  // A periodic timer cancelled from its own callback: out of the heap while it runs, it is
  // released when the callback returns instead of being pushed again.
  if (node == t_running_timer && node->periodic != 0 && node->ua == ua && node->cancelled == 0) {
    node->cancelled = 1;
    node->callback = nullptr;
    return 0;
  }
  // Only the running timer (cancelling itself) is known to be a timer node here.
  const unsigned long long expires = node == t_running_timer ? node->expiration_ms : 0;
  DEBUG_DEBUG(DEBUG_CATEGORY_TIMERS,
              "uasync_cancel_timeout: not found in heap: ua=%p, t_id=%p, node=%p, expires=%llu ms",
              static_cast<void*>(ua), t_id, t_id, expires);
  return -1;
}

// ---- Periodic timers -----------------------------------------------------------------------
// A periodic timer is a timeout_node at the head of a larger record that keeps its schedule:
// run n is due at (start_us + n * interval_us) / 1000 ms, a fixed grid that no callback's
// duration and no late cycle moves. Each run pops the node, runs it, and pushes it again
// under the next period's deadline. A run that comes two periods or more late stands for
// the latest period already due: the ones before it are skipped and counted.

namespace {

struct periodic_node {
  timeout_node base;     // first: the node's address is the record's and the timer id
  uint64_t start_us;     // monotonic us at uasync_set_interval
  uint64_t interval_us;  // the period, at least 100 us
  uint64_t next_period;  // n of the run the node is queued for, from 1
  uint64_t runs;         // callbacks started
  uint64_t skipped;      // periods passed over
};

static_assert(offsetof(periodic_node, base) == 0);

uint64_t due_ms(const periodic_node* p, uint64_t n) {
  return (p->start_us + n * p->interval_us) / 1000u;
}

// The latest period n >= from that is due at now_ms: due_ms(n) <= now_ms, that is
// start_us + n * interval_us < (now_ms + 1) * 1000.
uint64_t latest_due_period(const periodic_node* p, uint64_t from, uint64_t now_ms) {
  const uint64_t end_us = (now_ms + 1u) * 1000u;
  if (end_us <= p->start_us) return from;
  const uint64_t n = (end_us - 1u - p->start_us) / p->interval_us;
  return n > from ? n : from;
}

void release_node(UASYNC* ua, timeout_node* node) {
  ++ua->timer_free_count;
  u_free(node);
}

void run_periodic(UASYNC* ua, timeout_node* node, uint64_t now_ms) {
  auto* p = reinterpret_cast<periodic_node*>(node);
  if (node->callback == nullptr || node->cancelled != 0) {  // never queued so: a guard
    release_node(ua, node);
    return;
  }
  // Late by less than two periods is jitter (a wait of whole ms ends past the next
  // boundary): this run is the queued period's and the next one, already due, runs in the
  // next cycle. Held up longer, the timer runs once, for the latest period due.
  const uint64_t latest = latest_due_period(p, p->next_period, now_ms);
  const uint64_t period = latest >= p->next_period + 2u ? latest : p->next_period;
  p->skipped += period - p->next_period;
  ++p->runs;
  p->next_period = period + 1u;
  node->expiration_ms = due_ms(p, p->next_period);
  ua->metrics_stretch_kind = UASYNC_CALLBACK_TIMER;
  ++ua->metrics_stretch_count;
  const timeout_node* outer = t_running_timer;
  t_running_timer = node;
  node->callback(node->arg);
  t_running_timer = outer;
  if (node->cancelled != 0) {  // by its own callback
    release_node(ua, node);
    return;
  }
  if (timeout_heap_push(ua->timeout_heap, node->expiration_ms, node) != 0) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS,
                "periodic timer %p stopped: failed to push its next run to the heap",
                static_cast<void*>(node));
    release_node(ua, node);
  }
}

}  // namespace

size_t haldo::pending_timers(const UASYNC* ua) {
  if (ua->timeout_heap == nullptr) return 0;
  size_t pending = ua->timeout_heap->size - ua->timers_cancelled_held;
  // A periodic timer is out of the heap while its callback runs, and still pending.
  const timeout_node* running = t_running_timer;
  if (running != nullptr && running->ua == ua && running->periodic != 0 && running->cancelled == 0)
    ++pending;
  return pending;
}

extern "C" void* uasync_set_interval(UASYNC* ua, int interval_tb, void* arg,
                                     timeout_callback_t callback) noexcept {
  if (callback == nullptr || interval_tb < 1 || ua == nullptr || ua->timeout_heap == nullptr)
    return nullptr;
  auto* p = static_cast<periodic_node*>(u_malloc(sizeof(periodic_node)));
  if (p == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS, "uasync_set_interval: failed to allocate node");
    return nullptr;
  }
  timeout_node* node = &p->base;
  start_node(ua, node, arg, callback, 1);
  p->start_us = monotonic_us();
  p->interval_us = static_cast<uint64_t>(interval_tb) * static_cast<uint64_t>(kUsPerTick);
  p->next_period = 1;
  p->runs = 0;
  p->skipped = 0;
  node->expiration_ms = due_ms(p, 1);
  if (timeout_heap_push(ua->timeout_heap, node->expiration_ms, node) != 0) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS, "uasync_set_interval: failed to push to heap");
    release_node(ua, node);
    return nullptr;
  }
  return node;
}

extern "C" err_t uasync_get_interval_counts(UASYNC* ua, void* t_id, uint64_t* runs,
                                            uint64_t* skipped) noexcept {
  if (ua == nullptr || t_id == nullptr || ua->timeout_heap == nullptr) return -1;
  // As in the cancel: the id is read only while it is a live block of a periodic record's
  // size whose key is in this heap, or the running timer itself.
  auto* p = static_cast<periodic_node*>(t_id);
  periodic_node copy{};
  if (t_id != t_running_timer) {
    if (!u_copy_if_live(t_id, 0, &copy, sizeof copy) || copy.base.periodic != 1 ||
        copy.base.ua != ua || copy.base.cancelled != 0)
      return -1;
  } else if (p->base.periodic != 1 || p->base.ua != ua || p->base.cancelled != 0) {
    return -1;
  }
  if (runs != nullptr) *runs = p->runs;
  if (skipped != nullptr) *skipped = p->skipped;
  return 0;
}
