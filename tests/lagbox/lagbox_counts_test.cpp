// Exact counts and bounds that a wrong unit or a wrong counter would break: the loop's
// bounded wait in ticks, each drop and impairment counted where it belongs in both modes,
// held datagrams counted out again, the whole range of --seed, and a reload that names
// another address on the same port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lagbox_loop.h"
#include "lagbox_test_support.h"

namespace {

using lagbox_test::CountOf;
using lagbox_test::LagboxRun;
using Clock = std::chrono::steady_clock;

// The fraction is cut off, so 190.9 ms reads as 190; the steady clock keeps wall-clock changes out
// of the result.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(LagboxLoopBound, APollWithoutTimersWaitsItsBoundOfTicks) {
  UASYNC* ua = uasync_create();
  ASSERT_NE(nullptr, ua);
  // 2000 ticks of 100 us: 200 ms. Read as milliseconds it would be 2 s.
  const auto start = Clock::now();
  uasync_poll(ua, 2000);
  const long waited = ElapsedMs(start);
  // The lower bound allows for an early wake-up. The upper one lies between the right 200 ms and
  // the 2 s of a wrong unit, with room for a slow machine.
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, 1000);
  // The same bound with a timer far away: the bound wins.
  ASSERT_NE(nullptr, uasync_set_timeout(ua, 600000, nullptr, [](void*) {}));
  const auto again = Clock::now();
  // Read as milliseconds, this wait would reach the 500 ms limit below; if the timer's 600000
  // ticks won, it would last 60 s.
  uasync_poll(ua, 500);  // 50 ms
  const long second = ElapsedMs(again);
  EXPECT_GE(second, 45);
  EXPECT_LT(second, 500);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  uasync_destroy(ua);  // the pending timer is reported, not run
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

// The last "[STATS]" line of addr, as name -> value.
std::map<std::string, unsigned long long> Stats(const std::string& err, const std::string& addr) {
  return lagbox_test::LastLineFields(err, "[STATS] " + addr + " received=");
}

// One net_debug endpoint with a receiver; the real program with the options given.
class OneEndpoint {
 public:
  // Makes up to five attempts, each with a fresh pair of ports. The receiver is bound before the
  // process starts, so the first forwarded datagram already has a socket to arrive at. A failed
  // start is tried again if stderr holds "bind: ", a lost port race; another failure returns false
  // at once, with run_ kept so that the test can print its stderr.
  bool Start(const std::string& body, const std::vector<std::string>& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (rx_ >= 0) close(rx_);
      // The listening port is 10000 higher, so a top of 55000 keeps it within the UDP range, at
      // 65000 or less.
      forward_ = lagbox_test::FreePort(20000, 55000, 10000);
      rx_ = forward_ != 0 ? lagbox_test::BindUdp(forward_) : -1;
      if (rx_ < 0) continue;
      config_ = std::make_unique<lagbox_test::TempFile>("[" + Addr() + "]\n" + body + "\n");
      run_ = std::make_unique<LagboxRun>();
      if (run_->StartWithFile(options, config_->path())) return true;
      if (run_->Stderr().find("bind: ") == std::string::npos) return false;
    }
    return false;
  }
  ~OneEndpoint() {
    run_.reset();
    if (rx_ >= 0) close(rx_);
    if (tx_ >= 0) close(tx_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(forward_ + 10000); }
  void Send(const std::string& bytes) {
    if (tx_ < 0) tx_ = lagbox_test::BindUdp(0);
    ASSERT_TRUE(lagbox_test::SendTo(tx_, forward_ + 10000, bytes.data(), bytes.size()));
  }
  // Reads until idle_ms pass without a datagram. The wait starts anew after each arrival, so
  // idle_ms has to exceed the longest gap, a rule's delay included, and not the whole duration.
  std::vector<std::string> Collect(int idle_ms) {
    std::vector<std::string> got;
    std::vector<unsigned char> buf;
    while (lagbox_test::RecvWithin(rx_, &buf, idle_ms) >= 0)
      got.emplace_back(buf.begin(), buf.end());
    return got;
  }
  // SIGTERM under --stats: the last round, then exit 0.
  std::map<std::string, unsigned long long> FinalStats() {
    // Stderr is read after the exit, so that Stats finds the last round and not a periodic one
    // before it.
    kill(run_->pid(), SIGTERM);
    EXPECT_EQ(0, run_->WaitExit());
    return Stats(run_->Stderr(), Addr());
  }
  LagboxRun& run() { return *run_; }
  const std::string& path() const { return config_->path(); }

 private:
  unsigned forward_ = 0;
  int rx_ = -1;
  int tx_ = -1;
  std::unique_ptr<lagbox_test::TempFile> config_;
  std::unique_ptr<LagboxRun> run_;
};

// Makes datagrams that can be told apart: the four digits of 1000 + k, then one letter repeated.
// Datagram(3, 6) is "1003dd"; a size below four cuts the digits, so Datagram(3, 2) is "10".
std::string Datagram(int k, size_t size) {
  std::string d(size, static_cast<char>('a' + k % 26));
  d.replace(0, std::min<size_t>(size, 4),
            std::to_string(1000 + k).substr(0, std::min<size_t>(size, 4)));
  return d;
}

// Counts the differing bits, or gives -1 for unequal lengths. The cast drops the sign extension of
// the XOR: where char is signed, 0x61 against 0xE1 would otherwise count 25 bits instead of 1.
int BitsApart(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return -1;
  int bits = 0;
  for (size_t i = 0; i < a.size(); ++i)
    bits += __builtin_popcount(static_cast<unsigned char>(a[i] ^ b[i]));
  return bits;
}

// The parameter is the mode: true adds --quiet, false leaves the default. The expected counts are
// the same for both.
class Counts : public testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> Options(std::vector<std::string> o) const {
    if (GetParam()) o.insert(o.begin(), "--quiet");
    return o;
  }
  // Sends datagrams slowly enough for the default mode's one per loop cycle.
  void SendAll(OneEndpoint* e, const std::vector<std::string>& datagrams) {
    for (const std::string& d : datagrams) {
      e->Send(d);
      lagbox_test::SleepMs(2);
    }
  }
};

TEST_P(Counts, MtuDropsAreCountedAsMtuDropsOnly) {
  OneEndpoint e;
  ASSERT_TRUE(e.Start("prob=100, delay=0\nmtu = 100", Options({"--stats", "60"})));
  std::vector<std::string> sent;
  // Ten datagrams of 50 bytes fit the MTU of 100 and ten of 200 do not. The dropped ones still
  // count as received, but bytes is 10 * 50 = 500.
  for (int k = 0; k < 20; ++k) sent.push_back(Datagram(k, k % 2 == 0 ? 50 : 200));
  SendAll(&e, sent);
  EXPECT_EQ(10u, e.Collect(300).size());
  auto s = e.FinalStats();
  EXPECT_EQ(20u, s["received"]);
  EXPECT_EQ(10u, s["dropped_mtu"]);
  EXPECT_EQ(0u, s["dropped_rule"]);
  EXPECT_EQ(10u, s["forwarded"]);
  EXPECT_EQ(500u, s["bytes"]);
}

TEST_P(Counts, EveryCorruptedDatagramIsCountedAndDiffersByOneBit) {
  OneEndpoint e;
  ASSERT_TRUE(
      e.Start("prob=100, delay=0\ncorrupt = 100%", Options({"--stats", "60", "--seed", "3"})));
  std::vector<std::string> sent;
  for (int k = 0; k < 20; ++k) sent.push_back(Datagram(k, 40));
  SendAll(&e, sent);
  const auto got = e.Collect(300);
  ASSERT_EQ(sent.size(), got.size());
  for (const std::string& g : got) {
    // A corrupted datagram no longer equals its source, so it is compared with each one sent.
    // Those differ from one another in all 36 letters, so just the source can be one bit away; an
    // untouched copy would give 0. The start value exceeds the 320 bits of a 40-byte datagram.
    int nearest = 1000;
    for (const std::string& d : sent) {
      const int bits = BitsApart(d, g);
      if (bits >= 0) nearest = std::min(nearest, bits);
    }
    EXPECT_EQ(1, nearest) << g;
  }
  auto s = e.FinalStats();
  EXPECT_EQ(20u, s["forwarded"]);
  EXPECT_EQ(20u, s["corrupted"]);
}

TEST_P(Counts, HeldDatagramsAreCountedOutWhenTheyLeave) {
  OneEndpoint e;
  ASSERT_TRUE(
      e.Start("prob=100, delay=30\nduplicate = 50%", Options({"--stats", "0.05", "--seed", "8"})));
  std::vector<std::string> sent;
  for (int k = 0; k < 20; ++k) sent.push_back(Datagram(k, 30));
  SendAll(&e, sent);
  const auto got = e.Collect(300);
  auto s = e.FinalStats();
  EXPECT_EQ(20u, s["received"]);
  EXPECT_EQ(20u, s["forwarded"]);
  // The 300 ms of silence in Collect are ten times the delay, so nothing should be waiting any
  // more.
  EXPECT_EQ(0u, s["held"]);
  // A duplicate counts under duplicated and leaves forwarded at 20; what arrives is the sum of the
  // two.
  EXPECT_EQ(s["forwarded"] + s["duplicated"], got.size());
  EXPECT_GT(s["duplicated"], 0u);
}

INSTANTIATE_TEST_SUITE_P(DefaultAndQuiet, Counts, testing::Bool());

TEST(SeedRange, TheLargestSeedIsTakenAndShown) {
  OneEndpoint e;
  // This is 2^32 - 1, the top of the unsigned 32-bit range; held in a signed 32-bit int it would
  // become -1.
  ASSERT_TRUE(e.Start("prob=100, delay=0", {"--seed", "4294967295", "--stats", "60"}))
      << e.run().Stderr();
  auto s = e.FinalStats();
  EXPECT_EQ(4294967295ull, s["seed"]);
}

TEST(ReloadAddress, AnotherAddressOnTheSamePortIsNotTheSameEndpoint) {
  OneEndpoint e;
  ASSERT_TRUE(e.Start("prob=100, delay=0", {"--reload"})) << e.run().Stderr();
  const std::string good = lagbox_test::ReadFile(e.path());
  const std::string moved = lagbox_test::Replace(good, "127.0.0.1:", "127.0.0.2:");
  // Rewrites the file the running program was started with. It has to be closed before SIGHUP is
  // sent, or the reload could miss text still in the stdio buffer.
  FILE* f = fopen(e.path().c_str(), "w");
  fputs(moved.c_str(), f);
  fclose(f);
  kill(e.run().pid(), SIGHUP);
  // The signal is handled at some later moment, so this waits up to 400 * 5 ms = 2 s for the
  // message.
  for (int i = 0; i < 400 && e.run().Stderr().find("keeping") == std::string::npos; ++i) {
    lagbox_test::SleepMs(5);
  }
  const std::string port = e.Addr().substr(e.Addr().find(':') + 1);
  EXPECT_EQ("[CONFIG] Reload of " + e.path() + " failed: endpoint 1 is 127.0.0.2:" + port +
                ", the running one 127.0.0.1:" + port + "; keeping the running configuration\n",
            e.run().Stderr());
  EXPECT_EQ(0, CountOf(e.run().Stdout(), "Reloaded"));
  // The old address must still forward after the refused reload. Collect goes on until 2 s of
  // silence, so a second copy would show too.
  e.Send("still here");
  EXPECT_EQ(1u, e.Collect(2000).size());
}

}  // namespace
