/* u_async: the library's single-threaded event loop.
 *
 * One UASYNC instance owns a timeout heap of timers (one-shot, and periodic ones on a fixed
 * schedule), a registry of watched descriptors (0 to 1023) with read, write and exception
 * callbacks, a readiness back end (epoll, or poll when no epoll descriptor can be had), and a
 * wakeup pipe with a queue of tasks that other threads post. Signals can be registered as
 * events too (read through a signalfd each), and the instance keeps figures of its own
 * health (uasync_get_metrics). uasync_poll runs one cycle: wait, dispatch readiness, run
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
 *                    get_time_tb (and uasync_block_claimed_signals, which needs no
 *                    instance); posted_lock guards the task queue and nothing else;
 *   "Signal-safe."   also from a signal handler (async-signal-safe: no lock, no allocation):
 *                    uasync_stop, uasync_wakeup, uasync_get_wakeup_fd and get_time_tb, and
 *                    uasync_reset_signals_for_exec in a forked child. */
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
  int periodic;                /* 1: a periodic timer's node (uasync_set_interval), else 0 */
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
  /* UASYNC_INTEREST_* bits that uasync_set_interest turned off: their callbacks are not
   * waited for nor called. 0 after every add. */
  int muted_events;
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

  /* ---- Health figures and signals: internal to the library (uasync_get_metrics reads
   * the figures); zero in a fresh record. ---- */
  uint64_t metrics_cycles;          /* cycles run */
  uint64_t metrics_wait_us;         /* time outside callbacks, closed stretches */
  uint64_t metrics_callback_us;     /* time in callbacks, closed stretches */
  uint64_t metrics_longest_us;      /* longest stretch of callbacks since the last read */
  uint64_t metrics_mark_us;         /* monotonic us of the last reading; 0 before any */
  int metrics_longest_kind;         /* a uasync_callback_kind_t */
  int metrics_stretch_kind;         /* kind of the stretch open since the mark; 0: none */
  uint32_t metrics_longest_count;   /* callbacks in the longest stretch */
  uint32_t metrics_stretch_count;   /* callbacks run in the open stretch */
  uint32_t metrics_stretch_events;  /* readiness events of the open stretch */
  uint32_t metrics_stretch_tasks;   /* posted tasks run in the open stretch */
  uint32_t metrics_stretch_wakeups; /* wakeup-pipe events among them */
  size_t timers_cancelled_held;     /* cancelled timers whose entries are still in the heap */
  uint64_t posted_total;            /* tasks queued ever: written under posted_lock, atomically */
  uint64_t posted_done;             /* tasks run (or released); loop thread */
  struct uasync_signal* signals;    /* this instance's signal registrations, newest first */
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

/* ---- Interest ---------------------------------------------------------------------- */

#define UASYNC_INTEREST_READ 0x1
#define UASYNC_INTEREST_WRITE 0x2

/* Changes in place what registration s_id waits for: readability when events holds
 * UASYNC_INTEREST_READ, writability when it holds UASYNC_INTEREST_WRITE, each only when the
 * registration has that callback (errors and hang-ups are watched as always). After an add
 * a registration waits for every event it has a callback for. The id, the callbacks, the
 * user data and the counters stay as they are; a callback turned off is not called, also
 * for readiness already reported in the cycle that runs. One epoll_ctl(EPOLL_CTL_MOD) on
 * the epoll back end; the poll back end changes the registration's entry. A sender whose
 * socket buffer is full turns write interest on and, once it has sent everything, off.
 * 0; -1 for NULL arguments, a record not in use, bits other than the two, or a change the
 * system refused (the interest is then as before). May be called from any callback of ua.
 * Loop thread. */
U_API err_t uasync_set_interest(UASYNC* ua, void* s_id, int events) U_NOEXCEPT;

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

/* ---- Periodic timers ---------------------------------------------------------------- */

/* Runs callback(arg) every interval_tb ticks (at least 1) on the loop thread, until
 * cancelled with uasync_cancel_timeout. The schedule does not drift: the n-th run is due at
 * start + n x interval on the monotonic clock, start being this call, cut to whole ms as
 * every deadline (so a run may come up to 1 ms early, never late by the loop's own doing),
 * however long the callbacks take. When the loop was held up past several periods (two or
 * more), the timer runs once and its next run is the first period still in the future: the
 * periods in between are skipped, not run in a burst, and counted
 * (uasync_get_interval_counts). A run less than two periods late is only late: the next
 * period, due by then, runs in the next cycle (a wait of whole milliseconds often ends just
 * past a 1 ms timer's next boundary).
 *
 * One timer node, made here and released when the cancel takes effect or at
 * uasync_destroy: it counts once in the accounting and is listed by the resource report
 * like any timer ("expires" is its next run). Its callback may cancel it (the cancel
 * returns 0; the node is released when the callback returns). Returns the timer id, or
 * NULL if callback is NULL, interval_tb is below 1, ua is NULL or memory ran out. The id
 * stays valid until the cancel has returned 0; never pass it after that. Loop thread. */
U_API void* uasync_set_interval(UASYNC* ua, int interval_tb, void* arg,
                                timeout_callback_t callback) U_NOEXCEPT;

/* For the periodic timer t_id (pending, or running its callback): *runs, the callbacks
 * started so far (the running one included), and *skipped, the periods passed over after a
 * hold-up, each where not NULL. So runs + skipped is the number of periods due so far. 0, or
 * -1 (nothing written) for NULL ua or t_id, or an id that is no pending periodic timer.
 * Loop thread. */
U_API err_t uasync_get_interval_counts(UASYNC* ua, void* t_id, uint64_t* runs,
                                       uint64_t* skipped) U_NOEXCEPT;

/* ---- Signals as loop events ------------------------------------------------------------ */

/* A signal's callback: runs on the loop thread inside uasync_poll, an ordinary callback
 * with none of a signal handler's limits (it may allocate, lock, log, post, stop). */
typedef void (*uasync_signal_callback_t)(int signo, void* user_data);

/* Makes signal signo an event of ua: callback(signo, user_data) runs in the cycle after the
 * signal arrives, once per arrival (arrivals of one standard signal before the cycle reads
 * them merge into one, as the kernel merges them). Several signals may be registered on
 * one instance; a signal belongs to one instance in the process at a time.
 *
 * How: the signal is blocked in the calling (loop) thread and read through a signalfd of
 * its own (close-on-exec, non-blocking), registered as an ordinary descriptor: each signal
 * registration counts in the socket accounting and is listed as a socket by the resource
 * report. A handler is installed as well, for a thread that has not blocked the signal and
 * would otherwise take it (with the default action, which ends the process for SIGTERM):
 * it hands the signal on to the loop thread, so nothing is lost. Still, block the signal in
 * the daemon's other threads: register the signals before the loop thread starts other
 * threads (they inherit its mask), or call uasync_block_claimed_signals at the start of a
 * thread made otherwise; an unblocked thread is interrupted by every such signal.
 *
 * Children: a blocked signal stays blocked across fork and exec, so a program the daemon
 * starts would begin with these signals blocked (SIGTERM would not end it). A child forked
 * to exec a program calls uasync_reset_signals_for_exec between fork and exec; posix_spawn
 * gets the same from POSIX_SPAWN_SETSIGMASK with an empty mask and POSIX_SPAWN_SETSIGDEF
 * with the registered signals. system() and popen() pass the caller's mask on as well: call
 * them from a thread that has not blocked these signals. (Nothing is done at fork by itself:
 * a child that goes on running the loop, as after daemon(), needs the mask as it is.)
 *
 * Returns the signal id, or NULL, with an ERROR line, when ua or callback is NULL, signo
 * cannot be blocked or read this way (SIGKILL, SIGSTOP, the fault signals SIGSEGV, SIGBUS,
 * SIGFPE, SIGILL, numbers out of range: errno EINVAL), signo is already registered on this
 * or another instance ("signal N is already registered on instance P": errno EBUSY), or
 * the signalfd, its registration or memory cannot be had (mask and disposition then left
 * as they were). Loop thread. */
U_API void* uasync_add_signal(UASYNC* ua, int signo, uasync_signal_callback_t callback,
                              void* user_data) U_NOEXCEPT;

/* Ends the registration signal_id: the signalfd is removed and closed (a signal that
 * arrived but was not read yet is dropped), then the disposition and the calling thread's
 * mask for the signal are put back as they were before uasync_add_signal. 0, or -1 for NULL
 * arguments or an id that is no registration of ua. May be called from any callback of ua,
 * the signal's own included. Never pass signal_id again afterwards. uasync_destroy ends
 * every registration left the same way. Loop thread (the one that registered it). */
U_API err_t uasync_remove_signal(UASYNC* ua, void* signal_id) U_NOEXCEPT;

/* Blocks, in the calling thread, every signal registered on any instance: for a thread
 * started before the registrations or by a thread that had not made them. 0, or -1 when the
 * mask could not be changed. Any thread. */
U_API err_t uasync_block_claimed_signals(void) U_NOEXCEPT;

/* For a child between fork and exec: unblocks every signal registered on any instance and
 * gives each its default disposition, so the program started gets them as a fresh process
 * does. Async-signal-safe (only sigprocmask and sigaction), as a forked child of a threaded
 * process needs. */
U_API void uasync_reset_signals_for_exec(void) U_NOEXCEPT;

/* ---- Loop health figures ----------------------------------------------------------------- */

/* What ran in a stretch of callbacks. */
typedef enum uasync_callback_kind_t {
  UASYNC_CALLBACK_NONE = 0,   /* no callback ran since the last read */
  UASYNC_CALLBACK_TIMER = 1,  /* timers (one-shot or periodic) */
  UASYNC_CALLBACK_SOCKET = 2, /* readiness callbacks (descriptors, signals) */
  UASYNC_CALLBACK_POSTED = 3  /* posted tasks alone */
} uasync_callback_kind_t;

/* The loop's health, as uasync_get_metrics gives it. Times are monotonic microseconds.
 *
 * The loop reads the clock where it reads it anyway (to run the timers), once after a wait
 * that reported readiness and once after a cycle's timers ran: a cycle costs at most two
 * clock reads more than without the figures, and an idle one none. Under uasync_run, whose
 * cycles follow one another with nothing between, the reading that ends a cycle's timers is
 * the next cycle's first one, which its wait needs anyway when a timer is pending. Time is cut at
 * those readings into stretches: a stretch in which callbacks ran counts in callback_us, any other
 * in wait_us. So wait_us + callback_us is the time from the first cycle to the last reading;
 * wait_us is time the loop was free: its waits and, for a caller that drives uasync_poll
 * itself, the time between its calls. The socket callbacks of one wait and the posted tasks
 * they run make one stretch, and so do the timers of one cycle: longest_callback_us is one
 * callback's time when longest_callbacks is 1, otherwise the time of that many callbacks
 * run back to back (the time the loop did not look at its descriptors, which is what a
 * slow callback costs its peers). */
typedef struct uasync_metrics_t {
  uint64_t cycles;              /* cycles run (uasync_poll, uasync_run's, uasync_mainloop's) */
  uint64_t wait_us;             /* time outside callbacks */
  uint64_t callback_us;         /* time in callbacks */
  uint64_t longest_callback_us; /* the longest stretch of callbacks since the previous read */
  uint32_t longest_callbacks;   /* callbacks (readiness events, tasks, timers) in it; 0: none */
  int longest_kind;             /* a uasync_callback_kind_t: what ran in it */
  size_t timers_pending;        /* timers waiting to run, periodic ones included; cancelled
                                   ones and a one-shot timer whose callback runs are not */
  size_t posted_waiting;        /* tasks posted and not yet run */
} uasync_metrics_t;

/* Fills *out with the figures and starts a new longest stretch. Costs one clock read and
 * no system call (with the vDSO clock: about 20 ns). 0, or -1 for NULL arguments. May be
 * called from a callback of ua (the stretch in progress is then not counted yet). Loop
 * thread. */
U_API err_t uasync_get_metrics(UASYNC* ua, uasync_metrics_t* out) U_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_U_ASYNC_H */
