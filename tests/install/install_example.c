#define U_MODULE "tunnel" /* names this file in log lines and allocation sites */
#include <haldo/debug_config.h>
#include <haldo/mem.h>

int main(void) {
  debug_config_init();             /* errors of every category to stdout */
  char* peer = u_strdup("peer-a"); /* tracked: guard zones and a site */
  DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "configured %s", peer);
  u_free(peer);
  u_report_unfreed_blocks(); /* "No unfreed memory blocks." */
  return 0;
}
