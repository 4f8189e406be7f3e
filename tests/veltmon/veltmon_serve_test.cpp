// veltmon serve and list -l end to end: the real program against haldo-demo (the real
// control server) or a scripted stand-in, HTTP spoken over real loopback sockets, every wait
// bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/case_name.h"
#include "processes.h"

namespace {

using namespace veltmon_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

Result veltmon(const std::string& address, std::vector<std::string> args,
               std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> argv{VELTMON_PATH, "-c", address};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, limit);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A loopback port that was just free: bound, read back, closed.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A TCP socket connecting to 127.0.0.1:port; *connected says whether the connect succeeded.
int connect_to_loopback(uint16_t port, bool* connected) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return fd;
}

// An HTTP client connection to 127.0.0.1:port; the test writes the request bytes itself.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) { fd_ = connect_to_loopback(port, &connected_); }
  ~HttpClient() { close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  bool connected() const { return connected_; }
  // Writes bytes without reading anything.
  bool send_raw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  struct Response {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
  };

  // Sends request and reads one response: its head, then Content-Length bytes of body (none
  // for HEAD). status 0: no whole response within limit.
  Response exchange(const std::string& request, bool head_only = false,
                    std::chrono::milliseconds limit = 10s) {
    Response r;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return r;
    const auto deadline = Clock::now() + limit;
    size_t head_end = std::string::npos;
    size_t length = 0;
    while (Clock::now() < deadline) {
      if (head_end == std::string::npos && (head_end = buffer_.find("\r\n\r\n")) != buffer_.npos) {
        std::smatch m;
        const std::string head = buffer_.substr(0, head_end);
        if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
          length = head_only ? 0 : std::stoul(m[1]);
      }
      if (head_end != std::string::npos && buffer_.size() >= head_end + 4 + length) {
        r.head = buffer_.substr(0, head_end);
        r.body = buffer_.substr(head_end + 4, length);
        buffer_.erase(0, head_end + 4 + length);
        r.status = std::stoi(r.head.substr(9, 3));
        return r;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string get_request(const std::string& path, const std::string& method = "GET",
                        bool close = true) {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// veltmon serve on a free loopback port, with the control server at control.
class Serve {
 public:
  // launcher: words run before veltmon's path (a shell that lowers a limit, then execs it).
  Serve(const std::string& control, std::vector<std::string> options = {},
        const std::string& listen = "127.0.0.1:0", std::vector<std::string> launcher = {})
      : process_([&] {
          std::vector<std::string> argv = launcher;
          argv.insert(argv.end(), {VELTMON_PATH, "-c", control});
          argv.insert(argv.end(), options.begin(), options.end());
          argv.insert(argv.end(), {"serve", "--listen", listen});
          return argv;
        }()) {
    if (process_.read_until([](const std::string& out) { return out.find('\n') != out.npos; },
                            10s)) {
      address_ = process_.out().substr(0, process_.out().find('\n'));
      port_ = static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    }
  }
  bool started() const { return port_ != 0; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  Process& process() { return process_; }

  HttpClient::Response get(const std::string& path, const std::string& method = "GET") {
    HttpClient client(port_);
    return client.exchange(get_request(path, method), method == "HEAD");
  }

 private:
  Process process_;
  std::string address_;
  uint16_t port_ = 0;
};

// The scrape less its one line that differs from scrape to scrape.
std::string without_duration(const std::string& body) {
  return std::regex_replace(body, std::regex("\nhaldo_scrape_duration_seconds [0-9.]+\n"),
                            "\nhaldo_scrape_duration_seconds X\n");
}

std::string version() {
  std::string v = run({VELTMON_PATH, "--version"}).out;  // "veltmon 0.1.0\n"
  return v.substr(8, v.size() - 9);
}

// The exporter's own three series, with haldo_up up and the duration as X.
std::string exporter_series(int up) {
  return "# HELP haldo_up 1 when the tunnel's control server answered this scrape, else 0.\n"
         "# TYPE haldo_up gauge\n"
         "haldo_up " +
         std::to_string(up) +
         "\n# HELP haldo_scrape_duration_seconds Time this scrape took.\n"
         "# TYPE haldo_scrape_duration_seconds gauge\n"
         "haldo_scrape_duration_seconds X\n"
         "# HELP haldo_exporter_build_info The exporter's version, as a label.\n"
         "# TYPE haldo_exporter_build_info gauge\n"
         "haldo_exporter_build_info{version=\"" +
         version() + "\"} 1\n";
}

// One frozen demo host and one serve reading it, for the suite.
class VeltmonServe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = std::make_unique<DemoHost>();
    if (host_->started()) serve_ = std::make_unique<Serve>(host_->address());
  }
  static void TearDownTestSuite() {
    if (serve_) {
      serve_->process().signal(SIGTERM);
      EXPECT_EQ(0, serve_->process().finish(10s));
    }
    serve_.reset();
    EXPECT_EQ(0, host_->stop());
    host_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(host_->started()) << host_->process().err();
    ASSERT_TRUE(serve_->started()) << serve_->process().err();
  }

  static std::unique_ptr<DemoHost> host_;
  static std::unique_ptr<Serve> serve_;
};
std::unique_ptr<DemoHost> VeltmonServe::host_;
std::unique_ptr<Serve> VeltmonServe::serve_;

TEST_F(VeltmonServe, ScrapeIsTheExportFollowedByTheExporterSeries) {
  const HttpClient::Response r = serve_->get("/metrics");
  ASSERT_EQ(200, r.status) << r.head;
  EXPECT_NE(std::string::npos,
            r.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"))
      << r.head;
  const Result exported = veltmon(host_->address(), {"export"});
  ASSERT_EQ(0, exported.status) << exported.err;
  EXPECT_EQ(exported.out + exporter_series(1), without_duration(r.body));
  EXPECT_TRUE(
      std::regex_search(r.body, std::regex("\nhaldo_scrape_duration_seconds 0\\.[0-9]{6}\n")))
      << r.body;
}

struct RequestCase {
  const char* what;
  const char* method;
  const char* path;
  int status;
  const char* head_part;  // must appear in the head
  const char* body_part;  // must appear in the body
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.what; }

const RequestCase kRequests[] = {
    {"the index page links to the metrics", "GET", "/", 200, "Content-Type: text/html",
     "<a href=\"/metrics\">/metrics</a>"},
    {"HEAD of the metrics has no body", "HEAD", "/metrics", 200, "Content-Type: text/plain", ""},
    {"an unknown path is not found", "GET", "/metrics/extra", 404, "", ""},
    {"a query string still reaches the metrics", "GET", "/metrics?x=1", 200, "", "\nhaldo_up 1\n"},
    {"POST is not allowed", "POST", "/metrics", 405, "Allow: GET, HEAD", ""},
    {"DELETE is not allowed", "DELETE", "/", 405, "Allow: GET, HEAD", ""},
};

class VeltmonServeRequests : public VeltmonServe,
                             public testing::WithParamInterface<RequestCase> {};

TEST_P(VeltmonServeRequests, AnswerWithTheirStatus) {
  const RequestCase& c = GetParam();
  const HttpClient::Response r = serve_->get(c.path, c.method);
  EXPECT_EQ(c.status, r.status) << r.head;
  EXPECT_NE(std::string::npos, r.head.find(c.head_part)) << r.head;
  EXPECT_NE(std::string::npos, r.body.find(c.body_part)) << r.body;
  if (std::string(c.method) == "HEAD") {
    EXPECT_EQ("", r.body);
  }
}

INSTANTIATE_TEST_SUITE_P(Http, VeltmonServeRequests, testing::ValuesIn(kRequests),
                         haldo_test::case_name<RequestCase>);

// Scrapes from several threads at once meet the exporter's one control connection (the
// tsan preset runs the suites named Threads).
class VeltmonServeThreads : public VeltmonServe {};

TEST_F(VeltmonServeThreads, ConcurrentScrapesAreEachWhole) {
  const std::string expected = without_duration(serve_->get("/metrics").body);
  ASSERT_NE(std::string::npos, expected.find("\nhaldo_up 1\n"));
  std::atomic<int> whole{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 6; ++t)
    scrapers.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (without_duration(serve_->get("/metrics").body) == expected) ++whole;
    });
  for (std::thread& t : scrapers) t.join();
  EXPECT_EQ(30, whole);
}

TEST_F(VeltmonServe, KeepAliveConnectionAnswersAgain) {
  HttpClient client(serve_->port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    const HttpClient::Response r = client.exchange(get_request("/metrics", "GET", false));
    ASSERT_EQ(200, r.status) << "request " << i;
    EXPECT_NE(std::string::npos, r.body.find("\nhaldo_up 1\n"));
  }
}

TEST_F(VeltmonServe, TakenListenAddressIsRefused) {
  const std::string port = std::to_string(serve_->port());
  for (const std::string& listen : {"127.0.0.1:" + port, "0.0.0.0:" + port}) {
    const Result r = veltmon(host_->address(), {"serve", "--listen", listen});
    EXPECT_EQ(1, r.status) << listen;
    EXPECT_EQ("veltmon: cannot listen on " + listen + ": Address already in use\n", r.err);
    EXPECT_EQ("", r.out);
  }
  const Result bad = veltmon(host_->address(), {"serve", "--listen", "localhost"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ("veltmon: --listen: bad address 'localhost': expected HOST:PORT or [IPv6]:PORT\n",
            bad.err);
}

// ---- The control server comes, goes and hangs --------------------------------------------

// The whole scrape when the control server is not answering: only the exporter's series.
TEST(VeltmonServeUp, FollowsTheHostThatStartsStopsAndStartsAgain) {
  const std::string control = "127.0.0.1:" + std::to_string(free_port());
  Serve serve(control);
  ASSERT_TRUE(serve.started()) << serve.process().err();
  EXPECT_EQ(exporter_series(0), without_duration(serve.get("/metrics").body));
  for (int round = 0; round < 2; ++round) {
    DemoHost host({"--frozen"}, control);
    ASSERT_TRUE(host.started()) << host.process().err();
    const std::string body = serve.get("/metrics").body;
    EXPECT_NE(std::string::npos, body.find("\nhaldo_up 1\n")) << "round " << round;
    EXPECT_NE(std::string::npos, body.find("\nhaldo_connections 4\n")) << "round " << round;
    EXPECT_EQ(0, host.stop());
    EXPECT_EQ(exporter_series(0), without_duration(serve.get("/metrics").body))
        << "round " << round;
  }
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
  EXPECT_NE(std::string::npos, serve.process().err().find("haldo_up 0"));
}

TEST(VeltmonServeUp, ScrapesAHostOnItsUnixSocket) {
  ScratchDir dir;
  const std::string control = "unix:" + dir.path() + "/control.sock";
  DemoHost host({"--frozen"}, control);
  ASSERT_TRUE(host.started()) << host.process().err();
  Serve serve(control);
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const HttpClient::Response r = serve.get("/metrics");
  ASSERT_EQ(200, r.status) << r.head;
  const Result exported = veltmon(control, {"export"});
  ASSERT_EQ(0, exported.status) << exported.err;
  EXPECT_EQ(exported.out + exporter_series(1), without_duration(r.body));
  EXPECT_NE(std::string::npos, serve.get("/").body.find("control server is at " + control));
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
  EXPECT_EQ(0, host.stop());
}

TEST(VeltmonServeUp, HungControlServerGivesUpZeroWithinTheTimeout) {
  FakeServer hung([](uint8_t, const Bytes&) { return FakeServer::Reply{}; });  // never answers
  Serve serve(hung.address(), {"-t", "0.3"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const auto start = Clock::now();
  const HttpClient::Response r = serve.get("/metrics");
  // Generous for a loaded machine; without the bound the scrape would wait forever.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(exporter_series(0), without_duration(r.body));
}

// A host with two connections, "stays" (1) and "goes" (2), where "goes" is gone by the time
// its figures are asked for.
FakeServer::Handler one_connection_gone() {
  auto selected = std::make_shared<std::atomic<uint64_t>>(0);
  return [selected](uint8_t type, const Bytes& message) -> FakeServer::Reply {
    if (type == 0x01) return {conn_list_response({{1, "stays"}, {2, "goes"}})};
    if (type == 0x02) {
      uint64_t id = 0;
      for (size_t i = 0; i < 8; ++i) id |= uint64_t{message[3 + i]} << (8 * i);
      *selected = id;
      return {};
    }
    if (*selected == 2) return {error_response(2, "Connection not found")};
    return {metrics_response(1)};
  };
}

TEST(VeltmonServeUp, ConnectionGoneBeforeItsTurnIsLeftOut) {
  FakeServer server(one_connection_gone());
  Serve serve(server.address());
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const std::string body = serve.get("/metrics").body;
  EXPECT_NE(std::string::npos, body.find("\nhaldo_up 1\n")) << body;
  EXPECT_NE(std::string::npos, body.find("\nhaldo_connections 2\n"));
  EXPECT_NE(std::string::npos, body.find("name=\"stays\""));
  EXPECT_EQ(std::string::npos, body.find("goes"));
}

// ---- Stopping ---------------------------------------------------------------------------

class VeltmonServeStopThreads : public testing::TestWithParam<int> {};

TEST_P(VeltmonServeStopThreads, EndsAtOnceWithAnIdleKeepAliveConnection) {
  DemoHost host;
  ASSERT_TRUE(host.started()) << host.process().err();
  Serve serve(host.address());
  ASSERT_TRUE(serve.started()) << serve.process().err();
  HttpClient idle(serve.port());
  ASSERT_EQ(200, idle.exchange(get_request("/metrics", "GET", false)).status);
  const auto start = Clock::now();
  serve.process().signal(GetParam());
  EXPECT_EQ(0, serve.process().finish(10s));
  // A stop that waited out a keep-alive time-out would take seconds.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(0, host.stop());
}

INSTANTIATE_TEST_SUITE_P(Signals, VeltmonServeStopThreads, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& signal_case) {
                           return std::string(signal_case.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// ---- Hostile and slow HTTP clients ----------------------------------------------------

// The descriptors a process has open.
size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The descriptors pid has open once the connection of a scrape just answered is closed on its
// side too: the least count seen over 300 ms (after a scrape, descriptors only go away).
size_t settled_descriptors(pid_t pid) {
  size_t least = open_descriptors(pid);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(20ms);
    least = std::min(least, open_descriptors(pid));
  }
  return least;
}

// Waits until pid has at most count descriptors open, at most limit; the count last seen.
size_t descriptors_down_to(pid_t pid, size_t count, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  size_t now = open_descriptors(pid);
  while (now > count && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = open_descriptors(pid);
  }
  return now;
}

// One client socket, used as a hostile client: connected to 127.0.0.1:port, bytes written
// raw, closed or reset at will, and asked whether the server has closed its side.
class RawClient {
 public:
  explicit RawClient(uint16_t port) { fd_ = connect_to_loopback(port, &connected_); }
  ~RawClient() { close_now(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void write(const std::string& bytes) {
    (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN (SO_LINGER with a zero time).
  void reset() {
    const linger hard{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
  }
  // True when the server has closed the connection (end of stream or reset) within limit;
  // whatever it sent before is dropped.
  bool closed_by_server(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) return false;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A scrape from a well-behaved client: its status (0: no whole answer within limit).
int good_scrape(uint16_t port, std::chrono::milliseconds limit = 10s) {
  HttpClient client(port);
  if (!client.connected()) return 0;
  return client.exchange(get_request("/metrics"), false, limit).status;
}

// As many as count clients connected to port, each having written bytes; they stay.
std::vector<std::unique_ptr<RawClient>> clients_that_wrote(uint16_t port, int count,
                                                           const std::string& bytes) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->write(bytes);
  }
  return clients;
}

struct HostileCase {
  const char* what;
  std::function<void(RawClient&)> act;  // what the client does before it goes
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

std::string random_bytes(size_t n) {
  static std::mt19937 generator(26);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A client that writes bytes and goes.
std::function<void(RawClient&)> write_then_close(std::string bytes) {
  return [bytes = std::move(bytes)](RawClient& c) {
    c.write(bytes);
    c.close_now();
  };
}

const HostileCase kHostileCases[] = {
    {"cut_request_line", write_then_close("GET /metr")},
    {"headers_not_ended", write_then_close("GET /metrics HTTP/1.1\r\nHost: x\r\n")},
    {"get_body_short_of_its_length",
     write_then_close("GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")},
    {"post_body_short_of_its_length",
     write_then_close("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")},
    {"whole_request_then_gone", write_then_close(get_request("/metrics"))},
    {"random_bytes",
     [](RawClient& c) {
       c.write(random_bytes(300));
       c.close_now();
     }},
    {"nothing_at_all", [](RawClient& c) { c.close_now(); }},
    {"cut_request_then_reset",
     [](RawClient& c) {
       c.write("GET /metrics HTT");
       c.reset();
     }},
};

class VeltmonServeHostile : public testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() { host_ = std::make_unique<DemoHost>(); }
  static void TearDownTestSuite() {
    EXPECT_EQ(0, host_->stop());
    host_.reset();
  }
  static std::unique_ptr<DemoHost> host_;
};
std::unique_ptr<DemoHost> VeltmonServeHostile::host_;

// Each kind of client that goes in the middle of its request, many times over: serve must
// close every one of them as soon as it goes (the time limit is far off), so its descriptors
// come back to their count before, and a scrape in the middle of them is answered.
TEST_P(VeltmonServeHostile, ClientGoneMidRequestIsClosedAtOnce) {
  ASSERT_TRUE(host_->started()) << host_->process().err();
  Serve serve(host_->address(), {"--request-timeout", "60"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  ASSERT_EQ(200, good_scrape(serve.port()));  // the control connection is open from now on
  const size_t before = settled_descriptors(serve.process().pid());
  for (int i = 0; i < 60; ++i) {
    RawClient client(serve.port());
    ASSERT_TRUE(client.connected()) << "client " << i;
    GetParam().act(client);
    if (i == 30) {
      EXPECT_EQ(200, good_scrape(serve.port()));
    }
  }
  EXPECT_LE(descriptors_down_to(serve.process().pid(), before), before);
  EXPECT_EQ(200, good_scrape(serve.port()));
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VeltmonServeHostile, testing::ValuesIn(kHostileCases),
                         haldo_test::case_name<HostileCase>);

// Clients that stay but never finish their request: silent, one header byte at a time, a
// body that never completes. Each is closed at the time limit (1 s here), not before, and
// well before the 60 s a slow client could otherwise hold it; a scrape meanwhile is answered.
// (Threads: serve's deadline thread cuts them; the tsan preset runs this suite.)
TEST(VeltmonServeDeadlineThreads, ClientsThatNeverFinishAreCutAtTheLimit) {
  Serve serve("127.0.0.1:" + std::to_string(free_port()),
              {"-t", "0.3", "--request-timeout", "1", "--max-connections-per-ip", "32"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const size_t before = settled_descriptors(serve.process().pid());
  std::vector<std::unique_ptr<RawClient>> silent, trickling;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawClient>(serve.port()));
    trickling.push_back(std::make_unique<RawClient>(serve.port()));
    if (i % 2 == 0) {
      trickling.back()->write("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    } else {
      trickling.back()->write("GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 9999\r\n\r\n");
    }
  }
  const auto start = Clock::now();
  EXPECT_EQ(200, good_scrape(serve.port()));
  // One byte every 100 ms on each trickling connection: activity that an inactivity time-out
  // alone would take for progress.
  std::vector<bool> cut(trickling.size(), false);
  size_t open = trickling.size();
  while (open > 0 && Clock::now() - start < 8s) {
    for (size_t i = 0; i < trickling.size(); ++i) {
      if (cut[i]) continue;
      trickling[i]->write("a");
      if (trickling[i]->closed_by_server(0ms)) {
        cut[i] = true;
        --open;
        EXPECT_GE(Clock::now() - start, 900ms) << "cut before the limit: client " << i;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(0u, open) << "trickling clients still connected after 8 s";
  for (auto& client : silent) EXPECT_TRUE(client->closed_by_server(5s));
  EXPECT_LE(descriptors_down_to(serve.process().pid(), before), before);
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
}

// A flood of connections that hold their place: never more than the limit are open at once
// in serve, the rest wait in the backlog, each is cut at the time limit, and a scrape behind
// them is answered.
TEST(VeltmonServeLimits, FloodNeverHoldsMoreThanTheLimitAndAScrapeIsAnswered) {
  DemoHost host;
  ASSERT_TRUE(host.started()) << host.process().err();
  Serve serve(host.address(), {"--request-timeout", "1", "--max-connections", "8",
                               "--max-connections-per-ip", "8"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  ASSERT_EQ(200, good_scrape(serve.port()));
  const size_t before = settled_descriptors(serve.process().pid());
  const std::vector<std::unique_ptr<RawClient>> flood =
      clients_that_wrote(serve.port(), 40, "GET /metr");
  std::atomic<int> status{0};
  std::thread scraper([&] { status = good_scrape(serve.port(), 30s); });
  size_t most = 0;
  const auto start = Clock::now();
  while (status == 0 && Clock::now() - start < 30s) {
    most = std::max(most, open_descriptors(serve.process().pid()));
    std::this_thread::sleep_for(10ms);
  }
  scraper.join();
  EXPECT_EQ(200, status);
  EXPECT_LE(most, before + 8);
  for (auto& client : flood) EXPECT_TRUE(client->closed_by_server(15s));
  EXPECT_LE(descriptors_down_to(serve.process().pid(), before), before);
}

// One address may hold only its share: the connections past it are refused at once (the
// time limit is far off), and the ones within it stay open.
TEST(VeltmonServeLimits, OneClientPastItsShareIsRefusedAtOnce) {
  Serve serve(
      "127.0.0.1:" + std::to_string(free_port()),
      {"--request-timeout", "60", "--max-connections", "16", "--max-connections-per-ip", "4"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const std::vector<std::unique_ptr<RawClient>> clients =
      clients_that_wrote(serve.port(), 10, "GET /metr");
  std::this_thread::sleep_for(1s);
  int refused = 0;
  for (auto& client : clients) refused += client->closed_by_server(0ms) ? 1 : 0;
  EXPECT_EQ(6, refused);
}

// SIGTERM while every place is taken and more clients wait: still a prompt clean stop.
TEST(VeltmonServeLimits, SigtermAtTheLimitStopsAtOnce) {
  Serve serve("127.0.0.1:" + std::to_string(free_port()),
              {"--request-timeout", "60", "--max-connections", "4"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const std::vector<std::unique_ptr<RawClient>> clients =
      clients_that_wrote(serve.port(), 20, "GET /metrics HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
  EXPECT_LT(Clock::now() - start, 2s);
}

// With the descriptor limit at 64, 80 clients that hold their connection: serve keeps
// descriptors for its control connection, a scrape is answered with haldo_up 1, and SIGTERM
// stops it.
TEST(VeltmonServeLimits, LowDescriptorLimitStillAnswersAndStops) {
  DemoHost host;
  ASSERT_TRUE(host.started()) << host.process().err();
  Serve serve(host.address(), {"--request-timeout", "2", "--max-connections-per-ip", "100"},
              "127.0.0.1:0", {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  ASSERT_EQ(200, good_scrape(serve.port()));
  const size_t before = settled_descriptors(serve.process().pid());
  // Clients that go in the middle of their request: each closed at once.
  for (int i = 0; i < 80; ++i) {
    RawClient client(serve.port());
    client.write("GET /metr");
  }
  EXPECT_LE(descriptors_down_to(serve.process().pid(), before), before);
  EXPECT_EQ(200, good_scrape(serve.port()));
  // Clients that stay: cut at the time limit, and the scrape behind them answered.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(std::make_unique<RawClient>(serve.port()));
    clients.back()->write(i % 2 == 0 ? "GET /metr" : "");
  }
  HttpClient scraper(serve.port());
  ASSERT_TRUE(scraper.connected());
  const HttpClient::Response r = scraper.exchange(get_request("/metrics"), false, 30s);
  EXPECT_EQ(200, r.status);
  EXPECT_NE(std::string::npos, r.body.find("\nhaldo_up 1\n")) << r.body;
  const auto start = Clock::now();
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
  EXPECT_LT(Clock::now() - start, 2s);
}

// ---- The log of scrape failures -----------------------------------------------------------

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Reads what serve wrote to standard error so far (it answers in the meantime).
const std::string& err_so_far(Serve& serve) {
  serve.process().read_until([](const std::string&) { return false; }, 200ms);
  return serve.process().err();
}

// The host goes, so the scrapes that follow fail for different reasons (the kept connection
// closed, then refused): one line. It comes back: one line. And so on, round after round.
TEST(VeltmonServeLog, OneLineWhenTheHostStopsAnsweringAndOneWhenItAnswersAgain) {
  const std::string control = "127.0.0.1:" + std::to_string(free_port());
  Serve serve(control, {"-t", "0.5"});
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const std::string down = "veltmon: scrape without the control server (haldo_up 0): ";
  const std::string up = "veltmon: the control server answers again\n";
  for (size_t round = 1; round <= 3; ++round) {
    {
      DemoHost host({"--frozen"}, control);
      ASSERT_TRUE(host.started()) << host.process().err();
      for (int i = 0; i < 3; ++i)
        EXPECT_NE(std::string::npos, serve.get("/metrics").body.find("\nhaldo_up 1\n"));
      const std::string& err = err_so_far(serve);
      EXPECT_EQ(round - 1, count_of(err, up)) << "round " << round << ":\n" << err;
      EXPECT_EQ(round - 1, count_of(err, down)) << "round " << round << ":\n" << err;
      EXPECT_EQ(0, host.stop());
    }
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(exporter_series(0), without_duration(serve.get("/metrics").body));
    const std::string& err = err_so_far(serve);
    EXPECT_EQ(round, count_of(err, down)) << "round " << round << ":\n" << err;
    EXPECT_EQ(round - 1, count_of(err, up)) << "round " << round << ":\n" << err;
  }
  // The first failing scrape is the one logged, with its reason: the kept connection lost.
  EXPECT_NE(std::string::npos,
            serve.process().err().find(down + control + ": server closed the connection\n"))
      << serve.process().err();
  serve.process().signal(SIGTERM);
  EXPECT_EQ(0, serve.process().finish(10s));
}

// ---- GET with a body ------------------------------------------------------------------------

struct BodyCase {
  const char* what;
  std::vector<std::string> pieces;  // written 50 ms apart
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.what; }

const BodyCase kBodyCases[] = {
    {"length_in_one_piece", {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"}},
    {"length_in_pieces",
     {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n", "\r\nab", "c", "def"}},
    {"chunked",
     {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "0\r\n\r\n"}},
    {"expect_continue",
     {"GET /metrics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
      "abc"}},
    {"large",
     {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", std::string(50000, 'a'),
      std::string(50000, 'b')}},
};

class VeltmonServeBody : public VeltmonServe, public testing::WithParamInterface<BodyCase> {};

// The body is read and ignored, the GET answered, and the kept-alive connection answers the
// next request too.
TEST_P(VeltmonServeBody, GetWithABodyIsAnswered) {
  HttpClient client(serve_->port());
  ASSERT_TRUE(client.connected());
  // All pieces but the last go out first, 50 ms apart; the last goes with the exchange.
  const std::vector<std::string>& pieces = GetParam().pieces;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    ASSERT_TRUE(client.send_raw(pieces[i])) << "piece " << i;
    std::this_thread::sleep_for(50ms);
  }
  HttpClient::Response r = client.exchange(pieces.back());
  if (r.status == 100) r = client.exchange("");  // the interim answer to Expect: 100-continue
  EXPECT_EQ(200, r.status) << r.head;
  EXPECT_NE(std::string::npos, r.body.find("\nhaldo_up 1\n")) << r.body;
  const HttpClient::Response next = client.exchange(get_request("/metrics", "GET", false));
  EXPECT_EQ(200, next.status) << next.head;
}

INSTANTIATE_TEST_SUITE_P(Http, VeltmonServeBody, testing::ValuesIn(kBodyCases),
                         haldo_test::case_name<BodyCase>);

// ---- list -l ----------------------------------------------------------------------------

TEST_F(VeltmonServe, ListLongHasOneLineOfShowsFiguresPerConnection) {
  const Result text = veltmon(host_->address(), {"list", "-l"});
  ASSERT_EQ(0, text.status) << text.err;
  const Result long_json = veltmon(host_->address(), {"list", "--long", "--json"});
  ASSERT_EQ(0, long_json.status) << long_json.err;
  const json listed = json::parse(long_json.out);
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(5u, lines.size()) << text.out;
  EXPECT_EQ("PEER              NAME             LINKS  RTT ms    SENT BYTES  RETRANS", lines[0]);
  ASSERT_EQ(4, listed["count"]);
  for (size_t i = 0; i < 4; ++i) {
    const json& entry = listed["connections"][i];
    const std::string peer = entry["peer_node_id"];
    const Result show = veltmon(host_->address(), {"show", peer, "--json"});
    ASSERT_EQ(0, show.status) << show.err;
    const json shown = json::parse(show.out);
    size_t up = 0;
    for (const json& link : shown["links"]) up += link["status"] != 0 ? 1 : 0;
    EXPECT_EQ(shown["name"], entry["name"]);
    EXPECT_EQ(false, entry["gone"]);
    EXPECT_EQ(up, entry["links_up"]);
    EXPECT_EQ(shown["links_count"], entry["links_count"]);
    EXPECT_EQ(shown["rtt_last"], entry["rtt_last"]);
    EXPECT_EQ(shown["bytes_sent_total"], entry["bytes_sent_total"]);
    EXPECT_EQ(shown["retrans_count"], entry["retrans_count"]);
    char line[160];
    std::snprintf(line, sizeof line, "%-18s%-16s%6s%8u%14llu%9u", peer.c_str(),
                  std::string(shown["name"]).c_str(),
                  (std::to_string(up) + "/" + std::to_string(int{shown["links_count"]})).c_str(),
                  unsigned{shown["rtt_last"]},
                  static_cast<unsigned long long>(shown["bytes_sent_total"]),
                  unsigned{shown["retrans_count"]});
    EXPECT_EQ(line, lines[i + 1]);
  }
}

TEST(VeltmonListLong, ConnectionGoneBeforeItsTurnIsShownAsGone) {
  FakeServer server(one_connection_gone());
  const Result text = veltmon(server.address(), {"list", "-l"});
  ASSERT_EQ(0, text.status) << text.err;
  EXPECT_EQ("", text.err);
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(3u, lines.size()) << text.out;
  EXPECT_TRUE(lines[1].starts_with("0000000000000001  stays")) << lines[1];
  EXPECT_EQ("0000000000000002  goes              gone", lines[2]);
  const Result as_json = veltmon(server.address(), {"list", "-l", "--json"});
  ASSERT_EQ(0, as_json.status) << as_json.err;
  const json listed = json::parse(as_json.out);
  EXPECT_EQ(false, listed["connections"][0]["gone"]);
  EXPECT_EQ((json{{"peer_node_id", "0000000000000002"}, {"name", "goes"}, {"gone", true}}),
            listed["connections"][1]);
}

}  // namespace
