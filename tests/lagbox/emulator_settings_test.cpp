// The settings lines of the configuration file ("name = value"), whole lines whatever their
// length, what --check prints, and the program's options: usage errors, --help, --version,
// --check, and the example files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator_config.h"
#include "lagbox_test_support.h"

namespace {

using lagbox_test::Parse;
using lagbox_test::Parsed;

// Fixture for the tests that call the parser in-process. It owns one emulator_state; Run() parses
// a text into it and S() reads back the settings of an endpoint.
class Settings : public testing::Test {
 protected:
  // The state comes from calloc, so it has to go back through free rather than delete.
  ~Settings() override { free(emu_); }
  // Clearing the state first lets a test call Run() again without endpoints or rules left over
  // from the call before. The state is reused in place, so a reference taken from S() shows the
  // new parse afterwards.
  Parsed Run(const std::string& text) {
    memset(emu_, 0, sizeof *emu_);
    return Parse(text, emu_);
  }
  // The index is not checked against endpoint_count, so the text parsed must hold at least
  // endpoint + 1 sections.
  const emulator_settings& S(int endpoint = 0) const { return emu_->endpoints[endpoint].settings; }
  emulator_state* emu_ = static_cast<emulator_state*>(calloc(1, sizeof(emulator_state)));
};

const char kSection[] = "[127.0.0.1:15000]\n";

// One accepted settings line. The bit does double duty: it is the whole mask expected in the given
// field, and it picks the field that value is compared with.
struct ValueCase {
  const char* line;
  unsigned bit;
  double value;       // rate in bit/s, a percentage, mtu, queue, order_keep
  // The default lets the rows with a single value leave this out.
  double second = 0;  // loss_burst: R
};

// The rows fix the accepted forms: blanks or tabs around "=" are optional, units ignore case and
// are decimal, "%" may be left off, and a ";" ends the value. For example ".5kbit ; half a
// kilobit" is 0.5 * 1000 = 500 bit/s. The limits themselves are accepted, such as 1 and 65507 for
// mtu.
const ValueCase kValues[] = {
    {"rate = 10mbit", EMULATOR_SET_RATE, 10e6},
    {"rate=1.5Mbit", EMULATOR_SET_RATE, 1.5e6},
    {"rate = 64 kbit", EMULATOR_SET_RATE, 64e3},
    {"rate = 2GBIT", EMULATOR_SET_RATE, 2e9},
    {"rate = 800bit", EMULATOR_SET_RATE, 800},
    {"rate = .5kbit ; half a kilobit", EMULATOR_SET_RATE, 500},
    {"queue = 1", EMULATOR_SET_QUEUE, 1},
    {"queue = 1000000", EMULATOR_SET_QUEUE, 1000000},
    {"duplicate = 0.5%", EMULATOR_SET_DUPLICATE, 0.5},
    {"duplicate = 100", EMULATOR_SET_DUPLICATE, 100},
    {"corrupt = 0 %", EMULATOR_SET_CORRUPT, 0},
    {"corrupt\t=\t12.25%", EMULATOR_SET_CORRUPT, 12.25},
    {"loss_burst = 1%, 25%", EMULATOR_SET_LOSS_BURST, 1, 25},
    {"loss_burst=0.5 %,100", EMULATOR_SET_LOSS_BURST, 0.5, 100},
    {"mtu = 1", EMULATOR_SET_MTU, 1},
    {"mtu = 65507", EMULATOR_SET_MTU, 65507},
    {"order = keep", EMULATOR_SET_ORDER, 1},
    {"order = any ; the default", EMULATOR_SET_ORDER, 0},
};

// WithParamInterface is used instead of TestWithParam because Settings already derives from
// testing::Test, and a second copy of that base would be ambiguous.
class SettingValues : public Settings, public testing::WithParamInterface<ValueCase> {};

TEST_P(SettingValues, LineSetsTheValue) {
  const ValueCase& c = GetParam();
  // The blanks put around the line check that indentation and trailing space do not become part of
  // the name or the value.
  const Parsed p = Run(std::string(kSection) + "  " + c.line + "  \n");
  ASSERT_EQ(0, p.result) << p.err;
  // A queue row is the one kind that warns here, because the file it is put in has no rate. Any
  // other row must leave standard error empty.
  EXPECT_EQ(c.bit == EMULATOR_SET_QUEUE
                ? "Warning: line 2: queue has no effect without rate (endpoint 127.0.0.1:15000)\n"
                : "",
            p.err);
  const emulator_settings& s = S();
  // The whole mask is compared, not just one bit, so a line that also marked some other setting as
  // given would fail.
  EXPECT_EQ(c.bit, s.given);
  switch (c.bit) {
    case EMULATOR_SET_RATE:
      EXPECT_DOUBLE_EQ(c.value, s.rate_bps);
      break;
    case EMULATOR_SET_QUEUE:
      EXPECT_EQ(c.value, s.queue);
      break;
    case EMULATOR_SET_DUPLICATE:
      EXPECT_DOUBLE_EQ(c.value, s.duplicate_pct);
      break;
    case EMULATOR_SET_CORRUPT:
      EXPECT_DOUBLE_EQ(c.value, s.corrupt_pct);
      break;
    case EMULATOR_SET_LOSS_BURST:
      EXPECT_DOUBLE_EQ(c.value, s.loss_enter_pct);
      EXPECT_DOUBLE_EQ(c.second, s.loss_leave_pct);
      break;
    case EMULATOR_SET_MTU:
      EXPECT_EQ(c.value, s.mtu);
      break;
    // "order = any" stores 0, the same as a zeroed state, so it is the given bit checked above
    // that shows the line was read.
    case EMULATOR_SET_ORDER:
      EXPECT_EQ(c.value, s.order_keep);
      break;
    // A row whose bit has no case above would otherwise compare no value and still pass.
    default:
      FAIL();
  }
  // The rules and the summary lines are those of a file without the setting.
  EXPECT_EQ(0, emu_->endpoints[0].rule_count);
  // The forward port in net_debug mode is the listen port less 10000: 15000 becomes 5000.
  EXPECT_EQ(
      "[CONFIG] Forwarding 127.0.0.1:15000 -> 127.0.0.1:5000 (net_debug mode)\n"
      "[CONFIG] Endpoint 127.0.0.1:15000 has 0 rules (total prob=0%)\n",
      p.out);
}

// The rows get their index as test name, such as Cases/SettingValues.LineSetsTheValue/0, so a row
// inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Cases, SettingValues, testing::ValuesIn(kValues));

struct BadCase {
  const char* line;  // the third line of the file
  // The complete text expected on standard error, final newline included.
  const char* err;
};

// Several rows sit just past a limit: 1000001 for queue, 65508 for mtu, 100.5 for a percentage.
// The rate has two messages for a wrong form: "5 furlong" has a number and a word, so the unit is
// blamed, while "10" and "mbit" lack one of the two parts. The quoted value is what remains after
// the blanks are trimmed, which for "rate =" is nothing.
const BadCase kBad[] = {
    {"rate = 5 furlong",
     "Invalid rate on line 3: '5 furlong' (the unit must be bit, kbit, mbit or gbit)\n"},
    {"rate = 10", "Invalid rate on line 3: '10' (a number and a unit: bit, kbit, mbit or gbit)\n"},
    {"rate = mbit",
     "Invalid rate on line 3: 'mbit' (a number and a unit: bit, kbit, mbit or gbit)\n"},
    {"rate = 0mbit", "Invalid rate on line 3: '0mbit' (at least 1bit)\n"},
    {"rate = 1.5.2mbit",
     "Invalid rate on line 3: '1.5.2mbit' (a number and a unit: bit, kbit, mbit or gbit)\n"},
    {"rate =", "Invalid rate on line 3: '' (a number and a unit: bit, kbit, mbit or gbit)\n"},
    {"queue = 0", "Invalid queue on line 3: '0' (a whole number of datagrams from 1 to 1000000)\n"},
    {"queue = 1000001",
     "Invalid queue on line 3: '1000001' (a whole number of datagrams from 1 to 1000000)\n"},
    {"queue = 5 datagrams",
     "Invalid queue on line 3: '5 datagrams' (a whole number of datagrams from 1 to 1000000)\n"},
    {"duplicate = 100.5%", "Invalid duplicate on line 3: '100.5%' (a percentage from 0 to 100)\n"},
    {"duplicate = -1%", "Invalid duplicate on line 3: '-1%' (a percentage from 0 to 100)\n"},
    {"corrupt = 5%%", "Invalid corrupt on line 3: '5%%' (a percentage from 0 to 100)\n"},
    {"loss_burst = 5%",
     "Invalid loss_burst on line 3: '5%' (two percentages from 0 to 100, P%, R%)\n"},
    {"loss_burst = 5%, 101%",
     "Invalid loss_burst on line 3: '5%, 101%' (two percentages from 0 to 100, P%, R%)\n"},
    {"mtu = 0", "Invalid mtu on line 3: '0' (a whole number of bytes from 1 to 65507)\n"},
    {"mtu = 65508", "Invalid mtu on line 3: '65508' (a whole number of bytes from 1 to 65507)\n"},
    {"order = random", "Invalid order on line 3: 'random' (any or keep)\n"},
};

class SettingErrors : public Settings, public testing::WithParamInterface<BadCase> {};

TEST_P(SettingErrors, BadValueFailsTheParseNamingLineAndSetting) {
  const BadCase& c = GetParam();
  const Parsed p = Run(std::string("; line 1\n") + kSection + c.line + "\nprob=1, delay=1\n");
  EXPECT_EQ(-1, p.result);
  EXPECT_EQ(c.err, p.err);
  EXPECT_EQ(0, emu_->endpoints[0].rule_count);  // the parse stopped at the setting
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingErrors, testing::ValuesIn(kBad));

TEST_F(Settings, WarningsNameTheLineAndTheParseGoesOn) {
  const Parsed p =
      Run("rate = 1mbit\n"            // 1: before the first section
          "\n"                        // 2
          "[127.0.0.1:15000]\n"       // 3
          "; a comment\n"             // 4
          "mtu = 1000\n"              // 5
          "colour = blue ; a note\n"  // 6: unknown
          "mtu = 1200\n"              // 7: again, the last stands
          "[127.0.0.1:15001]\n"       // 8
          "queue = 7\n"               // 9: no rate here
          "[127.0.0.1:15002]\n"       // 10
          "queue = 8\n"               // 11
          "rate = 1kbit\n");          // 12
  // Warnings alone leave the result at 0; a known setting with a bad value is what makes it -1.
  EXPECT_EQ(0, p.result);
  EXPECT_EQ(
      "Warning: line 1: setting 'rate' before the first section ignored\n"
      "Warning: line 6: unknown setting 'colour' ignored\n"
      "Warning: line 7: mtu set again for endpoint 127.0.0.1:15000; the last value stands\n"
      "Warning: line 9: queue has no effect without rate (endpoint 127.0.0.1:15001)\n",
      p.err);
  // Setting mtu twice marks the same bit again, and the unknown "colour" marks none.
  EXPECT_EQ(EMULATOR_SET_MTU, S(0).given);
  EXPECT_EQ(1200, S(0).mtu);
  // A queue without rate is warned about but still stored.
  EXPECT_EQ(7, S(1).queue);
  // In this section queue stands before rate and no warning is expected, so the check for a
  // missing rate cannot be made at the queue line itself; it has to wait for the rest of the
  // section.
  EXPECT_EQ(8, emulator_queue_limit(&S(2)));
  // Value-initialised, so its queue field is 0. The limit must therefore come from the missing
  // queue bit in given, not from the stored number.
  emulator_settings rate_only{};
  rate_only.given = EMULATOR_SET_RATE;
  EXPECT_EQ(1000, emulator_queue_limit(&rate_only));  // the default queue
}

TEST_F(Settings, OnlyLinesWithoutProbAreSettingsAndOtherFormsAreIgnored) {
  // The first setting-like line holds "prob=" and so takes the path for rules, where a bad line is
  // reported and skipped without failing the parse. The next three produce no message at all.
  const Parsed p = Run(std::string(kSection) +
                       "rate = 1mbit, prob=5\n"  // holds "prob=": a rule, and a bad one
                       "# mtu = 100\n"           // not a name: ignored as before
                       "mtu: 100\n"              // no "=": ignored
                       "2mtu = 100\n"            // a name does not start with a digit
                       "prob=50, delay=10 ; order = keep\n");
  EXPECT_EQ(0, p.result);
  EXPECT_EQ("Invalid rule format: rate = 1mbit, prob=5\n", p.err);
  // This also covers the last line: "order = keep" stands after the ";" and must be dropped with
  // the comment, or its bit would show here.
  EXPECT_EQ(0u, S().given);
  ASSERT_EQ(1, emu_->endpoints[0].rule_count);
  EXPECT_EQ(10, emu_->endpoints[0].rules[0].min_delay_ms);
}

// Lines are read whole: a long line means what it would mean short.
TEST_F(Settings, LongLinesAreReadWhole) {
  // Long enough on its own to carry whatever follows it past 1023 characters.
  const std::string pad(1500, ' ');
  // In the first rule, "prob=5, " and the filler take 8 + 1100 = 1108 characters before the delay.
  // In the second, the filler hides another rule at a similar depth, which a reader working in
  // pieces would take for a line of its own.
  const Parsed p = Run(std::string(kSection) + "prob=5, " + std::string(1100, 'x') +
                       " delay=7\n" +  // delay past 1023
                       "prob=6, delay=2 " + std::string(1100, 'y') + "prob=9, delay=3\n" +
                       "[127.0.0.1:15001" + pad + "(a long label)]\n" +  // a section past 1023
                       "prob=20, delay=1\n" + "mtu" + pad + "= 900\n" +
                       "colour = " + std::string(3000, 'z') + "\n");  // line 7
  EXPECT_EQ(0, p.result) << p.err;
  EXPECT_EQ("Warning: line 7: unknown setting 'colour' ignored\n", p.err);
  // An assertion that stops the test, since the checks below index both endpoints.
  ASSERT_EQ(2, emu_->endpoint_count);
  const emulator_endpoint& first = emu_->endpoints[0];
  ASSERT_EQ(2, first.rule_count);  // the piece holding "prob=9" is no rule of its own
  EXPECT_EQ(7, first.rules[0].min_delay_ms);
  EXPECT_EQ(6, first.rules[1].prob);
  // 5 + 6 = 11; counting the hidden "prob=9" would give 20.
  EXPECT_EQ(11, first.total_prob);
  const emulator_endpoint& second = emu_->endpoints[1];
  // sin_port is kept in network byte order, so the expected port is converted before the
  // comparison.
  EXPECT_EQ(htons(15001), second.listen_addr.sin_port);
  EXPECT_EQ(1, second.rule_count);  // its rule joins it, not the endpoint before
  EXPECT_EQ(900, second.settings.mtu);
}

TEST_F(Settings, CheckPrintsEveryEndpointsRulesAndSettings) {
  // The four sections cover a full set of settings, no settings or rules at all, a queue without
  // rate, and an explicit "order = any". None of them gives both a rate and no queue except the
  // first, which must show the default queue.
  ASSERT_EQ(0, Run("[127.0.0.1:15000]\nprob=70, delay=5-20\nprob=20, delay=80\n"
                   "rate = 1500kbit\nloss_burst = 2%, 25%\nduplicate = 0.5%\ncorrupt = 1%\n"
                   "mtu = 1400\norder = keep\n"
                   "[127.0.0.1:9401]\n"
                   "[127.0.0.1:9402]\nqueue = 3\n"
                   "[127.0.0.1:9403]\nrate = 64kbit\nqueue = 10\norder = any\n")
                   .result);
  const std::string text = lagbox_test::CheckText(emu_);
  // Values are printed in a normal form rather than as written: 1500kbit becomes 1.5mbit, and the
  // single delay 80 becomes the range 80-80. "order = any" is printed although it is the default,
  // because it was given.
  EXPECT_EQ(
      "[CHECK] Endpoint 127.0.0.1:15000 rule 1: prob=70%, delay=5-20 ms\n"
      "[CHECK] Endpoint 127.0.0.1:15000 rule 2: prob=20%, delay=80-80 ms\n"
      "[CHECK] Endpoint 127.0.0.1:15000 settings: rate = 1.5mbit, queue = 1000 (default); "
      "loss_burst = 2%, 25%; duplicate = 0.5%; corrupt = 1%; mtu = 1400; order = keep\n"
      "[CHECK] Endpoint 127.0.0.1:9401 settings: none\n"
      "[CHECK] Endpoint 127.0.0.1:9402 settings: queue = 3 (no effect without rate)\n"
      "[CHECK] Endpoint 127.0.0.1:9403 settings: rate = 64kbit, queue = 10; order = any\n"
      "[CHECK] Configuration OK\n",
      text);
}

// ---- The program's options ---------------------------------------------------------------

const char kBanner[] =
    "Network Emulator for haldo net_debug mode\n"
    "=========================================\n";

struct UsageCase {
  std::vector<std::string> args;  // after argv[0]
  const char* problem;            // the first line of standard error, after "lb: "
};

// The seed limit is 2^32 - 1 = 4294967295, so 4294967296 is the first value refused. The argument
// after "--seed" is taken as its value even when it starts with "-", so "-1" is reported as a bad
// number and not as an unknown option. An option placed after the file counts as a second file.
const UsageCase kUsage[] = {
    {{"--bogus", "x.conf"}, "unknown option '--bogus'"},
    {{"-q", "x.conf"}, "unknown option '-q'"},
    {{"--quiet"}, "no configuration file given"},
    {{"--seed"}, "a value is missing after '--seed'"},
    {{"--seed", "-1", "x.conf"}, "--seed takes a whole number from 0 to 4294967295, not '-1'"},
    {{"--seed", "4294967296", "x.conf"},
     "--seed takes a whole number from 0 to 4294967295, not '4294967296'"},
    {{"--seed=12x", "x.conf"}, "--seed takes a whole number from 0 to 4294967295, not '12x'"},
    {{"--stats", "0", "x.conf"}, "--stats takes seconds from 0.01 to 86400, not '0'"},
    {{"--stats", "1s", "x.conf"}, "--stats takes seconds from 0.01 to 86400, not '1s'"},
    {{"--stats", "86401", "x.conf"}, "--stats takes seconds from 0.01 to 86400, not '86401'"},
    {{"--quiet=1", "x.conf"}, "this option takes no value: '--quiet=1'"},
    {{"--quiet", "a.conf", "b.conf"},
     "one configuration file only, options before it; unexpected 'b.conf'"},
    {{"x.conf", "--quiet"}, "one configuration file only, options before it; unexpected '--quiet'"},
};

// The options are tested on a real process, so this needs no parser state and can use
// TestWithParam directly.
class LagboxUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(LagboxUsage, WrongOptionGivesAUsageMessageAndStatus1) {
  // The program is started under the name "lb", and the messages below must carry that name: they
  // take it from argv[0] and not from a fixed string.
  std::vector<std::string> argv{"lb"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  lagbox_test::LagboxRun run;
  ASSERT_TRUE(run.Start(argv));
  // Waiting for the exit first means that the output compared below can no longer grow.
  EXPECT_EQ(1, run.WaitExit());
  // A usage error comes before the banner, so standard output stays empty.
  EXPECT_EQ("", run.Stdout());
  EXPECT_EQ(std::string("lb: ") + GetParam().problem +
                "\nUsage: lb [--seed N] [--quiet] [--stats SECONDS] [--reload] [--check] "
                "<config_file>\nTry 'lb --help' for more.\n",
            run.Stderr());
}

INSTANTIATE_TEST_SUITE_P(Cases, LagboxUsage, testing::ValuesIn(kUsage));

TEST(LagboxOptions, HelpNamesEveryOptionAndSettingAndVersionPrintsOne) {
  for (const char* flag : {"--help", "-h"}) {
    lagbox_test::LagboxRun run;
    ASSERT_TRUE(run.Start({"lagbox", flag}));
    EXPECT_EQ(0, run.WaitExit());
    const std::string out = run.Stdout();
    EXPECT_EQ("", run.Stderr());
    for (const char* word : {"--seed N", "--quiet", "--stats SECONDS", "--reload", "--check",
                             "--help", "--version", "rate =", "queue =", "loss_burst =",
                             "duplicate =", "corrupt =", "mtu =", "order =", "prob=P"}) {
      EXPECT_NE(std::string::npos, out.find(word)) << word;
    }
  }
  lagbox_test::LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", "--version"}));
  EXPECT_EQ(0, run.WaitExit());
  // regex_match has to cover the whole output, so an extra line or a missing final newline fails.
  EXPECT_TRUE(std::regex_match(run.Stdout(), std::regex(R"(lagbox [0-9]+\.[0-9]+\.[0-9]+\n)")))
      << run.Stdout();
}

TEST(LagboxOptions, CheckParsesPrintsAndBindsNothing) {
  // The endpoint's port is held by this test: a start would fail to bind it.
  const int held = lagbox_test::BindUdp(lagbox_test::FreePort(2000, 9999, 0));  // direct
  ASSERT_GE(held, 0);
  const std::string port = std::to_string(lagbox_test::PortOf(held));
  lagbox_test::TempFile config("[127.0.0.1:" + port + "]\nprob=100, delay=0\nmtu = 512\n");
  lagbox_test::LagboxRun run;
  ASSERT_TRUE(run.Start({"lagbox", "--check", config.path()}));
  EXPECT_EQ(0, run.WaitExit());
  // In direct mode the same port stands on both sides of the arrow, without the shift by 10000
  // seen in net_debug mode.
  EXPECT_EQ(std::string(kBanner) + "[CONFIG] Forwarding 127.0.0.1:" + port +
                " -> 127.0.0.1:" + port + " (direct)\n[CONFIG] Endpoint 127.0.0.1:" + port +
                " has 1 rules (total prob=100%)\n[CHECK] Endpoint 127.0.0.1:" + port +
                " rule 1: prob=100%, delay=0-0 ms\n[CHECK] Endpoint 127.0.0.1:" + port +
                " settings: mtu = 512\n[CHECK] Configuration OK\n",
            run.Stdout());
  EXPECT_EQ("", run.Stderr());
  // Closed only now, so that the port stayed taken for the whole run of the program.
  close(held);
}

TEST(LagboxOptions, CheckOfABadFileFailsAsAStartWould) {
  struct Case {
    std::string text;
    std::string err;
  };
  // The two files fail at different stages: the first is refused by the parser, which adds the
  // general failure line, while the second parses but leaves no endpoint to run.
  const Case cases[] = {
      {"[127.0.0.1:15000]\nrate = fast\n",
       "Invalid rate on line 2: 'fast' (a number and a unit: bit, kbit, mbit or gbit)\n"
       "Failed to parse configuration\n"},
      {"; no endpoint\n", "No endpoints configured\n"},
  };
  for (const Case& c : cases) {
    lagbox_test::TempFile config(c.text);
    lagbox_test::LagboxRun run;
    // With --quiet given, the error text and the banner are still expected.
    ASSERT_TRUE(run.Start({"lagbox", "--check", "--quiet", config.path()}));
    EXPECT_EQ(1, run.WaitExit());
    EXPECT_EQ(c.err, run.Stderr());
    // A position of 0 means that the output begins with the banner; what follows it is left open.
    EXPECT_EQ(0, run.Stdout().find(kBanner));
  }
}

TEST(LagboxOptions, TheExampleFilesPassTheCheck) {
  for (const char* name : {"lagbox.conf", "lagbox-impaired.conf"}) {
    const std::string path = std::string(LAGBOX_EXAMPLES_DIR) + "/" + name;
    lagbox_test::LagboxRun run;
    ASSERT_TRUE(run.Start({"lagbox", "--check", path}));
    // Standard error goes into the failure message, since it holds the parser's reason for
    // refusing the example.
    EXPECT_EQ(0, run.WaitExit()) << name << "\n" << run.Stderr();
    EXPECT_EQ("", run.Stderr()) << name;
    EXPECT_NE(std::string::npos, run.Stdout().find("[CHECK] Configuration OK\n")) << name;
  }
  // The impaired example uses every setting, and a reader that knows only rules sees in it
  // the same rules: no setting line holds "prob=".
  const std::string text =
      lagbox_test::ReadFile(std::string(LAGBOX_EXAMPLES_DIR) + "/lagbox-impaired.conf");
  for (const char* name : {"rate", "queue", "loss_burst", "duplicate", "corrupt", "mtu", "order"}) {
    // The leading newline ties the name to the start of a line, so a mention inside a comment does
    // not count as use.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n") + name + " *="))) << name;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line,
                          std::regex("^(rate|queue|loss_burst|duplicate|corrupt|mtu|order) *="))) {
      // The parser takes a line holding "prob=" as a rule, whatever its start looks like, so even
      // a trailing comment with that text would turn a setting into a bad rule.
      EXPECT_EQ(std::string::npos, line.find("prob=")) << line;
    }
  }
}

}  // namespace
