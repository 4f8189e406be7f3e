/*
 * Checks which diagnostics the logger lets through and the exact text it writes for them. The
 * tests work on one global record, g_debug_config: a test sets it up, calls debug_should_output,
 * debug_output or a DEBUG_ macro, and compares the answer, the captured standard output or a
 * temporary file. Two gates are covered apart from each other: the filter, made of category mask,
 * global level and per-category slot, and the separate thresholds of console and file behind it.
 * Since the record is shared by the whole process, both fixtures zero it again after each test.
 */
#include <gtest/gtest.h>
#include <haldo/debug_config.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

// Every test starts from the zeroed record a process starts with.
struct Logger : testing::Test {
  void SetUp() override { g_debug_config = debug_config_t{}; }
  void TearDown() override {
    // Close before the record is zeroed, because the record holds the pointer needed to close the
    // stream. This also runs after a failed ASSERT.
    if (g_debug_config.file_output != nullptr) std::fclose(g_debug_config.file_output);
    g_debug_config = debug_config_t{};
  }

  static std::string ReadAll(FILE* file) {
    // A stream open for both reading and writing needs a flush or a reposition between the two.
    // The flush pushes out pending lines and the rewind starts reading at the first one;
    // afterwards the position is at the end again.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    return text;
  }
};

// With no category bit enabled even level NONE is refused, although it passes as soon as its
// category is enabled.
TEST_F(Logger, ZeroedRecordPassesNothing) {
  for (int level = DEBUG_LEVEL_NONE; level <= DEBUG_LEVEL_TRACE; ++level) {
    EXPECT_EQ(0, debug_should_output(static_cast<debug_level_t>(level), DEBUG_CATEGORY_ALL));
    EXPECT_EQ(0, debug_should_output(static_cast<debug_level_t>(level), DEBUG_CATEGORY_MEMORY));
  }
}

TEST_F(Logger, InitWritesTheDefaults) {
  // Dirty one slot first, so the loop below shows that init clears the slots and doesn't rely on a
  // zeroed record.
  g_debug_config.category_levels[3] = DEBUG_LEVEL_TRACE;
  debug_config_init();
  EXPECT_EQ(DEBUG_LEVEL_ERROR, debug_get_level());
  EXPECT_EQ(DEBUG_CATEGORY_ALL, g_debug_config.categories);
  for (debug_level_t slot_level : g_debug_config.category_levels) {
    EXPECT_EQ(DEBUG_LEVEL_NONE, slot_level);
  }
  EXPECT_EQ(1, g_debug_config.timestamp_enabled);
  EXPECT_EQ(1, g_debug_config.function_name_enabled);
  EXPECT_EQ(1, g_debug_config.file_line_enabled);
  EXPECT_EQ(nullptr, g_debug_config.output_file);
  EXPECT_EQ(nullptr, g_debug_config.file_output);
  // The file threshold is wider than the console's, yet by default the global level ERROR holds
  // back the finer levels before either one counts.
  EXPECT_EQ(DEBUG_LEVEL_TRACE, g_debug_config.file_level);
  EXPECT_EQ(DEBUG_LEVEL_INFO, g_debug_config.console_level);
  EXPECT_EQ(1, g_debug_config.console_enabled);
}

// One filter decision: the state to set up, the diagnostic to ask about and the expected answer.
// The last field has a default, so rows that don't care about the global level leave it out.
struct FilterCase {
  const char* name;
  debug_category_t enabled;
  int slot;  // -1: no per-category threshold set
  debug_level_t slot_level;
  debug_level_t level;
  debug_category_t category;
  int expected;
  debug_level_t global = DEBUG_LEVEL_ERROR;  // the global threshold; debug_config_init's unless set
};

// The rows amount to this: a level passes if it is at or below the global level or at or below the
// slot of its category. With global ERROR and slot 5 at DEBUG, a memory DEBUG passes; with global
// INFO and slot 5 at ERROR, INFO still passes and DEBUG doesn't. The slot is the number of the
// lowest bit in the diagnostic's mask: memory is 32, bit 5, and socket 8192, bit 13, so both
// together use slot 5 even when just socket is enabled.
const FilterCase kFilterCases[] = {
    {"errors of any category pass", DEBUG_CATEGORY_ALL, -1, DEBUG_LEVEL_NONE, DEBUG_LEVEL_ERROR,
     DEBUG_CATEGORY_CONTROL, 1},
    {"warnings do not", DEBUG_CATEGORY_ALL, -1, DEBUG_LEVEL_NONE, DEBUG_LEVEL_WARN,
     DEBUG_CATEGORY_CONTROL, 0},
    {"a slot adds detail to its category", DEBUG_CATEGORY_ALL, 5, DEBUG_LEVEL_DEBUG,
     DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_MEMORY, 1},
    {"but not beyond its own level", DEBUG_CATEGORY_ALL, 5, DEBUG_LEVEL_DEBUG, DEBUG_LEVEL_TRACE,
     DEBUG_CATEGORY_MEMORY, 0},
    {"nor to other categories", DEBUG_CATEGORY_ALL, 5, DEBUG_LEVEL_DEBUG, DEBUG_LEVEL_DEBUG,
     DEBUG_CATEGORY_SOCKET, 0},
    {"a slot never hides what the global level passes", DEBUG_CATEGORY_ALL, 5, DEBUG_LEVEL_NONE,
     DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, 1},
    {"a slot below the global level hides nothing it passes", DEBUG_CATEGORY_ALL, 5,
     DEBUG_LEVEL_ERROR, DEBUG_LEVEL_INFO, DEBUG_CATEGORY_MEMORY, 1, DEBUG_LEVEL_INFO},
    {"nor lets more through than it", DEBUG_CATEGORY_ALL, 5, DEBUG_LEVEL_ERROR, DEBUG_LEVEL_DEBUG,
     DEBUG_CATEGORY_MEMORY, 0, DEBUG_LEVEL_INFO},
    {"category 0 never passes", DEBUG_CATEGORY_ALL, -1, DEBUG_LEVEL_NONE, DEBUG_LEVEL_ERROR,
     DEBUG_CATEGORY_NONE, 0},
    {"a disabled category never passes", DEBUG_CATEGORY_SOCKET, -1, DEBUG_LEVEL_NONE,
     DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, 0},
    {"several bits use the lowest one's slot", DEBUG_CATEGORY_ALL, 5, DEBUG_LEVEL_DEBUG,
     DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_MEMORY | DEBUG_CATEGORY_SOCKET, 1},
    {"the slot follows the diagnostic's mask, not the enabled part", DEBUG_CATEGORY_SOCKET, 13,
     DEBUG_LEVEL_DEBUG, DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_MEMORY | DEBUG_CATEGORY_SOCKET, 0},
    {"bits above 15 have no slot and pass by the global level", DEBUG_CATEGORY_ALL, -1,
     DEBUG_LEVEL_NONE, DEBUG_LEVEL_ERROR, debug_category_t{1} << 20, 1},
    {"level NONE passes whenever the category is enabled", DEBUG_CATEGORY_ALL, -1, DEBUG_LEVEL_NONE,
     DEBUG_LEVEL_NONE, DEBUG_CATEGORY_DUMP, 1},
    {"levels compare as unsigned numbers", DEBUG_CATEGORY_ALL, 0, static_cast<debug_level_t>(9),
     static_cast<debug_level_t>(7), DEBUG_CATEGORY_UASYNC, 1},
};

struct LogFilter : testing::TestWithParam<FilterCase> {
  void TearDown() override { g_debug_config = debug_config_t{}; }
};

TEST_P(LogFilter, Decides) {
  const FilterCase& c = GetParam();
  debug_config_init();
  g_debug_config.categories = c.enabled;
  // Written after init, which would reset it to ERROR.
  g_debug_config.level = c.global;
  // With -1 every slot keeps the NONE that init gave it, so the global level decides alone.
  if (c.slot >= 0) g_debug_config.category_levels[c.slot] = c.slot_level;
  EXPECT_EQ(c.expected, debug_should_output(c.level, c.category)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFilter, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& param) {
                           // The case names hold blanks and commas, which googletest doesn't
                           // accept in test names, so the index is used here and the name appears
                           // in the failure message.
                           return "Case" + std::to_string(param.index);
                         });

TEST_F(Logger, LineLayoutIsExact) {
  debug_config_init();
  g_debug_config.console_level = static_cast<debug_level_t>(7);  // admits the odd level too
  testing::internal::CaptureStdout();
  // debug_output doesn't ask the filter: the global level is still ERROR here, yet this INFO line
  // is expected. The filter belongs to the call-site macros.
  debug_output(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_SOCKET, "socket_platform_init", "socket_compat", 67,
               "POSIX socket subsystem ready");
  // Null function and file names drop both pieces even though their flags are on, leaving "7-x"
  // right after the category.
  debug_output(DEBUG_LEVEL_NONE, DEBUG_CATEGORY_MEMORY, nullptr, nullptr, 1, "%d-%s", 7, "x");
  debug_output(static_cast<debug_level_t>(7), DEBUG_CATEGORY_ALL, "f", "file", 2, "seven");
  const std::string out = testing::internal::GetCapturedStdout();
  // The seconds may start with 6, which leaves room for a leap second.
  const std::string stamp = R"(\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]-[0-9]{3}\.[0-9]{3}\] )";
  // regex_match has to cover the whole output, so an extra line or a stray blank fails too. The
  // category is printed as an unsigned decimal: all 64 bits set give 18446744073709551615.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          stamp +
          R"(\[INFO\] \[8192\] \(socket_compat:67\) socket_platform_init\(\) POSIX socket subsystem ready\n)" +
          stamp + R"(\[UNKNOWN\] \[32\] 7-x\n)" + stamp +
          R"(\[UNKNOWN\] \[18446744073709551615\] \(file:2\) f\(\) seven\n)")))
      << out;
}

TEST_F(Logger, DisabledPiecesAreLeftOut) {
  debug_config_init();
  g_debug_config.function_name_enabled = 0;
  testing::internal::CaptureStdout();
  debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_TUN, "fn", "mod", 3, "a");
  // Swap the two flags between the lines, so each line lacks exactly one piece and shows that they
  // are independent.
  g_debug_config.file_line_enabled = 0;
  g_debug_config.function_name_enabled = 1;
  debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_TUN, "fn", "mod", 3, "b");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[ERROR] [256] (mod:3) a\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[ERROR] [256] fn() b\n")) << out;
}

// The text of a line is cut to 4094 characters before its line feed.
TEST_F(Logger, LongLinesAreCutTo4094Characters) {
  debug_config_init();
  testing::internal::CaptureStdout();
  debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_TUN, nullptr, nullptr, 0, "%s", "");
  // An empty message leaves just the prefix and the line feed, so one less than the size is the
  // prefix length. The stamp has a fixed width, so this holds for the later lines too.
  const size_t prefix = testing::internal::GetCapturedStdout().size() - 1;

  // The two middle rows sit on either side of the limit. A message of 4094 - prefix fills the text
  // exactly and keeps its last character; one character more gives the same line size but loses
  // it.
  const struct {
    size_t message;
    size_t line;  // line feed included
    bool keeps_last;
  } cases[] = {
      {5000, 4095, false},
      {4094 - prefix, 4095, true},
      {4095 - prefix, 4095, false},
      {10, prefix + 11, true},
  };
  for (const auto& c : cases) {
    std::string message(c.message, 'm');
    // A distinct last character tells a complete message from a cut one of equal length.
    message.back() = 'Z';
    testing::internal::CaptureStdout();
    debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_TUN, nullptr, nullptr, 0, "%s", message.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(c.line, out.size()) << "message of " << c.message;
    EXPECT_EQ('\n', out.back());
    EXPECT_EQ(c.keeps_last, out[out.size() - 2] == 'Z') << "message of " << c.message;
  }
}

TEST_F(Logger, ConsoleAndFileApplyTheirOwnThresholds) {
  debug_config_init();
  FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  // Set the stream directly, since debug_enable_file_output would also turn the console off.
  // TearDown closes it.
  g_debug_config.file_output = file;

  testing::internal::CaptureStdout();
  debug_output(DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_MEMORY, "f", "m", 1, "debug line");
  debug_output(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_MEMORY, "f", "m", 2, "info line");
  g_debug_config.console_enabled = 0;
  debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, "f", "m", 3, "file only");
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string logged = ReadAll(file);

  EXPECT_EQ(std::string::npos, console.find("debug line")) << "console stays at INFO";
  EXPECT_NE(std::string::npos, console.find("info line"));
  EXPECT_EQ(std::string::npos, console.find("file only"));
  EXPECT_NE(std::string::npos, logged.find("debug line")) << "the file takes TRACE";
  EXPECT_NE(std::string::npos, logged.find("info line"));
  EXPECT_NE(std::string::npos, logged.find("file only"));
}

TEST_F(Logger, NothingIsWrittenWithoutConsoleOrFile) {
  debug_config_init();
  g_debug_config.console_enabled = 0;
  testing::internal::CaptureStdout();
  // ERROR clears both default thresholds, so the missing destinations are what keeps this line
  // from appearing.
  debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, "f", "m", 1, "nowhere");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// Counts how often a macro argument was really evaluated.
int evaluations = 0;
int Counted() { return ++evaluations; }

TEST_F(Logger, CallSiteFormsEvaluateArgumentsOnlyWhenTheFilterPasses) {
  evaluations = 0;
  testing::internal::CaptureStdout();
  // The record is still zeroed here, so a macro used before init must stay silent and leave its
  // argument alone.
  DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "silent %d", Counted());
  EXPECT_EQ(0, evaluations);

  debug_config_init();
  DEBUG_WARN(DEBUG_CATEGORY_CONFIG, "filtered %d", Counted());
  DEBUG_TRACE(DEBUG_CATEGORY_CONFIG, "filtered %d", Counted());
  EXPECT_EQ(0, evaluations);
  DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "counted %d", Counted());
  EXPECT_EQ(1, evaluations);
  const std::string out = testing::internal::GetCapturedStdout();
  // The macro supplies the file name without directory or extension, and the function is TestBody
  // because googletest puts the test's body in a method of that name.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(\[ERROR\] \[128\] \(debug_config_test:[0-9]+\) TestBody\(\) counted 1\n$)")))
      << out;
}

}  // namespace
