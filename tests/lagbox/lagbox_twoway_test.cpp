// Two-way endpoints end to end: the real lagbox between clients and a server that answers
// the source address of what it received, on loopback (IPv4 and IPv6), with fixed seeds.
// Replies, NAT mappings (distinct sources, nat_timeout, the SIGUSR1 rebind and its late
// answers), each direction's impairments, runs that repeat whatever the interleaving, and
// the kernel's drops (dropped_socket).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lagbox_test_support.h"

namespace {

using lagbox_test::CountOf;
using lagbox_test::LagboxRun;
using lagbox_test::SleepMs;

// ---- Addresses of either family ------------------------------------------------------------

struct Addr {
  // The zeroing matters beyond tidiness: the comparisons below look at all the bytes, and an IPv4
  // address fills only the first part of this structure. Leftover bytes in the rest would make
  // equal addresses differ.
  sockaddr_in6 sa{};  // room for both; the family says which
  // The family field lies at the same offset in both structures, so it can be read through
  // sin6_family. bind and sendto get the size that fits the family.
  socklen_t len() const {
    return sa.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }
  unsigned port() const { return ntohs(sa.sin6_port); }  // the same place in both families
  // This orders by raw bytes, which has no meaning as an order of addresses; it is what std::set
  // needs to tell sources apart.
  bool operator<(const Addr& o) const { return memcmp(&sa, &o.sa, sizeof sa) < 0; }
  bool operator==(const Addr& o) const { return memcmp(&sa, &o.sa, sizeof sa) == 0; }
};

// Port 0 is allowed and leaves the choice to the kernel when the address is bound. Any family but
// AF_INET6 is treated as IPv4.
Addr Loop(int family, unsigned port) {
  Addr a;
  if (family == AF_INET6) {
    a.sa.sin6_family = AF_INET6;
    a.sa.sin6_addr = in6addr_loopback;
    a.sa.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    // The IPv4 address is written over the front of the larger structure, and the zeroed tail
    // stays as it is, which operator== relies on.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
    *v4 = lagbox_test::Loopback(port);
  }
  return a;
}

// The same text serves as the section name in a configuration and as the key by which Stats finds
// an endpoint's lines, so it must match what lagbox prints.
std::string Text(int family, unsigned port) {
  return family == AF_INET6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
}

// Returns a socket that the caller owns, or -1. Start takes -1 as a reason to try other ports, and
// the IPv6 tests take it as a sign that the family is missing.
int Bind(int family, unsigned port) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Asks for 1 MiB so that bursts wait in the buffer instead of being dropped. The kernel may
  // grant less, and the result is not checked because the socket works either way.
  const int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const Addr a = Loop(family, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True means that the kernel took the whole datagram, not that anyone received it.
bool SendTo(int fd, const Addr& to, const std::string& bytes) {
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.sa),
                to.len()) == static_cast<ssize_t>(bytes.size());
}

// One datagram within timeout_ms, or false.
bool Recv(int fd, int timeout_ms, std::string* bytes, Addr* from) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // Larger than the largest UDP payload, so no datagram is cut short.
  char buf[65536];
  Addr a;
  socklen_t len = sizeof a.sa;
  // MSG_DONTWAIT is needed even after poll: the kernel may discard a datagram that it has already
  // announced, and a blocking call would then wait past timeout_ms.
  const ssize_t n =
      recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a.sa), &len);
  // A length of 0 is an empty datagram and counts as received; only a negative result is a
  // failure.
  if (n < 0) return false;
  bytes->assign(buf, static_cast<size_t>(n));
  if (from != nullptr) *from = a;
  return true;
}

// ---- The server: answers the source of everything it receives -------------------------------

class Server {
 public:
  // The server takes over fd and closes it at the end. Members are initialised in the order of
  // their declaration, so thread_ must stay the last one: Run starts at once and uses the flags,
  // the mutex and the list.
  Server(int fd, bool answer) : fd_(fd), answer_(answer), thread_([this] { Run(); }) {}
  // The order matters: the thread must have ended before fd_ is closed, or it could read from a
  // descriptor number that has been reused. The join takes about 20 ms at most when idle, the time
  // Run waits for a datagram.
  ~Server() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Got {
    Addr from;
    std::string bytes;
  };
  // Hands out a copy made under the lock, so a test can walk through it while the thread goes on
  // adding datagrams.
  std::vector<Got> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Waits until count datagrams have arrived (or timeout_ms passed).
  bool WaitFor(size_t count, int timeout_ms = 10000) {
    // Looks every 5 ms and accepts more than count as well. Only the sleeps are added up, so the
    // real wait can be a little longer than timeout_ms.
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
      if (Received().size() >= count) return true;
      SleepMs(5);
    }
    return false;
  }
  void SetAnswer(bool answer) { answer_ = answer; }
  // Answers every datagram received so far now, in the order they came.
  void AnswerAll() {
    // Meant for a server that was started without answering; one that answers by itself would send
    // each answer twice. The :: is needed because the member SendTo hides the free function.
    for (const Got& g : Received()) EXPECT_TRUE(::SendTo(fd_, g.from, Answer(g.bytes)));
  }
  // Sends from the server's own socket, so lagbox sees the datagram as coming from the address it
  // forwards to. Tests use it for late answers and for the flood on the way back.
  void SendTo(const Addr& to, const std::string& bytes) { EXPECT_TRUE(::SendTo(fd_, to, bytes)); }
  static std::string Answer(const std::string& bytes) { return "A:" + bytes; }

 private:
  void Run() {
    std::string bytes;
    Addr from;
    while (!stop_) {
      if (!Recv(fd_, 20, &bytes, &from)) continue;
      // The answer goes out before the datagram is recorded. Once WaitFor has seen n datagrams,
      // the answers to those n have therefore been sent already.
      if (answer_) ::SendTo(fd_, from, Answer(bytes));
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({from, bytes});
    }
  }
  int fd_;
  // Both flags are atomic because the test's thread writes them while Run reads them without the
  // lock.
  std::atomic<bool> answer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Got> got_;
  std::thread thread_;
};

// The last "[STATS]" line of an endpoint (reply: of its way back), as name -> value.
std::map<std::string, unsigned long long> Stats(const std::string& err, const std::string& addr,
                                                bool reply) {
  // The two prefixes differ right after the address, so a line of one direction can't be taken for
  // the other. The blank after the port also keeps port 2000 from matching a line of port 20001.
  return lagbox_test::LastLineFields(
      err, "[STATS] " + addr + (reply ? " reply received=" : " received="));
}

// received = forwarded + every drop + held, in one direction.
void ExpectBalanced(std::map<std::string, unsigned long long> s, const char* which) {
  // The map is taken by value because operator[] adds missing names. A field that a direction
  // doesn't print thus counts as 0 in the sum. Duplicates and dropped_socket stay outside it: the
  // former are extra copies, and the latter were never received.
  ASSERT_FALSE(s.empty()) << which;
  EXPECT_EQ(s["received"], s["forwarded"] + s["dropped_rule"] + s["dropped_loss"] +
                               s["dropped_queue"] + s["dropped_mtu"] + s["dropped_nat"] + s["held"])
      << which;
}

// Counts the entries of /proc/PID/fd without . and .., or gives -1 if the directory can't be
// opened. Tests compare it with a count taken before any client, which shows the sockets of
// mappings coming and going.
int Descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

// Standard deviation of the number of hits in n independent draws of probability p. The tests
// allow five of them: for n = 600 and p = 0.7 that is 5 * 11.2, so 420 plus or minus about 56.
double Sd(double n, double p) { return std::sqrt(n * p * (1 - p)); }

// ---- The fixture: one two-way endpoint (the first) and more endpoints as asked -----------------

class TwoWay : public testing::Test {
 protected:
  // The LagboxRun goes before the server and the receivers it sends to. Client sockets are left to
  // the destructor.
  void TearDown() override {
    run_.reset();
    server_.reset();
    for (int fd : extra_rx_) close(fd);
  }
  // body: the two-way endpoint's lines after its section (reply = on is added); more: bodies
  // of further one-way endpoints, each with a receiver of its own. True once the loop runs.
  bool Start(const std::string& body, const std::vector<std::string>& options, int family = AF_INET,
             bool answer = true, const std::vector<std::string>& more = {}) {
    family_ = family;
    // A port found free can be taken by another process before it is bound here or by lagbox, so
    // the whole setup is tried up to five times with new ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Clears what a failed attempt left, or a whole earlier run when a test calls Start again.
      // The list may hold -1 from a failed Bind, for which close merely returns an error.
      run_.reset();
      server_.reset();
      for (int fd : extra_rx_) close(fd);
      extra_rx_.clear();
      extra_port_.clear();
      const unsigned port = lagbox_test::FreePort(20000, 55000, 10000);
      const int fd = port != 0 ? Bind(family, port) : -1;
      if (fd < 0) continue;
      server_port_ = port;
      // The port rule takes 10000 off the endpoint's port, so the endpoint must sit 10000 above
      // the server: a server on 20000 gives an endpoint on 30000.
      endpoint_ = port + 10000;
      // body comes last in the section, so it may hold a [reply] line of its own; what follows
      // that line then applies to the way back until the next endpoint begins.
      std::string config =
          "[" + Text(family, endpoint_) + " (two-way)]\nreply = on\n" + body + "\n";
      bool ok = true;
      for (const std::string& b : more) {
        const unsigned p = lagbox_test::FreePort(20000, 55000, 10000);
        const int rx = p != 0 ? Bind(family, p) : -1;
        ok = ok && rx >= 0;
        extra_rx_.push_back(rx);
        // This is the port to send to, the endpoint's, and not the one its receiver is bound to.
        extra_port_.push_back(p + 10000);
        config += "[" + Text(family, p + 10000) + "]\n" + b + "\n";
      }
      // The server is made before ok is looked at, so that fd has an owner and is closed by the
      // next attempt if one of the other sockets failed.
      server_ = std::make_unique<Server>(fd, answer);
      if (!ok) continue;
      config_ = std::make_unique<lagbox_test::TempFile>(config);
      run_ = std::make_unique<LagboxRun>();
      if (run_->StartWithFile(options, config_->path())) return true;
      // Only a failed bind is worth another attempt. On other failures run_ is kept, so the test
      // can print what lagbox wrote.
      if (run_->Stderr().find("bind: ") == std::string::npos) return false;  // not a race
    }
    return false;
  }
  // Uses the family that Start stored, so it must be called after Start. The kernel picks the
  // port, and the socket stays open until the test ends.
  int Client() {
    const int fd = Bind(family_, 0);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    return fd;
  }
  Addr Endpoint() const { return Loop(family_, endpoint_); }
  std::string EndpointText() const { return Text(family_, endpoint_); }
  // Everything that reaches fd until idle_ms pass without a datagram.
  static std::vector<std::pair<Addr, std::string>> Drain(int fd, int idle_ms) {
    std::vector<std::pair<Addr, std::string>> got;
    std::string bytes;
    Addr from;
    while (Recv(fd, idle_ms, &bytes, &from)) got.emplace_back(from, bytes);
    return got;
  }
  // The statistics once lagbox has printed a round after every datagram settled.
  std::map<std::string, unsigned long long> StatsNow(bool reply) {
    // This relies on the test having passed --stats 0.05, a round every 50 ms. Without that option
    // there may be no line to read.
    SleepMs(150);  // two rounds of --stats 0.05
    return Stats(run_->Stderr(), EndpointText(), reply);
  }
  ~TwoWay() override {
    for (int fd : clients_) close(fd);
  }

  int family_ = AF_INET;
  unsigned server_port_ = 0;
  unsigned endpoint_ = 0;
  std::vector<int> clients_;
  // Entry i here and entry i of extra_port_ belong to the same further endpoint, the i-th body in
  // more.
  std::vector<int> extra_rx_;
  std::vector<unsigned> extra_port_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<lagbox_test::TempFile> config_;
  std::unique_ptr<LagboxRun> run_;
};

struct Mode {
  const char* name;
  bool quiet;
  int family;
};

class TwoWayModes : public TwoWay, public testing::WithParamInterface<Mode> {
 protected:
  std::vector<std::string> Options(std::vector<std::string> o) const {
    if (GetParam().quiet) o.insert(o.begin(), "--quiet");
    return o;
  }
  // Finds out by binding whether the machine has this family. It only reports, because GTEST_SKIP
  // returns from the function it stands in and so has to be in the test body.
  bool Skip() {
    const int fd = Bind(GetParam().family, 0);
    if (fd < 0) return true;
    close(fd);
    return false;
  }
};

TEST_P(TwoWayModes, EveryClientGetsItsOwnAnswersFromTheEndpointAndIsOneSourceToTheServer) {
  if (Skip()) GTEST_SKIP() << "no loopback of this family";
  ASSERT_TRUE(Start("prob=100, delay=0", Options({"--stats", "0.05"}), GetParam().family))
      << run_->Stderr();
  constexpr int kClients = 3;
  constexpr int kEach = 20;
  std::vector<int> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(Client());
  // The clients take turns, so that their mappings are in use at the same time and an answer sent
  // to the wrong client would show.
  for (int k = 0; k < kEach; ++k) {
    for (int c = 0; c < kClients; ++c) {
      ASSERT_TRUE(
          SendTo(clients[c], Endpoint(), "c" + std::to_string(c) + "-" + std::to_string(k)));
    }
    SleepMs(2);
  }
  ASSERT_TRUE(server_->WaitFor(kClients * kEach)) << run_->Stdout();
  // The server saw one source per client: neither lagbox's endpoint nor the client itself.
  std::map<int, std::set<Addr>> sources;
  // The texts look like c0-5, so the character at index 1 is the client's number; this works for
  // up to ten clients.
  for (const Server::Got& g : server_->Received()) sources[g.bytes[1] - '0'].insert(g.from);
  std::set<Addr> all;
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(1u, sources[c].size()) << "client " << c;
    const Addr s = *sources[c].begin();
    EXPECT_NE(endpoint_, s.port());
    EXPECT_NE(lagbox_test::PortOf(clients[c]), s.port());
    all.insert(s);
  }
  EXPECT_EQ(static_cast<size_t>(kClients), all.size());
  // Every answer came back to its own client, from the endpoint's address.
  for (int c = 0; c < kClients; ++c) {
    const auto got = Drain(clients[c], 500);
    ASSERT_EQ(static_cast<size_t>(kEach), got.size()) << "client " << c;
    for (const auto& [from, bytes] : got) {
      EXPECT_TRUE(from == Endpoint());
      // rfind with position 0 tests the beginning only: client 1 must see texts that start with
      // A:c1-.
      EXPECT_EQ(0u, bytes.rfind("A:c" + std::to_string(c) + "-", 0)) << bytes;
    }
  }
  const auto there = StatsNow(false);
  const auto back = StatsNow(true);
  EXPECT_EQ(static_cast<unsigned long long>(kClients * kEach), there.at("forwarded"));
  EXPECT_EQ(static_cast<unsigned long long>(kClients * kEach), back.at("received"));
  EXPECT_EQ(static_cast<unsigned long long>(kClients * kEach), back.at("forwarded"));
  EXPECT_EQ(static_cast<unsigned long long>(kClients), back.at("clients"));
  EXPECT_EQ(0u, there.at("dropped_socket"));
  ExpectBalanced(there, "client to server");
  ExpectBalanced(back, "server to client");
  // These lines are looked for in the default mode only, as --quiet is the other mode under test.
  if (!GetParam().quiet) {
    const std::string out = run_->Stdout();
    EXPECT_NE(std::string::npos, out.find("(client to server)\n"));
    EXPECT_NE(std::string::npos, out.find("(server to client)\n"));
    EXPECT_EQ(kClients, CountOf(out, "[NAT] Client "));
  }
}

TEST_P(TwoWayModes, EachDirectionIsImpairedByItsOwnSettings) {
  if (Skip()) GTEST_SKIP() << "no loopback of this family";
  ASSERT_TRUE(Start("prob=70, delay=0\n[reply]\nprob=50, delay=0-2\nduplicate = 20%",
                    Options({"--seed", "31", "--stats", "0.05"}), GetParam().family))
      << run_->Stderr();
  constexpr int kN = 600;
  const int client = Client();
  std::vector<std::pair<Addr, std::string>> got;
  // The client is read from the beginning in a thread of its own, so its buffer doesn't fill while
  // the test sends. The 700 ms of silence that end it are far longer than the pauses of 1 or 3 ms
  // below.
  std::thread collect([&] { got = Drain(client, 700); });
  for (int k = 0; k < kN; ++k) {
    ASSERT_TRUE(SendTo(client, Endpoint(), "d" + std::to_string(k)));
    if (k % 10 == 9) SleepMs(GetParam().quiet ? 1 : 3);
  }
  collect.join();
  const auto there = StatsNow(false);
  const auto back = StatsNow(true);
  ExpectBalanced(there, "client to server");
  ExpectBalanced(back, "server to client");
  EXPECT_EQ(static_cast<unsigned long long>(kN), there.at("received"));
  EXPECT_NEAR(0.7 * kN, static_cast<double>(there.at("forwarded")), 5 * Sd(kN, 0.7));
  EXPECT_EQ(0u, there.at("duplicated"));  // duplicate is the way back's setting
  EXPECT_EQ(server_->Received().size(), there.at("forwarded"));
  const double answers = static_cast<double>(back.at("received"));
  EXPECT_EQ(there.at("forwarded"), back.at("received"));  // the server answered each
  // The expectation starts from the answers that arrived, not from kN: about 420 answers at 50%
  // give 210, plus or minus about 51.
  EXPECT_NEAR(0.5 * answers, static_cast<double>(back.at("forwarded")), 5 * Sd(answers, 0.5));
  const double passed = static_cast<double>(back.at("forwarded"));
  EXPECT_NEAR(0.2 * passed, static_cast<double>(back.at("duplicated")), 5 * Sd(passed, 0.2) + 1);
  // Extra copies are counted as duplicated and not as forwarded, so the client receives the sum of
  // both.
  EXPECT_EQ(back.at("forwarded") + back.at("duplicated"), got.size());
}

// The names become the ends of the test names, and googletest requires them to be unique and made
// of letters, digits and underscores.
const Mode kModes[] = {{"Default", false, AF_INET},
                       {"Quiet", true, AF_INET},
                       {"DefaultIpv6", false, AF_INET6},
                       {"QuietIpv6", true, AF_INET6}};

INSTANTIATE_TEST_SUITE_P(Modes, TwoWayModes, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& i) { return i.param.name; });

TEST_F(TwoWay, NatTimeoutForgetsIdleMappingsAndTheNextDatagramGetsANewSource) {
  ASSERT_TRUE(Start("prob=100, delay=0\nnat_timeout = 300ms", {"--stats", "0.05"}))
      << run_->Stderr();
  // Taken before any client has sent, so each mapping shows up as one descriptor more.
  const int fds_idle = Descriptors(run_->pid());
  const int client = Client();
  ASSERT_TRUE(SendTo(client, Endpoint(), "one"));
  ASSERT_TRUE(server_->WaitFor(1));
  const Addr first = server_->Received()[0].from;
  std::string bytes;
  ASSERT_TRUE(Recv(client, 2000, &bytes, nullptr));
  EXPECT_EQ("A:one", bytes);
  EXPECT_EQ(fds_idle + 1, Descriptors(run_->pid()));  // the mapping's socket
  // Idle: forgotten within the timeout and a tenth.
  bool forgotten = false;
  for (int waited = 0; waited < 3000 && !forgotten; waited += 10) {
    auto back = Stats(run_->Stderr(), EndpointText(), true);
    // All three conditions are needed: clients is also 0 in a round printed before the first
    // answer, which received == 1 rules out, and the count call keeps a missing field from passing
    // as 0.
    forgotten = back["received"] == 1 && back.count("clients") != 0 && back["clients"] == 0;
    if (!forgotten) SleepMs(10);
  }
  ASSERT_TRUE(forgotten) << run_->Stderr();
  // A late answer to the forgotten mapping never reaches the client; it is counted.
  server_->SendTo(first, "late");
  EXPECT_FALSE(Recv(client, 300, &bytes, nullptr)) << bytes;
  // The old socket still receives within its grace period, which is why the late answer can be
  // counted at all.
  EXPECT_EQ(1u, StatsNow(true).at("dropped_nat"));
  ASSERT_TRUE(SendTo(client, Endpoint(), "two"));
  ASSERT_TRUE(server_->WaitFor(2));
  const Addr second = server_->Received()[1].from;
  EXPECT_NE(first.port(), second.port());
  ASSERT_TRUE(Recv(client, 2000, &bytes, nullptr));
  EXPECT_EQ("A:two", bytes);
  // The forgotten mapping's socket closes after its grace period: only the new one is left,
  // and once idle it goes too.
  bool closed = false;
  // The wait covers the grace period of the old socket and also the timeout and grace period of
  // the new one, since the count has to return to its value before any client.
  for (int waited = 0; waited < 6000 && !closed; waited += 20) {
    closed = Descriptors(run_->pid()) == fds_idle;
    if (!closed) SleepMs(20);
  }
  EXPECT_TRUE(closed) << Descriptors(run_->pid()) << " descriptors, " << fds_idle << " idle";
}

TEST_F(TwoWay, ActiveMappingsStayAndSigusr1MovesEveryOneDroppingLateAnswers) {
  ASSERT_TRUE(Start("prob=100, delay=0\nnat_timeout = 1s", {"--stats", "0.05"})) << run_->Stderr();
  const int fds_idle = Descriptors(run_->pid());
  const int a = Client();
  const int b = Client();
  std::string bytes;
  // Traffic every 100 ms keeps a mapping alive past its 1 s timeout.
  for (int k = 0; k < 15; ++k) {
    ASSERT_TRUE(SendTo(a, Endpoint(), "a" + std::to_string(k)));
    ASSERT_TRUE(Recv(a, 2000, &bytes, nullptr));
    // Fifteen rounds of at least 100 ms last 1.5 s, longer than the timeout. If traffic didn't
    // renew the mapping, client a would get a second source and the set below would hold three
    // ports.
    SleepMs(100);
  }
  ASSERT_TRUE(SendTo(b, Endpoint(), "b0"));
  ASSERT_TRUE(Recv(b, 2000, &bytes, nullptr));
  std::set<unsigned> before;
  for (const Server::Got& g : server_->Received()) before.insert(g.from.port());
  ASSERT_EQ(2u, before.size());  // a kept one source throughout
  const Addr old_a = server_->Received()[0].from;
  kill(run_->pid(), SIGUSR1);
  // The clients may send again only after this line: an earlier datagram could still leave by the
  // old source port.
  ASSERT_TRUE(run_->WaitForOutput("[NAT] Rebound 2 mappings to new source ports\n"));
  // Two mappings, each with its old and its new socket, make four more than at the start.
  EXPECT_EQ(fds_idle + 4, Descriptors(run_->pid()));  // the old sockets in their grace period
  ASSERT_TRUE(SendTo(a, Endpoint(), "a-after"));
  ASSERT_TRUE(SendTo(b, Endpoint(), "b-after"));
  // 15 datagrams from a, one from b and the two sent after the rebind.
  ASSERT_TRUE(server_->WaitFor(18));
  for (const Server::Got& g : server_->Received()) {
    if (g.bytes.find("after") != std::string::npos) {
      EXPECT_EQ(0u, before.count(g.from.port())) << g.bytes << " came from an old source";
    }
  }
  ASSERT_TRUE(Recv(a, 2000, &bytes, nullptr));
  EXPECT_EQ("A:a-after", bytes);
  ASSERT_TRUE(Recv(b, 2000, &bytes, nullptr));
  // A late answer to the old source: dropped and counted.
  server_->SendTo(old_a, "late");
  EXPECT_FALSE(Recv(a, 300, &bytes, nullptr)) << bytes;
  const auto back = StatsNow(true);
  EXPECT_EQ(1u, back.at("dropped_nat"));
  // Still two clients: a rebind replaces a mapping's socket and doesn't add a client.
  EXPECT_EQ(2u, back.at("clients"));
  ExpectBalanced(back, "server to client");
  // After the grace period the old sockets are gone; idle, the mappings follow.
  bool closed = false;
  for (int waited = 0; waited < 8000 && !closed; waited += 20) {
    closed = Descriptors(run_->pid()) == fds_idle;
    if (!closed) SleepMs(20);
  }
  EXPECT_TRUE(closed) << Descriptors(run_->pid()) << " descriptors, " << fds_idle << " idle";
}

TEST_F(TwoWay, Sigusr1HasItsDefaultActionWithoutATwoWayEndpoint) {
  // A one-way file: no handler, so the signal ends lagbox as it always did.
  lagbox_test::TempFile config(
      "[127.0.0.1:" + std::to_string(lagbox_test::FreePort(20000, 55000, 10000) + 10000) +
      "]\nprob=100, delay=0\n");
  LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", config.path()}));
  // The signal is sent only when the main loop runs, so that it meets lagbox with its signal
  // handling set up.
  ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop"));
  kill(run.pid(), SIGUSR1);
  EXPECT_EQ(-1, run.WaitExit(5000));  // ended by the signal
}

// The decisions of a run with --seed depend on what arrives per endpoint and direction,
// not on how the directions and endpoints interleave.
TEST_F(TwoWay, SameSeedSameDecisionsWhateverTheInterleaving) {
  // Both directions draw at random for several settings, so a draw taken from a sequence shared
  // between them would change the outcome when the order changes.
  const std::string body =
      "prob=80, delay=0\nloss_burst = 3%, 40%\ncorrupt = 5%\n"
      "[reply]\nprob=70, delay=0\nduplicate = 10%\ncorrupt = 5%";
  const std::vector<std::string> more = {"prob=60, delay=0\nduplicate = 10%"};
  constexpr int kN = 300;
  struct Outcome {
    std::vector<std::string> at_server, at_client, at_other;
  };
  // "t12", "o7": built by appending (GCC 12's optimised build takes "t" + std::string for an
  // overlapping copy).
  const auto Tagged = [](char tag, int k) {
    std::string text(1, tag);
    return text += std::to_string(k);
  };
  auto run_once = [&](unsigned seed, bool interleaved, bool quiet = true) {
    Outcome o;
    std::vector<std::string> options{"--seed", std::to_string(seed)};
    if (quiet) options.insert(options.begin(), "--quiet");
    // interleaved is passed as the server's answer flag too: such a run mixes answers with the
    // traffic, and the other kind holds them back until AnswerAll. Each Start may pick other
    // ports, so equal outcomes also show that the ports don't matter.
    EXPECT_TRUE(Start(body, options, AF_INET, interleaved, more)) << run_->Stderr();
    const int client = Client();
    const int other = Client();
    const Addr other_ep = Loop(AF_INET, extra_port_[0]);
    std::vector<std::pair<Addr, std::string>> at_client;
    // In the run that isn't interleaved the client hears nothing at first: about 60 ms of sending
    // and 300 ms of waiting, which must stay below the 800 ms of silence that end Drain.
    std::thread collect([&] { at_client = Drain(client, 800); });
    for (int k = 0; k < kN; ++k) {
      EXPECT_TRUE(SendTo(client, Endpoint(), Tagged('t', k)));
      if (interleaved) {
        EXPECT_TRUE(SendTo(other, other_ep, Tagged('o', k)));
      }
      if (k % 10 == 9) SleepMs(2);
    }
    if (!interleaved) {
      // Everything one way first, then the answers, then the other endpoint's traffic.
      SleepMs(300);
      server_->AnswerAll();
      for (int k = 0; k < kN; ++k) {
        EXPECT_TRUE(SendTo(other, other_ep, Tagged('o', k)));
        if (k % 10 == 9) SleepMs(2);
      }
    }
    collect.join();
    // Nobody reads this receiver during the run; its datagrams wait in the socket's buffer until
    // now.
    for (const auto& [from, bytes] : Drain(extra_rx_[0], 300)) o.at_other.push_back(bytes);
    for (const Server::Got& g : server_->Received()) o.at_server.push_back(g.bytes);
    for (const auto& [from, bytes] : at_client) o.at_client.push_back(bytes);
    // Sorting removes the order of arrival, which may differ between runs. What remains is which
    // datagrams passed, how often and with which bytes.
    for (auto* v : {&o.at_server, &o.at_client, &o.at_other}) std::sort(v->begin(), v->end());
    return o;
  };
  const Outcome first = run_once(1234, true);
  const Outcome again = run_once(1234, false);
  const Outcome traced = run_once(1234, true, false);  // the default mode decides the same
  const Outcome other = run_once(1235, true);
  // Guards the comparisons below, as empty lists would be equal too. At 60% of 300 the other
  // endpoint passes about 180, well above the 150 asked for.
  EXPECT_GT(first.at_server.size(), kN / 2u);
  EXPECT_GT(first.at_client.size(), first.at_server.size() / 2);
  EXPECT_GT(first.at_other.size(), kN / 2u);
  EXPECT_TRUE(first.at_server == again.at_server)
      << first.at_server.size() << " and " << again.at_server.size();
  EXPECT_TRUE(first.at_client == again.at_client)
      << first.at_client.size() << " and " << again.at_client.size();
  EXPECT_TRUE(first.at_other == again.at_other)
      << first.at_other.size() << " and " << again.at_other.size();
  EXPECT_TRUE(first.at_server == traced.at_server && first.at_client == traced.at_client &&
              first.at_other == traced.at_other);
  // Another seed has to change at least one of the two lists, or the seed would have no effect.
  EXPECT_FALSE(first.at_server == other.at_server && first.at_client == other.at_client);
}

// While lagbox is stopped, a flood fills its sockets' buffers and the kernel drops the rest:
// each direction counts what it lost so, and nothing goes missing from the counts.
TEST_F(TwoWay, DroppedSocketCountsWhatTheKernelDroppedInEachDirection) {
  // The server must not answer here: its answers would add to the way back, whose total has to be
  // exactly the kFlood datagrams sent below.
  ASSERT_TRUE(Start("prob=100, delay=0", {"--stats", "0.05"}, AF_INET, false)) << run_->Stderr();
  const int client = Client();
  ASSERT_TRUE(SendTo(client, Endpoint(), "hello"));
  ASSERT_TRUE(server_->WaitFor(1));
  // A first datagram is needed to open a mapping; its address is where the server's flood goes. It
  // is also the one extra datagram on the way there, 3001 in all.
  const Addr mapping = server_->Received()[0].from;
  constexpr int kFlood = 3000;
  const std::string payload(1000, 'f');
  // A stopped process reads nothing, so 3 MB of payload in each direction pile up in the socket
  // buffers until the kernel drops datagrams.
  kill(run_->pid(), SIGSTOP);
  for (int k = 0; k < kFlood; ++k) {
    ASSERT_TRUE(SendTo(client, Endpoint(), payload));
    server_->SendTo(mapping, payload);
  }
  kill(run_->pid(), SIGCONT);
  std::map<std::string, unsigned long long> there;
  std::map<std::string, unsigned long long> back;
  for (int waited = 0; waited < 10000; waited += 50) {
    SleepMs(50);
    there = Stats(run_->Stderr(), EndpointText(), false);
    back = Stats(run_->Stderr(), EndpointText(), true);
    if (!there.empty() && !back.empty() &&
        there["received"] + there["dropped_socket"] == kFlood + 1 &&
        back["received"] + back["dropped_socket"] == kFlood)
      break;
  }
  EXPECT_GT(there["dropped_socket"], 0u);
  EXPECT_GT(back["dropped_socket"], 0u);
  EXPECT_EQ(kFlood + 1u, there["received"] + there["dropped_socket"]);
  EXPECT_EQ(static_cast<unsigned long long>(kFlood), back["received"] + back["dropped_socket"]);
}

TEST(DroppedSocket, AFileOfTheOlderFormShowsItOnlyOnceSomethingWasLost) {
  const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
  ASSERT_NE(0u, forward);
  const int rx = lagbox_test::BindUdp(forward);
  ASSERT_GE(rx, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(forward + 10000);
  lagbox_test::TempFile config("[" + addr + "]\nprob=100, delay=0\n");
  LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", "--stats", "0.05", config.path()}));
  ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop"));
  // Long enough for two rounds of statistics, so there are lines in which the field could have
  // appeared.
  SleepMs(120);
  EXPECT_EQ(std::string::npos, run.Stderr().find("dropped_socket"));  // as before
  const int tx = lagbox_test::BindUdp(0);
  const std::string payload(1000, 'g');
  constexpr int kFlood = 3000;
  kill(run.pid(), SIGSTOP);
  for (int k = 0; k < kFlood; ++k)
    ASSERT_TRUE(lagbox_test::SendTo(tx, forward + 10000, payload.data(), payload.size()));
  kill(run.pid(), SIGCONT);
  std::map<std::string, unsigned long long> s;
  for (int waited = 0; waited < 20000; waited += 50) {
    SleepMs(50);
    s = Stats(run.Stderr(), addr, false);
    // While the field isn't printed it reads as 0, so the sum is just what was received. The loop
    // ends once received and dropped make up all 3000.
    if (s["received"] + s["dropped_socket"] == kFlood) break;
  }
  EXPECT_GT(s["dropped_socket"], 0u);
  EXPECT_EQ(static_cast<unsigned long long>(kFlood), s["received"] + s["dropped_socket"]);
  close(tx);
  close(rx);
}

TEST(Ipv6, DefaultModeTracesBracketedAddressesAndForwardsByThePortRule) {
  const int probe = Bind(AF_INET6, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback";
  close(probe);
  const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
  const int rx = Bind(AF_INET6, forward);
  ASSERT_GE(rx, 0);
  lagbox_test::TempFile config("[[::1]:" + std::to_string(forward + 10000) +
                               "]\nprob=100, delay=0\n");
  LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", config.path()}));
  ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop")) << run.Stderr();
  const int tx = Bind(AF_INET6, 0);
  ASSERT_TRUE(SendTo(tx, Loop(AF_INET6, forward + 10000), "hello"));
  std::string bytes;
  Addr from;
  ASSERT_TRUE(Recv(rx, 5000, &bytes, &from)) << run.Stdout();
  EXPECT_EQ("hello", bytes);
  // Without reply = on the datagram leaves from the endpoint's own address, unlike a two-way
  // endpoint, where each client gets a source port of its own.
  EXPECT_TRUE(from == Loop(AF_INET6, forward + 10000));
  // The datagram can reach the receiver before the trace line can be read, so the output is copied
  // only after this wait.
  ASSERT_TRUE(run.WaitForOutput("[PACKET] Forwarded"));
  const std::string out = run.Stdout();
  EXPECT_NE(std::string::npos,
            out.find("[INIT] Listening on [::1]:" + std::to_string(forward + 10000) + "\n"));
  EXPECT_NE(std::string::npos, out.find("[PACKET #1] Received 5 bytes from [::1]:" +
                                        std::to_string(lagbox_test::PortOf(tx)) +
                                        " -> [::1]:" + std::to_string(forward) + "\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("[PACKET] Forwarded 5 bytes to [::1]:" + std::to_string(forward) + "\n"));
  close(tx);
  close(rx);
}

}  // namespace

namespace {

// With descriptors for two mappings only, a third client gets none: one warning, and its
// datagrams are dropped and counted instead of lost without a trace.
TEST(TwoWayLimits, AClientWithoutASocketIsDroppedAndCounted) {
  const unsigned port = lagbox_test::FreePort(20000, 55000, 10000);
  ASSERT_NE(0u, port);
  const int server_fd = Bind(AF_INET, port);
  ASSERT_GE(server_fd, 0);
  // The server owns server_fd from here on and closes it, so the end of the test closes only the
  // clients.
  Server server(server_fd, true);
  const std::string addr = "127.0.0.1:" + std::to_string(port + 10000);
  lagbox_test::TempFile config("[" + addr + "]\nreply = on\nprob=100, delay=0\n");
  // Every inherited descriptor above 2 closed, then 0 to 2, the endpoint and the signal
  // pipe's two ends leave room for two mappings under a limit of 8.
  const std::string script =
      "for f in /proc/self/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; "
      "fi; done; ulimit -n 8 && exec " LAGBOX_PATH " --stats 0.05 " +
      config.path();
  LagboxRun run;
  // bash is needed because ulimit is a shell command. With exec lagbox takes the place of the
  // shell and keeps the limit of 8: three standard descriptors, the endpoint and two pipe ends
  // make six, which leaves two.
  ASSERT_TRUE(run.Start({"bash", "-c", script}, false, "/bin/bash"));
  ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop")) << run.Stderr();
  std::vector<int> clients;
  for (int c = 0; c < 3; ++c) clients.push_back(Bind(AF_INET, 0));
  std::string bytes;
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(SendTo(clients[c], Loop(AF_INET, port + 10000), "x"));
    // The pause lets lagbox serve one client before the next one sends, so that the first two
    // clients get the sockets and the third is the one left out.
    SleepMs(20);
  }
  EXPECT_TRUE(Recv(clients[0], 2000, &bytes, nullptr));
  EXPECT_TRUE(Recv(clients[1], 2000, &bytes, nullptr));
  EXPECT_FALSE(Recv(clients[2], 300, &bytes, nullptr));
  SleepMs(150);
  auto there = Stats(run.Stderr(), addr, false);
  ASSERT_FALSE(there.empty()) << run.Stderr();
  EXPECT_EQ(6u, there.at("received"));
  EXPECT_EQ(4u, there.at("forwarded"));
  // Three clients with two datagrams each make six: four pass, and the two of the third client are
  // counted here.
  EXPECT_EQ(2u, there.at("dropped_queue"));
  EXPECT_EQ(2u, Stats(run.Stderr(), addr, true).at("clients"));
  // Both datagrams of the third client were dropped, yet the warning must appear once, not once
  // per datagram.
  EXPECT_EQ(
      1, CountOf(run.Stderr(), "Warning: endpoint " + addr + ": no socket for client 127.0.0.1:" +
                                   std::to_string(lagbox_test::PortOf(clients[2])) +
                                   " (Too many open files); its datagrams are dropped\n"))
      << run.Stderr();
  for (int fd : clients) close(fd);
}

}  // namespace
