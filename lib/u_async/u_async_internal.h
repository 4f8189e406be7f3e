// Internal to the event loop (never installed): the entry point with a chosen back end, and
// what the loop's files (u_async, u_async_timers, u_async_posted, u_async_signals and the back
// ends) call in one another. The registry has its own header (u_async_registry.h), which needs
// none of this. The library's own tests use uasync_create_backend.
#ifndef HALDO_U_ASYNC_INTERNAL_H
#define HALDO_U_ASYNC_INTERNAL_H

#include <haldo/u_async.h>
#include <sys/epoll.h>

#include <cstdint>

#include "u_async/u_async_registry.h"

extern "C" {

// uasync_create with the back end chosen by the caller: use_epoll 0 gives the poll back end
// with its wakeup registration, as on a system where epoll is not available.
UASYNC* uasync_create_backend(int use_epoll) noexcept;

}  // extern "C"

namespace haldo {

constexpr int kUasyncInitialCapacity = 16;  // registry slots and heap entries at creation

// ---- Epoll back end (u_async_epoll) -------------------------------------------------------

// The epoll_ctl that the epoll back end calls for every add and remove, the wakeup entry's
// included. Tests replace it to make the system refuse an entry; nullptr puts the system's
// back. Process-wide; set it while no instance is being created or polled.
using EpollCtlFunction = int (*)(int epfd, int op, int fd, epoll_event* event);
void set_epoll_ctl(EpollCtlFunction function) noexcept;

// ---- Timers (u_async_timers) -------------------------------------------------------------

// Makes the instance's heap (kUasyncInitialCapacity entries) and installs the release
// function that counts and frees the timer nodes it discards. false: no heap, ua unchanged.
[[nodiscard]] bool install_heap(UASYNC* ua);

// The wait in milliseconds for a caller bound in ticks (negative: none) and the earliest
// live timer, from a reading of the monotonic clock; -1 means no limit. Never wraps: a longer
// wait is cut to INT_MAX ms. now_us, when not 0, is a reading taken a moment ago that serves
// instead of a new one.
int next_wait_ms(UASYNC* ua, int timeout_tb, uint64_t now_us = 0);

// Runs every timer that is due by one reading of the monotonic clock, in deadline order.
// end_reading: when timers ran, read the clock again to end their stretch of the health
// figures; without it the stretch stays open for the caller to end (uasync_run's next cycle,
// whose own reading serves).
void process_timeouts(UASYNC* ua, bool end_reading = true);

// Destroy's part: frees every timer node (no callback runs), counting each, and the heap.
void release_timers(UASYNC* ua);

// Timers waiting to run: live heap entries, and a periodic timer whose callback is running.
size_t pending_timers(const UASYNC* ua);

// ---- Signals (u_async_signals) -----------------------------------------------------------

// Destroy's part: ends every signal registration of ua as uasync_remove_signal does.
void release_signals(UASYNC* ua);

// ---- Posted tasks and wakeup (u_async_posted) --------------------------------------------

// Reads the wakeup pipe until it is empty; the bytes mean nothing.
void drain_wakeup_pipe(UASYNC* ua);

// Drains the pipe, lowers the pending flag, then runs every task queued so far.
void handle_wakeup(UASYNC* ua);

// Read callback of the poll back end's wakeup registration; arg is the instance.
void wakeup_read_callback_posix(int fd, void* arg);

// Creation's part: initialises posted_lock (an adaptive mutex).
void init_posted_lock(UASYNC* ua);

// Destroy's part: frees the tasks still queued, oldest first, without running them.
void release_posted_tasks(UASYNC* ua);

}  // namespace haldo

#endif  // HALDO_U_ASYNC_INTERNAL_H
