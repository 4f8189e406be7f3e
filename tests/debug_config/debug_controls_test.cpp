// The logger's run-time controls: setters, log file switching, log_dump, ip_to_str and the
// configuration string.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Several tests call this while the logger still has the file open, so they depend on each line
// being flushed as it is written. A file that can't be opened reads as empty text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the logger opens it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Test names from the cases' names: anything but letters and digits becomes '_'.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param_info) {
  // Names that differ just in punctuation would become equal, and googletest rejects duplicates,
  // so the names within a table must differ in their letters or digits.
  std::string name = param_info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Compares field by field with EXPECT, so one run reports every field that differs. The two
// pointers are compared as addresses: the same path text in another buffer counts as a difference.
void expect_same_config(const debug_config_t& want, const debug_config_t& got) {
  EXPECT_EQ(want.level, got.level);
  EXPECT_EQ(want.categories, got.categories);
  for (int slot = 0; slot < DEBUG_CATEGORY_SLOTS; ++slot) {
    EXPECT_EQ(want.category_levels[slot], got.category_levels[slot]) << "slot " << slot;
  }
  EXPECT_EQ(want.timestamp_enabled, got.timestamp_enabled);
  EXPECT_EQ(want.function_name_enabled, got.function_name_enabled);
  EXPECT_EQ(want.file_line_enabled, got.file_line_enabled);
  EXPECT_EQ(want.output_file, got.output_file);
  EXPECT_EQ(want.file_output, got.file_output);
  EXPECT_EQ(want.file_level, got.file_level);
  EXPECT_EQ(want.console_level, got.console_level);
  EXPECT_EQ(want.console_enabled, got.console_enabled);
}

// A fresh default configuration and a scratch directory for log files; every file is closed
// and the record zeroed again afterwards.
class LoggerControls : public testing::Test {
 protected:
  void SetUp() override {
    debug_config_init();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/debug_controls_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    // The order matters: the stream is closed while the record still points to it, and the
    // directory goes last, when no log in it is open.
    debug_disable_file_output();
    g_debug_config = debug_config_t{};
    std::filesystem::remove_all(dir_);
  }
  // Returns a new string. The logger keeps the pointer it is given, so callers hold the result in
  // a variable that lives as long as the file is in use.
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// ---- Setters ------------------------------------------------------------------------

struct SetterCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture anything; they work on the
  // global record or on their argument.
  void (*apply)();                    // runs on the defaults of debug_config_init
  void (*expect)(debug_config_t& c);  // the defaults, changed as the setter must change them
};

// Each row pairs a call with the same change made by hand. An empty second lambda states that the
// call must leave the whole record alone.
const SetterCase kSetterCases[] = {
    {"set_level sets the console threshold too", [] { debug_set_level(DEBUG_LEVEL_DEBUG); },
     [](debug_config_t& c) { c.level = c.console_level = DEBUG_LEVEL_DEBUG; }},
    {"set_masks leaves the console threshold",
     [] { debug_set_masks(DEBUG_CATEGORY_MEMORY, DEBUG_LEVEL_TRACE); },
     [](debug_config_t& c) {
       // The console threshold isn't touched here, which marks the difference from set_level in
       // the row above.
       c.categories = DEBUG_CATEGORY_MEMORY;
       c.level = DEBUG_LEVEL_TRACE;
     }},
    {"set_categories replaces the mask", [] { debug_set_categories(DEBUG_CATEGORY_CONTROL); },
     [](debug_config_t& c) { c.categories = DEBUG_CATEGORY_CONTROL; }},
    {"enable_category adds bits",
     [] {
       // Narrow the mask first: the defaults enable every bit, so adding some would show nothing.
       debug_set_categories(DEBUG_CATEGORY_TUN);
       debug_enable_category(DEBUG_CATEGORY_SOCKET | DEBUG_CATEGORY_DUMP);
     },
     [](debug_config_t& c) {
       c.categories = DEBUG_CATEGORY_TUN | DEBUG_CATEGORY_SOCKET | DEBUG_CATEGORY_DUMP;
     }},
    {"enable_category of all enables every bit",
     [] {
       // Start from an empty mask, otherwise the result would equal the default.
       debug_set_categories(0);
       debug_enable_category(DEBUG_CATEGORY_ALL);
     },
     [](debug_config_t& c) { c.categories = DEBUG_CATEGORY_ALL; }},
    {"disable_category removes bits",
     [] { debug_disable_category(DEBUG_CATEGORY_MEMORY | DEBUG_CATEGORY_UASYNC); },
     [](debug_config_t& c) { c.categories = ~(DEBUG_CATEGORY_MEMORY | DEBUG_CATEGORY_UASYNC); }},
    {"disable_category of a disabled bit changes nothing",
     [] {
       // Socket is off after this, so removing it again must keep tun. Toggling the bit instead of
       // clearing it would turn socket on and fail.
       debug_set_categories(DEBUG_CATEGORY_TUN);
       debug_disable_category(DEBUG_CATEGORY_SOCKET);
     },
     [](debug_config_t& c) { c.categories = DEBUG_CATEGORY_TUN; }},
    {"category_level of several bits sets the lowest slot only",
     [] {
       // The mask is 32 + 8192, whose lowest bit is 5; slot 13 has to stay at NONE.
       debug_set_category_level(DEBUG_CATEGORY_MEMORY | DEBUG_CATEGORY_SOCKET, DEBUG_LEVEL_DEBUG);
     },
     [](debug_config_t& c) { c.category_levels[5] = DEBUG_LEVEL_DEBUG; }},
    {"category_level of all sets slot 0 only",
     [] { debug_set_category_level(DEBUG_CATEGORY_ALL, DEBUG_LEVEL_TRACE); },
     [](debug_config_t& c) { c.category_levels[0] = DEBUG_LEVEL_TRACE; }},
    {"category_level of the last named bit sets slot 15",
     [] { debug_set_category_level(DEBUG_CATEGORY_DUMP, DEBUG_LEVEL_WARN); },
     [](debug_config_t& c) { c.category_levels[15] = DEBUG_LEVEL_WARN; }},
    {"category_level of 0 changes nothing", [] { debug_set_category_level(0, DEBUG_LEVEL_TRACE); },
     [](debug_config_t&) {}},
    {"category_level of bit 20 changes nothing",
     [] { debug_set_category_level(debug_category_t{1} << 20, DEBUG_LEVEL_TRACE); },
     [](debug_config_t&) {}},
    {"out-of-range levels are stored as given",
     [] { debug_set_console_level(static_cast<debug_level_t>(9)); },
     [](debug_config_t& c) { c.console_level = static_cast<debug_level_t>(9); }},
    {"set_file_level", [] { debug_set_file_level(DEBUG_LEVEL_WARN); },
     [](debug_config_t& c) { c.file_level = DEBUG_LEVEL_WARN; }},
    {"enable_console stores its flag", [] { debug_enable_console(0); },
     [](debug_config_t& c) { c.console_enabled = 0; }},
    {"enable_function_name stores its flag", [] { debug_enable_function_name(0); },
     [](debug_config_t& c) { c.function_name_enabled = 0; }},
    {"enable_file_line stores its flag", [] { debug_enable_file_line(7); },
     [](debug_config_t& c) { c.file_line_enabled = 7; }},
};

class LoggerSetter : public testing::TestWithParam<SetterCase> {
 protected:
  void TearDown() override { g_debug_config = debug_config_t{}; }
};

// The row's change is made to a copy of the defaults and the real call to the global record.
// Comparing all fields then catches a missing change as well as an unwanted one.
TEST_P(LoggerSetter, ChangesExactlyItsFields) {
  debug_config_init();
  // Copy before the setter runs, so the expectation is built on untouched defaults.
  debug_config_t want = g_debug_config;
  GetParam().expect(want);
  GetParam().apply();
  expect_same_config(want, g_debug_config);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggerSetter, testing::ValuesIn(kSetterCases),
                         CaseName<SetterCase>);

TEST_F(LoggerControls, SetLevelLetsDebugLinesReachTheConsole) {
  // Both gates have to open for this line: the global level starts at ERROR and the console
  // threshold at INFO, and this call moves both to DEBUG.
  debug_set_level(DEBUG_LEVEL_DEBUG);
  testing::internal::CaptureStdout();
  DEBUG_DEBUG(DEBUG_CATEGORY_TUN, "visible %d", 1);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("[DEBUG] [256]"));
}

TEST_F(LoggerControls, SetMasksPassesTheFilterButTheConsoleStillDropsDebug) {
  // Opens the filter but leaves the console at INFO, so a DEBUG line passes the first gate and
  // stops at the second.
  debug_set_masks(DEBUG_CATEGORY_ALL, DEBUG_LEVEL_DEBUG);
  EXPECT_EQ(1, debug_should_output(DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_TUN));
  testing::internal::CaptureStdout();
  DEBUG_DEBUG(DEBUG_CATEGORY_TUN, "dropped");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// ---- Log file -----------------------------------------------------------------------

TEST_F(LoggerControls, EnableFileOutputAppendsOrTruncatesAndSilencesTheConsole) {
  // These strings outlive the logger's use of their pointers, because the output is disabled
  // before the test ends.
  const std::string appended = path("append.log");
  const std::string emptied = path("empty.log");
  // The old line tells appending from truncating: it must survive in one file and vanish from the
  // other.
  write_file(appended, "old\n");
  write_file(emptied, "old\n");

  debug_enable_file_output(appended.c_str(), 0);
  EXPECT_EQ(appended.c_str(), g_debug_config.output_file);  // the caller's pointer, kept
  EXPECT_EQ(0, g_debug_config.console_enabled);
  // Captures everything up to the end of the switching, so one comparison with the empty string
  // proves that the console stayed silent throughout.
  testing::internal::CaptureStdout();
  DEBUG_ERROR(DEBUG_CATEGORY_TUN, "first");
  debug_enable_file_output(emptied.c_str(), 1);  // closes the first file
  DEBUG_ERROR(DEBUG_CATEGORY_TUN, "second");
  debug_disable_file_output();
  EXPECT_EQ(nullptr, g_debug_config.file_output);
  EXPECT_EQ(nullptr, g_debug_config.output_file);
  EXPECT_EQ(0, g_debug_config.console_enabled);  // not turned back on
  // With the file closed and the console still off there is no destination left, so the line is
  // dropped.
  DEBUG_ERROR(DEBUG_CATEGORY_TUN, "nowhere");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  const std::string first = read_file(appended);
  // Position 0 means that the old text is still at the start and the new line came after it.
  EXPECT_EQ(0u, first.find("old\n"));
  EXPECT_NE(std::string::npos, first.find("first\n"));
  EXPECT_EQ(std::string::npos, first.find("second"));
  const std::string second = read_file(emptied);
  EXPECT_EQ(std::string::npos, second.find("old"));
  EXPECT_NE(std::string::npos, second.find("second\n"));
  EXPECT_EQ(std::string::npos, read_file(emptied).find("nowhere"));
}

TEST_F(LoggerControls, SetOutputFileOpensOnlyWhenNoneIsOpenAndKeepsTheConsole) {
  const std::string first = path("first.log");
  const std::string second = path("second.log");
  write_file(first, "old\n");
  debug_set_output_file(first.c_str());
  ASSERT_NE(nullptr, g_debug_config.file_output);
  EXPECT_EQ(1, g_debug_config.console_enabled);
  // Kept to show that the second call neither closes nor reopens the stream.
  FILE* const open_stream = g_debug_config.file_output;

  debug_set_output_file(second.c_str());  // ignored: a file is open
  EXPECT_EQ(open_stream, g_debug_config.file_output);
  EXPECT_EQ(first.c_str(), g_debug_config.output_file);
  // Opening for appending would have created the file, so its absence shows that no open was
  // attempted.
  EXPECT_FALSE(std::filesystem::exists(second));

  testing::internal::CaptureStdout();
  DEBUG_ERROR(DEBUG_CATEGORY_TUN, "both");
  // Unlike debug_enable_file_output, this way of opening leaves the console on, so one line
  // reaches both places.
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("both\n"));
  const std::string text = read_file(first);
  EXPECT_EQ(0u, text.find("old\n"));  // opened for appending
  EXPECT_NE(std::string::npos, text.find("both\n"));
}

// Whichever call opens the logger's file, a program the host starts does not inherit it.
TEST_F(LoggerControls, EveryWayOfOpeningTheFileMakesItCloseOnExec) {
  const struct {
    const char* name;
    void (*open)(const char* path);
  } kOpeners[] = {
      {"debug_set_output_file", [](const char* p) { debug_set_output_file(p); }},
      {"debug_enable_file_output, appending",
       [](const char* p) { debug_enable_file_output(p, 0); }},
      {"debug_enable_file_output, truncating",
       [](const char* p) { debug_enable_file_output(p, 1); }},
  };
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    const std::string log = path("exec.log");
    opener.open(log.c_str());
    ASSERT_NE(nullptr, g_debug_config.file_output);
    // F_GETFD reads the flags of the descriptor, where close-on-exec lives; F_GETFL would return
    // the status flags of the open file instead.
    const int flags = fcntl(fileno(g_debug_config.file_output), F_GETFD);
    ASSERT_NE(-1, flags);
    EXPECT_NE(0, flags & FD_CLOEXEC);
    // Needed between rounds: debug_set_output_file ignores a call while a file is open, and the
    // record must not keep a pointer to the string that ends with this round.
    debug_disable_file_output();
  }
}

TEST_F(LoggerControls, FailedOpensLeaveNoFileAndTheConsoleAsItWas) {
  const std::string good = path("good.log");
  // The directory in this path is never created, so opening fails for reading and writing alike.
  const std::string missing = path("missing/dir.log");
  // Neither a null path nor a failing one may leave a stream behind.
  debug_set_output_file(nullptr);
  debug_set_output_file(missing.c_str());
  EXPECT_EQ(nullptr, g_debug_config.file_output);

  debug_enable_file_output(good.c_str(), 1);
  ASSERT_NE(nullptr, g_debug_config.file_output);
  // Null is checked before anything is closed, so the good file stays open, unlike with a path
  // that fails to open.
  debug_enable_file_output(nullptr, 1);  // a NULL path does nothing at all
  EXPECT_NE(nullptr, g_debug_config.file_output);

  // The successful open turned the console off. Turn it on again, so the next check can tell
  // whether a failed open touches the flag.
  debug_enable_console(1);
  debug_enable_file_output(missing.c_str(), 0);  // the old file is closed first
  EXPECT_EQ(nullptr, g_debug_config.file_output);
  EXPECT_EQ(1, g_debug_config.console_enabled);
  debug_disable_file_output();  // nothing open: nothing to do
  EXPECT_EQ(nullptr, g_debug_config.file_output);
}

// ---- log_dump -----------------------------------------------------------------------

std::string repeat(const std::string& piece, size_t times) {
  std::string text;
  // A count of 0 gives an empty string.
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The length of a buffer filled with 0xAB and the hex text expected for it.
struct DumpCase {
  const char* name;
  size_t len;
  std::string hex;
};

// Must stay above kDumpCases, which uses it: objects at namespace scope in one source file are
// initialised in the order of their definitions.
const std::string kGroup = repeat("ab", 32);  // 32 bytes of 0xAB

// At most 128 bytes are shown, in groups of 32 with a blank between groups and none at the end. So
// 70 bytes give 32, 32 and 6, 128 bytes give four full groups, and 129 give the same four followed
// directly by dots.
const DumpCase kDumpCases[] = {
    {"empty", 0, ""},
    {"one_group_without_a_trailing_blank", 32, kGroup},
    {"second_group_starts_after_a_blank", 33, kGroup + " ab"},
    {"seventy_bytes", 70, kGroup + " " + kGroup + " " + repeat("ab", 6)},
    {"four_groups_without_dots", 128, kGroup + " " + kGroup + " " + kGroup + " " + kGroup},
    {"dots_follow_the_last_digits", 129,
     kGroup + " " + kGroup + " " + kGroup + " " + kGroup + "..."},
    {"long_buffer_reports_its_full_length", 200,
     kGroup + " " + kGroup + " " + kGroup + " " + kGroup + "..."},
};

// Adds just the parameter interface, because LoggerControls already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class LogDump : public LoggerControls, public testing::WithParamInterface<DumpCase> {};

TEST_P(LogDump, WritesTheHexTextAndTheFullLength) {
  const std::string log = path("dump.log");
  // The dump is an INFO diagnostic, which the default global level ERROR would drop.
  debug_set_masks(DEBUG_CATEGORY_ALL, DEBUG_LEVEL_INFO);
  debug_enable_file_output(log.c_str(), 1);
  // For length 0 data() may be null, so log_dump has to accept an empty buffer without reading it.
  const std::vector<uint8_t> data(GetParam().len, 0xAB);
  log_dump("frame", data.data(), data.size());
  const std::string text = read_file(log);
  const std::string tail =
      "log_dump() frame: len=" + std::to_string(GetParam().len) + " hex=" + GetParam().hex + "\n";
  // Must be an ASSERT: with shorter text the subtraction below would wrap around and substr would
  // throw.
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
  // The dump category is bit 15, printed as 32768. The file name in the line is the logger's own,
  // since the diagnostic is raised inside log_dump.
  EXPECT_NE(std::string::npos, text.find("[INFO] [32768] (debug_config:")) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogDump, testing::ValuesIn(kDumpCases), CaseName<DumpCase>);

TEST_F(LoggerControls, LogDumpUsesLowercaseDigitsInByteOrder) {
  const std::string log = path("dump.log");
  // Just the dump bit is enabled, which shows that log_dump uses that category and no other.
  debug_set_masks(DEBUG_CATEGORY_DUMP, DEBUG_LEVEL_INFO);
  debug_enable_file_output(log.c_str(), 1);
  // Covers a zero in either half of a byte: 0x0f must give "0f", not "f", and 0xf0 must not come
  // out swapped.
  const uint8_t data[] = {0x00, 0x0f, 0xf0, 0xff, 0x5a};
  log_dump("tx", data, sizeof data);
  EXPECT_NE(std::string::npos, read_file(log).find("tx: len=5 hex=000ff0ff5a\n"));
}

TEST_F(LoggerControls, LogDumpWritesNothingWhenTheDumpCategoryIsFiltered) {
  const std::string log = path("dump.log");
  // First refusal: the level would pass, but the category bit is off.
  debug_set_masks(DEBUG_CATEGORY_ALL & ~DEBUG_CATEGORY_DUMP, DEBUG_LEVEL_TRACE);
  debug_enable_file_output(log.c_str(), 1);
  const uint8_t data[] = {1, 2, 3};
  log_dump("rx", data, sizeof data);
  // Second refusal: the category is on, but INFO lies above WARN and the dump slot is still NONE,
  // so nothing lets it through.
  debug_set_masks(DEBUG_CATEGORY_ALL, DEBUG_LEVEL_WARN);  // INFO below the global level
  log_dump("rx", data, sizeof data);
  // Neither call may leave anything, not even a prefix without hex digits.
  EXPECT_EQ("", read_file(log));
}

// ---- ip_to_str ----------------------------------------------------------------------

struct AddressCase {
  const char* name;
  // Passed on unchanged, so the table can also hold families that the function doesn't format.
  int family;
  std::vector<uint8_t> bytes;  // empty: a NULL address
  const char* text;
};

// Address bytes are in network order, as they appear in a packet. Unsupported families and a null
// address give an empty string rather than an error.
const AddressCase kAddressCases[] = {
    {"ipv4", AF_INET, {192, 0, 2, 1}, "192.0.2.1"},
    {"longest_ipv4", AF_INET, {255, 255, 255, 255}, "255.255.255.255"},
    {"ipv6_loopback", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    {"full_ipv6",
     AF_INET6,
     {0xfe, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44, 0x55,
      0x66},
     "fe80:1234:5678:9abc:def0:1122:3344:5566"},
    {"ipv4_mapped",
     AF_INET6,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255},
     "::ffff:255.255.255.255"},
    {"null_address", AF_INET, {}, ""},
    {"family_zero", 0, {192, 0, 2, 1}, ""},
    {"unix_family", AF_UNIX, {192, 0, 2, 1}, ""},
};

class IpToStr : public testing::TestWithParam<AddressCase> {};

TEST_P(IpToStr, GivesTheNumericTextOrNothing) {
  // A copy, because the parameter is const and the buffer has to grow.
  std::vector<uint8_t> raw = GetParam().bytes;
  raw.resize(16);  // room for either family; the IPv4 case reads 4 bytes
  // The null case is recognised from the original bytes; raw always holds 16 after the resize.
  const ip_str_t text =
      ip_to_str(GetParam().bytes.empty() ? nullptr : raw.data(), GetParam().family);
  EXPECT_STREQ(GetParam().text, text.str);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpToStr, testing::ValuesIn(kAddressCases), CaseName<AddressCase>);

TEST(IpToStrValue, EachCallHasItsOwnText) {
  // htonl puts the number in network order: 0x7f000001 becomes the bytes 127, 0, 0, 1 on any host.
  const in_addr first{htonl(0x7f000001)};
  const in_addr second{htonl(0x0a000002)};
  const ip_str_t a = ip_to_str(&first, AF_INET);
  const ip_str_t b = ip_to_str(&second, AF_INET);
  EXPECT_STREQ("127.0.0.1", a.str);
  EXPECT_STREQ("10.0.0.2", b.str);
}

// ---- debug_parse_config -------------------------------------------------------------

constexpr int kMemory = 5;
// A slot's index is the position of its category's bit: 1 << 13 is 8192, the socket category, and
// 1 << 5 is 32, memory.
constexpr int kSocket = 13;

struct ParseCase {
  const char* name;
  const char* text;
  // 0 when the whole string was accepted, -1 when the parse stopped at an invalid item. The
  // changes of the items before that one remain in both cases.
  int result;
  // Slots expected to differ from the starting state (memory at ERROR, the rest NONE).
  std::vector<std::pair<int, debug_level_t>> changed;
};

using SlotLevels = std::vector<std::pair<int, debug_level_t>>;

// The expectation for items that name "all": one entry for each slot, in rising order.
SlotLevels every_slot(debug_level_t level) {
  SlotLevels slots;
  for (int slot = 0; slot < DEBUG_CATEGORY_SLOTS; ++slot) slots.emplace_back(slot, level);
  return slots;
}

// The slot may already be in the list. The test applies the entries in order, so the later one
// wins, just as a later item does in the string.
SlotLevels with_slot(SlotLevels slots, int slot, debug_level_t level) {
  slots.emplace_back(slot, level);  // applied after the others
  return slots;
}

// White space is skipped before a name and after a colon, nowhere else: "socket : trace" fails on
// the name and "memory:debug " on the word. Empty items between commas are skipped, but an item
// made of blanks is an error. In "memory:debug,bogus:info,socket:trace" memory is set, bogus stops
// the parse and socket is never reached.
const ParseCase kParseCases[] = {
    {"one_item", "memory:debug", 0, {{kMemory, DEBUG_LEVEL_DEBUG}}},
    {"names_and_words_ignore_case", "MeMoRy:TrAcE", 0, {{kMemory, DEBUG_LEVEL_TRACE}}},
    {"blank_after_comma_and_colon",
     "memory:debug, socket: trace",
     0,
     {{kMemory, DEBUG_LEVEL_DEBUG}, {kSocket, DEBUG_LEVEL_TRACE}}},
    {"every_white_space_before_name_and_after_colon",
     " \t\n\v\f\rsocket:\t\r\n\v\f info",
     0,
     {{kSocket, DEBUG_LEVEL_INFO}}},
    {"blank_before_colon_stops_after_earlier_items",
     "Memory:DEBUG, socket : trace",
     -1,
     {{kMemory, DEBUG_LEVEL_DEBUG}}},
    {"unknown_name_stops_the_parse",
     "memory:debug,bogus:info,socket:trace",
     -1,
     {{kMemory, DEBUG_LEVEL_DEBUG}}},
    {"all_sets_every_slot", "all:trace", 0, every_slot(DEBUG_LEVEL_TRACE)},
    {"all_none_clears_every_slot", "all:none", 0, every_slot(DEBUG_LEVEL_NONE)},
    {"later_item_overrides_all", "all:info,memory:debug", 0,
     with_slot(every_slot(DEBUG_LEVEL_INFO), kMemory, DEBUG_LEVEL_DEBUG)},
    {"all_overrides_earlier_items", "socket:trace,ALL:warn", 0, every_slot(DEBUG_LEVEL_WARN)},
    {"none_is_not_a_category", "none:info", -1, {}},
    {"level_none_clears_a_slot", "memory:none", 0, {{kMemory, DEBUG_LEVEL_NONE}}},
    {"empty_items_are_skipped", ",,memory:warn,,", 0, {{kMemory, DEBUG_LEVEL_WARN}}},
    {"commas_only", ",,,", 0, {}},
    {"empty_string", "", 0, {}},
    {"blanks_only", "   ", -1, {}},
    {"item_of_blanks_after_a_good_one", "socket:warn, ", -1, {{kSocket, DEBUG_LEVEL_WARN}}},
    {"no_colon", "memory", -1, {}},
    {"no_level_word", "memory:", -1, {}},
    {"empty_name", ":debug", -1, {}},
    {"trailing_blank_joins_the_word", "memory:debug ", -1, {}},
    {"second_colon_joins_the_word", "memory:debug:x", -1, {}},
    {"numbers_are_not_levels", "memory:4", -1, {}},
    {"later_items_override", "socket:trace,socket:error", 0, {{kSocket, DEBUG_LEVEL_ERROR}}},
    {"last_named_category",
     "dump:info,control:debug",
     0,
     {{15, DEBUG_LEVEL_INFO}, {14, DEBUG_LEVEL_DEBUG}}},
};

class ParseConfig : public testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override {
    debug_config_init();
    // Starting memory above NONE makes "memory:none" and "all:none" visible, since the defaults
    // would already look like their result. It also shows that failing items leave an existing
    // level alone.
    g_debug_config.category_levels[kMemory] = DEBUG_LEVEL_ERROR;
  }
  void TearDown() override { g_debug_config = debug_config_t{}; }
};

TEST_P(ParseConfig, AppliesItemsInOrderUntilTheFirstInvalidOne) {
  // Taken after SetUp, so it includes memory at ERROR.
  debug_config_t want = g_debug_config;
  for (const auto& [slot, level] : GetParam().changed) want.category_levels[slot] = level;
  // Read the counter right around the call, so what the test itself allocates doesn't enter the
  // comparison. The rows that return -1 check that the early exit releases its memory too.
  const size_t blocks_before = u_allocated_blocks();
  EXPECT_EQ(GetParam().result, debug_parse_config(GetParam().text));
  EXPECT_EQ(blocks_before, u_allocated_blocks()) << "the working copy is always released";
  expect_same_config(want, g_debug_config);  // nothing but the slots ever changes
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseConfig, testing::ValuesIn(kParseCases), CaseName<ParseCase>);

TEST(ParseConfigNull, NullStringChangesNothing) {
  debug_config_init();
  // There is no fixture here, so the test makes its own starting state and zeroes the record
  // itself at the end.
  const debug_config_t before = g_debug_config;
  // Null counts as an empty configuration, not as an error.
  EXPECT_EQ(0, debug_parse_config(nullptr));
  expect_same_config(before, g_debug_config);
  g_debug_config = debug_config_t{};
}

TEST(ParseConfigNames, EveryCategoryNameReachesItsSlot) {
  // Listed in slot order, so the index in this array is the expected slot and must follow the bit
  // order of the category constants.
  const char* const names[DEBUG_CATEGORY_SLOTS] = {
      "uasync", "ll_queue", "connection", "velt",       "crypto", "memory", "timing",  "config",
      "tun",    "routing",  "timers",     "normalizer", "bgp",    "socket", "control", "dump"};
  for (int slot = 0; slot < DEBUG_CATEGORY_SLOTS; ++slot) {
    // Start afresh for each name; otherwise the slot set in the previous round would still be at
    // TRACE.
    debug_config_init();
    const std::string item = std::string(names[slot]) + ":trace";
    EXPECT_EQ(0, debug_parse_config(item.c_str())) << item;
    for (int other = 0; other < DEBUG_CATEGORY_SLOTS; ++other) {
      // Checks all slots, not just the named one, so a name that reaches a wrong or a second slot
      // is caught.
      EXPECT_EQ(other == slot ? DEBUG_LEVEL_TRACE : DEBUG_LEVEL_NONE,
                g_debug_config.category_levels[other])
          << item << " slot " << other;
    }
  }
  g_debug_config = debug_config_t{};
}

TEST(ParseConfigOutput, WritesNoMessageOnFailure) {
  debug_config_init();
  // Opens both the filter and the console as far as TRACE, so a message of any named level would
  // show up in the capture.
  debug_set_level(DEBUG_LEVEL_TRACE);
  testing::internal::CaptureStdout();
  // The name is valid and the word isn't, so the parse gets as far as the level before it fails.
  // The caller learns of it through the return value alone.
  EXPECT_EQ(-1, debug_parse_config("memory:loud"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  g_debug_config = debug_config_t{};
}

}  // namespace
