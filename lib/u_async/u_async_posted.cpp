// The event loop's posted tasks and wakeup: other threads queue tasks under posted_lock and
// write one byte to the wakeup pipe; the loop drains the pipe and runs the queue.
#define U_MODULE "u_async"

#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <unistd.h>

#include <atomic>

#include "common/posix_lock.h"
#include "common/u_module.h"
#include "mem/mem_internal.h"
#include "u_async/u_async_internal.h"

U_ASSERT_MODULE_PART();

namespace {

using haldo::PosixLock;

void write_wakeup_byte(UASYNC* ua, ssize_t* written) {
  const char byte = 0;
  const ssize_t n = write(ua->wakeup_pipe[1], &byte, 1);
  if (written != nullptr) *written = n;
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
    ++ua->posted_done;  // for the health figures
    ++ua->metrics_stretch_tasks;
    DEBUG_DEBUG(DEBUG_CATEGORY_TUN, "POSTed task get");
    posted_task* next = task->next;
    // The next task was written on the posting thread: its block starts coming over while
    // this one runs and is freed (its next_ptr is written by this free's unlink as well).
    if (next != nullptr) u_prefetch_block(next);
    task->callback(task->arg);
    u_free(task);
    task = next;
  }
}

}  // namespace

// ---- Within the loop -----------------------------------------------------------------------

void haldo::drain_wakeup_pipe(UASYNC* ua) {
  char buffer[64];
  while (read(ua->wakeup_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

// The pending flag is cleared after the drain, never before: a post that set it between a
// clear and the drain would have its byte drained and leave the flag set over an empty
// pipe, and every later post would then skip its write. Cleared after the drain, a set
// flag always has a byte in the pipe behind it, or a post whose task the coming detach
// takes (its link precedes its exchange, which precedes this one).
void haldo::handle_wakeup(UASYNC* ua) {
  ++ua->metrics_stretch_wakeups;  // for the health figures: this event is the loop's own
  drain_wakeup_pipe(ua);
  std::atomic_ref<int>(ua->wakeup_pending).store(0, std::memory_order_seq_cst);
  process_posted_tasks(ua);
}

void haldo::wakeup_read_callback_posix(int fd, void* arg) {
  (void)fd;
  auto* ua = static_cast<UASYNC*>(arg);
  if (ua == nullptr || ua->wakeup_initialized != 1) return;
  handle_wakeup(ua);
}

// Adaptive, like the allocator's lock: a poster that finds the queue held (the loop taking
// it, or another poster linking) spins for the few stores of the other's section instead of
// sleeping in the kernel. Otherwise it behaves as the default kind (no recursion, no checks).
void haldo::init_posted_lock(UASYNC* ua) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&ua->posted_lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void haldo::release_posted_tasks(UASYNC* ua) {
  posted_task* task = take_posted_tasks(ua);
  while (task != nullptr) {
    posted_task* next = task->next;
    u_free(task);
    task = next;
  }
}

// ---- Public interface ------------------------------------------------------------------------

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
    // Under the lock, so a plain increment; stored atomically for uasync_get_metrics.
    std::atomic_ref<uint64_t>(ua->posted_total)
        .store(ua->posted_total + 1, std::memory_order_relaxed);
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

extern "C" void uasync_memsync(UASYNC* ua) noexcept { PosixLock hold(&ua->posted_lock); }
