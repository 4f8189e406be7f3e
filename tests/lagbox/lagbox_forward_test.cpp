// The real lagbox end to end over loopback UDP: forwarding from the endpoint's own port to
// port - 10000, drops, delays, the largest datagram, numbering across endpoints, direct
// endpoints, zero-length datagrams, and failed starts. Ports are picked at random (with
// their partners) and a start that loses a port race is retried with fresh ones.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "forwarder.h"
#include "lagbox_test_support.h"

namespace {

using lagbox_test::CountOf;
using lagbox_test::LagboxRun;
using lagbox_test::RecvWithin;
using lagbox_test::SendTo;
using Clock = std::chrono::steady_clock;

// One section of the configuration with the ports picked for it. With net_debug, listen is forward
// + 10000; a direct endpoint has the same port in both and no receiver.
struct Endpoint {
  bool net_debug;
  std::string rules;
  unsigned listen = 0;
  unsigned forward = 0;
  int rx = -1;  // net_debug: bound to the forward port, where datagrams arrive
};

// A test first adds its endpoints, then calls Start, which fills in their ports and receivers and
// launches the process. After that it sends from tx_ and checks what arrives at rx and what the
// process prints.
class Forwarding : public testing::Test {
 protected:
  void SetUp() override {
    tx_ = lagbox_test::BindUdp(0);
    ASSERT_GE(tx_, 0);
    // The kernel picks the port, so it is read back: the log lines name the sender, and the tests
    // compare them with it.
    tx_port_ = lagbox_test::PortOf(tx_);
  }
  void TearDown() override {
    run_.reset();
    CloseReceivers();
    close(tx_);
  }
  // Returns an index and not a reference, because a later push_back may move the endpoints in
  // memory. The ports stay 0 until Start.
  size_t AddNetDebug(const std::string& rules) {
    endpoints_.push_back({true, rules});
    return endpoints_.size() - 1;
  }
  size_t AddDirect(const std::string& rules) {
    endpoints_.push_back({false, rules});
    return endpoints_.size() - 1;
  }
  void CloseReceivers() {
    for (Endpoint& e : endpoints_) {
      if (e.rx >= 0) close(e.rx);
      // Marks the receiver as closed, so that the next attempt or TearDown does not close a number
      // that may belong to another descriptor by then.
      e.rx = -1;
    }
  }
  // Picks ports, writes the configuration and starts lagbox; true once its loop runs.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      CloseReceivers();
      std::string config = "; written by lagbox_forward_test\n";
      bool ports_ok = true;
      for (Endpoint& e : endpoints_) {
        if (e.net_debug) {
          e.forward = lagbox_test::FreePort(20000, 55000, 10000);
          e.listen = e.forward + 10000;
          // Bound before lagbox starts, so that the first datagram it forwards finds a receiver.
          e.rx = lagbox_test::BindUdp(e.forward);
          ports_ok = ports_ok && e.forward != 0 && e.rx >= 0;
        } else {
          // A port below 10000 has no port 10000 lower to forward to; such an endpoint sends to
          // the port it listens on.
          e.listen = e.forward = lagbox_test::FreePort(2000, 9999, 0);
          ports_ok = ports_ok && e.listen != 0;
        }
        config += "[127.0.0.1:" + std::to_string(e.listen) + " (endpoint)]\n" + e.rules + "\n";
      }
      if (!ports_ok) continue;
      config_ = std::make_unique<lagbox_test::TempFile>(config);
      run_ = std::make_unique<LagboxRun>();
      if (!run_->Start({"lagbox", config_->path()})) return false;
      // Waiting for this line lets a test send as soon as Start returns true.
      if (run_->WaitForOutput("[EMULATOR] Starting main loop. Press Ctrl+C to stop.\n")) {
        return true;
      }
      if (run_->Stderr().find("bind: ") == std::string::npos) return false;  // not a race
    }
    return false;
  }
  bool Send(size_t endpoint, const std::string& bytes) {
    return SendTo(tx_, endpoints_[endpoint].listen, bytes.data(), bytes.size());
  }
  std::string Out() const { return run_->Stdout(); }
  std::string Addr(unsigned port) const { return "127.0.0.1:" + std::to_string(port); }

  int tx_ = -1;
  unsigned tx_port_ = 0;
  std::vector<Endpoint> endpoints_;
  std::unique_ptr<lagbox_test::TempFile> config_;
  std::unique_ptr<LagboxRun> run_;
};

TEST_F(Forwarding, NetDebugForwardsEveryDatagramFromItsOwnPortToPortMinus10000) {
  const size_t e = AddNetDebug("prob=100, delay=0");
  ASSERT_TRUE(Start()) << run_->Stderr();
  const Endpoint& ep = endpoints_[e];
  // Sets, because neither UDP nor the timers promise an order. Exactly 20 datagrams are read, so
  // one that came twice would leave got an element short and fail the comparison.
  std::set<std::string> sent;
  std::set<std::string> got;
  for (int i = 0; i < 20; ++i) {
    // Counting from 100 keeps the number at three digits, so each payload has 8 + 3 = 11 bytes.
    const std::string d = "datagram" + std::to_string(100 + i);
    sent.insert(d);
    ASSERT_TRUE(Send(e, d));
  }
  std::vector<unsigned char> buf;
  for (int i = 0; i < 20; ++i) {
    sockaddr_in from{};
    const ssize_t n = RecvWithin(ep.rx, &buf, 5000, &from);
    ASSERT_EQ(11, n) << "datagram " << i << " did not arrive\n" << Out();
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
    EXPECT_EQ(ep.listen, ntohs(from.sin_port));  // sent from the endpoint's own socket
    got.insert(std::string(buf.begin(), buf.end()));
  }
  EXPECT_EQ(sent, got);
  // A datagram can reach the receiver before its log line reaches the test, so the output is read
  // after the twentieth Forwarded line.
  ASSERT_TRUE(run_->WaitForOutput("[PACKET] Forwarded", 20));
  const std::string out = Out();
  EXPECT_NE(std::string::npos, out.find("[CONFIG] Forwarding " + Addr(ep.listen) + " -> " +
                                        Addr(ep.forward) + " (net_debug mode)\n"));
  EXPECT_NE(std::string::npos, out.find("[INIT] Listening on " + Addr(ep.listen) + "\n"));
  EXPECT_EQ(20, CountOf(out, "bytes from " + Addr(tx_port_) + " -> " + Addr(ep.forward) + "\n"));
  EXPECT_EQ(20, CountOf(out, "] Applying delay: 0 ms (rule prob=100%)\n"));
  EXPECT_EQ(20, CountOf(out, "[PACKET] Forwarded 11 bytes to " + Addr(ep.forward) + "\n"));
  EXPECT_EQ("", run_->Stderr());
}

TEST_F(Forwarding, EndpointWithoutRulesDropsEveryDatagram) {
  const size_t e = AddNetDebug("");
  ASSERT_TRUE(Start()) << run_->Stderr();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send(e, "drop me"));
  ASSERT_TRUE(run_->WaitForOutput("DROPPED (no matching rule)\n", 10)) << Out();
  std::vector<unsigned char> buf;
  // The ten drop lines have been seen by now, so silence here means dropped datagrams and not a
  // slow process.
  EXPECT_EQ(-1, RecvWithin(endpoints_[e].rx, &buf, 300));
  const std::string out = Out();
  for (int n = 1; n <= 10; ++n) {
    EXPECT_NE(std::string::npos,
              out.find("[PACKET #" + std::to_string(n) + "] DROPPED (no matching rule)\n"));
  }
  EXPECT_EQ(0, CountOf(out, "Applying delay"));
}

TEST_F(Forwarding, DelayRangeIsHonoured) {
  const size_t e = AddNetDebug("prob=100, delay=100-200");
  ASSERT_TRUE(Start()) << run_->Stderr();
  constexpr int kCount = 6;
  Clock::time_point sent_at[kCount];
  for (int i = 0; i < kCount; ++i) {
    sent_at[i] = Clock::now();
    // The letter is the index into sent_at, since random delays can change the order: a 'c' on
    // arrival belongs to sent_at[2].
    ASSERT_TRUE(Send(e, std::string(1, static_cast<char>('a' + i))));
  }
  std::vector<unsigned char> buf;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(1, RecvWithin(endpoints_[e].rx, &buf, 5000)) << Out();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at[buf[0] - 'a'])
            .count();
    // Deadlines are whole wall-clock milliseconds: up to 1 ms early against a fine clock.
    EXPECT_GE(elapsed, 99);
    EXPECT_LE(elapsed, 200 + 2000);  // generous: a loaded machine, sanitizers
  }
  const std::string out = Out();
  // The log gives the delay that was drawn, free of scheduling noise, so the range can be checked
  // exactly here, unlike the measured times above.
  const std::regex delay_line(R"(Applying delay: (\d+) ms \(rule prob=100%\))");
  int lines = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), delay_line);
       it != std::sregex_iterator(); ++it, ++lines) {
    const int ms = std::stoi((*it)[1]);
    EXPECT_GE(ms, 100);
    EXPECT_LE(ms, 200);
  }
  EXPECT_EQ(kCount, lines);
}

TEST_F(Forwarding, LargestDatagramArrivesWhole) {
  const size_t e = AddNetDebug("prob=100, delay=0");
  ASSERT_TRUE(Start()) << run_->Stderr();
  // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  std::string big(65507, '\0');
  // The term i * 7 alone repeats every 256 bytes; i / 251 makes the repeats differ, so a misplaced
  // block shows. For example, big[0] is 0, while big[256] is 1792 + 1 cut to a byte, which is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(Send(e, big));
  std::vector<unsigned char> buf;
  ASSERT_EQ(65507, RecvWithin(endpoints_[e].rx, &buf, 5000)) << Out();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 64 KiB strings.
  EXPECT_TRUE(std::string(buf.begin(), buf.end()) == big);
  ASSERT_TRUE(run_->WaitForOutput("[PACKET] Forwarded 65507 bytes"));
  EXPECT_NE(std::string::npos, Out().find("[PACKET #1] Received 65507 bytes"));
}

TEST_F(Forwarding, HeldDatagramsTakeMemoryByTheirSize) {
  // 10 000 datagrams of 16 bytes held under a minute's delay. Records of 64 KiB each claim
  // 640 MB of heap and touch about a page apiece (the bytes at the front, the fields behind
  // them): some 40 MB resident, over 200 MB under ASan. Records sized to the datagram, with
  // their timers, take a few hundred bytes each.
  const size_t e = AddNetDebug("prob=100, delay=60000");
  ASSERT_TRUE(Start()) << run_->Stderr();
  // Measured before the first datagram, so that the size of the program itself drops out of the
  // differences below.
  const long rss_before = lagbox_test::StatusKib(run_->pid(), "VmRSS");
  const long data_before = lagbox_test::StatusKib(run_->pid(), "VmData");
  ASSERT_GT(rss_before, 0);
  ASSERT_GT(data_before, 0);
  constexpr int kHeld = 10000;
  constexpr int kBatch = 100;  // in flight at most: lagbox's socket buffer never overflows
  const std::string datagram(16, 'm');
  for (int sent = 0; sent < kHeld;) {
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(Send(e, datagram));
    sent += kBatch;
    // Numbers start at 1, so the last datagram of a batch bears the count sent so far: the first
    // round waits for #100. The next batch goes out after that.
    ASSERT_TRUE(run_->WaitForOutput("[PACKET #" + std::to_string(sent) + "] Applying delay"))
        << "datagram " << sent << " was not taken";
  }
  const long rss_held = lagbox_test::StatusKib(run_->pid(), "VmRSS");
  const long data_held = lagbox_test::StatusKib(run_->pid(), "VmData");
  std::vector<unsigned char> buf;
  EXPECT_EQ(-1, RecvWithin(endpoints_[e].rx, &buf, 0));  // all of them are still held
  printf("lagbox holding %d datagrams of %zu bytes: VmRSS %ld -> %ld KiB, VmData %ld -> %ld KiB\n",
         kHeld, datagram.size(), rss_before, rss_held, data_before, data_held);
  EXPECT_LT(rss_held - rss_before, 10 * 1024);  // 1 KiB a datagram at most
  // This is 64 MiB, about 6.5 KiB a datagram: room for an allocator that claims heap in larger
  // steps, yet a tenth of what 64 KiB records would claim.
  EXPECT_LT(data_held - data_before, 64 * 1024);
}

TEST_F(Forwarding, NumbersRiseFromOneAcrossEndpoints) {
  const size_t a = AddNetDebug("prob=100, delay=0");
  const size_t b = AddNetDebug("prob=100, delay=0");
  ASSERT_TRUE(Start()) << run_->Stderr();
  std::vector<unsigned char> buf;
  for (int n = 1; n <= 6; ++n) {
    // Odd numbers go to a and even ones to b. Receiving each datagram before sending the next
    // fixes the order in which the sockets are served; a counter per endpoint would give #1 twice.
    const size_t e = n % 2 == 1 ? a : b;
    ASSERT_TRUE(Send(e, "n"));
    ASSERT_EQ(1, RecvWithin(endpoints_[e].rx, &buf, 5000)) << Out();
    EXPECT_NE(std::string::npos,
              Out().find("[PACKET #" + std::to_string(n) + "] Received 1 bytes from " +
                         Addr(tx_port_) + " -> " + Addr(endpoints_[e].forward) + "\n"))
        << Out();
  }
  EXPECT_EQ(0, CountOf(Out(), "[PACKET #7]"));
}

TEST_F(Forwarding, ZeroLengthDatagramIsTakenButNotForwarded) {
  const size_t e = AddNetDebug("prob=100, delay=0");
  ASSERT_TRUE(Start()) << run_->Stderr();
  ASSERT_TRUE(Send(e, ""));
  // Shows that the endpoint goes on after the empty datagram and that the empty one took no
  // number: this one is #1 although it was sent second.
  ASSERT_TRUE(Send(e, "after"));
  std::vector<unsigned char> buf;
  ASSERT_EQ(5, RecvWithin(endpoints_[e].rx, &buf, 5000)) << Out();
  EXPECT_EQ(-1, RecvWithin(endpoints_[e].rx, &buf, 200));
  const std::string out = Out();
  EXPECT_NE(std::string::npos,
            out.find("[PACKET] Ignored zero-length datagram from " + Addr(tx_port_) + "\n"));
  EXPECT_NE(std::string::npos, out.find("[PACKET #1] Received 5 bytes"));
  EXPECT_EQ("", run_->Stderr());
}

TEST_F(Forwarding, DirectEndpointSendsToItselfUntilARuleDropsIt) {
  const size_t e = AddDirect("prob=60, delay=0-2");
  ASSERT_TRUE(Start()) << run_->Stderr();
  const std::string self = Addr(endpoints_[e].listen);
  ASSERT_TRUE(Send(e, "loop"));
  // A datagram passes the rule with 60%, so it is received 1 / 0.4 = 2.5 times on average before
  // the drop, and 20 s leave ample room.
  ASSERT_TRUE(run_->WaitForOutput("DROPPED (no matching rule)\n", 1, 20000)) << Out();
  const std::string out = Out();
  const int received = CountOf(out, "] Received 4 bytes from ");
  // The last receipt is the one dropped. With a drop on the third pass there are 3 received and 2
  // forwarded lines, and 2 receipts name the endpoint itself as sender, the first having come from
  // tx_.
  EXPECT_EQ(received - 1, CountOf(out, "[PACKET] Forwarded 4 bytes to " + self + "\n"));
  EXPECT_EQ(received - 1, CountOf(out, "bytes from " + self + " -> " + self + "\n"));
  EXPECT_NE(std::string::npos,
            out.find("[PACKET #1] Received 4 bytes from " + Addr(tx_port_) + " -> " + self));
}

// The start tests compare the whole of stdout, so the banner is part of their expected text.
const char kBanner[] =
    "Network Emulator for haldo net_debug mode\n"
    "=========================================\n";

// 192.0.2.1 (TEST-NET-1) is local to no host, so binding it fails, unless the host allows
// non-local binds or has the address: then these tests cannot make the failure.
bool NonLocalBindFails() {
  // Tries the bind itself instead of reading host settings, so one check covers both exceptions.
  // Port 0 rules out a taken port as the cause.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = lagbox_test::Loopback(0);
  inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  const bool failed = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return failed;
}

TEST(ForwardingStart, BindToANonLocalAddressFailsTheStart) {
  if (!NonLocalBindFails()) GTEST_SKIP() << "this host binds 192.0.2.1";
  lagbox_test::TempFile config("[192.0.2.1:15000]\n");
  LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", config.path()}));
  EXPECT_EQ(1, run.WaitExit());
  // No endpoint was opened before the failure, so the destroyed loop prints its timer line but
  // reports no socket as left over.
  EXPECT_EQ(std::string(kBanner) +
                "[CONFIG] Forwarding 192.0.2.1:15000 -> 192.0.2.1:5000 (net_debug mode)\n"
                "[CONFIG] Endpoint 192.0.2.1:15000 has 0 rules (total prob=0%)\n"
                "[UASYNC_DEBUG] Freed 0 timer nodes in destroy, heap freed_count = 0\n",
            run.Stdout());
  EXPECT_EQ(
      "bind: Cannot assign requested address\n"
      "Failed to create socket for endpoint 192.0.2.1:15000\n"
      "Failed to initialize emulator\n",
      run.Stderr());
}

TEST(ForwardingStart, FailureAfterAnOpenedEndpointReportsItsRegistration) {
  if (!NonLocalBindFails()) GTEST_SKIP() << "this host binds 192.0.2.1";
  // Run once with the streams apart (what goes where) and once with them merged (the order
  // of the whole sequence). A first port taken meanwhile by someone else is picked anew.
  for (const bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "streams merged" : "streams apart");
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "no free port for the first endpoint";
      // No datagram is sent in this test, so the partner port need not be free. The lower limit of
      // 20000 keeps port - 10000 valid in the expected text.
      const unsigned port = lagbox_test::FreePort(20000, 60000, 0);
      ASSERT_NE(0u, port);
      const std::string first = "127.0.0.1:" + std::to_string(port);
      lagbox_test::TempFile config("[" + first + "]\n[192.0.2.1:15000]\n");
      LagboxRun run;
      ASSERT_TRUE(run.Start({"lagbox", config.path()}, merged));
      EXPECT_EQ(1, run.WaitExit());
      // With merged streams the stderr text comes through Stdout, so the lost race is looked for
      // in both.
      const std::string out = run.Stdout();
      if (out.find("Failed to create socket for endpoint " + first) != std::string::npos ||
          run.Stderr().find("Failed to create socket for endpoint " + first) != std::string::npos) {
        continue;  // lost the race for the first port
      }
      const std::string config_lines =
          std::string(kBanner) + "[CONFIG] Forwarding " + first +
          " -> 127.0.0.1:" + std::to_string(port - 10000) +
          " (net_debug mode)\n"
          "[CONFIG] Forwarding 192.0.2.1:15000 -> 192.0.2.1:5000 (net_debug mode)\n"
          "[CONFIG] Endpoint " +
          first +
          " has 0 rules (total prob=0%)\n"
          "[CONFIG] Endpoint 192.0.2.1:15000 has 0 rules (total prob=0%)\n"
          "[INIT] Listening on " +
          first + "\n";
      // The sockets 1/0 are the first endpoint's socket, still registered when the loop is
      // destroyed.
      const std::string bind_failure =
          "bind: Cannot assign requested address\n"
          "Failed to create socket for endpoint 192.0.2.1:15000\n"
          "[UASYNC FATAL] Memory leaks detected before cleanup: timers 0/0, sockets 1/0\n";
      const std::string debug_line =
          "[UASYNC_DEBUG] Freed 0 timer nodes in destroy, heap freed_count = 0\n";
      const std::string last = "Failed to initialize emulator\n";
      // Merged, the bind failure must fall between the last [INIT] line and the timer line, with
      // the closing message at the end; separate streams cannot show that order.
      if (merged) {
        EXPECT_EQ(config_lines + bind_failure + debug_line + last, out);
      } else {
        EXPECT_EQ(config_lines + debug_line, out);
        EXPECT_EQ(bind_failure + last, run.Stderr());
      }
      break;
    }
  }
}

// Calls socket_callback in the test's own process, where the counter can be set to its limit. The
// socket sends to itself, which gives the log a known sender.
TEST(ForwardingCallback, NumberingGoesOnPastTheLargestInt) {
  const int fd = lagbox_test::BindUdp(0);
  ASSERT_GE(fd, 0);
  const unsigned port = lagbox_test::PortOf(fd);
  emulator_endpoint ep{};     // no rules: every datagram is dropped
  lagbox_endpoint_run run{};  // what lagbox_init gives a started endpoint
  ep.forward_addr = lagbox_test::Loopback(4000);
  ep.sock = fd;
  ep.run = &run;
  ASSERT_TRUE(SendTo(fd, port, "abc", 3));
  // The datagram must have arrived before the callback reads the socket.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  // The counter moves on before it is printed: from 2147483647 it wraps to -2147483648, and both
  // lines of this datagram carry that number.
  g_packet_counter = INT_MAX;
  testing::internal::CaptureStdout();
  socket_callback(fd, &ep);
  socket_callback(fd, nullptr);  // no endpoint: nothing happens
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ("[PACKET #-2147483648] Received 3 bytes from " + self +
                " -> 127.0.0.1:4000\n[PACKET #-2147483648] DROPPED (no matching rule)\n",
            out);
  EXPECT_EQ(INT_MIN, g_packet_counter);
  // The counter is global, so it is put back for tests that run later in this process.
  g_packet_counter = 0;
  close(fd);
}

TEST(ForwardingStart, DescriptorTheLoopRefusesFailsTheStart) {
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  // The socket has to get descriptor 1024, which a limit of 1024 would rule out.
  if (lim.rlim_cur <= 1025) GTEST_SKIP() << "needs more than 1025 descriptors";
  auto* emu = static_cast<emulator_state*>(calloc(1, sizeof(emulator_state)));
  emu->endpoint_count = 1;
  emu->endpoints[0].listen_addr = lagbox_test::Loopback(0);
  // The 0 left by calloc is a valid descriptor number; -1 stands for no socket.
  emu->endpoints[0].sock = -1;
  // Capturing takes descriptors of its own, so it starts before the filler uses up the low ones.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<int> filler;  // every descriptor below 1024, so the socket gets 1024
  // A new descriptor gets the lowest free number, so this fills the gaps upwards and stops at
  // 1023.
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1024;
       fd = open("/dev/null", O_RDONLY)) {
    filler.push_back(fd);
    if (fd == 1023) break;
  }
  const int result = lagbox_init(emu);
  // Closed before the captured text is fetched, since reading it back needs descriptors again.
  for (int fd : filler) close(fd);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(-1, result);
  // The failed start must leave no loop, no socket and no initialized mark behind.
  EXPECT_EQ(nullptr, emu->ua);
  EXPECT_EQ(-1, emu->endpoints[0].sock);
  EXPECT_EQ(0, emu->initialized);
  EXPECT_EQ("[UASYNC_DEBUG] Freed 0 timer nodes in destroy, heap freed_count = 0\n", out);
  EXPECT_EQ(
      "Event loop refused socket 1024 (descriptors must be below 1024)\n"
      "Failed to create socket for endpoint 127.0.0.1:0\n",
      err);
  // Cleanup has to cope with a state whose start failed; the memory of emu itself stays with the
  // test, which frees it.
  lagbox_cleanup(emu);
  free(emu);
}

}  // namespace
