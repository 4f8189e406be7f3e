// Fuzz target of lagbox's configuration reader: any bytes as a configuration file, rules and
// settings alike; a file that parses is also printed as --check prints it. The sanitizers
// are the oracle; the reader's messages go to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "emulator_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  static emulator_state* emu = static_cast<emulator_state*>(malloc(sizeof(emulator_state)));
  if (sink == nullptr || emu == nullptr) return 0;
  // A read-only memory stream: no file system work per input. An empty input is /dev/null.
  FILE* in = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
  if (in == nullptr) return 0;
  *emu = emulator_state{};
  if (parse_emulator_config_stream(in, sink, sink, emu) == 0) emulator_print_check(emu, sink);
  fclose(in);
  return 0;
}
