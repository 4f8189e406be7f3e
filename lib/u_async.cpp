#define U_MODULE "u_async"

#include <fcntl.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mem_internal.h"
#include "posix_lock.h"
#include "u_async_internal.h"
#include "u_module.h"

U_ASSERT_MODULE_NAME();

static_assert(sizeof(socket_t) == sizeof(int), "a handle is its descriptor number");
static_assert(SOCKET_ARRAY_CHUNK > 0 && (SOCKET_ARRAY_CHUNK & (SOCKET_ARRAY_CHUNK - 1)) == 0);

namespace {

using haldo::PosixLock;

constexpr int kMaxFd = 1023;             // descriptors 0 to 1023 can be registered
constexpr int kInitialCapacity = 16;     // registry slots and heap entries at creation
constexpr int kMaxEpollEvents = 64;      // events handled per epoll cycle
constexpr int kMinPollFdsCapacity = 16;  // smallest poll array
constexpr int64_t kTicksPerSecond = 10000;
constexpr int64_t kUsPerTick = 100;

// The timer whose callback is running on this thread, so that a cancel from inside it can
// name its deadline; any other id that is no longer in the heap may be freed memory.
thread_local const timeout_node* t_running_timer = nullptr;

// ---- Registry ------------------------------------------------------------------------

int chunk_count(int capacity) { return (capacity + SOCKET_ARRAY_CHUNK - 1) / SOCKET_ARRAY_CHUNK; }

void clear_record(socket_node* n) {
  std::memset(n, 0, sizeof *n);
  n->fd = -1;
  n->sock = -1;
}

// A block of SOCKET_ARRAY_CHUNK free records, or NULL.
socket_node* new_chunk() {
  auto* chunk = static_cast<socket_node*>(u_calloc(SOCKET_ARRAY_CHUNK, sizeof(socket_node)));
  if (chunk == nullptr) return nullptr;
  for (int i = 0; i < SOCKET_ARRAY_CHUNK; ++i) clear_record(&chunk[i]);
  return chunk;
}

// An int table of n entries (n <= a few thousand), every entry -1, or NULL.
int* new_index_table(int n) {
  auto* table = static_cast<int*>(u_malloc(static_cast<uint32_t>(n) * sizeof(int)));
  if (table == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) table[i] = -1;
  return table;
}

// Enlarges every table to new_capacity, all or nothing. The record blocks already allocated
// stay where they are; only the table of block pointers is replaced.
[[nodiscard]] bool grow(socket_array* sa, int new_capacity) {
  const int old_chunks = chunk_count(sa->capacity);
  const int new_chunks = chunk_count(new_capacity);
  auto* table =
      static_cast<socket_node**>(u_calloc(static_cast<uint32_t>(new_chunks), sizeof(socket_node*)));
  int* fd_to_index = new_index_table(new_capacity);
  int* index_to_fd = new_index_table(new_capacity);
  int* active_indices = new_index_table(new_capacity);
  bool ok = table != nullptr && fd_to_index != nullptr && index_to_fd != nullptr &&
            active_indices != nullptr;
  int made = old_chunks;
  if (ok) {
    for (int c = 0; c < old_chunks; ++c) table[c] = sa->sockets[c];
    for (; made < new_chunks; ++made) {
      table[made] = new_chunk();
      if (table[made] == nullptr) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    if (table != nullptr)
      for (int c = old_chunks; c < made; ++c) u_free(table[c]);
    u_free(table);
    u_free(fd_to_index);
    u_free(index_to_fd);
    u_free(active_indices);
    return false;
  }
  const auto old_bytes = static_cast<size_t>(sa->capacity) * sizeof(int);
  std::memcpy(fd_to_index, sa->fd_to_index, old_bytes);
  std::memcpy(index_to_fd, sa->index_to_fd, old_bytes);
  std::memcpy(active_indices, sa->active_indices, old_bytes);
  u_free(sa->sockets);
  u_free(sa->fd_to_index);
  u_free(sa->index_to_fd);
  u_free(sa->active_indices);
  sa->sockets = table;
  sa->fd_to_index = fd_to_index;
  sa->index_to_fd = index_to_fd;
  sa->active_indices = active_indices;
  sa->capacity = new_capacity;
  return true;
}

// The slot of a record address handed out by this registry, or -1 for any other pointer.
int slot_of(const socket_array* sa, const void* id) {
  const auto addr = reinterpret_cast<uintptr_t>(id);
  const int chunks = chunk_count(sa->capacity);
  for (int c = 0; c < chunks; ++c) {
    const auto base = reinterpret_cast<uintptr_t>(sa->sockets[c]);
    if (addr < base || addr >= base + SOCKET_ARRAY_CHUNK * sizeof(socket_node)) continue;
    if ((addr - base) % sizeof(socket_node) != 0) return -1;
    const int slot = c * SOCKET_ARRAY_CHUNK + static_cast<int>((addr - base) / sizeof(socket_node));
    return slot < sa->capacity ? slot : -1;
  }
  return -1;
}

// True while n still holds the registration that readiness reported in the current batch:
// it is in use and was not made by an add after the batch began (batch_generation is the
// registry's next_generation when the wait returned).
bool still_current(const socket_node* n, uint64_t batch_generation) {
  return n->active == 1 && n->generation < batch_generation;
}

// ---- Clocks --------------------------------------------------------------------------

uint64_t wall_clock_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t wall_clock_ms() { return wall_clock_us() / 1000u; }

// ---- Timers --------------------------------------------------------------------------

void timeout_node_free_callback(void* user_data, void* data) {
  auto* ua = static_cast<UASYNC*>(user_data);
  if (ua != nullptr) ++ua->timer_free_count;
  u_free(data);
}

void process_timeouts(UASYNC* ua) {
  if (ua == nullptr || ua->timeout_heap == nullptr) return;
  const uint64_t now = wall_clock_ms();  // one reading serves the whole pass
  TimeoutEntry entry{};
  while (timeout_heap_peek(ua->timeout_heap, &entry) == 0 && entry.expiration <= now) {
    if (timeout_heap_pop(ua->timeout_heap, &entry) != 0) break;
    // The next node's memory loads while this timer runs and is freed.
    if (ua->timeout_heap->size > 0) u_prefetch_block(ua->timeout_heap->heap[0].data);
    auto* node = static_cast<timeout_node*>(entry.data);
    if (node->callback != nullptr && node->cancelled == 0) {
      const timeout_node* outer = t_running_timer;
      t_running_timer = node;
      node->callback(node->arg);
      t_running_timer = outer;
    }
    if (node->ua != nullptr) ++node->ua->timer_free_count;
    u_free(node);
  }
}

// ---- Posted tasks and wakeup ---------------------------------------------------------

void write_wakeup_byte(UASYNC* ua, ssize_t* written) {
  const char byte = 0;
  const ssize_t n = write(ua->wakeup_pipe[1], &byte, 1);
  if (written != nullptr) *written = n;
}

void drain_wakeup_pipe(UASYNC* ua) {
  char buffer[64];
  while (read(ua->wakeup_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

// Detaches the whole queue in one critical section; the tasks, oldest first, are the
// caller's.
posted_task* take_posted_tasks(UASYNC* ua) {
  PosixLock hold(&ua->posted_lock);
  posted_task* const oldest = ua->posted_tasks_head;
  ua->posted_tasks_head = nullptr;
  ua->posted_tasks_tail = nullptr;
  return oldest;
}

void process_posted_tasks(UASYNC* ua) {
  posted_task* task = take_posted_tasks(ua);
  while (task != nullptr) {
    DEBUG_DEBUG(DEBUG_CATEGORY_TUN, "POSTed task get");
    posted_task* next = task->next;
    task->callback(task->arg);
    u_free(task);
    task = next;
  }
}

// The pending flag is cleared after the drain, never before: a post that set it between a
// clear and the drain would have its byte drained and leave the flag set over an empty
// pipe, and every later post would then skip its write. Cleared after the drain, a set
// flag always has a byte in the pipe behind it, or a post whose task the coming detach
// takes (its link precedes its exchange, which precedes this one).
void handle_wakeup(UASYNC* ua) {
  drain_wakeup_pipe(ua);
  std::atomic_ref<int>(ua->wakeup_pending).store(0, std::memory_order_seq_cst);
  process_posted_tasks(ua);
}

// Read callback of the wakeup registration in the poll back end; arg is the instance.
void wakeup_read_callback_posix(int fd, void* arg) {
  (void)fd;
  auto* ua = static_cast<UASYNC*>(arg);
  if (ua == nullptr || ua->wakeup_initialized != 1) return;
  handle_wakeup(ua);
}

// ---- Poll cycle ----------------------------------------------------------------------

int clamp_ms(uint64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

// The wait in milliseconds for a caller bound in ticks (negative: none); -1 means no limit.
// A wait too long for an int is cut to INT_MAX ms (about 24.8 days), never wrapped.
int compute_wait_ms(UASYNC* ua, int timeout_tb) {
  int timer_ms = -1;  // -1: no live timer
  TimeoutEntry entry{};
  if (timeout_heap_peek(ua->timeout_heap, &entry) == 0) {
    const uint64_t now = wall_clock_ms();
    timer_ms = entry.expiration <= now ? 0 : clamp_ms(entry.expiration - now);
  }
  if (timeout_tb < 0) return timer_ms;
  const int bound_ms = timeout_tb / 10;
  if (timer_ms < 0) return bound_ms;
  return timer_ms < bound_ms ? timer_ms : bound_ms;
}

bool has_wakeup_entry(const UASYNC* ua) {
  return ua->wakeup_initialized == 1 && ua->wakeup_pipe[0] >= 0;
}

void rebuild_poll_fds(UASYNC* ua) {
  if (ua == nullptr || ua->sockets == nullptr) return;
  const socket_array* sa = ua->sockets;
  const bool wakeup = has_wakeup_entry(ua);
  const int needed = sa->count + (wakeup ? 1 : 0);
  if (needed > ua->poll_fds_capacity) {
    const int capacity = 2 * needed > kMinPollFdsCapacity ? 2 * needed : kMinPollFdsCapacity;
    auto* grown = static_cast<pollfd*>(
        u_realloc(ua->poll_fds, static_cast<uint32_t>(capacity) * sizeof(pollfd)));
    if (grown == nullptr) return;  // poll_fds_dirty stays 1: tried again next cycle
    ua->poll_fds = grown;
    ua->poll_fds_capacity = capacity;
  }
  int j = 0;
  if (wakeup) ua->poll_fds[j++] = pollfd{ua->wakeup_pipe[0], POLLIN, 0};
  for (int i = 0; i < sa->count; ++i) {
    const socket_node* n = socket_array_slot(sa, sa->active_indices[i]);
    const bool reads = n->type == 1 ? n->read_cbk_sock != nullptr : n->read_cbk != nullptr;
    const bool writes = n->type == 1 ? n->write_cbk_sock != nullptr : n->write_cbk != nullptr;
    short events = 0;
    if (reads) events = static_cast<short>(events | POLLIN);
    if (writes) events = static_cast<short>(events | POLLOUT);
    if (n->except_cbk != nullptr) events = static_cast<short>(events | POLLPRI);
    ua->poll_fds[j++] = pollfd{n->type == 1 ? n->sock : n->fd, events, 0};
  }
  ua->poll_fds_count = needed;
  ua->poll_fds_dirty = 0;
}

void call_read(const socket_node* n) {
  if (n->type == 1) {
    if (n->read_cbk_sock != nullptr) n->read_cbk_sock(n->sock, n->user_data);
  } else if (n->read_cbk != nullptr) {
    n->read_cbk(n->fd, n->user_data);
  }
}

void call_write(const socket_node* n) {
  if (n->type == 1) {
    if (n->write_cbk_sock != nullptr) n->write_cbk_sock(n->sock, n->user_data);
  } else if (n->write_cbk != nullptr) {
    n->write_cbk(n->fd, n->user_data);
  }
}

void process_epoll_events(UASYNC* ua, epoll_event* events, int n_events) {
  const uint64_t batch_generation = ua->sockets->next_generation;
  for (int i = 0; i < n_events; ++i) {
    const uint32_t ready = events[i].events;
    if (events[i].data.ptr == nullptr) {  // the wakeup entry has a null data pointer
      if ((ready & EPOLLIN) != 0 && ua->wakeup_initialized == 1) handle_wakeup(ua);
      continue;
    }
    // Records never move or get freed before destroy, so the pointer is safe to read even
    // when an earlier callback of this batch removed the registration.
    const auto* n = static_cast<const socket_node*>(events[i].data.ptr);
    if (!still_current(n, batch_generation)) continue;
    if ((ready & (EPOLLERR | EPOLLHUP)) != 0 && n->except_cbk != nullptr)
      n->except_cbk(n->fd, n->user_data);
    if ((ready & EPOLLIN) != 0 && still_current(n, batch_generation)) call_read(n);
    if ((ready & EPOLLOUT) != 0 && still_current(n, batch_generation)) call_write(n);
  }
}

void epoll_cycle(UASYNC* ua, int wait_ms) {
  epoll_event events[kMaxEpollEvents];
  const int n = epoll_wait(ua->epoll_fd, events, kMaxEpollEvents, wait_ms);
  if (n < 0) {
    if (errno != EINTR) perror("epoll_wait");
    return;  // no timer runs in this cycle; the next one runs them
  }
  if (n > 0) process_epoll_events(ua, events, n);
  process_timeouts(ua);
}

void sleep_ms(int ms) {
  const timespec span{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&span, nullptr);
}

void process_poll_entries(UASYNC* ua, int count) {
  socket_array* sa = ua->sockets;
  const uint64_t batch_generation = sa->next_generation;
  const bool wakeup = has_wakeup_entry(ua);
  for (int j = 0; j < count; ++j) {
    // Callbacks only mark the array dirty; it is rebuilt at the next cycle, never here.
    const pollfd entry = ua->poll_fds[j];
    if (entry.revents == 0) continue;
    if (j == 0 && wakeup && entry.fd == ua->wakeup_pipe[0]) {
      // Drain only: the wakeup registration's own entry runs the queue.
      if ((entry.revents & POLLIN) != 0 && ua->wakeup_initialized == 1) drain_wakeup_pipe(ua);
      continue;
    }
    const socket_node* n = socket_array_get(sa, entry.fd);
    if (n == nullptr || !still_current(n, batch_generation)) continue;
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && n->except_cbk != nullptr)
      n->except_cbk(n->fd, n->user_data);
    if ((entry.revents & POLLPRI) != 0 && still_current(n, batch_generation) &&
        n->except_cbk != nullptr)
      n->except_cbk(n->fd, n->user_data);
    if ((entry.revents & POLLIN) != 0 && still_current(n, batch_generation)) call_read(n);
    if ((entry.revents & POLLOUT) != 0 && still_current(n, batch_generation)) call_write(n);
  }
}

void poll_cycle(UASYNC* ua, int wait_ms) {
  const int needed = ua->sockets->count + (has_wakeup_entry(ua) ? 1 : 0);
  if (needed == 0) {
    if (wait_ms > 0) sleep_ms(wait_ms);
    process_timeouts(ua);
    return;
  }
  if (ua->poll_fds_dirty == 1 || ua->poll_fds == nullptr) rebuild_poll_fds(ua);
  if (needed != ua->poll_fds_count) rebuild_poll_fds(ua);  // a failed enlargement: once more
  if (ua->poll_fds == nullptr) {  // the first array could not be had: wait without it
    if (wait_ms > 0) sleep_ms(wait_ms);
    process_timeouts(ua);
    return;
  }
  // After a failed enlargement the previous array and count serve this cycle.
  const int count = ua->poll_fds_count;
  const int n = poll(ua->poll_fds, static_cast<nfds_t>(count), wait_ms);
  if (n < 0) {
    if (errno != EINTR) perror("poll");
    return;
  }
  if (n > 0) process_poll_entries(ua, count);
  process_timeouts(ua);
}

// ---- Instance ------------------------------------------------------------------------

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool install_heap(UASYNC* ua) {
  ua->timeout_heap = timeout_heap_create(kInitialCapacity);
  if (ua->timeout_heap == nullptr) return false;
  timeout_heap_set_free_callback(ua->timeout_heap, ua, timeout_node_free_callback);
  return true;
}

void* add_registration(UASYNC* ua, int fd, int slot, bool reads, bool writes) {
  socket_node* n = socket_array_slot(ua->sockets, slot);
  ++ua->socket_alloc_count;
  ua->poll_fds_dirty = 1;
  if (ua->use_epoll == 1 && ua->epoll_fd >= 0) {
    epoll_event ev{};
    ev.events = (reads ? EPOLLIN : 0u) | (writes ? EPOLLOUT : 0u);  // level-triggered
    ev.data.ptr = n;
    if (epoll_ctl(ua->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      (void)socket_array_remove(ua->sockets, fd);
      --ua->socket_alloc_count;
      return nullptr;
    }
  }
  return n;
}

err_t remove_registration(UASYNC* ua, int fd) {
  if (ua->use_epoll == 1 && ua->epoll_fd >= 0)
    (void)epoll_ctl(ua->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);  // gone already if fd was closed
  if (socket_array_remove(ua->sockets, fd) != 0) return -1;
  ++ua->socket_free_count;
  ua->poll_fds_dirty = 1;
  return 0;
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

}  // namespace

// ---- Registry (internal interface) -----------------------------------------------------

extern "C" socket_array* socket_array_create(int initial_capacity) noexcept {
  if (initial_capacity < 1 || initial_capacity > kMaxFd + 1) return nullptr;
  auto* sa = static_cast<socket_array*>(u_malloc(sizeof(socket_array)));
  if (sa == nullptr) return nullptr;
  std::memset(sa, 0, sizeof *sa);
  const int chunks = chunk_count(initial_capacity);
  sa->sockets =
      static_cast<socket_node**>(u_calloc(static_cast<uint32_t>(chunks), sizeof(socket_node*)));
  sa->fd_to_index = new_index_table(initial_capacity);
  sa->index_to_fd = new_index_table(initial_capacity);
  sa->active_indices = new_index_table(initial_capacity);
  bool ok = sa->sockets != nullptr && sa->fd_to_index != nullptr && sa->index_to_fd != nullptr &&
            sa->active_indices != nullptr;
  for (int c = 0; ok && c < chunks; ++c) {
    sa->sockets[c] = new_chunk();
    ok = sa->sockets[c] != nullptr;
  }
  if (!ok) {
    if (sa->sockets != nullptr)
      for (int c = 0; c < chunks; ++c) u_free(sa->sockets[c]);
    u_free(sa->sockets);
    u_free(sa->fd_to_index);
    u_free(sa->index_to_fd);
    u_free(sa->active_indices);
    u_free(sa);
    return nullptr;
  }
  sa->capacity = initial_capacity;
  sa->count = 0;
  sa->max_fd = -1;
  sa->next_generation = 1;
  return sa;
}

extern "C" void socket_array_destroy(socket_array* sa) noexcept {
  if (sa == nullptr) return;
  if (sa->sockets != nullptr) {
    const int chunks = chunk_count(sa->capacity);
    for (int c = 0; c < chunks; ++c) u_free(sa->sockets[c]);
  }
  u_free(sa->sockets);
  u_free(sa->fd_to_index);
  u_free(sa->index_to_fd);
  u_free(sa->active_indices);
  u_free(sa);
}

extern "C" int socket_array_add_internal(socket_array* sa, int fd, socket_t sock, int type,
                                         socket_callback_t read_cbk_fd,
                                         socket_callback_t write_cbk_fd,
                                         socket_t_callback_t read_cbk_sock,
                                         socket_t_callback_t write_cbk_sock,
                                         socket_callback_t except_cbk, void* user_data) noexcept {
  if (sa == nullptr || fd < 0 || fd > kMaxFd) return -1;
  if (fd >= sa->capacity) {
    int new_capacity = 2 * sa->capacity;
    if (fd >= new_capacity) new_capacity = fd + 16;
    if (!grow(sa, new_capacity)) return -1;
  }
  if (sa->fd_to_index[fd] != -1) return -1;
  int slot = -1;
  for (int s = 0; s < sa->capacity; ++s) {
    if (socket_array_slot(sa, s)->active == 0) {
      slot = s;
      break;
    }
  }
  if (slot < 0) return -1;
  socket_node* n = socket_array_slot(sa, slot);
  n->fd = fd;
  n->sock = sock;
  n->type = type;
  n->read_cbk = read_cbk_fd;
  n->write_cbk = write_cbk_fd;
  n->read_cbk_sock = read_cbk_sock;
  n->write_cbk_sock = write_cbk_sock;
  n->except_cbk = except_cbk;
  n->user_data = user_data;
  n->active = 1;
  n->generation = sa->next_generation++;
  sa->fd_to_index[fd] = slot;
  sa->index_to_fd[slot] = fd;
  sa->active_indices[sa->count++] = slot;
  if (fd > sa->max_fd) sa->max_fd = fd;
  return slot;
}

extern "C" int socket_array_add(socket_array* sa, int fd, socket_callback_t read_cbk,
                                socket_callback_t write_cbk, socket_callback_t except_cbk,
                                void* user_data) noexcept {
  return socket_array_add_internal(sa, fd, -1, 0, read_cbk, write_cbk, nullptr, nullptr, except_cbk,
                                   user_data);
}

extern "C" int socket_array_add_socket_t(socket_array* sa, socket_t sock,
                                         socket_t_callback_t read_cbk,
                                         socket_t_callback_t write_cbk,
                                         socket_callback_t except_cbk, void* user_data) noexcept {
  return socket_array_add_internal(sa, sock, sock, 1, nullptr, nullptr, read_cbk, write_cbk,
                                   except_cbk, user_data);
}

extern "C" int socket_array_remove(socket_array* sa, int fd) noexcept {
  if (sa == nullptr || fd < 0 || fd >= sa->capacity) return -1;
  const int slot = sa->fd_to_index[fd];
  if (slot == -1) return -1;
  socket_node* n = socket_array_slot(sa, slot);
  if (n->active == 0) return -1;
  n->fd = -1;
  n->sock = -1;
  n->type = 0;
  n->active = 0;
  sa->fd_to_index[fd] = -1;
  sa->index_to_fd[slot] = -1;
  for (int i = 0; i < sa->count; ++i) {
    if (sa->active_indices[i] != slot) continue;
    sa->active_indices[i] = sa->active_indices[sa->count - 1];
    sa->active_indices[sa->count - 1] = -1;
    break;
  }
  --sa->count;
  return 0;
}

extern "C" socket_node* socket_array_get(socket_array* sa, int fd) noexcept {
  if (sa == nullptr || fd < 0 || fd >= sa->capacity) return nullptr;
  const int slot = sa->fd_to_index[fd];
  if (slot == -1) return nullptr;
  socket_node* n = socket_array_slot(sa, slot);
  return n->active == 0 ? nullptr : n;
}

extern "C" socket_node* socket_array_get_by_sock(socket_array* sa, socket_t sock) noexcept {
  return socket_array_get(sa, sock);
}

// ---- Instance ----------------------------------------------------------------------------

// The lines of an instance's creation name uasync_create, also when the internal entry point
// with a chosen back end made it.
#define CREATE_LOG(lvl, cat, ...)                                                   \
  do {                                                                              \
    if (debug_should_output((lvl), (cat)))                                          \
      debug_output((lvl), (cat), "uasync_create", U_MODULE, __LINE__, __VA_ARGS__); \
  } while (0)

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

  CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating SA...");
  ua->sockets = socket_array_create(kInitialCapacity);
  CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating SA1...");
  if (ua->sockets == nullptr) {
    u_free(ua);
    return nullptr;
  }
  if (!install_heap(ua)) {
    socket_array_destroy(ua->sockets);
    u_free(ua);
    return nullptr;
  }
  CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating TH1...");

  ua->epoll_fd = -1;
  ua->use_epoll = 0;
  if (use_epoll != 0) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd >= 0) {
      ua->epoll_fd = epfd;
      ua->use_epoll = 1;
      CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_UASYNC, "Using epoll for socket monitoring");
    } else {
      const int err = errno;
      CREATE_LOG(DEBUG_LEVEL_WARN, DEBUG_CATEGORY_UASYNC,
                 "Failed to create epoll fd, falling back to poll: %s", strerror(err));
    }
  }

  CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating TH2...");
  if (pipe(ua->wakeup_pipe) != 0) {
    const int err = errno;
    CREATE_LOG(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_UASYNC, "pipe() failed: %s", strerror(err));
    if (ua->epoll_fd >= 0) close(ua->epoll_fd);
    timeout_heap_destroy(ua->timeout_heap);
    socket_array_destroy(ua->sockets);
    u_free(ua);
    return nullptr;
  }
  ua->wakeup_initialized = 1;
  set_nonblocking(ua->wakeup_pipe[0]);
  set_nonblocking(ua->wakeup_pipe[1]);

  if (ua->use_epoll == 1) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wakeup entry has a null data pointer
    if (epoll_ctl(ua->epoll_fd, EPOLL_CTL_ADD, ua->wakeup_pipe[0], &ev) != 0) {
      const int err = errno;
      CREATE_LOG(DEBUG_LEVEL_WARN, DEBUG_CATEGORY_UASYNC, "Failed to add wakeup pipe to epoll: %s",
                 strerror(err));
    }
  } else {
    (void)uasync_add_socket(ua, ua->wakeup_pipe[0], wakeup_read_callback_posix, nullptr, nullptr,
                            ua);
  }

  pthread_mutex_init(&ua->posted_lock, nullptr);
  CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_VELT, "Creating TH3...");
  return ua;
}

#undef CREATE_LOG

extern "C" UASYNC* uasync_create(void) noexcept { return uasync_create_backend(1); }

extern "C" void uasync_init_instance(UASYNC* ua) noexcept {
  if (ua == nullptr) return;
  if (ua->sockets == nullptr) ua->sockets = socket_array_create(kInitialCapacity);
  if (ua->timeout_heap == nullptr) (void)install_heap(ua);
}

extern "C" void uasync_print_resources(UASYNC* ua, const char* prefix) noexcept {
  if (ua == nullptr) {
    printf("%s: NULL uasync instance\n", prefix);
    return;
  }
  printf("\n\U0001F50D %s: UASYNC Resource Report for %p\n", prefix, static_cast<void*>(ua));
  printf("   Timer Statistics: allocated=%zu, u_freed=%zu, active=%zd\n", ua->timer_alloc_count,
         ua->timer_free_count, static_cast<ssize_t>(ua->timer_alloc_count - ua->timer_free_count));
  printf("   Socket Statistics: allocated=%zu, u_freed=%zu, active=%zd\n", ua->socket_alloc_count,
         ua->socket_free_count,
         static_cast<ssize_t>(ua->socket_alloc_count - ua->socket_free_count));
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

  if (ua->timeout_heap != nullptr) {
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
  u_free(ua->poll_fds);
  ua->poll_fds = nullptr;
  if (ua->epoll_fd >= 0) close(ua->epoll_fd);
  ua->epoll_fd = -1;

  if (!balanced(ua)) {
    log_leaks(ua, "after", "FINAL ");
    fflush(stdout);  // abort() flushes nothing: the report above would be lost in a pipe
    abort();
  }
  DEBUG_DEBUG(DEBUG_CATEGORY_TIMERS, "uasync_destroy: completed successfully for ua=%p",
              static_cast<void*>(ua));
  posted_task* task = take_posted_tasks(ua);
  while (task != nullptr) {
    posted_task* next = task->next;
    u_free(task);
    task = next;
  }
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

extern "C" void uasync_memsync(UASYNC* ua) noexcept { PosixLock hold(&ua->posted_lock); }

extern "C" uint64_t get_time_tb(void) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * static_cast<uint64_t>(kTicksPerSecond) +
         static_cast<uint64_t>(ts.tv_nsec) / 100000u;
}

// ---- Sockets -----------------------------------------------------------------------------

extern "C" void* uasync_add_socket(UASYNC* ua, int fd, socket_callback_t read_cbk,
                                   socket_callback_t write_cbk, socket_callback_t except_cbk,
                                   void* user_data) noexcept {
  if (ua == nullptr || fd < 0 || fd > kMaxFd) return nullptr;
  const int slot = socket_array_add(ua->sockets, fd, read_cbk, write_cbk, except_cbk, user_data);
  if (slot < 0) return nullptr;
  return add_registration(ua, fd, slot, read_cbk != nullptr, write_cbk != nullptr);
}

extern "C" void* uasync_add_socket_t(UASYNC* ua, socket_t sock, socket_t_callback_t read_cbk,
                                     socket_t_callback_t write_cbk, socket_t_callback_t except_cbk,
                                     void* user_data) noexcept {
  if (ua == nullptr || sock < 0 || sock > kMaxFd) return nullptr;
  const int slot =
      socket_array_add_socket_t(ua->sockets, sock, read_cbk, write_cbk, except_cbk, user_data);
  if (slot < 0) return nullptr;
  return add_registration(ua, sock, slot, read_cbk != nullptr, write_cbk != nullptr);
}

extern "C" err_t uasync_remove_socket(UASYNC* ua, void* s_id) noexcept {
  if (ua == nullptr || s_id == nullptr || ua->sockets == nullptr) return -1;
  // Only an address of this registry's records is read: a stale id finds its record
  // inactive (records are never freed before destroy), any other pointer is refused.
  const int slot = slot_of(ua->sockets, s_id);
  if (slot < 0) return -1;
  const socket_node* n = socket_array_slot(ua->sockets, slot);
  if (n->active == 0 || n->fd < 0) return -1;
  return remove_registration(ua, n->fd);
}

extern "C" err_t uasync_remove_socket_t(UASYNC* ua, socket_t sock) noexcept {
  if (ua == nullptr || sock == -1 || ua->sockets == nullptr) return -1;
  const socket_node* n = socket_array_get_by_sock(ua->sockets, sock);
  if (n == nullptr || n->type != 1) return -1;
  return remove_registration(ua, sock);
}

extern "C" int uasync_lookup_socket(UASYNC* ua, int fd, void** socket_id) noexcept {
  if (ua == nullptr || ua->sockets == nullptr || socket_id == nullptr || fd < 0 || fd > kMaxFd)
    return -1;
  socket_node* n = socket_array_get(ua->sockets, fd);
  *socket_id = n;
  return n != nullptr ? 0 : -1;
}

// ---- Timers ------------------------------------------------------------------------------

extern "C" void* uasync_set_timeout(UASYNC* ua, int timeout_tb, void* arg,
                                    timeout_callback_t callback) noexcept {
  if (callback == nullptr || timeout_tb < 0 || ua == nullptr || ua->timeout_heap == nullptr)
    return nullptr;
  auto* node = static_cast<timeout_node*>(u_malloc(sizeof(timeout_node)));
  if (node == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS, "uasync_set_timeout: failed to allocate node");
    return nullptr;
  }
  // Count before the push: if the push fails the node is freed, and that free must find a
  // matching alloc in the counters.
  ++ua->timer_alloc_count;
  node->arg = arg;
  node->callback = callback;
  node->ua = ua;
  node->cancelled = 0;
  node->expiration_ms =
      (wall_clock_us() + static_cast<uint64_t>(timeout_tb) * static_cast<uint64_t>(kUsPerTick)) /
      1000u;
  if (timeout_heap_push(ua->timeout_heap, node->expiration_ms, node) != 0) {
    DEBUG_ERROR(DEBUG_CATEGORY_TIMERS, "uasync_set_timeout: failed to push to heap");
    u_free(node);
    ++ua->timer_free_count;
    return nullptr;
  }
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

// ---- Posted tasks and wakeup -------------------------------------------------------------

extern "C" void uasync_post(UASYNC* ua, uasync_post_callback_t callback, void* arg) noexcept {
  if (ua == nullptr || callback == nullptr) return;
  auto* task = static_cast<posted_task*>(u_malloc(sizeof(posted_task)));
  if (task == nullptr) return;
  task->callback = callback;
  task->arg = arg;
  task->next = nullptr;
  {
    PosixLock hold(&ua->posted_lock);
    if (ua->posted_tasks_tail != nullptr) {
      ua->posted_tasks_tail->next = task;
    } else {
      ua->posted_tasks_head = task;
    }
    ua->posted_tasks_tail = task;
  }
  // After the unlock: the wakeup always finds the task queued. Only the post that raises
  // the pending flag writes; the loop lowers it after draining (handle_wakeup). A full pipe
  // drops the byte, which is harmless since a full pipe is already readable.
  if (ua->wakeup_initialized == 1 &&
      std::atomic_ref<int>(ua->wakeup_pending).exchange(1, std::memory_order_seq_cst) == 0)
    write_wakeup_byte(ua, nullptr);
}

extern "C" int uasync_wakeup(UASYNC* ua) noexcept {
  if (ua == nullptr || ua->wakeup_initialized != 1) return -1;
  ssize_t written = 0;
  write_wakeup_byte(ua, &written);
  return written == 1 ? 0 : -1;
}

extern "C" int uasync_get_wakeup_fd(UASYNC* ua) noexcept {
  if (ua == nullptr || ua->wakeup_initialized != 1) return -1;
  return ua->wakeup_pipe[1];
}

// ---- Cycle -------------------------------------------------------------------------------

extern "C" void uasync_poll(UASYNC* ua, int timeout_tb) noexcept {
  if (ua == nullptr || ua->sockets == nullptr || ua->timeout_heap == nullptr) return;
  DEBUG_DEBUG(DEBUG_CATEGORY_TIMERS, "poll");
  const int wait_ms = compute_wait_ms(ua, timeout_tb);
  // An unlimited wait means that no timer is pending; with nothing registered either,
  // nothing could end it. The epoll wakeup entry is not a registration.
  if (wait_ms == -1 && ua->sockets->count == 0) return;
  if (ua->use_epoll == 1 && ua->epoll_fd >= 0) {
    epoll_cycle(ua, wait_ms);
  } else {
    poll_cycle(ua, wait_ms);
  }
}

extern "C" void uasync_mainloop(UASYNC* ua) noexcept {
  for (;;) uasync_poll(ua, -1);
}
