// lagbox --quiet with the UDP offloads: a sender that segments (UDP_SEGMENT) must get from
// lagbox exactly what a sender of single datagrams gets (same seed: the same decisions, the
// same statistics), held datagrams keep only their own bytes, and a kernel that refuses
// segmentation costs nothing but the offload. End to end against the real program, and the
// fallback in-process with a stand-in for sendmmsg.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "forwarder.h"
#include "lagbox_test_support.h"

namespace {

using lagbox_test::CountOf;
using lagbox_test::LagboxRun;

// A datagram of size bytes that carries its number in its first 8 bytes (sizes are 16 or more).
std::string Numbered(uint32_t seq, size_t size) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(seq * 131 + i * 7);
  memcpy(&p[0], &seq, 4);
  memcpy(&p[4], &seq, 4);
  return p;
}

// Everything that reaches fd until idle_ms pass without a datagram.
std::vector<std::string> Drain(int fd, int idle_ms) {
  std::vector<std::string> got;
  std::vector<unsigned char> buf;
  while (lagbox_test::RecvWithin(fd, &buf, idle_ms) >= 0) got.emplace_back(buf.begin(), buf.end());
  return got;
}

// The last "[STATS]" line of an endpoint, as name -> value.
std::map<std::string, unsigned long long> LastStats(const std::string& err,
                                                    const std::string& addr) {
  return lagbox_test::LastLineFields(err, "[STATS] " + addr + " ");
}

// One run of lagbox --quiet --seed with one net_debug endpoint; what arrived and the final
// statistics.
struct Outcome {
  std::vector<std::string> delivered;  // sorted
  std::map<std::string, unsigned long long> stats;
  std::string err;
};

// Sends datagrams through a fresh lagbox --quiet, segmented or one by one, in groups of at
// most 64 with a pause after each so that no socket buffer on the way overflows.
Outcome RunThrough(const std::string& body, const std::vector<std::string>& datagrams,
                   bool segmented, unsigned seed) {
  Outcome o;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
    const int rx = forward != 0 ? lagbox_test::BindUdp(forward) : -1;
    if (rx < 0) continue;
    const std::string addr = "127.0.0.1:" + std::to_string(forward + 10000);
    lagbox_test::TempFile config("[" + addr + "]\n" + body + "\n");
    LagboxRun run;
    if (!run.Start({"lagbox", "--quiet", "--seed", std::to_string(seed), "--stats", "60",
                    config.path()})) {
      close(rx);
      continue;
    }
    if (!run.WaitForOutput("[EMULATOR] Starting main loop")) {
      close(rx);
      continue;
    }
    const int tx = lagbox_test::BindUdp(0);
    std::vector<std::string> got;
    std::thread receiver([&] { got = Drain(rx, 700); });
    bool sent = true;
    if (segmented) {
      sent = lagbox_test::SendSegmented(tx, forward + 10000, datagrams,
                                        [] { lagbox_test::SleepMs(2); });
    } else {
      for (size_t i = 0; i < datagrams.size() && sent; ++i) {
        sent = lagbox_test::SendTo(tx, forward + 10000, datagrams[i].data(), datagrams[i].size());
        if (i % 64 == 63) lagbox_test::SleepMs(2);
      }
    }
    receiver.join();
    EXPECT_TRUE(sent);
    kill(run.pid(), SIGTERM);  // --stats: one more round, then exit 0
    EXPECT_EQ(0, run.WaitExit());
    o.err = run.Stderr();
    o.stats = LastStats(o.err, addr);
    std::sort(got.begin(), got.end());
    o.delivered = std::move(got);
    close(tx);
    close(rx);
    return o;
  }
  ADD_FAILURE() << "lagbox did not start";
  return o;
}

struct Impairment {
  const char* name;
  const char* body;
  const char* counter;  // must be above 0: the impairment did act
};

class OffloadStatistics : public testing::TestWithParam<Impairment> {};

// Runs of 1200-byte datagrams with shorter ones between them (so segmented sends end on a
// short segment), and runs of 1500-byte ones, which mtu = 1400 drops.
std::vector<std::string> MixedSeries(uint32_t n) {
  std::vector<std::string> out;
  for (uint32_t seq = 0; seq < n; ++seq) {
    const uint32_t in_run = seq % 100;
    const size_t size = in_run < 60 ? 1200 : in_run < 61 ? 300 : in_run < 90 ? 1500 : 64;
    out.push_back(Numbered(seq, size));
  }
  return out;
}

TEST_P(OffloadStatistics, SegmentingSenderGetsThePlainSendersDecisionsAndCounters) {
  const auto series = MixedSeries(1500);
  const Outcome plain = RunThrough(GetParam().body, series, false, 4242);
  const Outcome segmented = RunThrough(GetParam().body, series, true, 4242);
  ASSERT_FALSE(plain.stats.empty()) << plain.err;
  EXPECT_EQ(series.size(), plain.stats.at("received")) << plain.err;
  EXPECT_GT(plain.stats.at(GetParam().counter), 0u) << plain.err;
  EXPECT_EQ(plain.stats, segmented.stats) << plain.err << segmented.err;
  EXPECT_EQ(plain.delivered.size(), segmented.delivered.size());
  EXPECT_TRUE(plain.delivered == segmented.delivered);
  // Whatever was not dropped arrived (nothing lost on the way).
  EXPECT_EQ(plain.stats.at("forwarded") + plain.stats.at("duplicated"), plain.delivered.size());
}

const Impairment kImpairments[] = {
    {"Loss", "prob=100, delay=0\nloss_burst = 5%, 30%", "dropped_loss"},
    {"Rules", "prob=70, delay=0\nprob=20, delay=1-3", "dropped_rule"},
    {"Duplicate", "prob=100, delay=0\nduplicate = 10%", "duplicated"},
    {"Corrupt", "prob=100, delay=0\ncorrupt = 10%", "corrupted"},
    {"Rate", "prob=100, delay=0\nrate = 200mbit\nqueue = 100000", "bytes"},
    {"Mtu", "prob=100, delay=0\nmtu = 1400", "dropped_mtu"},
    {"All", "prob=90, delay=0-2\nloss_burst = 2%, 50%\nduplicate = 5%\ncorrupt = 5%\nmtu = 1400",
     "dropped_mtu"},
};

INSTANTIATE_TEST_SUITE_P(Impairments, OffloadStatistics, testing::ValuesIn(kImpairments),
                         [](const testing::TestParamInfo<Impairment>& i) { return i.param.name; });

TEST(OffloadSeed, SameSeedSameDeliveredSetAnotherSeedAnother) {
  const std::string body = "prob=80, delay=0-3\nloss_burst = 3%, 40%\nduplicate = 5%\ncorrupt = 5%";
  std::vector<std::string> series;
  for (uint32_t seq = 0; seq < 1000; ++seq) series.push_back(Numbered(seq, 1200));
  const Outcome plain = RunThrough(body, series, false, 77);
  const Outcome segmented = RunThrough(body, series, true, 77);
  const Outcome other = RunThrough(body, series, true, 78);
  EXPECT_GT(plain.delivered.size(), series.size() / 2);
  EXPECT_TRUE(plain.delivered == segmented.delivered)
      << plain.delivered.size() << " and " << segmented.delivered.size() << " datagrams";
  EXPECT_FALSE(plain.delivered == other.delivered);
}

TEST(OffloadMemory, HeldDatagramsFromCoalescedReceivesKeepOnlyTheirBytes) {
  // 10 000 datagrams of 1200 bytes, sent 64 to a segmented send, held under a minute's
  // delay. Each arrives inside a coalesced buffer of up to 64 KiB; a held datagram that kept
  // its buffer would pin 64 KiB (640 MB in all), one that keeps its own bytes some 1.3 KiB.
  const unsigned forward = lagbox_test::FreePort(20000, 55000, 10000);
  ASSERT_NE(0u, forward);
  const int rx = lagbox_test::BindUdp(forward);
  ASSERT_GE(rx, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(forward + 10000);
  lagbox_test::TempFile config("[" + addr + "]\nprob=100, delay=60000\n");
  LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", "--quiet", "--stats", "0.05", config.path()}));
  ASSERT_TRUE(run.WaitForOutput("[EMULATOR] Starting main loop")) << run.Stderr();
  const long rss_before = lagbox_test::StatusKib(run.pid(), "VmRSS");
  const long data_before = lagbox_test::StatusKib(run.pid(), "VmData");
  ASSERT_GT(rss_before, 0);
  constexpr uint32_t kHeld = 10000;
  std::vector<std::string> series;
  for (uint32_t seq = 0; seq < kHeld; ++seq) series.push_back(Numbered(seq, 1200));
  const int tx = lagbox_test::BindUdp(0);
  ASSERT_TRUE(
      lagbox_test::SendSegmented(tx, forward + 10000, series, [] { lagbox_test::SleepMs(1); }));
  bool all_held = false;
  for (int waited = 0; waited < 10000 && !all_held; waited += 20) {
    all_held = LastStats(run.Stderr(), addr)["held"] == kHeld;
    if (!all_held) lagbox_test::SleepMs(20);
  }
  EXPECT_TRUE(all_held) << run.Stderr().substr(run.Stderr().rfind("[STATS]"));
  const long rss_held = lagbox_test::StatusKib(run.pid(), "VmRSS");
  const long data_held = lagbox_test::StatusKib(run.pid(), "VmData");
  printf(
      "lagbox --quiet holding %u datagrams of 1200 bytes: VmRSS %ld -> %ld KiB, VmData %ld -> "
      "%ld KiB\n",
      kHeld, rss_before, rss_held, data_before, data_held);
  EXPECT_LT(rss_held - rss_before, 40 * 1024);  // 4 KiB a datagram at most
  EXPECT_LT(data_held - data_before, 64 * 1024);
  std::vector<unsigned char> buf;
  EXPECT_EQ(-1, lagbox_test::RecvWithin(rx, &buf, 0));  // all of them are still held
  close(tx);
  close(rx);
}

// ---- In-process: what lagbox hands to sendmmsg, and the fallback ---------------------------

struct SendLog {
  int calls = 0;
  int segmented_messages = 0;  // messages with a UDP_SEGMENT control message
  int refusals = 0;            // calls failed with EIO for a segmented message
  bool refuse = false;
};
SendLog g_log;

bool IsSegmented(const mmsghdr& m) {
  if (m.msg_hdr.msg_controllen == 0) return false;
  const cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
  return c != nullptr && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT;
}

// sendmmsg as a kernel without segmentation offload behaves when g_log.refuse is set: the
// messages before the first segmented one go out; that one fails the call with EIO.
int RecordingSendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) {
  ++g_log.calls;
  unsigned plain = 0;
  while (plain < count && !(g_log.refuse && IsSegmented(msgs[plain]))) ++plain;
  for (unsigned i = 0; i < plain; ++i) g_log.segmented_messages += IsSegmented(msgs[i]) ? 1 : 0;
  if (plain == 0 && count > 0) {
    ++g_log.refusals;
    errno = EIO;
    return -1;
  }
  return sendmmsg(fd, msgs, plain, flags);
}

class OffloadInProcess : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_log = SendLog{};
    g_log.refuse = GetParam();
    saved_options_ = g_lagbox_options;
    g_lagbox_options = lagbox_options{};
    g_lagbox_options.quiet = 1;
    g_lagbox_options.seeded = 1;
    g_lagbox_options.seed = 9;
    g_lagbox_sendmmsg = RecordingSendmmsg;
    emu_ = static_cast<emulator_state*>(calloc(1, sizeof(emulator_state)));
    forward_ = lagbox_test::FreePort(20000, 55000, 10000);
    ASSERT_NE(0u, forward_);
    rx_ = lagbox_test::BindUdp(forward_);
    ASSERT_GE(rx_, 0);
    const lagbox_test::Parsed p = lagbox_test::Parse(
        "[127.0.0.1:" + std::to_string(forward_ + 10000) + "]\nprob=100, delay=0\n", emu_);
    ASSERT_EQ(0, p.result) << p.err;
    // The warning goes to standard error: catch it in a file.
    fflush(stderr);
    saved_stderr_ = dup(2);
    const int f = open(err_.path().c_str(), O_WRONLY | O_TRUNC);
    dup2(f, 2);
    close(f);
    ASSERT_EQ(0, lagbox_init(emu_));
  }
  void TearDown() override {
    lagbox_cleanup(emu_);
    free(emu_);
    if (saved_stderr_ >= 0) {
      fflush(stderr);
      dup2(saved_stderr_, 2);
      close(saved_stderr_);
    }
    if (rx_ >= 0) close(rx_);
    g_lagbox_sendmmsg = sendmmsg;
    g_lagbox_options = saved_options_;
  }
  // Runs lagbox's loop until rx has received want datagrams (or 5 s passed).
  std::vector<std::string> Forward(size_t want) {
    std::vector<std::string> got;
    std::vector<unsigned char> buf;
    for (int cycles = 0; cycles < 5000 && got.size() < want; ++cycles) {
      uasync_poll(emu_->ua, 10);  // 1 ms
      while (lagbox_test::RecvWithin(rx_, &buf, 0) >= 0) got.emplace_back(buf.begin(), buf.end());
    }
    return got;
  }

  emulator_state* emu_ = nullptr;
  unsigned forward_ = 0;
  int rx_ = -1;
  int saved_stderr_ = -1;
  lagbox_test::TempFile err_;
  lagbox_options saved_options_{};
};

TEST_P(OffloadInProcess, CoalescedInSegmentedOutAndARefusalLosesAndDoublesNothing) {
  int gro = 0;
  socklen_t len = sizeof gro;
  ASSERT_EQ(0, getsockopt(emu_->endpoints[0].sock, SOL_UDP, UDP_GRO, &gro, &len));
  EXPECT_EQ(1, gro);
  // Three rounds of 150 datagrams: runs of 1200 bytes ended by a shorter one.
  const int tx = lagbox_test::BindUdp(0);
  std::vector<std::string> sent;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> series;
    for (uint32_t i = 0; i < 150; ++i) {
      const uint32_t seq = static_cast<uint32_t>(round) * 150 + i;
      series.push_back(Numbered(seq, i % 50 == 49 ? 700 : 1200));
    }
    ASSERT_TRUE(lagbox_test::SendSegmented(tx, forward_ + 10000, series));
    sent.insert(sent.end(), series.begin(), series.end());
    const auto got = Forward(series.size());
    ASSERT_EQ(series.size(), got.size()) << "round " << round;
    EXPECT_TRUE(got == series) << "round " << round << ": not each once, in order";
  }
  close(tx);
  const emulator_counters& c = emu_->endpoints[0].run->forward.count;
  EXPECT_EQ(sent.size(), c.received);
  EXPECT_EQ(sent.size(), c.forwarded);
  EXPECT_EQ(0u, c.held);
  fflush(stderr);
  const std::string err = lagbox_test::ReadFile(err_.path());
  if (GetParam()) {
    EXPECT_EQ(1, g_log.refusals);  // then it stays off
    EXPECT_EQ(0, g_log.segmented_messages);
    EXPECT_EQ(1, emu_->endpoints[0].run->segment_off);
    EXPECT_EQ(1, CountOf(err, "segmentation offload refused (Input/output error)")) << err;
  } else {
    // Datagrams due together leave segmented: far fewer messages than datagrams.
    EXPECT_GE(g_log.segmented_messages, 3);
    EXPECT_EQ(0, g_log.refusals);
    EXPECT_EQ(0, CountOf(err, "segmentation")) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(KernelSegmentsOrRefuses, OffloadInProcess, testing::Bool());

}  // namespace
