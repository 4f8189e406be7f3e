// looptrial: do registered sockets slow down the event loop's zero-delay timers?
//
// Runs the same test on two fresh instances, first with no socket registered, then with 100
// idle UDP sockets: times setting 100 zero-delay timers and 100 poll cycles (the first runs
// the timers), and compares the two runs. No arguments; the report goes to standard output.
#include <fcntl.h>
#include <haldo/u_async.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "trial_clock.h"

namespace {

using bench::measure_time_diff;
using bench::now;

constexpr int kTimers = 100;
constexpr int kIterations = 100;
constexpr int kSockets = 100;

const char* const kRule = "=================================================";

void timeout_callback(void* user_arg) { (void)user_arg; }

void socket_callback(int fd, void* user_arg) {
  (void)fd;
  (void)user_arg;
}

UASYNC* create_or_exit() {
  UASYNC* ua = uasync_create();
  if (ua == nullptr) {
    fputs("Failed to create uasync\n", stderr);
    exit(1);
  }
  return ua;
}

struct Run {
  double set_ms;
  double poll_ms;
};

// Steps shared by both tests: set the timers, then run the poll cycles.
Run time_timers_and_polls(UASYNC* ua) {
  Run run{};
  timespec start = now();
  for (int i = 1; i <= kTimers; ++i)
    uasync_set_timeout(ua, 0, reinterpret_cast<void*>(static_cast<intptr_t>(i)), timeout_callback);
  timespec end = now();
  run.set_ms = measure_time_diff(start, end);
  printf("Set %d zero timeouts: %.3f ms (%.3f us/op)\n", kTimers, run.set_ms,
         1000.0 * run.set_ms / kTimers);

  start = now();
  for (int i = 0; i < kIterations; ++i) uasync_poll(ua, 0);
  end = now();
  run.poll_ms = measure_time_diff(start, end);
  printf("Mainloop %d iterations: %.3f ms (%.3f us/iter)\n\n", kIterations, run.poll_ms,
         1000.0 * run.poll_ms / kIterations);
  return run;
}

double difference_percent(double without, double with) {
  return (with - without) / without * 100.0;
}

}  // namespace

int main() {
  printf("%s\n", kRule);
  printf("uasync timeout benchmark: with vs without sockets\n");
  printf("%s\n\n", kRule);
  printf("=== Test 1: Zero timeouts WITHOUT sockets ===\n\n");

  UASYNC* ua = create_or_exit();
  const Run without = time_timers_and_polls(ua);
  uasync_destroy(ua, 0);

  printf("=== Test 2: Zero timeouts WITH %d sockets ===\n\n", kSockets);
  ua = create_or_exit();
  int fds[kSockets];
  for (int i = 0; i < kSockets; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int flags = fcntl(fds[i], F_GETFL, 0);
    fcntl(fds[i], F_SETFL, flags | O_NONBLOCK);
    uasync_add_socket(ua, fds[i], socket_callback, nullptr, nullptr, nullptr);
  }
  printf("Created %d sockets\n\n", kSockets);
  const Run with = time_timers_and_polls(ua);
  for (int i = 0; i < kSockets; ++i)
    if (fds[i] >= 0) close(fds[i]);
  uasync_destroy(ua, 0);

  printf("%s\nCOMPARISON\n%s\n", kRule, kRule);
  printf("\nSet %d timeouts:\n", kTimers);
  printf("  Without sockets: %.3f ms (%.3f us/op)\n", without.set_ms,
         1000.0 * without.set_ms / kTimers);
  printf("  With %d sockets: %.3f ms (%.3f us/op)\n", kSockets, with.set_ms,
         1000.0 * with.set_ms / kTimers);
  printf("  Difference: %.2f%%\n", difference_percent(without.set_ms, with.set_ms));
  printf("\nMainloop %d iterations:\n", kIterations);
  printf("  Without sockets: %.3f ms (%.3f us/iter)\n", without.poll_ms,
         1000.0 * without.poll_ms / kIterations);
  printf("  With %d sockets: %.3f ms (%.3f us/iter)\n", kSockets, with.poll_ms,
         1000.0 * with.poll_ms / kIterations);
  printf("  Difference: %.2f%%\n", difference_percent(without.poll_ms, with.poll_ms));
  printf("\n%s\n", kRule);
  return 0;
}
