// Internal to the event loop (never installed): the socket registry, the entry point with a
// chosen back end, and what the loop's files (u_async, u_async_registry, u_async_timers,
// u_async_posted and the back ends) call in one another. The library's own tests use the
// registry and uasync_create_backend.
#ifndef HALDO_U_ASYNC_INTERNAL_H
#define HALDO_U_ASYNC_INTERNAL_H

#include <haldo/u_async.h>
#include <sys/epoll.h>

#include <cstdint>

extern "C" {

// An empty registry of initial_capacity slots (1 to 1024; the loop passes 16), or NULL.
socket_array* socket_array_create(int initial_capacity) noexcept;

// Frees the tables, the record blocks and the record. Closes nothing, calls nothing.
void socket_array_destroy(socket_array* sa) noexcept;

// Registers fd (0 to 1023) in the lowest free slot, growing the registry when fd is not
// below capacity (2 * capacity, or fd + 16 when that is still too small). Returns the slot,
// or -1 for NULL sa, fd out of range, fd already registered or growth failure; a refused add
// leaves the registry exactly as it was.
int socket_array_add_internal(socket_array* sa, int fd, socket_t sock, int type,
                              socket_callback_t read_cbk_fd, socket_callback_t write_cbk_fd,
                              socket_t_callback_t read_cbk_sock, socket_t_callback_t write_cbk_sock,
                              socket_callback_t except_cbk, void* user_data) noexcept;

// Type 0 (plain descriptor) and type 1 (socket handle) forms of the add.
int socket_array_add(socket_array* sa, int fd, socket_callback_t read_cbk,
                     socket_callback_t write_cbk, socket_callback_t except_cbk,
                     void* user_data) noexcept;
int socket_array_add_socket_t(socket_array* sa, socket_t sock, socket_t_callback_t read_cbk,
                              socket_t_callback_t write_cbk, socket_callback_t except_cbk,
                              void* user_data) noexcept;

// Ends fd's registration: 0, or -1 when there is none. The record keeps its address and
// its callbacks; the last entry of active_indices moves into the vacated position.
int socket_array_remove(socket_array* sa, int fd) noexcept;

// The active registration of fd (or of handle sock, taken as its number), or NULL.
socket_node* socket_array_get(socket_array* sa, int fd) noexcept;
socket_node* socket_array_get_by_sock(socket_array* sa, socket_t sock) noexcept;

// uasync_create with the back end chosen by the caller: use_epoll 0 gives the poll back end
// with its wakeup registration, as on a system where epoll is not available.
UASYNC* uasync_create_backend(int use_epoll) noexcept;

}  // extern "C"

// The record in slot s (0 <= s < capacity).
inline socket_node* socket_array_slot(const socket_array* sa, int s) {
  return &sa->sockets[s / SOCKET_ARRAY_CHUNK][s % SOCKET_ARRAY_CHUNK];
}

namespace haldo {

constexpr int kUasyncMaxFd = 1023;          // descriptors 0 to 1023 can be registered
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
