// lagbox: a UDP network emulator for haldo's net_debug mode. Reads a configuration file of
// endpoints and probability rules, then forwards, delays or drops datagrams until killed.
#include <cstdio>

#include "emulator_config.h"
#include "forwarder.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  if (argc != 2) {
    const char* self = argc > 0 ? argv[0] : "lagbox";
    fprintf(stderr, "Usage: %s <config_file>\n", self);
    fprintf(stderr, "Example: %s lagbox.conf\n", self);
    return 1;
  }
  printf("Network Emulator for haldo net_debug mode\n");
  printf("=========================================\n");
  if (parse_emulator_config(argv[1], &g_emulator) != 0) {
    fprintf(stderr, "Failed to parse configuration\n");
    return 1;
  }
  if (g_emulator.endpoint_count == 0) {
    fprintf(stderr, "No endpoints configured\n");
    return 1;
  }
  if (lagbox_init(&g_emulator) != 0) {
    fprintf(stderr, "Failed to initialize emulator\n");
    lagbox_cleanup(&g_emulator);
    return 1;
  }
  lagbox_run(&g_emulator);
  lagbox_cleanup(&g_emulator);
  return 0;
}
