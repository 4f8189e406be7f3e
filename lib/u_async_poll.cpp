// The event loop's poll back end: one pollfd array per instance, rebuilt after a
// registration change. With the wakeup pipe, its read end is the array's first entry (drained
// only) and also an ordinary registration, whose read callback runs the posted tasks.
#define U_MODULE "u_async"

#include <haldo/mem.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "u_async_backend.h"
#include "u_async_internal.h"
#include "u_module.h"

U_ASSERT_MODULE_PART();

namespace {

using haldo::still_current;

constexpr int kMinPollFdsCapacity = 16;  // smallest poll array

bool has_wakeup_entry(const UASYNC* ua) {
  return ua->wakeup_initialized == 1 && ua->wakeup_pipe[0] >= 0;
}

// Entries the array needs: one per registration, plus the wakeup entry.
int needed_entries(const UASYNC* ua) { return ua->sockets->count + (has_wakeup_entry(ua) ? 1 : 0); }

void rebuild_poll_fds(UASYNC* ua) {
  if (ua == nullptr || ua->sockets == nullptr) return;
  const socket_array* sa = ua->sockets;
  const bool wakeup = has_wakeup_entry(ua);
  const int needed = needed_entries(ua);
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
    short events = 0;
    if (haldo::wants_read(n)) events = static_cast<short>(events | POLLIN);
    if (haldo::wants_write(n)) events = static_cast<short>(events | POLLOUT);
    if (n->except_cbk != nullptr) events = static_cast<short>(events | POLLPRI);
    ua->poll_fds[j++] = pollfd{n->type == 1 ? n->sock : n->fd, events, 0};
  }
  ua->poll_fds_count = needed;
  ua->poll_fds_dirty = 0;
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
      if ((entry.revents & POLLIN) != 0 && ua->wakeup_initialized == 1)
        haldo::drain_wakeup_pipe(ua);
      continue;
    }
    const socket_node* n = socket_array_get(sa, entry.fd);
    if (n == nullptr || !still_current(n, batch_generation)) continue;
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && n->except_cbk != nullptr)
      n->except_cbk(n->fd, n->user_data);
    if ((entry.revents & POLLPRI) != 0 && still_current(n, batch_generation) &&
        n->except_cbk != nullptr)
      n->except_cbk(n->fd, n->user_data);
    if ((entry.revents & POLLIN) != 0 && still_current(n, batch_generation)) haldo::call_read(n);
    if ((entry.revents & POLLOUT) != 0 && still_current(n, batch_generation)) haldo::call_write(n);
  }
}

void sleep_ms(int ms) {
  const timespec span{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&span, nullptr);
}

bool poll_open(UASYNC*) { return true; }  // the array is built by the first cycle

// The wakeup registration is an ordinary one: it counts in socket_alloc_count and the
// report lists it. Without it the instance would never run a posted task.
bool poll_watch_wakeup(UASYNC* ua) {
  return uasync_add_socket(ua, ua->wakeup_pipe[0], haldo::wakeup_read_callback_posix, nullptr,
                           nullptr, ua) != nullptr;
}

int poll_add(UASYNC* ua, socket_node*) {
  ua->poll_fds_dirty = 1;
  return 0;
}

void poll_remove(UASYNC* ua, int) { ua->poll_fds_dirty = 1; }

// Changes the registration's entry in place; an array due for a rebuild gets it from there.
int poll_modify(UASYNC* ua, socket_node* n) {
  if (ua->poll_fds_dirty == 1 || ua->poll_fds == nullptr) return 0;
  const int fd = n->type == 1 ? n->sock : n->fd;
  // The wakeup entry shares its descriptor with the wakeup registration: skip it.
  for (int j = has_wakeup_entry(ua) ? 1 : 0; j < ua->poll_fds_count; ++j) {
    if (ua->poll_fds[j].fd != fd) continue;
    short events = static_cast<short>(ua->poll_fds[j].events & POLLPRI);
    if (haldo::wants_read(n)) events = static_cast<short>(events | POLLIN);
    if (haldo::wants_write(n)) events = static_cast<short>(events | POLLOUT);
    ua->poll_fds[j].events = events;
    return 0;
  }
  ua->poll_fds_dirty = 1;  // not found: rebuild before the next wait
  return 0;
}

bool poll_wait_and_dispatch(UASYNC* ua, int wait_ms) {
  const int needed = needed_entries(ua);
  if (needed == 0) {
    if (wait_ms > 0) sleep_ms(wait_ms);
    return true;
  }
  if (ua->poll_fds_dirty == 1 || ua->poll_fds == nullptr) rebuild_poll_fds(ua);
  if (needed != ua->poll_fds_count) rebuild_poll_fds(ua);  // a failed enlargement: once more
  if (ua->poll_fds == nullptr) {  // the first array could not be had: wait without it
    if (wait_ms > 0) sleep_ms(wait_ms);
    return true;
  }
  // After a failed enlargement the previous array and count serve this cycle.
  const int count = ua->poll_fds_count;
  const int n = poll(ua->poll_fds, static_cast<nfds_t>(count), wait_ms);
  if (n < 0) {
    if (errno != EINTR) perror("poll");
    return false;
  }
  if (n > 0) process_poll_entries(ua, count);
  return true;
}

void poll_close(UASYNC* ua) {
  u_free(ua->poll_fds);
  ua->poll_fds = nullptr;
}

}  // namespace

const uasync_backend haldo::kPollBackend = {
    .open = poll_open,
    .watch_wakeup = poll_watch_wakeup,
    .add = poll_add,
    .remove = poll_remove,
    .wait_and_dispatch = poll_wait_and_dispatch,
    .close = poll_close,
    .modify = poll_modify,
};
