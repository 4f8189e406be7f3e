/* Every public header compiled as C11 with -pedantic-errors: the headers are C and the names
 * unmangled. One call of each module proves the link. */
#define U_MODULE "c_headers_test"

#include <stdio.h>
#include <string.h>

#include "debug_config.h"
#include "mem.h"
#include "timeout_heap.h"

int main(void) {
  debug_config_init();
  if (debug_should_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY) != 1) return 1;

  char* text = u_strdup("c linkage");
  if (text == NULL || strcmp(text, "c linkage") != 0) return 1;
  u_free(text);

  TimeoutHeap* heap = timeout_heap_create(0);
  if (heap == NULL || timeout_heap_push(heap, 5, heap) != 0) return 1;
  TimeoutEntry entry;
  if (timeout_heap_pop(heap, &entry) != 0 || entry.expiration != 5) return 1;
  timeout_heap_destroy(heap);

  puts("c headers ok");
  return 0;
}
