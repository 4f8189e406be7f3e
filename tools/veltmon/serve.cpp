#include "serve.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "address.h"
#include "scrape.h"
#include "session.h"
#include "web_config.h"

namespace veltmon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Descriptors kept free of HTTP connections: the standard three, the listening socket,
// libmicrohttpd's wake-up pipe, the control connection, and what the C library and GnuTLS
// open on the way.
constexpr rlim_t kSpareDescriptors = 16;

// The time limit on a client's request, which libmicrohttpd's own time-out cannot set: that
// one counts inactivity, so a client that sends one byte a second would never reach it. A
// connection is armed from its start and from the end of each answer, disarmed while a whole
// request is answered; a thread shuts down the socket of one armed past its deadline, which
// libmicrohttpd's poll sees at once as a closed connection and closes. Entries come and go
// under the mutex with libmicrohttpd's own notifications, the removal before it closes the
// descriptor, so a descriptor shut down is always the connection's own.
class RequestDeadlines {
 public:
  explicit RequestDeadlines(std::chrono::milliseconds limit)
      : limit_(limit), thread_([this] { run(); }) {}
  ~RequestDeadlines() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  RequestDeadlines(const RequestDeadlines&) = delete;
  RequestDeadlines& operator=(const RequestDeadlines&) = delete;

  void started(MHD_Connection* connection, int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_[connection] = {fd, Clock::now() + limit_, true};
    wake_.notify_one();
  }
  void closed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.erase(connection);
  }
  // The request is whole and about to be answered.
  void answering(MHD_Connection* connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = entries_.find(connection);
    if (it != entries_.end()) it->second.armed = false;
  }
  // The answer is done (or given up): the next request has the whole limit again.
  void answered(MHD_Connection* connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = entries_.find(connection);
    if (it == entries_.end()) return;
    it->second.deadline = Clock::now() + limit_;
    it->second.armed = true;
    wake_.notify_one();
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
    bool armed;
  };

  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& [connection, entry] : entries_) {
        if (!entry.armed) continue;
        if (entry.deadline <= now) {
          (void)shutdown(entry.fd, SHUT_RDWR);
          entry.armed = false;
        } else {
          next = std::min(next, entry.deadline);
        }
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(hold);
      } else {
        wake_.wait_until(hold, next);
      }
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                               // guarded by mutex_
  std::unordered_map<MHD_Connection*, Entry> entries_;  // guarded by mutex_
  std::thread thread_;
};

struct Server {
  Exporter* exporter;
  std::string index_page;
  RequestDeadlines* deadlines;
  const WebConfig* web;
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

gnutls_session_t tls_session(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  return info != nullptr ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
}

// The client's certificate as the configuration asks: none needed, or one signed by the
// client CA (when one is sent, or always). Checked on each request; the handshake itself
// already refuses a client without one where one is required.
bool client_certificate_ok(const WebConfig& web, MHD_Connection* connection) {
  if (!web.tls || web.client_auth == ClientAuth::kNone) return true;
  const gnutls_session_t session = tls_session(connection);
  if (session == nullptr) return false;
  unsigned count = 0;
  if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0)
    return web.client_auth == ClientAuth::kVerifyIfGiven;
  unsigned status = 0;
  return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

// True when the request carries the name and password of one of the configured users.
bool authorised(const WebConfig& web, MHD_Connection* connection) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  bool ok = false;
  try {
    ok = user != nullptr && password != nullptr &&
         check_basic_auth(web, std::string(user), std::string(password));
  } catch (...) {  // out of memory: not let in, and nothing crosses into the C library
    ok = false;
  }
  if (password != nullptr) {
    std::memset(password, 0, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  return ok;
}

// 401 with WWW-Authenticate, and nothing about why.
MHD_Result unauthorised(MHD_Connection* connection) {
  static const char kBody[] = "Unauthorized\n";
  MHD_Response* response = MHD_create_response_from_buffer(
      sizeof kBody - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  const MHD_Result queued = MHD_queue_basic_auth_fail_response(connection, "veltmon", response);
  MHD_destroy_response(response);
  return queued;
}

void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) server->deadlines->started(connection, info->connect_fd);
    // libmicrohttpd asks for a client certificate when it has a CA; where one is required,
    // the handshake fails without it. The certificate itself is checked at each request.
    if (server->web->tls && server->web->client_auth == ClientAuth::kRequireAndVerify) {
      if (const gnutls_session_t session = tls_session(connection))
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    }
  } else {
    server->deadlines->closed(connection);
  }
}

void on_completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  static_cast<Server*>(cls)->deadlines->answered(connection);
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
  if (*request_state == nullptr) {  // each request is let in, or not, before anything else
    if (!client_certificate_ok(*server->web, connection)) return MHD_NO;  // closes, says nothing
    if (!server->web->users.empty() && !authorised(*server->web, connection)) {
      server->deadlines->answering(connection);
      return unauthorised(connection);
    }
  }
  if (!readable) {
    server->deadlines->answering(connection);
    return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n",
                  "text/plain; charset=utf-8", true);
  }
  if (*request_state == nullptr) {
    *request_state = &headers_seen;
    return MHD_YES;
  }
  if (*upload_size != 0) {  // a body on a GET is read and ignored
    *upload_size = 0;
    return MHD_YES;
  }
  server->deadlines->answering(connection);
  try {
    if (std::strcmp(url, "/metrics") == 0)
      return answer(connection, MHD_HTTP_OK, server->exporter->scrape(), kMetricsType);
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
  // The web configuration, and its TLS files, are read before anything listens: a bad one
  // ends serve with its message and status 1.
  WebConfig web;
  TlsFiles tls;
  if (!config.web_config.empty()) {
    web = read_web_config(config.web_config);
    if (web.tls) {
      if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        throw Failure(kExitFailure, "web configuration " + config.web_config +
                                        ": this libmicrohttpd was built without TLS");
      try {
        tls = load_tls_files(web);
      } catch (const Failure& e) {
        throw Failure(kExitFailure, "web configuration " + config.web_config + ": " + e.what());
      }
    }
  }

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
  if (config.web_config.empty() && !is_loopback_address(bound))
    std::fprintf(stderr,
                 "veltmon: warning: listening on %s, not a loopback address, without "
                 "--web-config: anyone who can reach it reads every connection's name and "
                 "figures over plain HTTP\n",
                 bound_text.c_str());

  // Every connection needs a descriptor: a limit the process cannot reach would leave the
  // scrape's control connection none when the connections take them all.
  unsigned max_connections = config.max_connections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < max_connections + kSpareDescriptors) {
    max_connections = files.rlim_cur > kSpareDescriptors
                          ? static_cast<unsigned>(files.rlim_cur - kSpareDescriptors)
                          : 1;
    std::fprintf(stderr,
                 "veltmon: at most %u HTTP connections at once, not %u: the process may open "
                 "only %llu descriptors (ulimit -n)\n",
                 max_connections, config.max_connections,
                 static_cast<unsigned long long>(files.rlim_cur));
  }
  // A share as large as the whole is no share (0: libmicrohttpd counts no address): then a
  // connection over the limit waits in the listening socket's backlog for a free place, as
  // it does when several addresses fill the place.
  const unsigned per_ip =
      config.max_connections_per_ip < max_connections ? config.max_connections_per_ip : 0;
  // libmicrohttpd's inactivity time-out in whole seconds, for an answer the client does not
  // read; the request's own limit is RequestDeadlines'.
  const auto idle_seconds = static_cast<unsigned>((config.request_timeout.count() + 999) / 1000);

  Exporter exporter(control, control_text, config.timeout, config.version);
  exporter.on_change(
      [](const std::string& line) { std::fprintf(stderr, "veltmon: %s\n", line.c_str()); });
  RequestDeadlines deadlines(config.request_timeout);
  Server server{&exporter,
                "<!DOCTYPE html>\n<html><head><title>veltmon</title></head><body>\n"
                "<h1>veltmon</h1>\n<p>The haldo tunnel whose control server is at " +
                    control_text + ": <a href=\"/metrics\">/metrics</a></p>\n</body></html>\n",
                &deadlines, &web};
  // poll() on the internal thread: a client that closes its side mid-request is seen and
  // its connection closed (with libmicrohttpd 0.9.75's epoll mode, without MHD_USE_TURBO, such
  // a socket stays in CLOSE-WAIT for good). MHD_USE_ITC: the stop wakes the thread through
  // its own pipe; without it, the stop shuts down the listening socket to wake it, which at
  // the connection limit is not polled, so the stop waited for the time-out.
  const unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | (web.tls ? MHD_USE_TLS : 0) |
                         (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
  // TLS through libmicrohttpd's GnuTLS: the PEM texts are copied by the daemon's start.
  std::vector<MHD_OptionItem> tls_options;
  if (web.tls) {
    tls_options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tls.key_pem.data()});
    tls_options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tls.cert_pem.data()});
    if (!tls.client_ca_pem.empty())
      tls_options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, tls.client_ca_pem.data()});
  }
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_request, &server, MHD_OPTION_LISTEN_SOCKET, listen_fd,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_CONNECTION_LIMIT, max_connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_ip, MHD_OPTION_NOTIFY_CONNECTION, &on_connection,
      &server, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &server, MHD_OPTION_ARRAY,
      tls_options.data(), MHD_OPTION_END);
  if (daemon == nullptr) {
    close(listen_fd);
    throw Failure(kExitFailure, "cannot start the HTTP server on " + bound_text);
  }
  std::cout << bound_text << "\nveltmon: serving " << (web.tls ? "https" : "http") << "://"
            << bound_text << "/metrics for the control server at " << control_text
            << "; SIGINT or SIGTERM stops" << std::endl;

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  // Closes every connection, idle keep-alive ones included, and waits for a scrape that is
  // running (at most the scrape's time-out).
  MHD_stop_daemon(daemon);
  return kExitOk;
}

}  // namespace veltmon
