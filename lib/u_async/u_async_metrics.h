// Internal to the event loop (never installed): the bookkeeping of the loop's health figures
// (uasync_get_metrics), kept at the few clock readings a cycle makes.
//
// Time is cut at readings into stretches. The stretch open since ua->metrics_mark_us is
// one of callbacks when metrics_stretch_kind is not UASYNC_CALLBACK_NONE, else one of
// waiting; each reading closes it into callback_us or wait_us. The readings: process_timeouts'
// own (which also closes a wait that reported nothing), one by a back end before it
// dispatches what a wait reported, and one after a cycle's timers ran.
#ifndef HALDO_U_ASYNC_METRICS_H
#define HALDO_U_ASYNC_METRICS_H

#include <haldo/u_async.h>
#include <time.h>

#include <cstdint>

namespace haldo {

// The monotonic clock in whole microseconds: the loop's one clock.
inline uint64_t loop_clock_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Closes the open stretch at now_us; the next one is a wait until a callback kind is set.
inline void metrics_close(UASYNC* ua, uint64_t now_us) {
  const uint64_t mark = ua->metrics_mark_us;
  ua->metrics_mark_us = now_us;
  const int kind = ua->metrics_stretch_kind;
  if (kind == UASYNC_CALLBACK_NONE) {
    if (mark != 0) ua->metrics_wait_us += now_us - mark;  // 0: the first reading starts the count
    return;
  }
  const uint64_t span = now_us - mark;
  ua->metrics_callback_us += span;
  uint32_t count = ua->metrics_stretch_count;
  int shown = kind;
  if (kind == UASYNC_CALLBACK_SOCKET) {
    // The wakeup entry's event is no callback of the caller's, its tasks are: tasks alone
    // are "posted", and a bare wakeup (no task) is no callback at all.
    const uint32_t tasks = ua->metrics_stretch_tasks;
    const uint32_t events = ua->metrics_stretch_events;
    const uint32_t wakeups = ua->metrics_stretch_wakeups;
    const uint32_t callbacks = events > wakeups ? events - wakeups : 0u;
    if (callbacks == 0) shown = UASYNC_CALLBACK_POSTED;
    count = callbacks + tasks;
  }
  if (span >= ua->metrics_longest_us && count > 0) {
    ua->metrics_longest_us = span;
    ua->metrics_longest_kind = shown;
    ua->metrics_longest_count = count;
  }
  ua->metrics_stretch_kind = UASYNC_CALLBACK_NONE;
  ua->metrics_stretch_count = 0;
  ua->metrics_stretch_events = 0;
  ua->metrics_stretch_tasks = 0;
  ua->metrics_stretch_wakeups = 0;
}

// A back end is about to dispatch events readiness events (the wakeup entry's included,
// counted once): the wait ends here.
inline void metrics_dispatch_begins(UASYNC* ua, int events) {
  metrics_close(ua, loop_clock_us());
  ua->metrics_stretch_kind = UASYNC_CALLBACK_SOCKET;
  ua->metrics_stretch_events = events > 0 ? static_cast<uint32_t>(events) : 0u;
}

}  // namespace haldo

#endif  // HALDO_U_ASYNC_METRICS_H
