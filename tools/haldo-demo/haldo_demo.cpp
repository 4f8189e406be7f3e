// haldo-demo: plays the haldo daemon's part for the monitor, through the support library's
// public API only. It builds a tunnel instance with a tun interface and four connections of
// one to three links, moves their counters every 250 ms, and embeds the control server, so
// that veltmon has something real to read on one machine.
//
//   haldo-demo [--listen ADDR] [--frozen] [--connections N]
//
// The first line of standard output is the address listened on (with port 0, the port the
// kernel chose). SIGINT or SIGTERM stops it through the loop: the handler writes one byte to
// a pipe the loop watches, and the loop's callback ends the run; then the server is shut
// down, the loop destroyed (its resource report) and the tracked allocator's report printed.
// The exit status is 0 only when that report shows no block left.
#define U_MODULE "haldo_demo"
#include <fcntl.h>
#include <haldo/control_server.h>
#include <haldo/host_view.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

#ifndef HALDO_DEMO_VERSION
#define HALDO_DEMO_VERSION "0"
#endif

namespace {

constexpr int kTickTb = 2500;  // 250 ms in ticks of 100 us
constexpr double kTickSeconds = 0.25;
constexpr int kWarmUpTicks = 120;   // 30 s of traffic before anyone can look
constexpr int kPollBoundTb = 2000;  // 200 ms: process_updates runs at least this often

constexpr const char* kUsage = R"(Usage: haldo-demo [--listen ADDR] [--frozen] [--connections N]
A demo host for veltmon: a tunnel instance with a tun interface and four connections whose
counters move every 250 ms, behind the control server.

  --listen ADDR   where the control server listens: HOST:PORT or [IPv6]:PORT (default
                  127.0.0.1:5757; port 0 picks a free port), or a Unix-domain socket:
                  unix:PATH, or a PATH beginning with / or ./ (mode 0600: only this
                  user may connect; removed at the stop)
  --frozen        counters keep the values of the start (for exact comparisons)
  --connections N
                  N connections (1 to 255, default 4): the four above, then copies of
                  them named conn-005 and on, ids 7e00000000000004 and on (for timing)
  -h, --help      this text
  -V, --version   the version

The first line of standard output is the address listened on. SIGINT or SIGTERM stops it;
it then prints the event loop's resource report and the tracked allocator's report.
The control server writes control_server.log in the current directory.
Exit status: 0 clean stop with no block left, 1 failure, 2 bad command line.
)";

// ---- The tunnel that is simulated -------------------------------------------------------

struct LinkPlan {
  uint8_t id;
  uint16_t base_rtt_ms;
  uint32_t bandwidth_kbit;  // the demo's unit for the bandwidth figure: kbit/s
  double packets_per_second;
  bool flaps;  // goes down for 3 s of every 18 s
};

struct ConnPlan {
  uint64_t peer_node_id;
  std::string name;
  double bytes_per_packet;
  std::vector<LinkPlan> links;
};

const std::vector<ConnPlan> kPlan = {
    {0x3a7f1c92d4e8b605,
     "berlin-1",
     1180,
     {{1, 18, 100000, 900, false}, {2, 26, 50000, 300, false}}},
    {0x9e04b7d15a23c8f1, "paris-2", 1020, {{1, 12, 200000, 1500, false}}},
    {0x51c8e2a04f9d7b36,
     "tokyo-backup",
     760,
     {{1, 231, 20000, 200, false}, {2, 246, 20000, 150, false}, {3, 262, 20000, 100, true}}},
    {0xd2b6f08a37e1945c, "oslo", 540, {{1, 31, 10000, 60, false}}},
};

// What the records cannot hold: fractional counters, the random walk of each round trip.
struct LinkSim {
  double walk = 0;  // relative deviation of the round trip from its base
  double encrypted = 0, decrypted = 0;
};

struct ConnSim {
  double bytes_sent = 0, acks = 0, retransmissions = 0;
  double avg_10 = 0, avg_100 = 0, jitter = 0, previous_rtt = 0;
  std::vector<LinkSim> links;
};

// Wraps a counter the way a fixed-width counter of the daemon does.
template <typename T>
T wrap(double value) {
  return static_cast<T>(static_cast<uint64_t>(value));
}

// n connections: the plan's own, then copies of it under new ids and names.
std::vector<ConnPlan> plans_for(size_t n) {
  std::vector<ConnPlan> plans;
  for (size_t i = 0; i < n; ++i) {
    ConnPlan plan = kPlan[i % kPlan.size()];
    if (i >= kPlan.size()) {
      plan.peer_node_id = 0x7e00000000000000 + i;
      char name[32];  // "conn-255" at most: i < 255
      std::snprintf(name, sizeof name, "conn-%03zu", i + 1);
      plan.name = name;
    }
    plans.push_back(plan);
  }
  return plans;
}

class Tunnel {
 public:
  explicit Tunnel(std::vector<ConnPlan> plans) : plans_(std::move(plans)), rng_(20260101) {
    tun_ = static_cast<tun_if*>(u_calloc(1, sizeof(tun_if)));
    instance_.tun = tun_;
    VELT_CONN** conn_tail = &instance_.connections;
    for (const ConnPlan& plan : plans_) {
      auto* conn = static_cast<VELT_CONN*>(u_calloc(1, sizeof(VELT_CONN)));
      conn->peer_node_id = plan.peer_node_id;
      std::snprintf(conn->log_name, sizeof conn->log_name, "%s", plan.name.c_str());
      VELT_LINK** link_tail = &conn->links;
      for (const LinkPlan& link_plan : plan.links) {
        auto* link = static_cast<VELT_LINK*>(u_calloc(1, sizeof(VELT_LINK)));
        link->local_link_id = link_plan.id;
        link->link_status = 1;
        link->bandwidth = link_plan.bandwidth_kbit;
        *link_tail = link;
        link_tail = &link->next;
      }
      *conn_tail = conn;
      conn_tail = &conn->next;
      sims_.push_back(ConnSim{.links = std::vector<LinkSim>(plan.links.size())});
    }
  }

  ~Tunnel() {
    for (VELT_CONN* conn = instance_.connections; conn != nullptr;) {
      for (VELT_LINK* link = conn->links; link != nullptr;) {
        VELT_LINK* next = link->next;
        u_free(link);
        link = next;
      }
      VELT_CONN* next = conn->next;
      u_free(conn);
      conn = next;
    }
    u_free(tun_);
  }

  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  HALDO_INSTANCE* instance() { return &instance_; }

  // One step of traffic: every counter moves by what kTickSeconds of it would bring.
  void tick() {
    ++ticks_;
    double tun_out_packets = 0, tun_out_bytes = 0, tun_in_packets = 0, tun_in_bytes = 0;
    VELT_CONN* conn = instance_.connections;
    for (size_t c = 0; c < plans_.size(); ++c, conn = conn->next) {
      const ConnPlan& plan = plans_[c];
      ConnSim& sim = sims_[c];
      double best_rtt = 0, best_bandwidth_bytes = 0, out_packets = 0, in_packets = 0;
      VELT_LINK* link = conn->links;
      for (size_t l = 0; l < plan.links.size(); ++l, link = link->next) {
        const LinkPlan& lp = plan.links[l];
        LinkSim& ls = sim.links[l];
        const bool up = !lp.flaps || ticks_ % 72 < 60;
        link->link_status = up ? 1 : 0;
        if (!up) {
          if (chance(0.5)) ++link->send_errors;
          continue;  // a link that is down keeps its last times and carries nothing
        }
        ls.walk = std::clamp(ls.walk + 0.04 * normal(), -0.2, 0.35);
        double rtt = lp.base_rtt_ms * (1 + ls.walk);
        if (chance(0.01)) rtt += lp.base_rtt_ms * 0.8;  // a queue somewhere fills up
        link->rtt_last = static_cast<uint16_t>(std::lround(rtt));
        link->tt_last = static_cast<uint16_t>(std::lround(rtt / 2 + 0.5 * normal()));
        const double out = lp.packets_per_second * kTickSeconds * (0.8 + 0.4 * uniform());
        const double in = out * (0.85 + 0.1 * uniform());
        ls.encrypted += out;
        ls.decrypted += in;
        link->total_encrypted = static_cast<size_t>(ls.encrypted);
        link->total_decrypted = static_cast<size_t>(ls.decrypted);
        if (chance(0.002)) ++link->encrypt_errors;
        if (chance(0.004)) ++link->decrypt_errors;
        if (chance(0.002)) ++link->send_errors;
        if (chance(0.003)) ++link->recv_errors;
        if (chance(0.001)) ++link->nat_changes_count;
        if (best_rtt == 0 || rtt < best_rtt) {
          best_rtt = rtt;
          best_bandwidth_bytes = lp.bandwidth_kbit * 125.0;
        }
        out_packets += out;
        in_packets += in;
      }
      if (best_rtt > 0) {
        sim.avg_10 += (best_rtt - sim.avg_10) / (sim.avg_10 == 0 ? 1 : 10);
        sim.avg_100 += (best_rtt - sim.avg_100) / (sim.avg_100 == 0 ? 1 : 100);
        if (sim.previous_rtt > 0)
          sim.jitter += (std::fabs(best_rtt - sim.previous_rtt) - sim.jitter) / 16;
        sim.previous_rtt = best_rtt;
        conn->rtt_last = static_cast<uint16_t>(std::lround(best_rtt));
        conn->rtt_avg_10 = static_cast<uint16_t>(std::lround(sim.avg_10));
        conn->rtt_avg_100 = static_cast<uint16_t>(std::lround(sim.avg_100));
        conn->jitter = static_cast<uint16_t>(std::lround(sim.jitter));
      }
      const double out_bytes = out_packets * plan.bytes_per_packet;
      sim.bytes_sent += out_bytes;
      sim.acks += in_packets / 2;
      sim.retransmissions += out_packets * 0.003 * 2 * uniform();
      conn->bytes_sent_total = wrap<uint32_t>(sim.bytes_sent);
      conn->ack_packets_count = wrap<uint32_t>(sim.acks);
      conn->retransmissions_count = wrap<uint32_t>(sim.retransmissions);
      conn->optimal_inflight = static_cast<uint32_t>(best_bandwidth_bytes * best_rtt / 1000);
      conn->unacked_bytes = static_cast<uint32_t>(out_bytes / kTickSeconds * best_rtt / 1000 *
                                                  (0.5 + 0.5 * uniform()));
      tun_out_packets += out_packets;
      tun_out_bytes += out_bytes * 0.96;  // the tunnel's own header is not tun payload
      tun_in_packets += in_packets;
      tun_in_bytes += in_packets * plan.bytes_per_packet * 0.96;
    }
    tun_bytes_read_ += tun_out_bytes;
    tun_bytes_written_ += tun_in_bytes;
    tun_packets_read_ += tun_out_packets;
    tun_packets_written_ += tun_in_packets;
    tun_->bytes_read = static_cast<uint64_t>(tun_bytes_read_);
    tun_->bytes_written = static_cast<uint64_t>(tun_bytes_written_);
    tun_->packets_read = wrap<uint32_t>(tun_packets_read_);
    tun_->packets_written = wrap<uint32_t>(tun_packets_written_);
    if (chance(0.002)) ++tun_->read_errors;
    if (chance(0.001)) ++tun_->write_errors;
  }

  size_t link_count() const {
    size_t n = 0;
    for (const ConnPlan& plan : plans_) n += plan.links.size();
    return n;
  }

 private:
  double uniform() { return static_cast<double>(rng_()) / 4294967296.0; }
  bool chance(double p) { return uniform() < p; }
  double normal() {  // Irwin-Hall: close enough to a unit normal for traffic
    double sum = 0;
    for (int i = 0; i < 12; ++i) sum += uniform();
    return sum - 6;
  }

  const std::vector<ConnPlan> plans_;
  HALDO_INSTANCE instance_{};
  tun_if* tun_ = nullptr;
  std::vector<ConnSim> sims_;
  std::mt19937 rng_;  // fixed seed: every run moves the same way
  uint64_t ticks_ = 0;
  double tun_bytes_read_ = 0, tun_bytes_written_ = 0, tun_packets_read_ = 0,
         tun_packets_written_ = 0;
};

// ---- The loop ---------------------------------------------------------------------------

int g_signal_pipe_write = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  (void)!write(g_signal_pipe_write, "", 1);  // the only work: one byte for the loop
  errno = saved;
}

struct Run {
  UASYNC* ua = nullptr;
  Tunnel* tunnel = nullptr;
  void* timer = nullptr;  // the pending tick, or NULL
  bool stop = false;
};

void on_signal_byte(int fd, void* user_data) {
  char bytes[16];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  static_cast<Run*>(user_data)->stop = true;
}

void on_tick(void* arg) {
  auto* run = static_cast<Run*>(arg);
  run->tunnel->tick();
  run->timer = uasync_set_timeout(run->ua, kTickTb, run, on_tick);
}

// Why the server could not listen on a Unix socket path, found without touching the path.
std::string unix_listen_error(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return "the path exists and is not a socket (left alone)";
    return "another server listens on it";
  }
  if (errno != ENOENT) return std::strerror(errno);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "the control server refused it";
}

// Why the server could not listen: the library logs the cause only to its logger (which is
// silent here), so bind a probe socket the same way to name the error (on TCP; a probe
// would make a file at a Unix socket path).
std::string listen_error(const veltmon::Address& address) {
  if (address.storage.ss_family == AF_UNIX)
    return unix_listen_error(veltmon::unix_socket_path(address.storage));
  const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string reason = "the control server refused it";
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
    reason = std::strerror(errno);
  close(fd);
  return reason;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "haldo-demo: %s (haldo-demo --help shows the usage)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_text{veltmon::kDefaultAddress};
  bool frozen = false;
  size_t connections = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      std::puts("haldo-demo " HALDO_DEMO_VERSION);
      return 0;
    }
    if (arg == "--frozen") {
      frozen = true;
    } else if (arg == "--connections" || arg.starts_with("--connections=")) {
      std::string_view text;
      if (arg == "--connections") {
        if (i + 1 >= argc) return usage_error("--connections needs a count");
        text = argv[++i];
      } else {
        text = arg.substr(14);
      }
      const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), connections);
      if (text.empty() || ec != std::errc{} || rest != text.data() + text.size() ||
          connections < 1 || connections > 255)
        return usage_error("--connections wants a count from 1 to 255, not '" + std::string(text) +
                           "'");
    } else if (arg == "--listen" && i + 1 < argc) {
      listen_text = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      listen_text = arg.substr(9);
    } else if (arg == "--listen") {
      return usage_error("--listen needs an address");
    } else {
      return usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }
  veltmon::Address address;
  std::string error;
  if (!veltmon::parse_control_address(listen_text, true, &address, &error))
    return usage_error(error);

  // A monitor that vanishes must not end the host, and neither must a closed standard output.
  signal(SIGPIPE, SIG_IGN);
  int signal_pipe[2];
  if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("haldo-demo: pipe");
    return 1;
  }
  g_signal_pipe_write = signal_pipe[1];

  int status = 0;
  {
    Tunnel tunnel(plans_for(connections));
    for (int i = 0; i < kWarmUpTicks; ++i) tunnel.tick();

    Run run;
    run.tunnel = &tunnel;
    run.ua = uasync_create();
    if (run.ua == nullptr) {
      std::fputs("haldo-demo: cannot create the event loop\n", stderr);
      return 1;
    }
    void* signal_id =
        uasync_add_socket(run.ua, signal_pipe[0], on_signal_byte, nullptr, nullptr, &run);
    control_server server;
    const bool listening =
        signal_id != nullptr &&
        control_server_init(&server, run.ua, tunnel.instance(), &address.storage, 0) == 0;
    if (listening) {
      // Before the first line: whoever reads it may stop the host at once, and the stop
      // must be the clean one (the socket file of a Unix listener goes with it).
      struct sigaction sa {};
      sa.sa_handler = on_stop_signal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGTERM, &sa, nullptr);

      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      getsockname(server.listen_fd, reinterpret_cast<sockaddr*>(&bound), &length);
      std::printf("%s\n", veltmon::format_address(bound).c_str());
      std::printf("haldo-demo: %zu connections, %zu links, counters %s; SIGINT or SIGTERM stops\n",
                  connections, tunnel.link_count(), frozen ? "frozen" : "moving every 250 ms");
      std::fflush(stdout);

      if (!frozen) run.timer = uasync_set_timeout(run.ua, kTickTb, &run, on_tick);
      while (!run.stop) {
        uasync_poll(run.ua, kPollBoundTb);
        control_server_process_updates(&server);
      }
      std::printf("haldo-demo: stopping\n");
      if (run.timer != nullptr) uasync_cancel_timeout(run.ua, run.timer);
    } else {
      std::fprintf(stderr, "haldo-demo: cannot listen on %s: %s\n", listen_text.c_str(),
                   signal_id == nullptr ? "the loop refused the signal pipe"
                                        : listen_error(address).c_str());
      status = 1;
    }
    // A failed init that got past its argument check still needs the shutdown (its log).
    if (signal_id != nullptr) control_server_shutdown(&server);
    if (signal_id != nullptr) uasync_remove_socket(run.ua, signal_id);
    // With nothing left pending, one cycle drops the cancelled tick's heap entry, so that the
    // resource report counts every timer released.
    uasync_poll(run.ua, 0);
    uasync_destroy(run.ua, 0);
  }
  close(signal_pipe[0]);
  close(signal_pipe[1]);
  u_report_unfreed_blocks();
  std::fflush(stdout);
  return u_allocated_blocks() == 0 ? status : 1;
}
