/* Every public header compiled as C11 with -pedantic-errors: the headers are C and the names
 * unmangled. One call of each module proves the link. The file does not define U_MODULE, as a
 * daemon's file need not: the call-site forms then name it by the compiler's file name. */

#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/host_view.h>
#include <haldo/mem.h>
#include <haldo/socket_compat.h>
#include <haldo/timeout_heap.h>
#include <haldo/u_async.h>
#include <haldo/veltmon_protocol.h>
#include <stdio.h>
#include <string.h>

static int fired;
static void on_timer(void* arg) {
  (void)arg;
  ++fired;
}

int main(void) {
  debug_config_init();
  if (debug_should_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY) != 1) return 1;
  g_debug_config.console_enabled = 0;

  DEBUG_TRACE(DEBUG_CATEGORY_MEMORY, "filtered out: %d", 1);
  char* text = u_strdup("c linkage");
  if (text == NULL || strcmp(text, "c linkage") != 0) return 1;
  u_free(text);

  TimeoutHeap* heap = timeout_heap_create(0);
  if (heap == NULL || timeout_heap_push(heap, 5, heap) != 0) return 1;
  TimeoutEntry entry;
  if (timeout_heap_pop(heap, &entry) != 0 || entry.expiration != 5) return 1;
  timeout_heap_destroy(heap);

  if (socket_platform_init() != 0) return 1;
  socket_datagram dgram = {0};
  dgram.addr.sin.sin_family = AF_INET;
  if (socket_batch_offloads(NULL) != -1 || socket_batch_send(NULL, &dgram, 1) != -1) return 1;
  UASYNC* ua = uasync_create();
  if (ua == NULL || uasync_set_timeout(ua, 0, NULL, on_timer) == NULL) return 1;
  uasync_poll(ua, 0);
  if (fired != 1) return 1;
  if (uasync_set_timeout(ua, UASYNC_MS_TO_TB(1), NULL, on_timer) == NULL) return 1;
  uasync_stop(ua); /* asked before the run: it returns at once */
  if (uasync_run(ua) != 0 || fired != 1) return 1;
  /* The stop's wakeup byte ends the first wait early; the timer is due within 1 ms. */
  for (int i = 0; i < 100 && fired != 2; ++i) uasync_poll(ua, UASYNC_MS_TO_TB(50));
  if (fired != 2) return 1;
  if (control_server_get_client_count(NULL) != 0) return 1;
  if (control_server_set_log_path("") != -1) return 1;

  veltmon_msg_header header;
  veltmon_build_header(&header, 8, CMD_SELECT);
  if (!veltmon_validate_header(&header)) return 1;
  HALDO_INSTANCE instance = {0};
  if (instance.connections != NULL) return 1;

  printf("c headers ok\n");
  fflush(stdout);
  uasync_destroy(ua, 0); /* prints its resource report */
  return u_allocated_blocks() == 0 ? 0 : 1;
}
