/* A daemon-style C program built against the installed headers and linked through
 * pkg-config: it configures the logger and allocates through the tracked allocator. */
#define U_MODULE "install_example"

#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/timeout_heap.h>
#include <haldo/u_async.h>
#include <stdio.h>

int main(void) {
  debug_config_init();
  char* name = u_strdup("tunnel");
  TimeoutHeap* heap = timeout_heap_create(4);
  if (name == NULL || heap == NULL) return 1;
  timeout_heap_destroy(heap);
  u_free(name);
  u_report_unfreed_blocks();
  return 0;
}
