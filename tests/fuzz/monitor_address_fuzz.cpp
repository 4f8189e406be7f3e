// Arbitrary text as a monitor address (veltmon -c, haldo-demo --listen, serve --listen), in
// every mode of the parser. Besides the sanitizers, the oracle is the round trip: an
// accepted address, formatted, parses back to the very same bytes.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool allow_port_zero : {false, true}) {
    for (const bool control : {false, true}) {
      veltmon::Address parsed;
      std::string error;
      const bool ok = control
                          ? veltmon::parse_control_address(text, allow_port_zero, &parsed, &error)
                          : veltmon::parse_address(text, allow_port_zero, &parsed, &error);
      if (!ok) {
        if (error.empty()) __builtin_trap();  // every refusal says why
        continue;
      }
      if (!control && parsed.storage.ss_family == AF_UNIX) __builtin_trap();
      const std::string formatted = veltmon::format_address(parsed.storage);
      veltmon::Address again;
      if (!veltmon::parse_control_address(formatted, true, &again, &error)) __builtin_trap();
      if (again.length != parsed.length ||
          std::memcmp(&again.storage, &parsed.storage, sizeof parsed.storage) != 0)
        __builtin_trap();
    }
  }
  return 0;
}
