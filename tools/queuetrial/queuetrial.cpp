// queuetrial: what the timeout heap costs for push, lazy cancel and pop of 100 deadlines.
// Takes no arguments (any are ignored); the report goes to standard output, a failure to
// standard error with exit status 1.
#include <haldo/timeout_heap.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "trial_clock.h"

namespace {

using bench::measure_time_diff;
using bench::now;

constexpr int kOperations = 100;
constexpr int kCancelled = kOperations / 2;  // every even index

}  // namespace

int main() {
  std::printf("=== timeout_heap benchmark ===\n");
  std::printf("Operations: %d each\n\n", kOperations);
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  TimeoutHeap* heap = timeout_heap_create(16);
  if (heap == nullptr) {
    std::fprintf(stderr, "Failed to create heap\n");
    return 1;
  }

  // Prepared before the first clock reading: random numbers are not timed.
  TimeoutTime timeouts[kOperations];
  void* data[kOperations];
  for (int i = 0; i < kOperations; ++i) {
    timeouts[i] = static_cast<TimeoutTime>(std::rand() % 1000000);
    data[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1));
  }

  timespec start = now();
  for (int i = 0; i < kOperations; ++i) {
    if (timeout_heap_push(heap, timeouts[i], data[i]) != 0) {
      std::fprintf(stderr, "Push failed at iteration %d\n", i);
      timeout_heap_destroy(heap);
      return 1;
    }
  }
  timespec end = now();
  const double push_time = measure_time_diff(start, end);
  const double push_avg = push_time * 1000 / kOperations;
  std::printf("Push %d items:\n", kOperations);
  std::printf("  Total time: %.3f ms\n", push_time);
  std::printf("  Average per push: %.3f us\n", push_avg);
  std::printf("  Heap size after: %zu\n\n", heap->size);

  start = now();
  for (int i = 0; i < kOperations; i += 2) {
    (void)timeout_heap_cancel(heap, timeouts[i], data[i]);
  }
  end = now();
  const double cancel_time = measure_time_diff(start, end);
  const double cancel_avg = cancel_time * 1000 / kCancelled;
  std::printf("Cancel %d items:\n", kCancelled);
  std::printf("  Total time: %.3f ms\n", cancel_time);
  std::printf("  Average per cancel: %.3f us\n", cancel_avg);
  std::printf("  Heap size: %zu (deleted marked)\n\n", heap->size);

  // Discarding the cancelled entries happens inside the pops and is part of this phase.
  start = now();
  int pop_count = 0;
  TimeoutEntry entry;
  while (pop_count < kOperations && timeout_heap_pop(heap, &entry) == 0) ++pop_count;
  end = now();
  const double pop_time = measure_time_diff(start, end);
  const double pop_avg = pop_time * 1000 / pop_count;  // no pop at all prints inf or nan
  std::printf("Pop %d items:\n", pop_count);
  std::printf("  Total time: %.3f ms\n", pop_time);
  std::printf("  Average per pop: %.3f us\n", pop_avg);
  std::printf("  Heap size after: %zu\n\n", heap->size);

  std::printf("=== Summary ===\n");
  std::printf("Push:  %.3f ms total, %.3f us/op\n", push_time, push_avg);
  std::printf("Cancel: %.3f ms total, %.3f us/op\n", cancel_time, cancel_avg);
  std::printf("Pop:   %.3f ms total, %.3f us/op\n", pop_time, pop_avg);
  std::printf("\nTotal operations: %d\n", 2 * kOperations + pop_count);

  timeout_heap_destroy(heap);
  return 0;
}
