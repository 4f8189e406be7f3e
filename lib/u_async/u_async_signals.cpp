// Signals as events of the loop: each registration blocks its signal in the loop thread and
// reads it from a signalfd of its own, registered as an ordinary descriptor, so the callback
// runs on the loop thread like any other. A handler installed beside it hands a signal that
// a thread without the block took on to the loop thread (the default action would end the
// process for SIGTERM); a signal belongs to one instance of the process at a time.
#define U_MODULE "u_async"

#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/u_module.h"
#include "u_async/u_async_internal.h"

U_ASSERT_MODULE_PART();

// One registration; its address is the signal id.
struct uasync_signal {
  UASYNC* ua;
  int signo;
  int fd;           // the signalfd, close-on-exec and non-blocking
  void* socket_id;  // its registration with the loop
  uasync_signal_callback_t callback;
  void* user_data;
  bool was_blocked;           // the loop thread had blocked signo before
  struct sigaction previous;  // the disposition before
  uasync_signal* next;        // the instance's next registration, or NULL
};

namespace {

constexpr int kMaxSignal = 64;  // Linux: 1 to 64

// Process-wide, lock-free (the handler and a forked child read them): the instance that
// holds each signal, the loop thread's id that the handler hands it on to, and the set of
// every held signal (bit signo - 1).
std::atomic<UASYNC*> g_owner[kMaxSignal + 1];
std::atomic<pid_t> g_loop_tid[kMaxSignal + 1];
std::atomic<uint64_t> g_claimed{0};

static_assert(std::atomic<UASYNC*>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

uint64_t bit(int signo) { return uint64_t{1} << (signo - 1); }

// Signals that cannot be blocked, are raised by faults (blocking those is undefined), or
// belong to the C library's threads (32 and 33 on glibc).
bool usable(int signo) {
  if (signo < 1 || signo > kMaxSignal) return false;
  switch (signo) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
      return false;
    default:
      return signo < 32 || signo >= SIGRTMIN;
  }
}

// Runs on a thread that had not blocked the signal: sends it on to the loop thread, where it
// is blocked and waits for the signalfd. Only async-signal-safe calls; errno kept.
void hand_on(int signo) {
  const int saved_errno = errno;
  const pid_t tid = g_loop_tid[signo].load(std::memory_order_relaxed);
  if (tid > 0) (void)syscall(SYS_tgkill, getpid(), tid, signo);
  errno = saved_errno;
}

bool registered(const UASYNC* ua, const uasync_signal* s) {
  for (const uasync_signal* r = ua->signals; r != nullptr; r = r->next)
    if (r == s) return true;
  return false;
}

// Read callback of a registration's signalfd: one callback per signal read.
void on_signal_readable(int fd, void* arg) {
  auto* s = static_cast<uasync_signal*>(arg);
  UASYNC* const ua = s->ua;
  signalfd_siginfo infos[8];
  const ssize_t got = read(fd, infos, sizeof infos);
  if (got < static_cast<ssize_t>(sizeof infos[0])) return;  // EAGAIN: read already
  const auto count = static_cast<size_t>(got) / sizeof infos[0];
  const uasync_signal_callback_t callback = s->callback;
  void* const user_data = s->user_data;
  const int signo = s->signo;
  for (size_t i = 0; i < count; ++i) {
    callback(signo, user_data);
    if (!registered(ua, s)) return;  // the callback removed it: the rest is dropped
  }
}

void unblock(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void release_claim(int signo) {
  g_claimed.fetch_and(~bit(signo), std::memory_order_acq_rel);
  g_loop_tid[signo].store(0, std::memory_order_relaxed);
  g_owner[signo].store(nullptr, std::memory_order_release);
}

sigset_t claimed_set() {
  sigset_t set;
  sigemptyset(&set);
  const uint64_t claimed = g_claimed.load(std::memory_order_acquire);
  for (int signo = 1; signo <= kMaxSignal; ++signo)
    if ((claimed & bit(signo)) != 0) sigaddset(&set, signo);
  return set;
}

}  // namespace

void haldo::release_signals(UASYNC* ua) {
  while (ua->signals != nullptr) (void)uasync_remove_signal(ua, ua->signals);
}

extern "C" void* uasync_add_signal(UASYNC* ua, int signo, uasync_signal_callback_t callback,
                                   void* user_data) noexcept {
  if (ua == nullptr || callback == nullptr || ua->sockets == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_UASYNC, "uasync_add_signal: invalid parameters ua=%p, callback=%s",
                static_cast<void*>(ua), callback != nullptr ? "set" : "NULL");
    errno = EINVAL;
    return nullptr;
  }
  if (!usable(signo)) {
    DEBUG_ERROR(DEBUG_CATEGORY_UASYNC, "uasync_add_signal: signal %d cannot be read as an event",
                signo);
    errno = EINVAL;
    return nullptr;
  }
  UASYNC* holder = nullptr;
  if (!g_owner[signo].compare_exchange_strong(holder, ua, std::memory_order_acq_rel)) {
    DEBUG_ERROR(DEBUG_CATEGORY_UASYNC,
                "uasync_add_signal: signal %d is already registered on instance %p", signo,
                static_cast<void*>(holder));
    errno = EBUSY;
    return nullptr;
  }
  auto* s = static_cast<uasync_signal*>(u_malloc(sizeof(uasync_signal)));
  if (s == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_UASYNC, "uasync_add_signal: failed to allocate the registration");
    release_claim(signo);
    errno = ENOMEM;
    return nullptr;
  }
  std::memset(s, 0, sizeof *s);
  s->ua = ua;
  s->signo = signo;
  s->callback = callback;
  s->user_data = user_data;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  s->was_blocked = sigismember(&before, signo) == 1;
  s->fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  int err = errno;
  if (s->fd >= 0) {
    g_loop_tid[signo].store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = hand_on;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, &s->previous) == 0) {
      s->socket_id = uasync_add_socket(ua, s->fd, on_signal_readable, nullptr, nullptr, s);
      if (s->socket_id != nullptr) {
        s->next = ua->signals;
        ua->signals = s;
        g_claimed.fetch_or(bit(signo), std::memory_order_acq_rel);
        return s;
      }
      err = EMFILE;  // descriptor beyond the registry's range, or no memory
      sigaction(signo, &s->previous, nullptr);
    } else {
      err = errno;
    }
    close(s->fd);
  }
  DEBUG_ERROR(DEBUG_CATEGORY_UASYNC, "uasync_add_signal: cannot read signal %d as an event: %s",
              signo, strerror(err));
  if (!s->was_blocked) unblock(signo);
  u_free(s);
  release_claim(signo);
  errno = err;
  return nullptr;
}

extern "C" err_t uasync_remove_signal(UASYNC* ua, void* signal_id) noexcept {
  if (ua == nullptr || signal_id == nullptr) return -1;
  auto* s = static_cast<uasync_signal*>(signal_id);
  uasync_signal** link = &ua->signals;
  while (*link != nullptr && *link != s) link = &(*link)->next;
  if (*link == nullptr) return -1;  // not one of ua's: nothing is read through the id
  *link = s->next;
  (void)uasync_remove_socket(ua, s->socket_id);
  // What arrived and was not read would, once unblocked, meet the old disposition.
  signalfd_siginfo info;
  while (read(s->fd, &info, sizeof info) > 0) {
  }
  sigaction(s->signo, &s->previous, nullptr);
  if (!s->was_blocked) unblock(s->signo);
  close(s->fd);
  release_claim(s->signo);
  u_free(s);
  return 0;
}

extern "C" err_t uasync_block_claimed_signals(void) noexcept {
  const sigset_t set = claimed_set();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

extern "C" void uasync_reset_signals_for_exec(void) noexcept {
  const uint64_t claimed = g_claimed.load(std::memory_order_acquire);
  sigset_t set;
  sigemptyset(&set);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  for (int signo = 1; signo <= kMaxSignal; ++signo) {
    if ((claimed & bit(signo)) == 0) continue;
    sigaction(signo, &fresh, nullptr);
    sigaddset(&set, signo);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
