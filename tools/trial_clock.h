// The monotonic clock readings and elapsed-time arithmetic shared by queuetrial and looptrial.
#ifndef HALDO_TRIAL_CLOCK_H
#define HALDO_TRIAL_CLOCK_H

#include <time.h>

namespace bench {

inline double timespec_to_ms(timespec ts) {
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

// end - start in milliseconds: seconds and nanoseconds apart, with a borrow of one second
// when the end's nanoseconds are smaller.
inline double measure_time_diff(timespec start, timespec end) {
  timespec diff{end.tv_sec - start.tv_sec, end.tv_nsec - start.tv_nsec};
  if (end.tv_nsec < start.tv_nsec) {
    diff.tv_sec -= 1;
    diff.tv_nsec += 1000000000L;
  }
  return timespec_to_ms(diff);
}

inline timespec now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

}  // namespace bench

#endif  // HALDO_TRIAL_CLOCK_H
