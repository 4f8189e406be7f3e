#include "serve.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "address.h"
#include "scrape.h"
#include "session.h"

namespace veltmon {

namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

struct Server {
  Exporter* exporter;
  std::string index_page;
  std::mutex log_mutex;
  std::string logged_error;  // the last scrape failure written to standard error
};

MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body,
                  const char* type, bool allow = false) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// Writes a scrape failure once, and once more when scrapes work again.
void log_scrape(Server* server, const std::string& error) {
  std::lock_guard<std::mutex> hold(server->log_mutex);
  if (error == server->logged_error) return;
  if (error.empty()) {
    std::fprintf(stderr, "veltmon: the control server answers again\n");
  } else {
    std::fprintf(stderr, "veltmon: scrape without the control server (haldo_up 0): %s\n",
                 error.c_str());
  }
  server->logged_error = error;
}

// libmicrohttpd's request handler. It is called once when the headers are in (*request_state
// still null) and again for the body; GET and HEAD have none, so the answer goes at the
// second call.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, size_t* upload_size, void** request_state) {
  static int headers_seen;
  auto* server = static_cast<Server*>(cls);
  const bool readable = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                        std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!readable)
    return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n",
                  "text/plain; charset=utf-8", true);
  if (*request_state == nullptr) {
    *request_state = &headers_seen;
    return MHD_YES;
  }
  if (*upload_size != 0) {  // a body on a GET is read and ignored
    *upload_size = 0;
    return MHD_YES;
  }
  try {
    if (std::strcmp(url, "/metrics") == 0) {
      const std::string body = server->exporter->scrape();
      log_scrape(server, server->exporter->last_error());
      return answer(connection, MHD_HTTP_OK, body, kMetricsType);
    }
    if (std::strcmp(url, "/") == 0)
      return answer(connection, MHD_HTTP_OK, server->index_page, "text/html; charset=utf-8");
    return answer(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain; charset=utf-8");
  } catch (...) {  // nothing may cross back into the C library; MHD_NO drops the connection
    return MHD_NO;
  }
}

// A listening socket of our own, handed to libmicrohttpd: a taken port is refused with its
// reason, and the port is never shared (SO_REUSEADDR only, which on Linux lets a restart
// bind past TIME_WAIT but lets no second listener in; no SO_REUSEPORT).
int listen_on(const Address& address, const std::string& text) {
  const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    throw Failure(kExitFailure, "cannot listen on " + text + ": socket: " + std::strerror(err));
  }
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      listen(fd, 64) != 0) {
    const int err = errno;
    close(fd);
    throw Failure(kExitFailure, "cannot listen on " + text + ": " + std::strerror(err));
  }
  return fd;
}

}  // namespace

int run_serve(const ServeConfig& config) {
  Address listen_address;
  std::string error;
  if (!parse_address(config.listen_text, true, &listen_address, &error))
    throw Failure(kExitFailure, "--listen: " + error);
  Address control;
  if (!parse_control_address(config.control_text, false, &control, &error))
    throw Failure(kExitUsage, error);
  const std::string control_text = format_address(control.storage);

  // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread starts, so
  // that libmicrohttpd's thread inherits the mask and never runs a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listen_fd = listen_on(listen_address, config.listen_text);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::string bound_text = format_address(bound);

  Exporter exporter(control, control_text, config.timeout, config.version);
  Server server{&exporter,
                "<!DOCTYPE html>\n<html><head><title>veltmon</title></head><body>\n"
                "<h1>veltmon</h1>\n<p>The haldo tunnel whose control server is at " +
                    control_text + ": <a href=\"/metrics\">/metrics</a></p>\n</body></html>\n",
                {},
                {}};
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO |
                         (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
  MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, &server,
                                        MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_END);
  if (daemon == nullptr) {
    close(listen_fd);
    throw Failure(kExitFailure, "cannot start the HTTP server on " + bound_text);
  }
  std::cout << bound_text << "\nveltmon: serving http://" << bound_text
            << "/metrics for the control server at " << control_text << "; SIGINT or SIGTERM stops"
            << std::endl;

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  // Closes every connection, idle keep-alive ones included, and waits for a scrape that is
  // running (at most the scrape's time-out).
  MHD_stop_daemon(daemon);
  return kExitOk;
}

}  // namespace veltmon
