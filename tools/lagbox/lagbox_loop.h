/* lagbox_loop: the emulator's select()-based event loop, a UASYNC of its own.
 *
 * One instance runs timers and socket callbacks on the thread that calls uasync_poll or
 * uasync_mainloop. Timers keep millisecond deadlines of the monotonic clock (CLOCK_MONOTONIC,
 * so a step of the wall clock neither delays nor hastens them) in a lagbox_heap; a cancel
 * only marks the heap entry and the node is released when the heap discards it. Socket
 * registrations sit in a list (newest first) plus a table indexed by descriptor, which
 * dispatch uses; descriptors are limited to 0 .. FD_SETSIZE - 1.
 *
 * Memory is plain malloc/free. Messages go straight to the console: perror("select") for a
 * failed wait, the leak lines on standard error and the "[UASYNC_DEBUG]" line on standard
 * output at destroy. Threads: none; every function is for the loop's own thread. Callbacks
 * may set and cancel timers and add or remove registrations, their own included. */
#ifndef LAGBOX_LOOP_H
#define LAGBOX_LOOP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "lagbox_heap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int err_t; /* 0 success, -1 failure */

typedef void (*timeout_callback_t)(void* arg);
typedef void (*socket_callback_t)(int fd, void* user_data);

#define UASYNC_MAX_FDS FD_SETSIZE               /* descriptors 0 .. 1023 */
#define UASYNC_MAX_WAIT_MS ((uint64_t)86400000) /* a timer wait is capped at 24 hours */

typedef struct uasync_s UASYNC;
typedef UASYNC uasync_t;

typedef struct timeout_node {
  void* arg;                   /* handed to callback */
  timeout_callback_t callback; /* cleared by a cancel */
  uint64_t expiration_ms;      /* monotonic-clock deadline in whole ms, also the heap key */
  UASYNC* ua;                  /* the owning instance */
} timeout_node;

typedef struct socket_node {
  int fd;
  socket_callback_t read_cbk; /* each may be NULL */
  socket_callback_t write_cbk;
  socket_callback_t except_cbk;
  void* user_data;
  struct socket_node* next; /* socket_list, newest first */
} socket_node;

struct uasync_s {
  TimeoutHeap* timeout_heap; /* pending timers, owned */
  socket_node* socket_list;  /* every registration, newest first */
  int max_fd;                /* highest registered descriptor; -1 when none */
  fd_set read_fds;           /* descriptors whose registration has a read callback */
  fd_set write_fds;
  fd_set except_fds;
  socket_node* fd_nodes[UASYNC_MAX_FDS]; /* the registration dispatch uses per descriptor */
  size_t timer_alloc_count;
  size_t timer_free_count;
  size_t socket_alloc_count;
  size_t socket_free_count;
  void (*pass_hook)(void* arg); /* NULL, or run after every expiry pass (uasync_set_pass_hook) */
  void* pass_hook_arg;
};

/* A new instance (heap of 16 entries, no registration), or NULL when memory ran out. */
UASYNC* uasync_create(void) LB_NOEXCEPT;

/* Clears max_fd, the three sets and fd_nodes of an allocated instance; keeps socket_list
 * and the counters; makes the heap when there is none. NULL is ignored. */
void uasync_init_instance(UASYNC* ua) LB_NOEXCEPT;

/* Releases every timer node (callbacks not run) and registration (descriptors not
 * closed). Writes "[UASYNC FATAL] ... before cleanup" to standard error when the counters
 * differ, the "[UASYNC_DEBUG]" line to standard output, and aborts when they still differ
 * afterwards. NULL is ignored. */
void uasync_destroy(UASYNC* ua) LB_NOEXCEPT;

/* Runs callback(arg) once, in an expiry pass, once the monotonic clock (whole milliseconds)
 * has reached now + timeout_tb ticks of 100 us. Returns the timer id, or NULL when ua is
 * NULL or has no heap, callback is NULL, timeout_tb is negative or memory ran out. The id
 * stays valid until the callback has run or a cancel of it returned 0. */
void* uasync_set_timeout(UASYNC* ua, int timeout_tb, void* arg,
                         timeout_callback_t callback) LB_NOEXCEPT;

/* The same with an absolute deadline: callback(arg) runs once uasync_now_ms() has reached
 * expiration_ms (at once, in the next pass, for a deadline already passed). NULL as above. */
void* uasync_set_timeout_at(UASYNC* ua, uint64_t expiration_ms, void* arg,
                            timeout_callback_t callback) LB_NOEXCEPT;

/* Cancels a pending timer: 0, or -1 for NULL arguments or an id that matches no heap
 * entry. The node is released later, when the heap discards it or at destroy. */
err_t uasync_cancel_timeout(UASYNC* ua, void* t_id) LB_NOEXCEPT;

/* Registers fd (0 .. 1023) with up to three callbacks. Returns the socket id, or NULL for
 * a NULL ua, a descriptor out of range or no memory. The descriptor stays the caller's. */
void* uasync_add_socket(UASYNC* ua, int fd, socket_callback_t read_cbk, socket_callback_t write_cbk,
                        socket_callback_t except_cbk, void* user_data) LB_NOEXCEPT;

/* Removes a registration (the descriptor is not closed): 0, or -1 when ua or s_id is
 * NULL or s_id is not registered. */
int uasync_remove_socket(UASYNC* ua, void* s_id) LB_NOEXCEPT;

/* One cycle: due timers, one select() bounded by the next deadline (at most 24 hours)
 * and by timeout_tb ticks when timeout_tb >= 0, due timers again, then the callbacks of
 * the ready descriptors (exception, read, write). timeout_tb < 0: no bound of the
 * caller's. timeout_tb == 0 never blocks, with or without a pending timer. */
void uasync_poll(UASYNC* ua, int timeout_tb) LB_NOEXCEPT;

/* uasync_poll(ua, -1) for ever. */
LB_NORETURN void uasync_mainloop(UASYNC* ua) LB_NOEXCEPT;

/* Copies the four counters to the out pointers that are not NULL. */
void uasync_get_stats(UASYNC* ua, size_t* timer_alloc, size_t* timer_free, size_t* socket_alloc,
                      size_t* socket_free) LB_NOEXCEPT;

/* Installs hook(arg) to run after every expiry pass of uasync_poll (two per cycle), whether
 * or not a timer ran; NULL removes it. The emulator sends what its timers made due there. */
void uasync_set_pass_hook(UASYNC* ua, void (*hook)(void* arg), void* arg) LB_NOEXCEPT;

/* The monotonic clock (CLOCK_MONOTONIC) in whole milliseconds, microseconds / 1000 rounded
 * down: the clock of every deadline. It has no relation to the time of day. */
uint64_t uasync_now_ms(void) LB_NOEXCEPT;

/* The same clock in nanoseconds. */
uint64_t uasync_now_ns(void) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_LOOP_H */
