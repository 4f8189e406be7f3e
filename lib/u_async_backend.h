// Internal to the event loop (never installed): the readiness back ends behind one table.
//
// A back end is a handful of functions in one uasync_backend, chosen once when the instance
// is made (uasync_create_backend; uasync_init_instance for a record the caller made) and kept
// in UASYNC::backend; the rest of the loop calls through the table and never asks which back
// end it runs on. u_async_epoll.cpp holds the epoll back end, u_async_poll.cpp the poll one.
// Everything here runs on the loop thread (or, during creation, the creating thread).
#ifndef HALDO_U_ASYNC_BACKEND_H
#define HALDO_U_ASYNC_BACKEND_H

#include <haldo/debug_config.h>
#include <haldo/u_async.h>

#include <cstdint>

struct uasync_backend {
  // Makes the back end's own state (the epoll descriptor), logging the outcome. false: none
  // could be had and nothing is left to close; the instance then takes the poll back end,
  // which always opens.
  bool (*open)(UASYNC* ua);
  // Watches the wakeup pipe's read end (wakeup_pipe[0], already made). false: the instance
  // could never be woken; creation fails and releases everything.
  bool (*watch_wakeup)(UASYNC* ua);
  // Starts watching registration n, already in the registry under n->fd, for the events its
  // callbacks ask for. 0, or -1 when the system refuses the descriptor (nothing is watched).
  int (*add)(UASYNC* ua, socket_node* n);
  // Stops watching fd, whose registration the registry has just ended.
  void (*remove)(UASYNC* ua, int fd);
  // One wait of at most wait_ms (-1: no limit) and the dispatch of what it reported. false
  // when the wait was interrupted or failed (reported on standard error): no timer runs in
  // this cycle.
  bool (*wait_and_dispatch)(UASYNC* ua, int wait_ms);
  // Releases the back end's state (the poll array, the epoll descriptor).
  void (*close)(UASYNC* ua);
  // Waits for what registration n asks for now (its callbacks less n->muted_events), in
  // place. 0, or -1 when the system refuses (the caller restores n->muted_events).
  int (*modify)(UASYNC* ua, socket_node* n);
};

namespace haldo {

extern const uasync_backend kEpollBackend;
extern const uasync_backend kPollBackend;

// ---- Dispatch, shared by both back ends ----------------------------------------------------

// True while n still holds the registration that readiness reported in the current batch:
// it is in use and was not made by an add after the batch began (batch_generation is the
// registry's next_generation when the wait returned).
inline bool still_current(const socket_node* n, uint64_t batch_generation) {
  return n->active == 1 && n->generation < batch_generation;
}

inline bool wants_read(const socket_node* n) {
  if ((n->muted_events & UASYNC_INTEREST_READ) != 0) return false;
  return n->type == 1 ? n->read_cbk_sock != nullptr : n->read_cbk != nullptr;
}

inline bool wants_write(const socket_node* n) {
  if ((n->muted_events & UASYNC_INTEREST_WRITE) != 0) return false;
  return n->type == 1 ? n->write_cbk_sock != nullptr : n->write_cbk != nullptr;
}

inline void call_read(const socket_node* n) {
  if ((n->muted_events & UASYNC_INTEREST_READ) != 0) return;  // turned off in this batch
  if (n->type == 1) {
    if (n->read_cbk_sock != nullptr) n->read_cbk_sock(n->sock, n->user_data);
  } else if (n->read_cbk != nullptr) {
    n->read_cbk(n->fd, n->user_data);
  }
}

inline void call_write(const socket_node* n) {
  if ((n->muted_events & UASYNC_INTEREST_WRITE) != 0) return;  // turned off in this batch
  if (n->type == 1) {
    if (n->write_cbk_sock != nullptr) n->write_cbk_sock(n->sock, n->user_data);
  } else if (n->write_cbk != nullptr) {
    n->write_cbk(n->fd, n->user_data);
  }
}

}  // namespace haldo

// The lines of an instance's creation name uasync_create, also when a back end writes them
// or the internal entry point with a chosen back end made the instance.
#define UASYNC_CREATE_LOG(lvl, cat, ...)                                            \
  do {                                                                              \
    if (debug_should_output((lvl), (cat)))                                          \
      debug_output((lvl), (cat), "uasync_create", U_MODULE, __LINE__, __VA_ARGS__); \
  } while (0)

#endif  // HALDO_U_ASYNC_BACKEND_H
