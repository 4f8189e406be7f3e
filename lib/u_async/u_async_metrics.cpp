// The event loop's health figures: what uasync_get_metrics reads out of the bookkeeping that
// the cycle keeps (u_async_metrics.h).
#define U_MODULE "u_async"

#include "u_async/u_async_metrics.h"

#include <haldo/u_async.h>

#include <atomic>
#include <cstdint>

#include "common/u_module.h"
#include "u_async/u_async_internal.h"

U_ASSERT_MODULE_PART();

extern "C" err_t uasync_get_metrics(UASYNC* ua, uasync_metrics_t* out) noexcept {
  if (ua == nullptr || out == nullptr) return -1;
  // Between cycles the open stretch is a wait, closed here; inside a callback it is the
  // callbacks' and is left to the cycle.
  if (ua->metrics_stretch_kind == UASYNC_CALLBACK_NONE && ua->metrics_mark_us != 0)
    haldo::metrics_close(ua, haldo::loop_clock_us());
  out->cycles = ua->metrics_cycles;
  out->wait_us = ua->metrics_wait_us;
  out->callback_us = ua->metrics_callback_us;
  out->longest_callback_us = ua->metrics_longest_us;
  out->longest_callbacks = ua->metrics_longest_count;
  out->longest_kind = ua->metrics_longest_kind;
  out->timers_pending = haldo::pending_timers(ua);
  const uint64_t posted =
      std::atomic_ref<uint64_t>(ua->posted_total).load(std::memory_order_relaxed);
  out->posted_waiting = static_cast<size_t>(posted - ua->posted_done);
  ua->metrics_longest_us = 0;
  ua->metrics_longest_kind = UASYNC_CALLBACK_NONE;
  ua->metrics_longest_count = 0;
  return 0;
}
