// The configuration reader: a table of files checked on both streams and the result, a table
// of rule lines checked against the stored rule, the limits, and the program's command line
// and exit statuses.
#include "emulator_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "lagbox_test_support.h"

namespace {

using lagbox_test::Parse;
using lagbox_test::Parsed;

// Feeds configuration text to lagbox's reader through Parse, which hands back the result and the
// text of both streams, while the endpoints and rules land in the emulator_state that the fixture
// owns. The table suites derive from this fixture, so each row starts from its own zeroed state; a
// test that parses a second file clears the state by hand first. Output is compared whole, so an
// extra or missing line fails as surely as a wrong one. The program tests at the end use no
// fixture: they start lagbox as a process, wait for it to exit, then compare status and streams.
class EmulatorConfig : public testing::Test {
 protected:
  // Zeroed memory is the empty state, with no endpoints and no rules. It comes from calloc, so the
  // destructor must release it with free, not delete.
  emulator_state* emu_ = static_cast<emulator_state*>(calloc(1, sizeof(emulator_state)));
  ~EmulatorConfig() override { free(emu_); }
};

struct FileCase {
  const char* name;
  const char* text;
  int result;
  // Everything expected on the output stream. The Forwarding lines come as sections are read, the
  // Endpoint summaries only after the whole file has parsed, so a failing file shows the first
  // kind without the second.
  const char* out;
  const char* err;
};

// The forward port shows the mode: 15000 goes to 5000 and 10000 to 0, each 10000 lower, while 9999
// is below that offset and is forwarded to itself. The overflow row uses 4294982296, which is 2^32
// + 15000: a reader that let the value wrap would take it for the valid port 15000. In the row cut
// at 127 characters the digits end in 150009, and losing the 9 leaves 15000.
const FileCase kFiles[] = {
    {"empty file", "", 0, "", ""},
    {"comments and rules before any section", "; note\nprob=50, delay=10\n\n  \t\n# x\n", 0, "",
     ""},
    {"net_debug, port 10000 and direct endpoints; label and blanks dropped",
     "[ 127.0.0.1:15000 (to host B) ]\n[127.0.0.1:10000]\r\n\t[127.0.0.1:9999]  \n", 0,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
     "[CONFIG] Forwarding 127.0.0.1:10000 -> 127.0.0.1:0 (net_debug mode)\n"
     "[CONFIG] Forwarding 127.0.0.1:9999 -> 127.0.0.1:9999 (direct)\n"
     "[CONFIG] Endpoint 127.0.0.1:15000 has 0 rules (total prob=0%)\n"
     "[CONFIG] Endpoint 127.0.0.1:10000 has 0 rules (total prob=0%)\n"
     "[CONFIG] Endpoint 127.0.0.1:9999 has 0 rules (total prob=0%)\n",
     ""},
    {"port text read up to its first non-digit", "[10.1.2.3:15000abc]\n", 0,
     "[CONFIG] Forwarding 10.1.2.3:15000 -> 10.1.2.3:5000 (net_debug mode)\n"
     "[CONFIG] Endpoint 10.1.2.3:15000 has 0 rules (total prob=0%)\n",
     ""},
    {"a bracket line with a trailing comment is no section: its rules join the previous one",
     "[127.0.0.1:15000]\nprob=10, delay=1\n[127.0.0.1:15001] ; second\nprob=20, delay=2\n", 0,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
     "[CONFIG] Endpoint 127.0.0.1:15000 has 2 rules (total prob=30%)\n",
     ""},
    {"vertical tab and form feed are trimmed too", "\v\f[127.0.0.1:15000]\f\v\n", 0,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
     "[CONFIG] Endpoint 127.0.0.1:15000 has 0 rules (total prob=0%)\n",
     ""},
    {"section text cut at 127 characters: the port's last digit goes",
     "[127.0.0.1:000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000150009]\n",
     0,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
     "[CONFIG] Endpoint 127.0.0.1:15000 has 0 rules (total prob=0%)\n",
     ""},
    {"port 0", "[127.0.0.1:0]\n", -1, "", "Invalid endpoint format: 127.0.0.1:0\n"},
    {"port 65536", "[127.0.0.1:65536]\n", -1, "", "Invalid endpoint format: 127.0.0.1:65536\n"},
    {"port that overflows int", "[127.0.0.1:4294982296]\n", -1, "",
     "Invalid endpoint format: 127.0.0.1:4294982296\n"},
    {"no port", "[127.0.0.1]\n", -1, "", "Invalid endpoint format: 127.0.0.1\n"},
    {"host name", "[localhost:15000]\n", -1, "", "Invalid endpoint format: localhost:15000\n"},
    {"white space inside the address", "[127.0.0. 1:15000]\n", -1, "",
     "Invalid endpoint format: 127.0.0. 1:15000\n"},
    {"empty section", "[]\n", -1, "", "Invalid endpoint format: \n"},
    {"earlier sections are already printed when a later one fails",
     "[127.0.0.1:15000]\nprob=10, delay=1\n[127.0.0.1:bad]\n", -1,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n",
     "Invalid endpoint format: 127.0.0.1:bad\n"},
    {"probabilities 60 and 40 pass, one more percent fails",
     "[127.0.0.1:15000]\nprob=60, delay=1\nprob=40, delay=2\nprob=1, delay=3\n", -1,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n",
     "Total probability exceeds 100% for endpoint 127.0.0.1:15000\n"},
    {"invalid rules are reported and skipped, parsing goes on",
     "[127.0.0.1:15000]\n  prob=50 delay=10  \nprob=50, delay=10\n", 0,
     "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
     "[CONFIG] Endpoint 127.0.0.1:15000 has 1 rules (total prob=50%)\n",
     "Invalid rule format: prob=50 delay=10\n"},
};

class EmulatorConfigFiles : public EmulatorConfig, public testing::WithParamInterface<FileCase> {};

// The checks are EXPECT, not ASSERT, so a wrong result still shows both streams. Each adds the
// row's name because the generated test names hold only its index.
TEST_P(EmulatorConfigFiles, StreamsAndResultMatch) {
  const FileCase& c = GetParam();
  const Parsed p = Parse(c.text, emu_);
  EXPECT_EQ(c.result, p.result) << c.name;
  EXPECT_EQ(c.out, p.out) << c.name;
  EXPECT_EQ(c.err, p.err) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorConfigFiles, testing::ValuesIn(kFiles));

struct RuleCase {
  const char* line;
  bool valid;
  // Compared only when valid is true; the zeros in refused rows are filler. A single delay sets
  // both bounds, and a range with nothing before the "-" starts at 0.
  int prob, min_ms, max_ms;
};

// Text without digits reads as 0, and "#" does not hide a rule here. The length limits act
// differently: a probability or lower bound of 32 characters refuses the line, but an upper bound
// is cut to 31, so the one ending in 29 loses its 9 and gives 2. The last digit of the
// 64-character delay 0...057 goes the same way, leaving 5. With 62 blanks before 12, the cut
// leaves only the 1; trimming first would have given 12.
const RuleCase kRules[] = {
    {"prob=50, delay=100", true, 50, 100, 100},
    {"prob=50, delay=100-200", true, 50, 100, 200},
    {"(prob=30, delay=100-250)", true, 30, 100, 250},
    {"prob=50, delay=-200", true, 50, 0, 200},
    {"prob=50, delay=200-100", false, 0, 0, 0},
    {"prob=0, delay=10", true, 0, 10, 10},
    {"prob=100, delay= 7 ms ", true, 100, 7, 7},
    {"prob=101, delay=10", false, 0, 0, 0},
    {"prob=-1, delay=10", false, 0, 0, 0},
    {"prob=50 delay=10", false, 0, 0, 0},
    {"delay=10, prob=50", false, 0, 0, 0},
    {"prob=50, delay10", false, 0, 0, 0},
    {"prob=50, x=1, delay=10", true, 50, 10, 10},
    {"# prob=10, delay=5", true, 10, 5, 5},
    {"prob=abc, delay=", true, 0, 0, 0},
    {"prob=5, delay=214748364", true, 5, 214748364, 214748364},
    {"prob=5, delay=214748365", false, 0, 0, 0},
    {"prob=5, delay=1-214748365", false, 0, 0, 0},
    {"prob=4294967346, delay=1", false, 0, 0, 0},                          // would wrap to 50
    {"prob=0000000000000000000000000000050, delay=1", true, 50, 1, 1},     // 31 characters
    {"prob=00000000000000000000000000000050, delay=1", false, 0, 0, 0},    // 32 characters
    {"prob=5, delay=0000000000000000000000000000001-2", true, 5, 1, 2},    // 31 characters
    {"prob=5, delay=00000000000000000000000000000001-2", false, 0, 0, 0},  // 32 characters
    {"prob=5, delay=1-00000000000000000000000000000029", true, 5, 1, 2},   // cut at 31
    // The delay text is cut at 63 characters before it is trimmed.
    {"prob=5, delay=0000000000000000000000000000000000000000000000000000000000000057", true, 5, 5,
     5},
    {"prob=5, delay=                                                              12", true, 5, 1,
     1},
    {"prob=5, delay=7) -9", true, 5, 7, 7},  // cut at ")" before the "-" is looked for
};

class EmulatorConfigRules : public EmulatorConfig, public testing::WithParamInterface<RuleCase> {};

TEST_P(EmulatorConfigRules, LineGivesTheRuleOrTheInvalidRuleMessage) {
  const RuleCase& c = GetParam();
  // The section line is needed because rules before any section are ignored without a message.
  const Parsed p = Parse(std::string("[127.0.0.1:15000]\n") + c.line + "\n", emu_);
  // Holds for refused lines too: a malformed rule is reported and skipped, and the parse still
  // succeeds.
  ASSERT_EQ(0, p.result) << p.err;
  const emulator_endpoint& ep = emu_->endpoints[0];
  if (!c.valid) {
    // The message quotes the line without its surrounding blanks. Only trailing ones are removed
    // here, so a refused row that began with a blank would need more.
    std::string trimmed = c.line;
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ("Invalid rule format: " + trimmed + "\n", p.err);
    EXPECT_EQ(0, ep.rule_count);
    return;
  }
  EXPECT_EQ("", p.err);
  ASSERT_EQ(1, ep.rule_count);
  EXPECT_EQ(c.prob, ep.rules[0].prob);
  EXPECT_EQ(c.min_ms, ep.rules[0].min_delay_ms);
  EXPECT_EQ(c.max_ms, ep.rules[0].max_delay_ms);
  // With a single rule stored, the endpoint's total must equal that rule's probability.
  EXPECT_EQ(c.prob, ep.total_prob);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorConfigRules, testing::ValuesIn(kRules));

TEST_F(EmulatorConfig, EndpointRecordsHoldAddressesInNetworkOrderAndNoSocket) {
  ASSERT_EQ(0, Parse("[10.0.0.2:15000 (to host B)]\n[10.0.0.3:4000]\n", emu_).result);
  ASSERT_EQ(2, emu_->endpoint_count);
  const emulator_endpoint& a = emu_->endpoints[0];
  EXPECT_EQ(AF_INET, a.listen_addr.sin_family);
  EXPECT_EQ(htons(15000), a.listen_addr.sin_port);
  EXPECT_EQ(htonl(0x0a000002), a.listen_addr.sin_addr.s_addr);
  EXPECT_EQ(htons(5000), a.forward_addr.sin_port);
  EXPECT_EQ(a.listen_addr.sin_addr.s_addr, a.forward_addr.sin_addr.s_addr);
  // The state began zeroed and 0 is a valid descriptor, so the reader has to store -1 itself to
  // mark that no socket is open.
  EXPECT_EQ(-1, a.sock);
  EXPECT_EQ(htons(4000), emu_->endpoints[1].forward_addr.sin_port);
}

TEST_F(EmulatorConfig, TenRulesPerEndpointAndInvalidOnesDoNotCount) {
  // Placed first, so that if it took up a slot, the tenth valid rule below would become the
  // eleventh and fail the parse.
  std::string text = "[127.0.0.1:15000]\nprob=5 delay=1\n";  // invalid: no comma
  for (int i = 0; i < 10; ++i) text += "prob=1, delay=1\n";
  Parsed p = Parse(text, emu_);
  EXPECT_EQ(0, p.result);
  EXPECT_EQ(10, emu_->endpoints[0].rule_count);
  EXPECT_EQ("Invalid rule format: prob=5 delay=1\n", p.err);

  // Once ten are stored, any line holding "prob=" ends the parse, malformed or not.
  memset(emu_, 0, sizeof *emu_);
  p = Parse(text + "prob=oops\n[127.0.0.1:15001]\n", emu_);
  EXPECT_EQ(-1, p.result);
  EXPECT_EQ("Invalid rule format: prob=5 delay=1\nToo many rules for endpoint, maximum is 10\n",
            p.err);
  // Neither a line for port 15001 nor a summary appears: the parse stopped before that section.
  EXPECT_EQ("[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n", p.out);
}

TEST_F(EmulatorConfig, HundredEndpointsAtMost) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "[127.0.0.1:" + std::to_string(20000 + i) + "]\n";
  Parsed p = Parse(text, emu_);
  EXPECT_EQ(0, p.result);
  EXPECT_EQ(100, emu_->endpoint_count);
  // Two lines for each of the 100 endpoints, one Forwarding and one summary.
  EXPECT_EQ(200, lagbox_test::CountOf(p.out, "[CONFIG] "));

  memset(emu_, 0, sizeof *emu_);
  // The extra section is malformed as well, yet the error is about the count: the limit is checked
  // before the address is read.
  p = Parse(text + "[not even checked]\n", emu_);
  EXPECT_EQ(-1, p.result);
  EXPECT_EQ("Too many endpoints, maximum is 100\n", p.err);
  EXPECT_EQ(100, emu_->endpoint_count);
}

// Lines longer than the 1023 characters read at a time. A comment stays one to its end, so a
// rule in it stays commented out; any other line is read in pieces, each a line of its own.
struct LongLineCase {
  const char* name;
  std::string lines;  // after the section line
  int rules;          // stored for the section
  int total_prob;
};

// Must stay defined above kLongLines, which is built from both strings: within one source file
// such objects are initialized in order of definition.
const std::string kRule = "prob=5, delay=1\n";
// Its 90 percent makes a leak visible: one such rule read beside kRule gives a total of 95 instead
// of 5, and two exceed 100 and fail the parse.
const std::string kCommentedRule = "; prob=90, delay=0";

// The lengths place the piece borders. ";" and 1022 characters fill the first piece exactly, so in
// the first row the second piece begins with "prob=90", which looks like a rule of its own. With
// 1500 blanks the first piece is entirely blank and the ";" comes after 477 more in the second. In
// the last row the first piece is all "x", the second is ";" with 1022 "y", and the third holds
// the rule that counts.
const LongLineCase kLongLines[] = {
    {"a rule after the first piece of a comment stays commented out",
     ";" + std::string(1022, 'x') + "prob=90, delay=0\n" + kRule, 1, 5},
    {"every piece of a long comment is skipped, and the next line is read",
     ";" + std::string(5000, 'x') + kCommentedRule + std::string(2000, '-') + kCommentedRule +
         "\n" + kRule,
     1, 5},
    {"a comment of exactly 1023 characters does not swallow the next line",
     ";" + std::string(1022, 'x') + "\n" + kRule, 1, 5},
    {"a comment of 1022 characters, then a rule", ";" + std::string(1021, 'x') + "\n" + kRule, 1,
     5},
    {"a comment after more than 1023 blanks is a comment to its end",
     std::string(1500, ' ') + ";" + std::string(2000, 'x') + kCommentedRule + "\n" + kRule, 1, 5},
    {"a NUL byte inside a long comment does not end it",
     ";a" + std::string(1, '\0') + std::string(1100, 'x') + kCommentedRule + "\n" + kRule, 1, 5},
    {"a long comment at the end of the file without a newline",
     kRule + ";" + std::string(3000, 'x') + kCommentedRule, 1, 5},
    {"a long rule line is read in pieces: the piece holding the rule counts",
     std::string(1023, 'x') + "prob=5, delay=1\n" + std::string(3000, ' ') + "\n", 1, 5},
    {"a piece of a long rule line that begins with ; hides only itself",
     std::string(1023, 'x') + ";" + std::string(1022, 'y') + "prob=7, delay=1\n", 1, 7},
};

// Without this, gtest would print a row as raw bytes. It is found through the type's namespace, so
// it must stay in the same one as LongLineCase.
void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class EmulatorConfigLongLines : public EmulatorConfig,
                                public testing::WithParamInterface<LongLineCase> {};

TEST_P(EmulatorConfigLongLines, CommentsStayCommentsToTheirEnd) {
  const LongLineCase& c = GetParam();
  const Parsed p = Parse("[127.0.0.1:15000]\n" + c.lines, emu_);
  EXPECT_EQ(0, p.result) << c.name;
  EXPECT_EQ("", p.err) << c.name;
  EXPECT_EQ(c.rules, emu_->endpoints[0].rule_count) << c.name;
  EXPECT_EQ(c.total_prob, emu_->endpoints[0].total_prob) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorConfigLongLines, testing::ValuesIn(kLongLines));

TEST_F(EmulatorConfig, NullArgumentsFailQuietly) {
  // parse_emulator_config takes no streams to inspect, so the process's own stderr is captured to
  // show that nothing was printed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, parse_emulator_config(nullptr, emu_));
  // /dev/null can be opened, which leaves the null state as the only reason to fail.
  EXPECT_EQ(-1, parse_emulator_config("/dev/null", nullptr));
  EXPECT_EQ(-1, parse_emulator_config_stream(nullptr, stdout, stderr, emu_));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// The program itself: arguments, banner, parse failures and exit statuses.
const char* const kBanner =
    "Network Emulator for haldo net_debug mode\n"
    "=========================================\n";

TEST(EmulatorProgram, UsageForAnyOtherNumberOfArguments) {
  // The lines carry the invocation name the program was started under.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"./emu"}, std::vector<std::string>{"/opt/x/lb", "a", "b"}}) {
    lagbox_test::LagboxRun run;
    ASSERT_TRUE(run.Start(argv));
    EXPECT_EQ(1, run.WaitExit());
    // Not even the banner is printed: the argument count is checked before it.
    EXPECT_EQ("", run.Stdout());
    EXPECT_EQ("Usage: " + argv[0] + " <config_file>\nExample: " + argv[0] + " lagbox.conf\n",
              run.Stderr());
  }
}

TEST(EmulatorProgram, ConfigurationFailuresExitWithStatus1) {
  struct Case {
    const char* text;  // nullptr: the file does not exist
    std::string out;
    std::string err;
  };
  // A failed parse gives two error lines, the reader's own and then the program's. The file
  // without sections parses successfully, so only the missing endpoints are reported.
  const Case cases[] = {
      {nullptr, kBanner,
       "Failed to open config file: /nonexistent/lagbox.conf\nFailed to parse configuration\n"},
      {"; nothing but a comment\nprob=50, delay=1\n", kBanner, "No endpoints configured\n"},
      {"[127.0.0.1:15000]\n[127.0.0.1:70000]\n",
       std::string(kBanner) +
           "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n",
       "Invalid endpoint format: 127.0.0.1:70000\nFailed to parse configuration\n"},
  };
  for (const Case& c : cases) {
    // Created even for the missing-file case, where it goes unused. It is declared before the run,
    // so it outlives the process that reads it.
    lagbox_test::TempFile file(c.text != nullptr ? c.text : "");
    const std::string path = c.text != nullptr ? file.path() : "/nonexistent/lagbox.conf";
    lagbox_test::LagboxRun run;
    ASSERT_TRUE(run.Start({"lagbox", path}));
    EXPECT_EQ(1, run.WaitExit());
    EXPECT_EQ(c.out, run.Stdout());
    EXPECT_EQ(c.err, run.Stderr());
  }
}

}  // namespace
