// veltmon serve: the exporter over HTTP/1.1 (libmicrohttpd). GET /metrics answers with a
// fresh scrape of the control server (scrape.h); GET / is a page that links to it.
#ifndef HALDO_TOOLS_VELTMON_SERVE_H
#define HALDO_TOOLS_VELTMON_SERVE_H

#include <chrono>
#include <string>

namespace veltmon {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:9757";

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};
inline constexpr unsigned kDefaultMaxConnections = 32;
inline constexpr unsigned kDefaultMaxConnectionsPerIp = 16;

struct ServeConfig {
  std::string listen_text{kDefaultListenAddress};
  std::string control_text;             // -c, already known to parse
  std::chrono::milliseconds timeout{};  // each scrape as a whole
  std::string version;
  // An HTTP connection is closed when its client has not sent a whole request within this
  // time: from its start (the TLS handshake included), or from the end of its previous
  // answer; and when it makes no progress for this long (rounded up to whole seconds) while
  // an answer is sent.
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  unsigned max_connections = kDefaultMaxConnections;              // HTTP connections at once
  unsigned max_connections_per_ip = kDefaultMaxConnectionsPerIp;  // of them from one address
  std::string web_config;  // the web configuration file ("": plain HTTP, no authentication)
};

// Listens, prints the address listened on as the first line of standard output (with port 0,
// the port the kernel chose), and serves until SIGINT or SIGTERM. Returns the exit status;
// throws Failure (status 1) when the listen address is bad or taken.
int run_serve(const ServeConfig& config);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_SERVE_H
