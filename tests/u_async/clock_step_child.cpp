// Run by u_async_test under libfaketime, whose wall clock follows the offset in a file while
// its monotonic clock is left alone: sets timers of 100 ms to 2 s, steps the wall clock by
// STEP seconds while they are pending, and prints what it measured on the monotonic clock
// for the test to judge. Also starts a control server after the step, to show that the
// control log still stamps its lines with the (stepped) wall clock.
//
//   clock_step_child OFFSET_FILE STEP_SECONDS SCRATCH_DIR
//
// Output, one item per line:
//   stepped S           how far gettimeofday moved across the step, in whole seconds
//   tb_moved_ms N       how far get_time_tb moved across the step beyond the monotonic clock,
//                       in ms (the control server's deadlines are read from it)
//   timer D ran A       a timer of D ms ran A ms (monotonic, with a tenth) after it was set
//   missing D           a timer of D ms had not run when the child gave up, 6 s after the step
//   interval P runs R skipped S last L   a periodic timer of P ms, pending across the step:
//                       its runs and skipped periods, and when it last ran (ms after it was set)
//   log_offset_ms N     the control log's first stamp minus gettimeofday at that moment
// Exit status 0 when the lines could be written, 1 on a set-up failure (told on stderr).
#define U_MODULE "clock_step_child"

#include <arpa/inet.h>
#include <haldo/control_server.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long long wall_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

struct Timer {
  int delay_ms;
  double set_at = 0;
  double ran_at = -1;
};

void on_timer(void* arg) { static_cast<Timer*>(arg)->ran_at = monotonic_ms(); }

struct Interval {
  int period_ms;
  double set_at = 0;
  double last_run = -1;
};

void on_interval(void* arg) { static_cast<Interval*>(arg)->last_run = monotonic_ms(); }

// Writes the offset libfaketime reads at every clock call (FAKETIME_NO_CACHE): replaced
// whole by a rename, so that no call reads half a file.
bool set_offset(const std::string& file, const char* offset) {
  const std::string temp = file + ".new";
  FILE* out = fopen(temp.c_str(), "we");
  if (out == nullptr) return false;
  const bool written = fprintf(out, "%s\n", offset) > 0;
  if (fclose(out) != 0 || !written) return false;
  return rename(temp.c_str(), file.c_str()) == 0;
}

// The first field of the control log's first line, in ms since the epoch, or -1.
long long first_log_stamp(const std::string& path) {
  FILE* in = fopen(path.c_str(), "re");
  if (in == nullptr) return -1;
  unsigned long long stamp = 0;
  const int got = fscanf(in, "%llu:", &stamp);
  fclose(in);
  return got == 1 ? static_cast<long long>(stamp) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: clock_step_child OFFSET_FILE STEP_SECONDS SCRATCH_DIR\n");
    return 1;
  }
  const std::string offset_file = argv[1];
  const std::string step = argv[2];
  if (chdir(argv[3]) != 0) {
    perror("chdir");
    return 1;
  }
  UASYNC* ua = uasync_create();
  if (ua == nullptr) {
    fprintf(stderr, "no loop\n");
    return 1;
  }
  Timer timers[] = {{100}, {250}, {500}, {1000}, {1500}, {2000}};
  for (Timer& t : timers) {
    t.set_at = monotonic_ms();
    if (uasync_set_timeout(ua, t.delay_ms * 10, &t, on_timer) == nullptr) {
      fprintf(stderr, "no timer\n");
      return 1;
    }
  }
  Interval interval{100};
  interval.set_at = monotonic_ms();
  void* interval_id = uasync_set_interval(ua, interval.period_ms * 10, &interval, on_interval);
  if (interval_id == nullptr) {
    fprintf(stderr, "no periodic timer\n");
    return 1;
  }
  // Every timer is pending at the step: the shortest has 100 ms to go.
  const double start = monotonic_ms();
  while (monotonic_ms() - start < 30) uasync_poll(ua, 10);
  const long long before = wall_ms();
  const uint64_t tb_before = get_time_tb();
  const double monotonic_before = monotonic_ms();
  const std::string offset = step.front() == '-' ? step : "+" + step;
  if (!set_offset(offset_file, offset.c_str())) {
    perror("offset file");
    return 1;
  }
  const long long after = wall_ms();
  const uint64_t tb_after = get_time_tb();
  const double monotonic_after = monotonic_ms();
  printf("stepped %lld\n", (after - before + (after >= before ? 500 : -500)) / 1000);
  printf("tb_moved_ms %.0f\n",
         (static_cast<double>(tb_after) - static_cast<double>(tb_before)) / UASYNC_TB_PER_MS -
             (monotonic_after - monotonic_before));

  // Bounded polls: a timer an hour late must not keep the child waiting for that hour.
  const double stepped_at = monotonic_ms();
  for (;;) {
    bool all = true;
    for (const Timer& t : timers) all = all && t.ran_at >= 0;
    if (all || monotonic_ms() - stepped_at > 6000) break;
    uasync_poll(ua, 1000);
  }
  for (const Timer& t : timers) {
    if (t.ran_at < 0) {
      printf("missing %d\n", t.delay_ms);
    } else {
      printf("timer %d ran %.1f\n", t.delay_ms, t.ran_at - t.set_at);
    }
  }

  uint64_t runs = 0, skipped = 0;
  uasync_get_interval_counts(ua, interval_id, &runs, &skipped);
  printf("interval %d runs %llu skipped %llu last %.1f\n", interval.period_ms,
         static_cast<unsigned long long>(runs), static_cast<unsigned long long>(skipped),
         interval.last_run - interval.set_at);
  uasync_cancel_timeout(ua, interval_id);

  HALDO_INSTANCE host{};
  sockaddr_storage addr{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  control_server server;
  const long long log_wall = wall_ms();
  if (control_server_init(&server, ua, &host, &addr, 0) != 0) {
    fprintf(stderr, "no control server\n");
    return 1;
  }
  printf("log_offset_ms %lld\n", first_log_stamp("control_server.log") - log_wall);
  control_server_shutdown(&server);
  uasync_destroy(ua, 0);  // its resource report follows; the test reads only the lines above
  return 0;
}
