// Arbitrary bytes as serve's web configuration file. The parser either returns a
// configuration or throws its one-line Failure; the sanitizers are the oracle, and a
// configuration it returns must hold what the parser promises: TLS with both files, a
// client CA exactly when certificates are verified, bcrypt-shaped hashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session.h"
#include "web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const veltmon::WebConfig config = veltmon::parse_web_config(text, "/etc/veltmon");
    if (config.tls && (config.cert_file.empty() || config.key_file.empty())) std::abort();
    if ((config.client_auth == veltmon::ClientAuth::kNone) != config.client_ca_file.empty())
      std::abort();
    for (const auto& [user, hash] : config.users)
      if (user.empty() || hash.size() != 60 || hash.compare(0, 2, "$2") != 0) std::abort();
  } catch (const veltmon::Failure& e) {
    if (e.what()[0] == '\0' || e.exit_status() != veltmon::kExitFailure) std::abort();
  }
  return 0;
}
