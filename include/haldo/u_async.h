/* u_async: the library's single-threaded event loop.
 *
 * One UASYNC instance owns a timeout heap of one-shot timers, a registry of watched
 * descriptors (0 to 1023) with read, write and exception callbacks, a readiness back end
 * (epoll, or poll when no epoll descriptor can be had), and a wakeup pipe with a queue of
 * tasks that other threads post. uasync_poll runs one cycle: wait, dispatch readiness, run
 * the timers that are due; every callback of an instance runs inside it.
 *
 * Ownership: the instance owns its timer nodes, registration records, heap, registry, poll
 * array and queued tasks. Callers own the descriptors they register (uasync_destroy closes
 * them only when asked) and every arg and user_data. A timer id is the address of its
 * timeout_node, a socket id the address of its socket_node.
 *
 * Units and clocks: delays and poll bounds (timeout_tb) are ticks of 100 us, 10000 per
 * second (UASYNC_MS_TO_TB(250) is a quarter of a second). Timer deadlines
 * (timeout_node.expiration_ms, the heap key, the "expires" of the resource report) are whole
 * milliseconds of the monotonic clock (CLOCK_MONOTONIC, microseconds / 1000 rounded down),
 * which no step of the wall clock moves: setting the time of day back or forward neither
 * delays nor hastens a pending timer. get_time_tb reads the same clock in ticks. Only the
 * logger's line stamps are wall-clock time.
 *
 * Running: uasync_poll runs one cycle; uasync_run cycles until uasync_stop, which a
 * callback, another thread or a signal handler may call; uasync_mainloop cycles for ever.
 *
 * Accounting: four counters record every timer node and registration made and released;
 * uasync_destroy prints a resource report on standard output and aborts the process when
 * they still differ after its clean-up. Destroy also reports, as ERROR lines "before
 * cleanup", every timer and registration still held when it begins, cancelled timers
 * included: a cancelled timer keeps its heap entry (and counts as alive) until it reaches
 * the heap's root. To end with a clean report, cancel every timer still pending, remove
 * every registration, then run one uasync_poll(ua, 0): with no live timer left, that
 * cycle's look at the heap discards every cancelled entry.
 *
 * Threads: an instance belongs to the thread that polls it. Each function below says where
 * it may be called:
 *   "Loop thread."   only on the instance's thread (most functions; every callback runs
 *                    there, so callbacks may call them);
 *   "Any thread."    from any thread while the instance exists: uasync_create, uasync_post,
 *                    uasync_wakeup, uasync_get_wakeup_fd, uasync_memsync, uasync_stop and
 *                    get_time_tb; posted_lock guards the task queue and nothing else;
 *   "Signal-safe."   also from a signal handler (async-signal-safe: no lock, no allocation):
 *                    uasync_stop, uasync_wakeup, uasync_get_wakeup_fd and get_time_tb. */
#ifndef HALDO_U_ASYNC_H
#define HALDO_U_ASYNC_H

#include <haldo/debug_config.h>
#include <haldo/socket_compat.h>
#include <haldo/timeout_heap.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An int status: 0 for success, -1 for failure. */
typedef int err_t;

/* A timer's callback; arg is the one given to uasync_set_timeout. */
typedef void (*timeout_callback_t)(void* arg);
/* Read, write and exception callback of a plain descriptor, and exception callback of a
 * socket handle: fd is the registered descriptor. */
typedef void (*socket_callback_t)(int fd, void* user_data);
/* Read and write callback of a socket handle. */
typedef void (*socket_t_callback_t)(socket_t sock, void* user_data);
/* A task posted from any thread, run on the loop thread. */
typedef void (*uasync_post_callback_t)(void* arg);

struct UASYNC;

/* One timer. Owned by its instance from uasync_set_timeout until released; its address is
 * the timer id. */
typedef struct timeout_node {
  void* arg;                   /* handed to callback */
  timeout_callback_t callback; /* NULL once cancelled */
  uint64_t expiration_ms;      /* deadline, whole ms of the monotonic clock; the heap key */
  struct UASYNC* ua;           /* the owning instance */
  int cancelled;               /* 1 once cancelled */
} timeout_node;

/* One socket registration; its address is the socket id, valid from the add until the
 * registration is removed or the instance destroyed (a later add may reuse the record).
 * Type 0 records have NULL read_cbk_sock and write_cbk_sock, type 1 records NULL read_cbk
 * and write_cbk. */
typedef struct socket_node {
  int fd;                             /* the descriptor (type 1: the handle's number); -1 free */
  socket_t sock;                      /* the handle for type 1; -1 for type 0 and when free */
  int type;                           /* 0 plain descriptor, 1 socket handle */
  socket_callback_t read_cbk;         /* type 0 read callback, or NULL */
  socket_callback_t write_cbk;        /* type 0 write callback, or NULL */
  socket_t_callback_t read_cbk_sock;  /* type 1 read callback, or NULL */
  socket_t_callback_t write_cbk_sock; /* type 1 write callback, or NULL */
  socket_callback_t except_cbk;       /* exception callback of either type, or NULL */
  void* user_data;                    /* handed to every callback */
  int active;                         /* 1 while the record holds a registration */
  /* Number of the add that made this registration, from the registry's next_generation.
   * Readiness reported before that add belongs to an earlier registration of the record
   * and is never dispatched to this one. */
  uint64_t generation;
} socket_node;

/* Records are stored in blocks of this many; a block never moves once allocated. */
#define SOCKET_ARRAY_CHUNK 16

/* The socket registry: descriptors 0 to 1023, found by number in constant time. Private to
 * the event loop; exposed for reading only. Slot s is sockets[s / 16][s % 16]. */
typedef struct socket_array {
  socket_node** sockets;    /* (capacity + 15) / 16 blocks of 16 records; the blocks never move */
  int* fd_to_index;         /* capacity entries: the slot of a descriptor's registration, or -1 */
  int* index_to_fd;         /* capacity entries: the descriptor registered in a slot, or -1 */
  int* active_indices;      /* capacity entries: first count are the slots in use, rest -1 */
  int capacity;             /* slots, and the bound on descriptor numbers the indexes cover */
  int count;                /* registrations in use */
  int max_fd;               /* highest descriptor ever registered, -1 at first; never lowered */
  uint64_t next_generation; /* generation of the next add; starts at 1 */
} socket_array;

/* One task posted from another thread. */
typedef struct posted_task {
  uasync_post_callback_t callback; /* never NULL in a queued task */
  void* arg;                       /* the poster's; never freed by the loop */
  struct posted_task* next;        /* the next newer task, or NULL */
} posted_task;

/* The event loop instance. */
typedef struct UASYNC {
  TimeoutHeap* timeout_heap;      /* pending timers; releases cancelled nodes to the instance */
  socket_array* sockets;          /* the registry */
  size_t timer_alloc_count;       /* timer nodes made */
  size_t timer_free_count;        /* timer nodes released */
  size_t socket_alloc_count;      /* registrations made (less those epoll refused) */
  size_t socket_free_count;       /* registrations ended */
  int wakeup_pipe[2];             /* [0] read end, [1] write end; -1 until made */
  int wakeup_initialized;         /* 1 once the pipe exists */
  struct pollfd* poll_fds;        /* poll back end's array; NULL until first built */
  int poll_fds_capacity;          /* entries allocated in poll_fds */
  int poll_fds_count;             /* entries in use in poll_fds */
  int poll_fds_dirty;             /* 1: rebuild poll_fds before the next poll wait */
  int epoll_fd;                   /* the epoll descriptor, or -1 */
  int use_epoll;                  /* 1 when the epoll back end is in use */
  posted_task* posted_tasks_head; /* oldest task not yet run, or NULL; under posted_lock */
  posted_task* posted_tasks_tail; /* newest task, or NULL; under posted_lock */
  pthread_mutex_t posted_lock;    /* guards the two task pointers only */
  /* 1 from the post that writes a wakeup byte until the loop has drained the pipe and is
   * about to take the queue; posts that find it 1 write nothing. Read and written
   * atomically only. */
  int wakeup_pending;
  /* 1 from uasync_stop until uasync_run has seen it and returns. Read and written atomically
   * only (lock-free, so a signal handler may write it). */
  int stop_requested;
  /* Internal to the library: the readiness back end (epoll or poll), chosen once by
   * uasync_create or uasync_init_instance; NULL in a record not yet completed. */
  const struct uasync_backend* backend;
} UASYNC;

typedef UASYNC uasync_t;

/* Ticks of 100 us: per millisecond, per second, and the delay of ms milliseconds. */
#define UASYNC_TB_PER_MS 10
#define UASYNC_TB_PER_SECOND 10000
#define UASYNC_MS_TO_TB(ms) ((ms)*UASYNC_TB_PER_MS)

/* ---- Instance ---------------------------------------------------------------------- */

/* A new instance: registry and heap, epoll descriptor when the system gives one (else the
 * poll back end), non-blocking wakeup pipe, task queue. NULL when memory, the registry, the
 * heap or the pipe cannot be had, or the pipe cannot be made non-blocking, or the wakeup
 * entry cannot be watched (epoll refuses it; poll back end: its registration cannot be
 * made); everything made so far is released. Every descriptor it makes is close-on-exec.
 * Any thread (not in a signal handler); the instance then belongs to the thread that polls
 * it. */
U_API UASYNC* uasync_create(void) U_NOEXCEPT;

/* Completes a record not made by uasync_create: creates the registry and the heap when they
 * are NULL and chooses the back end, nothing else. The record must come from u_calloc
 * (uasync_destroy frees it), and the caller sets the rest: use_epoll 0 and epoll_fd -1 with
 * wakeup_initialized 0 give a poll back-end instance without a wakeup entry (use_epoll 1 with
 * an epoll descriptor in epoll_fd, which the instance then owns, gives the epoll back end);
 * posted_lock must be initialised before uasync_post, uasync_memsync or uasync_destroy. NULL
 * is ignored. Loop thread. */
U_API void uasync_init_instance(UASYNC* ua) U_NOEXCEPT;

/* Prints the resource report (prefix "BEFORE_DESTROY"), releases every timer node (no
 * callback runs), every registration (closing its descriptor only when close_fds is
 * nonzero; no callback runs), the wakeup pipe, the poll array, the epoll descriptor, the
 * queued tasks (not run), posted_lock and the record. Aborts the process if the counters
 * still differ afterwards. NULL is ignored. Loop thread, outside every callback of ua;
 * every timer id and socket id of ua is gone afterwards. */
U_API void uasync_destroy(UASYNC* ua, int close_fds) U_NOEXCEPT;

/* Prints the resource report with prefix on standard output: counters, live timers in heap
 * array order, registrations in slot order. Loop thread. */
U_API void uasync_print_resources(UASYNC* ua, const char* prefix) U_NOEXCEPT;

/* Copies the four counters into the pointers that are not NULL; NULL ua writes nothing.
 * Loop thread. */
U_API void uasync_get_stats(UASYNC* ua, size_t* timer_alloc, size_t* timer_u_free,
                            size_t* socket_alloc, size_t* socket_u_free) U_NOEXCEPT;

/* Takes posted_lock and releases it at once: a memory barrier with the loop thread. ua
 * must not be NULL. Any thread; not in a signal handler (it locks). */
U_API void uasync_memsync(UASYNC* ua) U_NOEXCEPT;

/* The monotonic clock in ticks of 100 us (10000 per second); never decreases. Any thread.
 * Signal-safe. */
U_API uint64_t get_time_tb(void) U_NOEXCEPT;

/* ---- Sockets ----------------------------------------------------------------------- */

/* Watches descriptor fd (0 to 1023): read_cbk when readable, write_cbk when writable,
 * except_cbk on error or hang-up; each may be NULL (errors and hang-ups are watched
 * anyway). Returns the socket id, or NULL when ua is NULL, fd is out of range or already
 * registered, memory runs out, or epoll refuses the descriptor (then nothing is left
 * registered and no counter moved). The descriptor stays the caller's. Loop thread. */
U_API void* uasync_add_socket(UASYNC* ua, int fd, socket_callback_t read_cbk,
                              socket_callback_t write_cbk, socket_callback_t except_cbk,
                              void* user_data) U_NOEXCEPT;

/* As uasync_add_socket for a socket handle (0 to 1023): read_cbk and write_cbk receive the
 * handle; except_cbk is called as a socket_callback_t with the handle's number. Loop
 * thread. */
U_API void* uasync_add_socket_t(UASYNC* ua, socket_t sock, socket_t_callback_t read_cbk,
                                socket_t_callback_t write_cbk, socket_t_callback_t except_cbk,
                                void* user_data) U_NOEXCEPT;

/* Ends the registration of socket id s_id (either kind); the descriptor is not closed and
 * no further callback of it runs. 0, or -1 for NULL arguments or a record not in use. May be
 * called from any callback of ua, the registration's own included. s_id must not be passed
 * again afterwards. Loop thread. */
U_API err_t uasync_remove_socket(UASYNC* ua, void* s_id) U_NOEXCEPT;

/* Ends the registration of handle sock made by uasync_add_socket_t; the handle is not
 * closed. -1 when sock has no registration or was registered by uasync_add_socket. Loop
 * thread. */
U_API err_t uasync_remove_socket_t(UASYNC* ua, socket_t sock) U_NOEXCEPT;

/* Stores the socket id of fd's registration in *socket_id and returns 0; stores NULL and
 * returns -1 when fd (0 to 1023) has none. Returns -1 without storing for NULL arguments or
 * fd out of range. Loop thread. */
U_API int uasync_lookup_socket(UASYNC* ua, int fd, void** socket_id) U_NOEXCEPT;

/* ---- Timers ------------------------------------------------------------------------ */

/* Runs callback(arg) once, on the loop thread, after timeout_tb ticks (deadline: whole ms of
 * the monotonic clock at now + 100 us * timeout_tb, so it may run up to 1 ms early; a step of
 * the wall clock changes nothing). Returns the timer id, or NULL if callback is NULL,
 * timeout_tb is negative, ua is NULL or memory ran out. The id stays valid until the callback
 * has returned or uasync_cancel_timeout has returned 0 for it; never pass it after that. Loop
 * thread. */
U_API void* uasync_set_timeout(UASYNC* ua, int timeout_tb, void* arg,
                               timeout_callback_t callback) U_NOEXCEPT;

/* Cancels a pending timer: 0, and its callback never runs (the node is released later, at
 * the latest by uasync_destroy). -1 for NULL arguments and for a timer no longer pending,
 * one that cancels itself from its own callback included; nothing changes then. Loop
 * thread. */
U_API err_t uasync_cancel_timeout(UASYNC* ua, void* t_id) U_NOEXCEPT;

/* ---- Posted tasks and wakeup ------------------------------------------------------- */

/* Queues callback(arg) to run once on the loop thread, after the tasks posted before it,
 * and wakes the loop. Only a post that finds no wakeup pending writes the pipe, so a burst
 * of posts costs one write. A NULL ua or callback, or no memory: nothing is queued. Any
 * thread; not in a signal handler (it allocates and locks: a handler calls uasync_stop or
 * uasync_wakeup instead). */
U_API void uasync_post(UASYNC* ua, uasync_post_callback_t callback, void* arg) U_NOEXCEPT;

/* Ends the loop's current or next wait: 0 when the wakeup byte was written, -1 without a
 * wakeup pipe or when the write failed (errno then says why: a handler that calls it saves
 * and restores errno). Any thread. Signal-safe. */
U_API int uasync_wakeup(UASYNC* ua) U_NOEXCEPT;

/* The write end of the wakeup pipe (writing any byte wakes the loop), or -1. Owned by the
 * instance. Any thread. Signal-safe. */
U_API int uasync_get_wakeup_fd(UASYNC* ua) U_NOEXCEPT;

/* ---- Cycle ------------------------------------------------------------------------- */

/* One cycle: waits at most timeout_tb ticks (negative: until the next timer or readiness;
 * returns at once when there is neither a timer nor a registration), dispatches readiness
 * (exception, read, write per descriptor), serves the wakeup pipe, then runs the timers that
 * are due. Loop thread. */
U_API void uasync_poll(UASYNC* ua, int timeout_tb) U_NOEXCEPT;

/* Runs cycles until uasync_stop(ua): each is uasync_poll(ua, -1), except that a cycle with
 * no timer and no registration still waits, for a post or a stop (on the epoll back end,
 * where uasync_poll would return at once). Returns 0 after the cycle in which the stop was
 * asked for (a stop from a callback ends the run when that cycle ends; one from another
 * thread or a signal handler ends the cycle's wait, through the wakeup pipe); the stop is
 * then used up, and a later uasync_run runs again until the next one. A stop asked for
 * while no uasync_run was running makes the next uasync_run return at once, without a
 * cycle. Returns -1 at once for NULL ua or a record not completed, and, on a record of
 * uasync_init_instance without a wakeup pipe, as soon as it has no timer and no
 * registration left (nothing could end its wait). Loop thread, outside every callback. */
U_API int uasync_run(UASYNC* ua) U_NOEXCEPT;

/* Asks uasync_run(ua) to return: sets stop_requested and writes one byte to the wakeup pipe
 * (when there is one) so that a wait in progress ends (or, when none is, the next wait of
 * any cycle, which is harmless). Keeps errno. Nothing else: no lock,
 * no allocation, no log line. uasync_poll and uasync_mainloop do not look at the request.
 * NULL is ignored. Any thread, while ua exists. Signal-safe. */
U_API void uasync_stop(UASYNC* ua) U_NOEXCEPT;

/* uasync_poll(ua, -1) for ever; never returns (uasync_run is the loop that can end). Loop
 * thread. */
U_API void uasync_mainloop(UASYNC* ua) U_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_U_ASYNC_H */
