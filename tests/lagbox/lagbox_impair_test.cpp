// The settings and options end to end: the real lagbox on loopback UDP with fixed seeds.
// Random behaviour is checked by its distribution (bounds of about five standard
// deviations), the rule walk and the delay draw against the C library's own rand() sequence
// for the seed, the link against its bandwidth over a run of seconds, and --stats, --reload
// and --quiet by what arrives and what lagbox prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lagbox_test_support.h"

namespace {

using lagbox_test::CountOf;
using lagbox_test::LagboxRun;
using Clock = std::chrono::steady_clock;

// A datagram's bytes: its number four times over (so one flipped bit cannot hide which
// datagram it is), then a pattern of the number up to size.
std::string Payload(uint32_t seq, size_t size) {
  std::string p(std::max<size_t>(size, 16), '\0');
  for (int k = 0; k < 4; ++k) memcpy(&p[static_cast<size_t>(k) * 4], &seq, 4);
  for (size_t i = 16; i < p.size(); ++i) p[i] = static_cast<char>(seq * 31 + i * 7);
  p.resize(size);
  return p;
}

// The number a payload carries: the value at least three of its four copies agree on.
uint32_t SeqOf(const std::string& p) {
  uint32_t v[4] = {};
  for (int k = 0; k < 4; ++k) memcpy(&v[k], p.data() + k * 4, 4);
  for (int k = 0; k < 4; ++k) {
    if (std::count(v, v + 4, v[k]) >= 3) return v[k];
  }
  return UINT32_MAX;
}

struct Arrival {
  std::string bytes;
  Clock::time_point at;
};

// Everything that reaches fd until idle_ms pass without a datagram (or max arrived).
std::vector<Arrival> Collect(int fd, int idle_ms, size_t max = SIZE_MAX) {
  std::vector<Arrival> got;
  std::vector<unsigned char> buf;
  while (got.size() < max) {
    const ssize_t n = lagbox_test::RecvWithin(fd, &buf, idle_ms);
    if (n < 0) break;
    got.push_back({std::string(buf.begin(), buf.end()), Clock::now()});
  }
  return got;
}

// Collects on fd in a thread of its own from construction on, so that a long series does
// not overflow the socket's buffer while it is sent; Get() waits for the end.
class Receiver {
 public:
  explicit Receiver(int fd, int idle_ms = 500)
      : thread_([this, fd, idle_ms] { got_ = Collect(fd, idle_ms); }) {}
  ~Receiver() {
    if (thread_.joinable()) thread_.join();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  const std::vector<Arrival>& Get() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::vector<Arrival> got_;
  std::thread thread_;
};

class Impair : public testing::Test {
 protected:
  void SetUp() override {
    tx_ = lagbox_test::BindUdp(0);
    ASSERT_GE(tx_, 0);
  }
  void TearDown() override {
    run_.reset();
    CloseReceivers();
    close(tx_);
  }
  void CloseReceivers() {
    for (int fd : rx_) close(fd);
    rx_.clear();
    listen_.clear();
  }
  // One net_debug endpoint per body; options come before the file. True once the loop runs.
  bool Start(const std::vector<std::string>& bodies, const std::vector<std::string>& options = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      run_.reset();
      CloseReceivers();
      std::string config;
      bool ok = true;
      for (const std::string& body : bodies) {
        const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
        const int rx = forward != 0 ? lagbox_test::BindUdp(forward) : -1;
        ok = ok && rx >= 0;
        rx_.push_back(rx);
        listen_.push_back(forward + 10000);
        config += "[127.0.0.1:" + std::to_string(forward + 10000) + "]\n" + body + "\n";
      }
      if (!ok) continue;
      config_ = std::make_unique<lagbox_test::TempFile>(config);
      run_ = std::make_unique<LagboxRun>();
      if (run_->StartWithFile(options, config_->path(),
                              "[EMULATOR] Starting main loop. Press Ctrl+C to stop.\n"))
        return true;
      if (run_->Stderr().find("bind: ") == std::string::npos) return false;  // not a race
    }
    return false;
  }
  void Send(size_t ep, const std::string& bytes) {
    ASSERT_TRUE(lagbox_test::SendTo(tx_, listen_[ep], bytes.data(), bytes.size()));
  }
  // Sends datagrams 0 .. n-1 of the given size to endpoint ep. With trace (the default mode),
  // in windows that lagbox has taken before the next one goes; else paced at about 20 per
  // millisecond, which --quiet takes in its stride. first_number: lagbox's number of the
  // first one.
  void SendSeries(size_t ep, uint32_t n, size_t size, bool trace, int first_number = 1) {
    constexpr uint32_t kWindow = 25;
    for (uint32_t seq = 0; seq < n; ++seq) {
      Send(ep, Payload(seq, size));
      if ((seq + 1) % kWindow != 0 && seq + 1 != n) continue;
      if (trace) {
        ASSERT_TRUE(run_->WaitForOutput(
            "[PACKET #" + std::to_string(first_number + static_cast<int>(seq)) + "] ", 1, 20000))
            << "datagram " << seq << " was not taken";
      } else {
        lagbox_test::SleepMs(1);
      }
    }
  }
  // Ends lagbox with a signal: its exit status, or -1 when it did not exit by itself.
  int Signal(int sig) {
    kill(run_->pid(), sig);
    return run_->WaitExit();
  }
  std::string Addr(size_t ep) const { return "127.0.0.1:" + std::to_string(listen_[ep]); }

  int tx_ = -1;
  std::vector<int> rx_;
  std::vector<unsigned> listen_;
  std::unique_ptr<lagbox_test::TempFile> config_;
  std::unique_ptr<LagboxRun> run_;
};

// The last "[STATS]" line of an endpoint, as name -> value.
std::map<std::string, unsigned long long> LastStats(const std::string& err,
                                                    const std::string& addr) {
  return lagbox_test::LastLineFields(err, "[STATS] " + addr + " ");
}

double Sd(double n, double p) { return std::sqrt(n * p * (1 - p)); }

TEST_F(Impair, MtuDropsLargerDatagramsWithItsTraceLine) {
  ASSERT_TRUE(Start({"prob=100, delay=0\nmtu = 1400"})) << run_->Stderr();
  const size_t sizes[] = {100, 1400, 1401, 3000, 1};
  for (size_t s : sizes) Send(0, std::string(s, 'm'));
  const std::vector<Arrival> got = Collect(rx_[0], 500);
  ASSERT_EQ(3u, got.size());
  std::vector<size_t> lengths;
  for (const Arrival& a : got) lengths.push_back(a.bytes.size());
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ((std::vector<size_t>{1, 100, 1400}), lengths);
  const std::string out = run_->Stdout();
  EXPECT_NE(std::string::npos, out.find("[PACKET #3] Received 1401 bytes from 127.0.0.1:" +
                                        std::to_string(lagbox_test::PortOf(tx_)) +
                                        " -> 127.0.0.1:" + std::to_string(listen_[0] - 10000) +
                                        "\n[PACKET #3] DROPPED (larger than mtu 1400)\n"));
  EXPECT_NE(std::string::npos, out.find("[PACKET #4] DROPPED (larger than mtu 1400)\n"));
  EXPECT_EQ(2, CountOf(out, "DROPPED"));
}

TEST_F(Impair, TraceLinesFollowTheStages) {
  // One endpoint corrupts and duplicates everything; the other is a link of 100 ms per
  // datagram with room for one waiting datagram, so of three sent at once the third finds
  // the queue full.
  ASSERT_TRUE(Start({"prob=100, delay=0\ncorrupt = 100%\nduplicate = 100%",
                     "prob=100, delay=0\nduplicate = 100%\nrate = 8kbit\nqueue = 1"},
                    {"--seed", "7"}))
      << run_->Stderr();
  const std::string original = Payload(1, 10);
  Send(0, original);
  const std::vector<Arrival> got = Collect(rx_[0], 500);
  ASSERT_TRUE(run_->WaitForOutput("[PACKET] Forwarded", 2));
  const std::string out = run_->Stdout();
  const std::regex one(R"(\[PACKET #1\] Received 10 bytes from [0-9.:]+ -> [0-9.:]+\n)"
                       R"(\[PACKET #1\] Applying delay: 0 ms \(rule prob=100%\)\n)"
                       R"(\[PACKET #1\] Corrupted bit (\d+)\n)"
                       R"(\[PACKET #1\] Duplicated\n)"
                       R"(\[PACKET\] Forwarded 10 bytes to [0-9.:]+\n)"
                       R"(\[PACKET\] Forwarded 10 bytes to [0-9.:]+\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, one)) << out;
  const int bit = std::stoi(m[1]);
  ASSERT_LT(bit, 80);
  std::string expected = original;
  expected[static_cast<size_t>(bit / 8)] ^= static_cast<char>(1 << (bit % 8));
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE(got[0].bytes == expected && got[1].bytes == expected);  // the copy as sent

  for (int i = 0; i < 3; ++i) Send(1, std::string(72, 'q'));  // (72 + 28) * 8 bits: 100 ms
  const std::vector<Arrival> linked = Collect(rx_[1], 800);
  EXPECT_EQ(4u, linked.size());  // two datagrams and their copies
  ASSERT_TRUE(run_->WaitForOutput("[PACKET] Forwarded", 6));
  EXPECT_TRUE(std::regex_search(
      run_->Stdout(), std::regex(R"(\[PACKET #4\] Received 72 bytes from [0-9.:]+ -> [0-9.:]+\n)"
                                 R"(\[PACKET #4\] Applying delay: 0 ms \(rule prob=100%\)\n)"
                                 R"(\[PACKET #4\] Duplicated\n)"
                                 R"(\[PACKET #4\] DROPPED \(queue full\)\n)")))
      << run_->Stdout();
  EXPECT_EQ("", run_->Stderr());
}

TEST_F(Impair, DuplicatesFollowTheirPercentageAndStatsCountThemOnSigterm) {
  ASSERT_TRUE(
      Start({"prob=100, delay=0\nduplicate = 20%"}, {"--quiet", "--seed", "11", "--stats", "60"}))
      << run_->Stderr();
  constexpr uint32_t kN = 3000;
  Receiver receiver(rx_[0]);
  SendSeries(0, kN, 24, false);
  const std::vector<Arrival>& got = receiver.Get();
  std::vector<int> seen(kN, 0);
  for (const Arrival& a : got) {
    const uint32_t seq = SeqOf(a.bytes);
    ASSERT_LT(seq, kN);
    ASSERT_EQ(Payload(seq, 24), a.bytes);  // a copy has the same bytes
    ++seen[seq];
  }
  int copies = 0;
  for (int s : seen) {
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 2);
    copies += s - 1;
  }
  EXPECT_NEAR(copies, kN * 0.2, 5 * Sd(kN, 0.2));  // 600 +- 110
  EXPECT_EQ(0, Signal(SIGTERM));
  auto stats = LastStats(run_->Stderr(), Addr(0));
  EXPECT_EQ(kN, stats["received"]);
  EXPECT_EQ(kN, stats["forwarded"]);
  EXPECT_EQ(static_cast<unsigned long long>(copies), stats["duplicated"]);
  EXPECT_EQ((kN + copies) * 24ull, stats["bytes"]);
  EXPECT_EQ(0u, stats["held"]);
  EXPECT_EQ(11u, stats["seed"]);
  EXPECT_EQ(0, CountOf(run_->Stdout(), "[PACKET"));  // --quiet
}

TEST_F(Impair, CorruptionFlipsOneBitOfTheForwardedDatagrams) {
  ASSERT_TRUE(Start({"prob=100, delay=0\ncorrupt = 10%"}, {"--quiet", "--seed", "12"}))
      << run_->Stderr();
  constexpr uint32_t kN = 3000;
  constexpr size_t kSize = 32;
  Receiver receiver(rx_[0]);
  SendSeries(0, kN, kSize, false);
  const std::vector<Arrival>& got = receiver.Get();
  ASSERT_EQ(kN, got.size());
  int corrupted = 0;
  std::vector<int> per_bit(kSize * 8, 0);
  for (const Arrival& a : got) {
    const uint32_t seq = SeqOf(a.bytes);
    ASSERT_LT(seq, kN);
    const std::string want = Payload(seq, kSize);
    int flipped = 0;
    for (size_t i = 0; i < kSize; ++i) {
      const unsigned diff = static_cast<unsigned char>(a.bytes[i] ^ want[i]);
      for (unsigned b = 0; b < 8; ++b) {
        if ((diff >> b & 1u) != 0) {
          ++flipped;
          ++per_bit[i * 8 + b];
        }
      }
    }
    ASSERT_LE(flipped, 1);
    corrupted += flipped;
  }
  EXPECT_NEAR(corrupted, kN * 0.1, 5 * Sd(kN, 0.1));  // 300 +- 82
  // The bit is chosen over the whole datagram: both halves are hit (each ~150 +- 61).
  int low = 0;
  for (size_t b = 0; b < per_bit.size() / 2; ++b) low += per_bit[b];
  EXPECT_NEAR(low, corrupted / 2.0, 5 * Sd(corrupted, 0.5));
}

TEST_F(Impair, LossBurstsHaveTheirRateAndMeanLength) {
  // P = 5 %, R = 25 %: loss rate P / (P + R) = 1/6, mean burst 1 / R = 4 datagrams.
  ASSERT_TRUE(Start({"prob=100, delay=0\nloss_burst = 5%, 25%"},
                    {"--quiet", "--seed", "13", "--stats", "60"}))
      << run_->Stderr();
  constexpr uint32_t kN = 6000;
  Receiver receiver(rx_[0]);
  SendSeries(0, kN, 16, false);
  const std::vector<Arrival>& got = receiver.Get();
  std::vector<bool> arrived(kN, false);
  for (const Arrival& a : got) arrived[SeqOf(a.bytes)] = true;
  int lost = 0;
  int bursts = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    if (arrived[i]) continue;
    ++lost;
    if (i == 0 || arrived[i - 1]) ++bursts;
  }
  // Losses of a two-state chain are correlated: the spread of the rate is that of a binomial
  // times sqrt((1 + l) / (1 - l)), l = 1 - P - R = 0.7: about 0.0115; five of them.
  EXPECT_NEAR(static_cast<double>(lost) / kN, 1.0 / 6, 0.06);
  ASSERT_GT(bursts, 0);
  // Burst lengths are geometric, sd sqrt(1 - R) / R = 3.5, over ~250 bursts: 0.22 each.
  EXPECT_NEAR(static_cast<double>(lost) / bursts, 4.0, 1.1);
  EXPECT_EQ(0, Signal(SIGINT));
  auto stats = LastStats(run_->Stderr(), Addr(0));
  EXPECT_EQ(kN, stats["received"]);
  EXPECT_EQ(static_cast<unsigned long long>(lost), stats["dropped_loss"]);
  EXPECT_EQ(kN - lost, stats["forwarded"]);
}

TEST_F(Impair, RateSpacesDatagramsByTheirSizeAndTheQueueDropsTheTail) {
  // 72 + 28 bytes at 80 kbit/s: 10 ms each. 200 sent at once arrive over 1.99 s.
  ASSERT_TRUE(
      Start({"prob=100, delay=0\nrate = 80kbit", "prob=100, delay=0\nrate = 20kbit\nqueue = 20"},
            {"--quiet", "--stats", "60"}))
      << run_->Stderr();
  for (int i = 0; i < 200; ++i) Send(0, Payload(static_cast<uint32_t>(i), 72));
  for (int i = 0; i < 100; ++i) Send(1, Payload(static_cast<uint32_t>(i), 72));  // 40 ms each
  const std::vector<Arrival> got = Collect(rx_[0], 1000);
  ASSERT_EQ(200u, got.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(i, SeqOf(got[i].bytes));  // the link keeps order
  const double span = std::chrono::duration<double>(got.back().at - got.front().at).count();
  const double bps = 199 * 800 / span;
  EXPECT_GT(bps, 80000 * 0.97) << span;  // never faster than the link
  EXPECT_LT(bps, 80000 * 1.15) << span;  // a loaded machine may send the last one late
  // The second link: one on the link and 20 waiting; the other 79 find the queue full (one
  // more when taking the burst took lagbox over 40 ms).
  const std::vector<Arrival> tail = Collect(rx_[1], 1000);
  EXPECT_GE(tail.size(), 21u);
  EXPECT_LE(tail.size(), 22u);
  EXPECT_EQ(0, Signal(SIGTERM));
  auto stats = LastStats(run_->Stderr(), Addr(1));
  EXPECT_EQ(100u - tail.size(), stats["dropped_queue"]);
  EXPECT_EQ(tail.size(), stats["forwarded"]);
}

class ImpairModes : public Impair, public testing::WithParamInterface<bool> {};

TEST_P(ImpairModes, OrderKeepLetsNoDatagramOvertakeAnEarlierOne) {
  const bool quiet = GetParam();
  std::vector<std::string> options;
  if (quiet) options.push_back("--quiet");
  // Delays of 0 to 30 ms at one datagram per millisecond or so: without keep they overtake.
  ASSERT_TRUE(Start({"prob=100, delay=0-30\norder = keep", "prob=100, delay=0-30"}, options))
      << run_->Stderr();
  constexpr uint32_t kN = 300;
  Receiver keep_receiver(rx_[0]);
  Receiver any_receiver(rx_[1]);
  for (size_t ep = 0; ep < 2; ++ep) {
    SendSeries(ep, kN, 16, !quiet, ep == 0 ? 1 : static_cast<int>(kN) + 1);
  }
  const std::vector<Arrival>& kept = keep_receiver.Get();
  const std::vector<Arrival>& any = any_receiver.Get();
  ASSERT_EQ(kN, kept.size());
  ASSERT_EQ(kN, any.size());
  int inversions_any = 0;
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(i, SeqOf(kept[i].bytes)) << "order = keep";
    if (i > 0 && SeqOf(any[i].bytes) < SeqOf(any[i - 1].bytes)) ++inversions_any;
  }
  EXPECT_GT(inversions_any, 0) << "the test cannot tell keep from any";
}

INSTANTIATE_TEST_SUITE_P(DefaultAndQuiet, ImpairModes, testing::Bool());

TEST_F(Impair, SameSeedSameDatagramsWithOrWithoutQuiet) {
  const std::string body =
      "prob=80, delay=0-5\nprob=10, delay=20\nloss_burst = 3%, 40%\nduplicate = 5%\n"
      "corrupt = 5%";
  constexpr uint32_t kN = 400;
  auto run_once = [&](const std::vector<std::string>& options) {
    const bool quiet = std::find(options.begin(), options.end(), "--quiet") != options.end();
    EXPECT_TRUE(Start({body}, options)) << run_->Stderr();
    Receiver receiver(rx_[0]);
    SendSeries(0, kN, 20, !quiet);
    std::vector<std::string> got;
    for (const Arrival& a : receiver.Get()) got.push_back(a.bytes);
    std::sort(got.begin(), got.end());
    return got;
  };
  const auto first = run_once({"--seed", "42"});
  const auto again = run_once({"--seed", "42", "--quiet"});
  const auto other = run_once({"--seed", "43"});
  EXPECT_GT(first.size(), kN / 2);
  EXPECT_TRUE(first == again) << first.size() << " and " << again.size() << " datagrams";
  EXPECT_FALSE(first == other);
}

// The rule walk in file order and the delay's end points, against the decisions the seed
// makes: lagbox draws rand() % 100 for the rule, then, for a range, min + rand() % (max -
// min + 1). This process's rand() is the same C library's.
TEST_F(Impair, RulesAreWalkedInFileOrderAndDelaysReachBothEnds) {
  constexpr unsigned kSeed = 2024;
  ASSERT_TRUE(Start({"prob=30, delay=0-1\nprob=50, delay=5-6"}, {"--seed", std::to_string(kSeed)}))
      << run_->Stderr();
  constexpr uint32_t kN = 200;
  SendSeries(0, kN, 8, true);
  ASSERT_TRUE(run_->WaitForOutput("[PACKET #" + std::to_string(kN) + "] "));
  const std::string out = run_->Stdout();
  srand(kSeed);
  std::map<int, int> delays;
  for (uint32_t n = 1; n <= kN; ++n) {
    const int draw = rand() % 100;
    std::string expected;
    if (draw < 30) {
      const int d = rand() % 2;
      ++delays[d];
      expected = "Applying delay: " + std::to_string(d) + " ms (rule prob=30%)";
    } else if (draw < 80) {
      const int d = 5 + rand() % 2;
      ++delays[d];
      expected = "Applying delay: " + std::to_string(d) + " ms (rule prob=50%)";
    } else {
      expected = "DROPPED (no matching rule)";
    }
    ASSERT_NE(std::string::npos, out.find("[PACKET #" + std::to_string(n) + "] " + expected + "\n"))
        << "datagram " << n << ": " << expected;
  }
  // The seed reaches every end point, so the lines above showed each of them.
  for (int d : {0, 1, 5, 6}) EXPECT_GT(delays[d], 0) << d;
}

TEST_F(Impair, StatsRoundsComeEverySecondsAndOnceMoreAtTheEnd) {
  ASSERT_TRUE(Start({"prob=50, delay=0"}, {"--stats", "0.2", "--seed", "5"})) << run_->Stderr();
  const std::regex line(
      R"(\[STATS\] 127\.0\.0\.1:\d+ received=(\d+) forwarded=(\d+) dropped_rule=(\d+) )"
      R"(dropped_loss=(\d+) dropped_queue=(\d+) dropped_mtu=(\d+) duplicated=(\d+) )"
      R"(corrupted=(\d+) held=(\d+) bytes=(\d+) seed=5\n)");
  for (int i = 0; i < 100 && CountOf(run_->Stderr(), "[STATS]") < 2; ++i) lagbox_test::SleepMs(20);
  const std::string early = run_->Stderr();
  ASSERT_GE(CountOf(early, "[STATS]"), 2) << early;  // a round every 0.2 s
  EXPECT_TRUE(std::regex_search(early, line)) << early;
  SendSeries(0, 40, 8, true);
  Collect(rx_[0], 300);
  const int before = CountOf(run_->Stderr(), "[STATS]");
  EXPECT_EQ(0, Signal(SIGTERM));
  const std::string err = run_->Stderr();
  EXPECT_EQ(before + 1, CountOf(err, "[STATS]"));
  std::smatch m;
  const std::string last = err.substr(err.rfind("[STATS]"));
  ASSERT_TRUE(std::regex_match(last, m, line)) << last;
  const auto v = [&](int i) { return std::stoull(m[i]); };
  EXPECT_EQ(40u, v(1));
  EXPECT_EQ(v(1), v(2) + v(3) + v(4) + v(5) + v(6) + v(9));  // received = forwarded + drops + held
  EXPECT_GT(v(3), 0u);
  EXPECT_EQ(v(2) * 8, v(10));
}

// /proc/PID/status: of the signals that end a process by default and that a program might
// catch to stop or reload, those the process catches, as a bit mask (a sanitizer's runtime
// catches SIGSEGV and its kin for itself).
unsigned long long CaughtSignals(pid_t pid) {
  unsigned long long mask = 0;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM}) {
    mask |= 1ull << (sig - 1);
  }
  std::istringstream status(lagbox_test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) & mask;
  }
  return ~0ull;
}

TEST_F(Impair, OnlyStatsAndReloadInstallSignalHandlers) {
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  ASSERT_TRUE(Start({"prob=100, delay=0"})) << run_->Stderr();
  EXPECT_EQ(0u, CaughtSignals(run_->pid()));
  kill(run_->pid(), SIGTERM);
  EXPECT_EQ(-1, run_->WaitExit());  // killed by the signal, as before
  ASSERT_TRUE(Start({"prob=100, delay=0"}, {"--quiet", "--seed", "1"})) << run_->Stderr();
  EXPECT_EQ(0u, CaughtSignals(run_->pid()));
  ASSERT_TRUE(Start({"prob=100, delay=0"}, {"--stats", "100"})) << run_->Stderr();
  EXPECT_EQ(bit(SIGINT) | bit(SIGTERM), CaughtSignals(run_->pid()));
  ASSERT_TRUE(Start({"prob=100, delay=0"}, {"--reload"})) << run_->Stderr();
  EXPECT_EQ(bit(SIGHUP), CaughtSignals(run_->pid()));
}

TEST_F(Impair, ReloadChangesTheNetworkUnderTraffic) {
  ASSERT_TRUE(Start({"prob=100, delay=0"}, {"--reload", "--quiet"})) << run_->Stderr();
  const std::string up = lagbox_test::ReadFile(config_->path());
  const std::string down = lagbox_test::Replace(up, "prob=100", "prob=0");
  auto rewrite = [&](const std::string& text) {
    FILE* f = fopen(config_->path().c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  };
  std::atomic<uint32_t> next{0};
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      const std::string p = Payload(next, 16);
      lagbox_test::SendTo(tx_, listen_[0], p.data(), p.size());
      ++next;
      lagbox_test::SleepMs(2);
    }
  });
  Receiver receiver(rx_[0], 1500);
  lagbox_test::SleepMs(300);
  rewrite(down);
  const uint32_t before_down = next;
  kill(run_->pid(), SIGHUP);
  ASSERT_TRUE(run_->WaitForOutput("[CONFIG] Reloaded " + config_->path() + " (1 endpoints)\n"));
  const uint32_t down_from = next;
  lagbox_test::SleepMs(500);
  rewrite(up);
  const uint32_t down_until = next;
  kill(run_->pid(), SIGHUP);
  ASSERT_TRUE(run_->WaitForOutput("[CONFIG] Reloaded", 2));
  const uint32_t up_again = next;
  lagbox_test::SleepMs(300);
  sending = false;
  sender.join();
  std::vector<bool> arrived(next, false);
  for (const Arrival& a : receiver.Get()) arrived[SeqOf(a.bytes)] = true;
  for (uint32_t s = 0; s + 10 < before_down; ++s) EXPECT_TRUE(arrived[s]) << s;     // link up
  for (uint32_t s = down_from; s < down_until; ++s) EXPECT_FALSE(arrived[s]) << s;  // down
  for (uint32_t s = up_again; s < next; ++s) EXPECT_TRUE(arrived[s]) << s;          // up again
  EXPECT_GT(down_until - down_from, 100u);
  EXPECT_EQ("", run_->Stderr());
  EXPECT_EQ(2, CountOf(run_->Stdout(), "[CONFIG] Reloaded"));  // kept under --quiet
}

TEST_F(Impair, ReloadThatCannotApplyKeepsTheRunningConfiguration) {
  ASSERT_TRUE(Start({"prob=100, delay=0"}, {"--reload"})) << run_->Stderr();
  const std::string good = lagbox_test::ReadFile(config_->path());
  struct Case {
    std::string text;
    std::string err;  // a regular expression
  };
  const std::string path = config_->path();
  const Case cases[] = {
      {lagbox_test::Replace(good, "delay=0", "delay=0\nmtu = huge"),
       "Invalid mtu on line 3: 'huge' \\(a whole number of bytes from 1 to 65507\\)\n"
       "\\[CONFIG\\] Reload of " +
           path +
           " failed: the file does not parse; keeping the "
           "running configuration\n"},
      {good + "[127.0.0.1:9999]\n", "\\[CONFIG\\] Reload of " + path +
                                        " failed: it names 2 endpoints, the running "
                                        "configuration 1; keeping the running configuration\n"},
      {"[127.0.0.1:9999]\n", "\\[CONFIG\\] Reload of " + path +
                                 " failed: endpoint 1 is 127.0.0.1:9999, the running "
                                 "one " +
                                 Addr(0) + "; keeping the running configuration\n"},
  };
  for (const Case& c : cases) {
    FILE* f = fopen(path.c_str(), "w");
    fputs(c.text.c_str(), f);
    fclose(f);
    const size_t before = run_->Stderr().size();
    kill(run_->pid(), SIGHUP);
    for (int i = 0; i < 400 && run_->Stderr().find("keeping", before) == std::string::npos; ++i) {
      lagbox_test::SleepMs(5);
    }
    EXPECT_TRUE(std::regex_match(run_->Stderr().substr(before), std::regex(c.err)))
        << run_->Stderr().substr(before);
    // Still forwarding by the rules it had.
    Send(0, "still here");
    EXPECT_EQ(1u, Collect(rx_[0], 2000, 1).size());
  }
  EXPECT_EQ(0, CountOf(run_->Stdout(), "Reloaded"));
}

}  // namespace
