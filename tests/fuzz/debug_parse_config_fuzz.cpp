// Arbitrary text into debug_parse_config. Sanitizers, the allocator's guards and the block
// count are the oracle: the working copy is released on every path, and nothing but the
// sixteen category slots may change.
#include <haldo/debug_config.h>
#include <haldo/mem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // adds the NUL
  debug_config_init();
  const debug_config_t before = g_debug_config;
  const size_t blocks_before = u_allocated_blocks();
  const int result = debug_parse_config(text.c_str());
  if (result != 0 && result != -1) __builtin_trap();
  if (u_allocated_blocks() != blocks_before) __builtin_trap();
  debug_config_t after = g_debug_config;
  std::memcpy(after.category_levels, before.category_levels, sizeof after.category_levels);
  if (after.level != before.level || after.categories != before.categories ||
      after.console_level != before.console_level || after.file_level != before.file_level ||
      after.console_enabled != before.console_enabled || after.file_output != before.file_output)
    __builtin_trap();
  return 0;
}
