// The emulator's select() loop: timers in a lagbox_heap keyed by monotonic milliseconds,
// registrations in a list plus a descriptor table, one select() per cycle.
#include "lagbox_loop.h"

#include <sys/select.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Drives one-shot timers and descriptor callbacks from a single thread, with all state held in one
// instance. A poll cycle runs due timers, takes the next deadline from the heap, waits in select()
// on copies of the descriptor sets, runs due timers again and then dispatches the ready
// descriptors. Callbacks may re-enter the functions that set, cancel, add and remove, so heap and
// table are consulted afresh after each one. Timer nodes and registrations are counted on
// allocation and on release, and destroy aborts if the totals still differ after its clean-up.
constexpr size_t kInitialHeapCapacity = 16;

// The monotonic clock: deadlines must not move when someone sets the time of day.
uint64_t now_us() { return uasync_now_ns() / 1000u; }

// The heap's release function for a cancelled node it discards.
void timeout_node_free_callback(void* user_data, void* data) {
  auto* ua = static_cast<UASYNC*>(user_data);
  if (ua != nullptr) ++ua->timer_free_count;
  free(data);
}

// Ties the heap to ua: the release callback keeps this pointer, so the instance must stay at the
// same address while the heap lives.
TimeoutHeap* make_heap(UASYNC* ua) {
  TimeoutHeap* h = timeout_heap_create(kInitialHeapCapacity);
  if (h != nullptr) timeout_heap_set_free_callback(h, ua, timeout_node_free_callback);
  return h;
}

void release_timer(UASYNC* ua, timeout_node* node) {
  ++ua->timer_free_count;
  free(node);
}

void process_timeouts(UASYNC* ua) {
  if (ua == nullptr || ua->timeout_heap == nullptr) return;
  const uint64_t now = uasync_now_ms();
  TimeoutEntry entry{};
  while (timeout_heap_peek(ua->timeout_heap, &entry) == 0 && entry.expiration <= now) {
    if (timeout_heap_pop(ua->timeout_heap, &entry) != 0) break;
    auto* node = static_cast<timeout_node*>(entry.data);
    if (node != nullptr && node->callback != nullptr) node->callback(node->arg);
    release_timer(ua, node);
  }
  if (ua->pass_hook != nullptr) ua->pass_hook(ua->pass_hook_arg);
}

enum class TimerWait { kNone, kDue, kLater };

// The wait until the earliest live deadline, capped at 24 hours.
TimerWait timer_wait(UASYNC* ua, timeval* wait) {
  if (ua->timeout_heap == nullptr) return TimerWait::kNone;
  TimeoutEntry entry{};
  // Peek drops cancelled entries at the root, so a cancelled timer does not shorten the wait.
  if (timeout_heap_peek(ua->timeout_heap, &entry) != 0) return TimerWait::kNone;
  const uint64_t now = uasync_now_ms();
  if (now >= entry.expiration) return TimerWait::kDue;
  uint64_t ms = entry.expiration - now;
  // Past the cap select() just times out and a later cycle computes the rest: a deadline 30 hours
  // away is waited for as 24 hours, then about 6.
  if (ms > UASYNC_MAX_WAIT_MS) ms = UASYNC_MAX_WAIT_MS;
  wait->tv_sec = static_cast<time_t>(ms / 1000);
  wait->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return TimerWait::kLater;
}

// Comparing seconds first is right only while tv_usec stays below 1000000, which the remainders in
// both conversions ensure.
bool shorter(const timeval& a, const timeval& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

// The select() bound of one cycle; NULL means wait until a descriptor is ready.
timeval* cycle_wait(UASYNC* ua, int timeout_tb, timeval* wait) {
  timeval timers{};
  const TimerWait t = timer_wait(ua, &timers);
  *wait = timeval{};
  // A timer that fell due since the first expiry pass also gives a zero bound, so the pass after
  // select() can run it at once.
  if (t == TimerWait::kDue || timeout_tb == 0) return wait;  // a zero bound never blocks
  if (timeout_tb < 0) {
    if (t == TimerWait::kNone) return nullptr;
    *wait = timers;
    return wait;
  }
  // A second has 10000 ticks of 100 us: 25000 ticks give 2 s and 5000 * 100 = 500000 us.
  wait->tv_sec = timeout_tb / 10000;
  wait->tv_usec = static_cast<suseconds_t>((timeout_tb % 10000) * 100);
  if (t == TimerWait::kLater && shorter(timers, *wait)) *wait = timers;
  return wait;
}

void recompute_max_fd(UASYNC* ua) {
  int highest = -1;
  for (const socket_node* n = ua->socket_list; n != nullptr; n = n->next) {
    if (n->fd > highest) highest = n->fd;
  }
  ua->max_fd = highest;
}

// Which callback of a registration one dispatch step calls.
socket_callback_t except_of(const socket_node* n) { return n->except_cbk; }
socket_callback_t read_of(const socket_node* n) { return n->read_cbk; }
socket_callback_t write_of(const socket_node* n) { return n->write_cbk; }

void dispatch(UASYNC* ua, int ready, const fd_set* rd, const fd_set* wr, const fd_set* ex) {
  struct Step {
    socket_callback_t (*pick)(const socket_node*);
    const fd_set* set;
  };
  const Step steps[] = {{except_of, ex}, {read_of, rd}, {write_of, wr}};
  // ready counts set bits over all three sets, so a descriptor both readable and writable takes
  // two from it, and the scan ends early at zero. max_fd is read again each round because
  // callbacks can change it.
  for (int fd = 0; ready > 0 && fd <= ua->max_fd; ++fd) {
    for (const Step& step : steps) {
      // Looked up again before every callback: the previous one may have removed (and
      // released) this registration or replaced it.
      const socket_node* node = ua->fd_nodes[fd];
      if (node == nullptr) break;
      const socket_callback_t cb = step.pick(node);
      if (cb == nullptr || !FD_ISSET(fd, step.set)) continue;
      --ready;
      cb(fd, node->user_data);
    }
  }
}

bool balanced(const UASYNC* ua) {
  return ua->timer_alloc_count == ua->timer_free_count &&
         ua->socket_alloc_count == ua->socket_free_count;
}

// stage: "before" or "after" destroy's clean-up.
void report_leaks(const UASYNC* ua, const char* stage) {
  fprintf(stderr,
          "[UASYNC FATAL] Memory leaks detected %s cleanup: timers %zu/%zu, sockets %zu/%zu\n",
          stage, ua->timer_alloc_count, ua->timer_free_count, ua->socket_alloc_count,
          ua->socket_free_count);
}

}  // namespace

extern "C" uint64_t uasync_now_ns(void) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

extern "C" uint64_t uasync_now_ms(void) noexcept { return now_us() / 1000u; }

extern "C" void uasync_set_pass_hook(UASYNC* ua, void (*hook)(void*), void* arg) noexcept {
  if (ua == nullptr) return;
  ua->pass_hook = hook;
  ua->pass_hook_arg = arg;
}

extern "C" UASYNC* uasync_create(void) noexcept {
  auto* ua = static_cast<UASYNC*>(calloc(1, sizeof(UASYNC)));
  if (ua == nullptr) return nullptr;
  // calloc already gave an empty list and zero counters, but 0 is a valid descriptor, so "none"
  // has to be -1; select() then gets a count of 0.
  ua->max_fd = -1;
  FD_ZERO(&ua->read_fds);
  FD_ZERO(&ua->write_fds);
  FD_ZERO(&ua->except_fds);
  ua->timeout_heap = make_heap(ua);
  if (ua->timeout_heap == nullptr) {
    free(ua);
    return nullptr;
  }
  return ua;
}

extern "C" void uasync_init_instance(UASYNC* ua) noexcept {
  if (ua == nullptr) return;
  ua->max_fd = -1;
  FD_ZERO(&ua->read_fds);
  FD_ZERO(&ua->write_fds);
  FD_ZERO(&ua->except_fds);
  memset(ua->fd_nodes, 0, sizeof ua->fd_nodes);
  // The pointer is tested before it is set, so on entry it must be NULL or a live heap, whose
  // pending timers are kept.
  if (ua->timeout_heap == nullptr) ua->timeout_heap = make_heap(ua);
}

extern "C" void uasync_destroy(UASYNC* ua) noexcept {
  if (ua == nullptr) return;
  // Timers or registrations still pending are enough to make the counters differ here, so this
  // line does not by itself mean a lost node.
  if (!balanced(ua)) report_leaks(ua, "before");
  if (ua->timeout_heap != nullptr) {
    size_t freed = 0;
    TimeoutEntry entry{};
    // Pop returns live entries only. Cancelled ones met on the way go through the release
    // callback, which raises timer_free_count but not freed.
    while (timeout_heap_pop(ua->timeout_heap, &entry) == 0) {
      release_timer(ua, static_cast<timeout_node*>(entry.data));
      ++freed;
    }
    printf("[UASYNC_DEBUG] Freed %zu timer nodes in destroy, heap freed_count = %zu\n", freed,
           ua->timeout_heap->freed_count);
    timeout_heap_destroy(ua->timeout_heap);
    ua->timeout_heap = nullptr;
  }
  while (ua->socket_list != nullptr) {
    socket_node* next = ua->socket_list->next;
    free(ua->socket_list);
    ++ua->socket_free_count;
    ua->socket_list = next;
  }
  if (!balanced(ua)) {
    report_leaks(ua, "after");
    abort();
  }
  free(ua);
}

namespace {

void* add_timer(UASYNC* ua, uint64_t expiration_ms, void* arg, timeout_callback_t callback) {
  auto* node = static_cast<timeout_node*>(malloc(sizeof(timeout_node)));
  if (node == nullptr) return nullptr;
  ++ua->timer_alloc_count;
  node->arg = arg;
  node->callback = callback;
  node->ua = ua;
  node->expiration_ms = expiration_ms;
  if (timeout_heap_push(ua->timeout_heap, node->expiration_ms, node) != 0) {
    release_timer(ua, node);
    return nullptr;
  }
  return node;
}

}  // namespace

extern "C" void* uasync_set_timeout(UASYNC* ua, int timeout_tb, void* arg,
                                    timeout_callback_t callback) noexcept {
  if (callback == nullptr || timeout_tb < 0 || ua == nullptr || ua->timeout_heap == nullptr) {
    return nullptr;
  }
  return add_timer(ua, (now_us() + static_cast<uint64_t>(timeout_tb) * 100u) / 1000u, arg,
                   callback);
}

extern "C" void* uasync_set_timeout_at(UASYNC* ua, uint64_t expiration_ms, void* arg,
                                       timeout_callback_t callback) noexcept {
  if (callback == nullptr || ua == nullptr || ua->timeout_heap == nullptr) return nullptr;
  return add_timer(ua, expiration_ms, arg, callback);
}

extern "C" err_t uasync_cancel_timeout(UASYNC* ua, void* t_id) noexcept {
  if (ua == nullptr || t_id == nullptr || ua->timeout_heap == nullptr) return -1;
  auto* node = static_cast<timeout_node*>(t_id);
  // The key is read from the node, so t_id must still point to an unreleased one. Cancelling only
  // marks the entry, which is why the node can still be written afterwards.
  if (timeout_heap_cancel(ua->timeout_heap, node->expiration_ms, node) != 0) return -1;
  node->callback = nullptr;
  return 0;
}

extern "C" void* uasync_add_socket(UASYNC* ua, int fd, socket_callback_t read_cbk,
                                   socket_callback_t write_cbk, socket_callback_t except_cbk,
                                   void* user_data) noexcept {
  // This range keeps both the fd_nodes index and the FD_SET calls in bounds.
  if (ua == nullptr || fd < 0 || fd >= UASYNC_MAX_FDS) return nullptr;
  auto* node = static_cast<socket_node*>(malloc(sizeof(socket_node)));
  if (node == nullptr) return nullptr;
  *node = socket_node{fd, read_cbk, write_cbk, except_cbk, user_data, ua->socket_list};
  ++ua->socket_alloc_count;
  ua->socket_list = node;
  // A descriptor enters only the sets it has callbacks for, so select() does not wake for events
  // nobody handles.
  if (read_cbk != nullptr) FD_SET(fd, &ua->read_fds);
  if (write_cbk != nullptr) FD_SET(fd, &ua->write_fds);
  if (except_cbk != nullptr) FD_SET(fd, &ua->except_fds);
  ua->fd_nodes[fd] = node;
  if (fd > ua->max_fd) ua->max_fd = fd;
  return node;
}

extern "C" int uasync_remove_socket(UASYNC* ua, void* s_id) noexcept {
  if (ua == nullptr || s_id == nullptr) return -1;
  // link points at the pointer that leads to the node, so head and middle unlink alike. s_id is
  // only compared until it is found in the list.
  socket_node** link = &ua->socket_list;
  while (*link != nullptr && *link != s_id) link = &(*link)->next;
  if (*link == nullptr) return -1;
  socket_node* node = *link;
  *link = node->next;
  if (node->read_cbk != nullptr) FD_CLR(node->fd, &ua->read_fds);
  if (node->write_cbk != nullptr) FD_CLR(node->fd, &ua->write_fds);
  if (node->except_cbk != nullptr) FD_CLR(node->fd, &ua->except_fds);
  ua->fd_nodes[node->fd] = nullptr;
  ++ua->socket_free_count;
  free(node);
  recompute_max_fd(ua);
  return 0;
}

extern "C" void uasync_poll(UASYNC* ua, int timeout_tb) noexcept {
  if (ua == nullptr) return;
  process_timeouts(ua);
  // select() overwrites its sets, so it gets copies, taken after the timer callbacks that may have
  // changed the registrations.
  fd_set rd = ua->read_fds;
  fd_set wr = ua->write_fds;
  fd_set ex = ua->except_fds;
  timeval wait{};
  timeval* bound = cycle_wait(ua, timeout_tb, &wait);
  const int ready = select(ua->max_fd + 1, &rd, &wr, &ex, bound);
  // After a failure the sets say nothing about readiness, so dispatch is skipped; an interrupting
  // signal is not reported.
  if (ready < 0) {
    if (errno != EINTR) perror("select");
    return;
  }
  process_timeouts(ua);
  dispatch(ua, ready, &rd, &wr, &ex);
}

extern "C" void uasync_mainloop(UASYNC* ua) noexcept {
  for (;;) uasync_poll(ua, -1);
}

extern "C" void uasync_get_stats(UASYNC* ua, size_t* timer_alloc, size_t* timer_free,
                                 size_t* socket_alloc, size_t* socket_free) noexcept {
  if (ua == nullptr) return;
  if (timer_alloc != nullptr) *timer_alloc = ua->timer_alloc_count;
  if (timer_free != nullptr) *timer_free = ua->timer_free_count;
  if (socket_alloc != nullptr) *socket_alloc = ua->socket_alloc_count;
  if (socket_free != nullptr) *socket_free = ua->socket_free_count;
}
