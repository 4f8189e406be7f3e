// veltmon serve: the exporter over HTTP/1.1 (libmicrohttpd). GET /metrics answers with a
// fresh scrape of the control server (scrape.h); GET / is a page that links to it.
#ifndef HALDO_TOOLS_VELTMON_SERVE_H
#define HALDO_TOOLS_VELTMON_SERVE_H

#include <chrono>
#include <string>

namespace veltmon {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:9757";

struct ServeConfig {
  std::string listen_text{kDefaultListenAddress};
  std::string control_text;             // -c, already known to parse
  std::chrono::milliseconds timeout{};  // each scrape as a whole
  std::string version;
};

// Listens, prints the address listened on as the first line of standard output (with port 0,
// the port the kernel chose), and serves until SIGINT or SIGTERM. Returns the exit status;
// throws Failure (status 1) when the listen address is bad or taken.
int run_serve(const ServeConfig& config);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_SERVE_H
