// The two-way form of the configuration file: reply = on, [reply] sections, forward =,
// nat_timeout and IPv6 endpoints, what they fill in, what they print, every new error, and
// --check of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "emulator_config.h"
#include "lagbox_test_support.h"

namespace {

using lagbox_test::Parse;
using lagbox_test::Parsed;

// Each test parses into one zeroed emulator_state on the heap and then checks the returned texts
// and the state itself through emu_. The fixture owns that state for the length of a test.
class TwoWayConfig : public testing::Test {
 protected:
  ~TwoWayConfig() override { free(emu_); }
  // The state is cleared before the parse, so a field that reads as 0 afterwards was not set by an
  // earlier Run in the same test. The texts come back in Parsed, while the parsed endpoints stay
  // in emu_.
  Parsed Run(const std::string& text) {
    memset(emu_, 0, sizeof *emu_);
    return Parse(text, emu_);
  }
  // The memory comes from calloc and is therefore released with free, not delete. No constructor
  // runs, so emulator_state is handled as plain C data.
  emulator_state* emu_ = static_cast<emulator_state*>(calloc(1, sizeof(emulator_state)));
};

// A [reply] line switches the lines below it to the way back, until the next endpoint's section
// line switches again. Hence the rate below [reply] must not show up in the first endpoint's own
// settings.
TEST_F(TwoWayConfig, ReplySectionHoldsTheWayBackAndSettingsFollowIt) {
  const Parsed p =
      Run("[127.0.0.1:15000 (tunnel)]\n"
          "prob=90, delay=10-20\n"
          "reply = on\n"
          "nat_timeout = 1.5s\n"
          "loss_burst = 1%, 50%\n"
          "[reply]\n"
          "prob=80, delay=5\n"
          "prob=10, delay=100\n"
          "rate = 1mbit\n"
          "[127.0.0.1:15001]\n"
          "prob=100, delay=0\n"
          "forward = 127.0.0.2:7000\n");
  ASSERT_EQ(0, p.result) << p.err;
  EXPECT_EQ("", p.err);
  // The whole output is compared, which fixes the order too: the Forwarding lines of all endpoints
  // come first, then the rule counts. Port 15000 becomes 5000 by the port rule; an endpoint with
  // forward = prints that rule's line and then a second one with the address it was given.
  EXPECT_EQ(
      "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
      "[CONFIG] Forwarding 127.0.0.1:15001 -> 127.0.0.1:5001 (net_debug mode)\n"
      "[CONFIG] Forwarding 127.0.0.1:15001 -> 127.0.0.2:7000 (forward)\n"
      "[CONFIG] Endpoint 127.0.0.1:15000 has 1 rules (total prob=90%)\n"
      "[CONFIG] Endpoint 127.0.0.1:15000 reply has 2 rules (total prob=90%)\n"
      "[CONFIG] Endpoint 127.0.0.1:15001 has 1 rules (total prob=100%)\n",
      p.out);
  EXPECT_EQ(1, emu_->two_way_form);
  const emulator_endpoint& a = emu_->endpoints[0];
  EXPECT_EQ(1, a.settings.reply);
  // A fraction of a second is accepted: 1.5s is 1500 ms.
  EXPECT_EQ(1500, emulator_nat_timeout_ms(&a.settings));
  // given has one bit for each setting that the file wrote for this direction. The exact
  // comparison also shows that rate, written below [reply], left no bit here.
  EXPECT_EQ(EMULATOR_SET_REPLY | EMULATOR_SET_NAT_TIMEOUT | EMULATOR_SET_LOSS_BURST,
            a.settings.given);
  EXPECT_EQ(1, a.back.impaired);
  ASSERT_EQ(2, a.back.rule_count);
  // Each direction adds up its own probabilities: 80 + 10 is 90 here, next to the 90 of the single
  // rule on the way there. The two sums are never joined, or they would exceed 100.
  EXPECT_EQ(90, a.back.total_prob);
  EXPECT_EQ(5, a.back.rules[0].min_delay_ms);
  EXPECT_EQ(EMULATOR_SET_RATE, a.back.settings.given);  // rate belongs to the way back
  // mbit is decimal: 1mbit is 1,000,000 bits per second.
  EXPECT_DOUBLE_EQ(1e6, a.back.settings.rate_bps);
  const emulator_endpoint& b = emu_->endpoints[1];
  EXPECT_EQ(0, b.settings.reply);
  // Addresses and ports are kept in network byte order, so the expected values go through htonl
  // and htons; 0x7f000002 is 127.0.0.2.
  EXPECT_EQ(htonl(0x7f000002), b.forward_addr.sin_addr.s_addr);
  EXPECT_EQ(htons(7000), b.forward_addr.sin_port);
}

TEST_F(TwoWayConfig, WithoutAReplySectionTheWayBackPassesEverything) {
  const Parsed p = Run("[127.0.0.1:15000]\nprob=100, delay=0\nreply = on\n");
  ASSERT_EQ(0, p.result) << p.err;
  EXPECT_NE(std::string::npos,
            p.out.find("[CONFIG] Endpoint 127.0.0.1:15000 reply passes every datagram (no [reply] "
                       "section)\n"));
  EXPECT_EQ(0, emu_->endpoints[0].back.impaired);
  // 180 s in milliseconds, given by the function although the file has no nat_timeout line.
  EXPECT_EQ(180000, emulator_nat_timeout_ms(&emu_->endpoints[0].settings));  // the default
}

// The port rule is the one for IPv4: 15000 becomes 5000, while 9000 stays 9000 and is printed as
// direct. Blanks inside the section's brackets are accepted, and an endpoint with only a forward
// line parses with 0 rules.
TEST_F(TwoWayConfig, Ipv6EndpointsFollowThePortRuleAndPrintInBrackets) {
  const Parsed p =
      Run("[[::1]:15000 (v6 tunnel)]\nprob=100, delay=0\n"
          "[ [fe80::1:2]:9000 ]\nprob=100, delay=0\n"
          "[[::1]:15002]\nforward = [::1]:4000\n");
  ASSERT_EQ(0, p.result) << p.err;
  EXPECT_EQ(
      "[CONFIG] Forwarding [::1]:15000 -> [::1]:5000 (net_debug mode)\n"
      "[CONFIG] Forwarding [fe80::1:2]:9000 -> [fe80::1:2]:9000 (direct)\n"
      "[CONFIG] Forwarding [::1]:15002 -> [::1]:5002 (net_debug mode)\n"
      "[CONFIG] Forwarding [::1]:15002 -> [::1]:4000 (forward)\n"
      "[CONFIG] Endpoint [::1]:15000 has 1 rules (total prob=100%)\n"
      "[CONFIG] Endpoint [fe80::1:2]:9000 has 1 rules (total prob=100%)\n"
      "[CONFIG] Endpoint [::1]:15002 has 0 rules (total prob=0%)\n",
      p.out);
  const emulator_endpoint& a = emu_->endpoints[0];
  EXPECT_EQ(AF_INET6, a.listen_addr6.sin6_family);
  EXPECT_EQ(htons(15000), a.listen_addr6.sin6_port);
  EXPECT_EQ(htons(5000), a.forward_addr6.sin6_port);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a.forward_addr6.sin6_addr));
  // The file has no reply = on, yet it counts as two-way form: IPv6 endpoints and a forward line
  // are enough here.
  EXPECT_EQ(1, emu_->two_way_form);
}

// The rate line is there to show that a setting by itself does not turn the flag on.
TEST_F(TwoWayConfig, AFileOfTheOlderFormIsNotOfTheTwoWayForm) {
  ASSERT_EQ(0, Run("[127.0.0.1:15000]\nprob=100, delay=0\nrate = 1mbit\n").result);
  EXPECT_EQ(0, emu_->two_way_form);
}

struct BadCase {
  const char* text;
  const char* err;  // the whole standard error
};

// Line numbers in the messages start at 1 and count section lines as well. Errors that concern an
// endpoint as a whole, such as forwarding to itself or a sum of 60 + 41 = 101%, carry no line
// number. The nat_timeout rows sit just outside the range: 0ms is below 1ms, and 86401s is one
// second above the limit.
const BadCase kBad[] = {
    {"[reply]\nprob=100, delay=0\n", "[reply] on line 1 has no endpoint above it\n"},
    {"[127.0.0.1:15000]\nprob=100, delay=0\n[reply]\n",
     "[reply] on line 3: endpoint 127.0.0.1:15000 is not two-way (no reply = on above it)\n"},
    {"[127.0.0.1:15000]\nreply = on\n[reply]\n[reply]\n",
     "[reply] on line 4: endpoint 127.0.0.1:15000 has its [reply] already\n"},
    {"[127.0.0.1:15000]\nreply = on\n[reply]\nforward = 127.0.0.1:6000\n",
     "Invalid forward on line 4: not a setting of [reply] (it belongs to endpoint "
     "127.0.0.1:15000, above the [reply] line)\n"},
    {"[127.0.0.1:15000]\nreply = on\n[reply]\nnat_timeout = 5s\n",
     "Invalid nat_timeout on line 4: not a setting of [reply] (it belongs to endpoint "
     "127.0.0.1:15000, above the [reply] line)\n"},
    {"[127.0.0.1:15000]\nreply = on\n[reply]\nreply = off\n",
     "Invalid reply on line 4: not a setting of [reply] (it belongs to endpoint "
     "127.0.0.1:15000, above the [reply] line)\n"},
    {"[127.0.0.1:15000]\nreply = yes\n", "Invalid reply on line 2: 'yes' (on or off)\n"},
    {"[127.0.0.1:15000]\nforward = 127.0.0.1\n",
     "Invalid forward on line 2: '127.0.0.1' (ADDR:PORT, or [ADDR]:PORT for IPv6, port 1 to "
     "65535)\n"},
    {"[127.0.0.1:15000]\nforward = localhost:53\n",
     "Invalid forward on line 2: 'localhost:53' (ADDR:PORT, or [ADDR]:PORT for IPv6, port 1 to "
     "65535)\n"},
    {"[127.0.0.1:15000]\nforward = 127.0.0.1:0\n",
     "Invalid forward on line 2: '127.0.0.1:0' (ADDR:PORT, or [ADDR]:PORT for IPv6, port 1 to "
     "65535)\n"},
    {"[127.0.0.1:15000]\nforward = [::1]:5000\n",
     "Invalid forward on line 2: '[::1]:5000' (an address of the endpoint's own family)\n"},
    {"[127.0.0.1:15000]\nreply = on\nnat_timeout = 30\n",
     "Invalid nat_timeout on line 3: '30' (a time from 1ms to 86400s: a number and ms or s)\n"},
    {"[127.0.0.1:15000]\nreply = on\nnat_timeout = 0ms\n",
     "Invalid nat_timeout on line 3: '0ms' (a time from 1ms to 86400s: a number and ms or s)\n"},
    {"[127.0.0.1:15000]\nreply = on\nnat_timeout = 86401s\n",
     "Invalid nat_timeout on line 3: '86401s' (a time from 1ms to 86400s: a number and ms or s)\n"},
    {"[127.0.0.1:9000]\nreply = on\n",
     "Endpoint 127.0.0.1:9000 forwards to itself: reply = on needs a forward address of another "
     "port (forward = ADDR:PORT)\n"},
    {"[127.0.0.1:15000]\nreply = on\n[reply]\nprob=60, delay=0\nprob=41, delay=0\n",
     "Total probability exceeds 100% for endpoint 127.0.0.1:15000 reply\n"},
    {"[[::1]]\n", "Invalid endpoint format: [::1]\n"},
    {"[[::1]15000]\n", "Invalid endpoint format: [::1]15000\n"},
    {"[[::g]:15000]\n", "Invalid endpoint format: [::g]:15000\n"},
    {"[[::1]:70000]\n", "Invalid endpoint format: [::1]:70000\n"},
};

class TwoWayConfigErrors : public TwoWayConfig, public testing::WithParamInterface<BadCase> {};

// The exact comparison also demands that a failed parse leaves one message and nothing else on
// standard error.
TEST_P(TwoWayConfigErrors, FailTheParseWithTheirMessage) {
  const Parsed p = Run(GetParam().text);
  EXPECT_EQ(-1, p.result);
  EXPECT_EQ(GetParam().err, p.err);
}

// A TEST_P body runs only for the values instantiated here, so a new row in kBad becomes a test
// without further changes.
INSTANTIATE_TEST_SUITE_P(Cases, TwoWayConfigErrors, testing::ValuesIn(kBad));

TEST_F(TwoWayConfig, WarningsForSettingsWithoutEffect) {
  const Parsed p =
      Run("[127.0.0.1:15000]\nnat_timeout = 10s\n"
          "[127.0.0.1:15001]\nreply = on\n[reply]\nqueue = 5\nqueue = 6\n");
  ASSERT_EQ(0, p.result) << p.err;
  EXPECT_EQ(
      "Warning: line 2: nat_timeout has no effect without reply = on (endpoint 127.0.0.1:15000)\n"
      "Warning: line 7: queue set again for endpoint 127.0.0.1:15001 reply; the last value "
      "stands\n"
      "Warning: line 7: queue has no effect without rate (endpoint 127.0.0.1:15001 reply)\n",
      p.err);
}

// Settings print in a fixed order, not that of the file: mtu comes last in the file's endpoint
// lines but first in the output. A single delay prints as a range, so 5 becomes 5-5, and a
// nat_timeout that was not given is marked as the default.
TEST_F(TwoWayConfig, CheckPrintsBothDirections) {
  ASSERT_EQ(0, Run("[127.0.0.1:15000]\nprob=90, delay=10-20\nreply = on\nforward = "
                   "127.0.0.1:7000\nmtu = 1400\n[reply]\nprob=100, delay=5\nduplicate = 1%\n"
                   "[[::1]:15001]\nreply = on\nnat_timeout = 250ms\n")
                   .result);
  const std::string text = lagbox_test::CheckText(emu_);
  EXPECT_EQ(
      "[CHECK] Endpoint 127.0.0.1:15000 rule 1: prob=90%, delay=10-20 ms\n"
      "[CHECK] Endpoint 127.0.0.1:15000 settings: mtu = 1400; forward = 127.0.0.1:7000; reply = "
      "on; nat_timeout = 180s (default)\n"
      "[CHECK] Endpoint 127.0.0.1:15000 reply rule 1: prob=100%, delay=5-5 ms\n"
      "[CHECK] Endpoint 127.0.0.1:15000 reply settings: duplicate = 1%\n"
      "[CHECK] Endpoint [::1]:15001 settings: reply = on; nat_timeout = 250ms\n"
      "[CHECK] Endpoint [::1]:15001 reply: every datagram passes (no [reply] section)\n"
      "[CHECK] Configuration OK\n",
      text);
}

// This runs the program itself, for what the parser tests can't see: the exit status, 0 or 1, and
// the program's own line after the parser's message.
TEST(TwoWayProgram, CheckOfGoodAndBadTwoWayFiles) {
  lagbox_test::TempFile good("[127.0.0.1:15000]\nreply = on\n[reply]\nprob=50, delay=1\n");
  lagbox_test::LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", "--check", good.path()}));
  EXPECT_EQ(0, run.WaitExit());
  EXPECT_NE(std::string::npos,
            run.Stdout().find("[CHECK] Endpoint 127.0.0.1:15000 reply rule 1: prob=50%"));
  lagbox_test::TempFile bad("[127.0.0.1:15000]\n[reply]\n");
  lagbox_test::LagboxRun bad_run;
  ASSERT_TRUE(bad_run.Start({"lagbox", "--check", bad.path()}));
  EXPECT_EQ(1, bad_run.WaitExit());
  EXPECT_EQ(
      "[reply] on line 2: endpoint 127.0.0.1:15000 is not two-way (no reply = on above it)\n"
      "Failed to parse configuration\n",
      bad_run.Stderr());
}

}  // namespace

namespace {

// The expected texts repeat values from the example file, its 30s timeout and its endpoint on port
// 19600, so a change there must be made here too. The empty standard error means the example may
// not cause even a warning.
TEST(TwoWayProgram, TheTwoWayExamplePassesTheCheck) {
  const std::string path = std::string(LAGBOX_EXAMPLES_DIR) + "/lagbox-twoway.conf";
  lagbox_test::LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", "--check", path}));
  EXPECT_EQ(0, run.WaitExit()) << run.Stderr();
  EXPECT_EQ("", run.Stderr());
  const std::string out = run.Stdout();
  EXPECT_NE(std::string::npos, out.find("reply = on; nat_timeout = 30s\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[CHECK] Endpoint 127.0.0.1:19600 reply rule 1:")) << out;
  EXPECT_NE(std::string::npos, out.find("[CHECK] Configuration OK\n"));
}

}  // namespace
