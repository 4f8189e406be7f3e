// The event loop's epoll back end: one epoll set per instance, registrations level-triggered
// with their record's address as the event data, the wakeup entry with a null data pointer.
#define U_MODULE "u_async"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "u_async_backend.h"
#include "u_async_internal.h"
#include "u_module.h"

U_ASSERT_MODULE_PART();

namespace {

using haldo::still_current;

constexpr int kMaxEpollEvents = 64;  // events handled per cycle; the rest come next cycle

haldo::EpollCtlFunction epoll_control = ::epoll_ctl;  // tests may replace it

bool epoll_open(UASYNC* ua) {
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    const int err = errno;
    UASYNC_CREATE_LOG(DEBUG_LEVEL_WARN, DEBUG_CATEGORY_UASYNC,
                      "Failed to create epoll fd, falling back to poll: %s", strerror(err));
    return false;
  }
  ua->epoll_fd = epfd;
  ua->use_epoll = 1;
  UASYNC_CREATE_LOG(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_UASYNC, "Using epoll for socket monitoring");
  return true;
}

// A refused wakeup entry fails the creation: an instance whose wait no post can end would
// leave every posted task waiting for some other event.
bool epoll_watch_wakeup(UASYNC* ua) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wakeup entry has a null data pointer
  if (epoll_control(ua->epoll_fd, EPOLL_CTL_ADD, ua->wakeup_pipe[0], &ev) == 0) return true;
  const int err = errno;
  UASYNC_CREATE_LOG(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_UASYNC,
                    "Failed to add wakeup pipe to epoll: %s", strerror(err));
  return false;
}

int epoll_add(UASYNC* ua, socket_node* n) {
  epoll_event ev{};
  // Level-triggered; errors and hang-ups are reported without being asked for.
  ev.events = (haldo::wants_read(n) ? EPOLLIN : 0u) | (haldo::wants_write(n) ? EPOLLOUT : 0u);
  ev.data.ptr = n;
  return epoll_control(ua->epoll_fd, EPOLL_CTL_ADD, n->fd, &ev) == 0 ? 0 : -1;
}

void epoll_remove(UASYNC* ua, int fd) {
  (void)epoll_control(ua->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);  // gone already if fd was closed
}

int epoll_modify(UASYNC* ua, socket_node* n) {
  epoll_event ev{};
  ev.events = (haldo::wants_read(n) ? EPOLLIN : 0u) | (haldo::wants_write(n) ? EPOLLOUT : 0u);
  ev.data.ptr = n;
  return epoll_control(ua->epoll_fd, EPOLL_CTL_MOD, n->fd, &ev) == 0 ? 0 : -1;
}

void process_epoll_events(UASYNC* ua, const epoll_event* events, int n_events) {
  const uint64_t batch_generation = ua->sockets->next_generation;
  for (int i = 0; i < n_events; ++i) {
    const uint32_t ready = events[i].events;
    if (events[i].data.ptr == nullptr) {  // the wakeup entry has a null data pointer
      if ((ready & EPOLLIN) != 0 && ua->wakeup_initialized == 1) haldo::handle_wakeup(ua);
      continue;
    }
    // Records never move or get freed before destroy, so the pointer is safe to read even
    // when an earlier callback of this batch removed the registration.
    const auto* n = static_cast<const socket_node*>(events[i].data.ptr);
    if (!still_current(n, batch_generation)) continue;
    if ((ready & (EPOLLERR | EPOLLHUP)) != 0 && n->except_cbk != nullptr)
      n->except_cbk(n->fd, n->user_data);
    if ((ready & EPOLLIN) != 0 && still_current(n, batch_generation)) haldo::call_read(n);
    if ((ready & EPOLLOUT) != 0 && still_current(n, batch_generation)) haldo::call_write(n);
  }
}

bool epoll_wait_and_dispatch(UASYNC* ua, int wait_ms) {
  epoll_event events[kMaxEpollEvents];
  const int n = epoll_wait(ua->epoll_fd, events, kMaxEpollEvents, wait_ms);
  if (n < 0) {
    if (errno != EINTR) perror("epoll_wait");
    return false;
  }
  if (n > 0) process_epoll_events(ua, events, n);
  return true;
}

void epoll_close(UASYNC* ua) {
  if (ua->epoll_fd >= 0) close(ua->epoll_fd);
  ua->epoll_fd = -1;
}

}  // namespace

void haldo::set_epoll_ctl(EpollCtlFunction function) noexcept {
  epoll_control = function != nullptr ? function : ::epoll_ctl;
}

const uasync_backend haldo::kEpollBackend = {
    .open = epoll_open,
    .watch_wakeup = epoll_watch_wakeup,
    .add = epoll_add,
    .remove = epoll_remove,
    .wait_and_dispatch = epoll_wait_and_dispatch,
    .close = epoll_close,
    .modify = epoll_modify,
};
