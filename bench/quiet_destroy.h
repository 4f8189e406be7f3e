// uasync_destroy prints its resource report on standard output; the Google Benchmark
// programs destroy their loops with it sent to /dev/null, so it stays out of their tables.
#ifndef HALDO_BENCH_QUIET_DESTROY_H
#define HALDO_BENCH_QUIET_DESTROY_H

#include <haldo/u_async.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

inline void destroy_quietly(UASYNC* ua) {
  std::fflush(stdout);
  const int saved = dup(1);
  FILE* sink = std::fopen("/dev/null", "w");
  if (saved < 0 || sink == nullptr) {  // cannot redirect: destroy anyway, the report shows
    if (sink != nullptr) std::fclose(sink);
    if (saved >= 0) close(saved);
    uasync_destroy(ua, 0);
    return;
  }
  dup2(fileno(sink), 1);
  uasync_destroy(ua, 0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(sink);
}

}  // namespace bench

#endif  // HALDO_BENCH_QUIET_DESTROY_H
