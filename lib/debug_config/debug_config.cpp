#define U_MODULE "debug_config"

#include <arpa/inet.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "common/u_module.h"

U_ASSERT_MODULE_NAME();

debug_config_t g_debug_config;  // static storage: zero until configured, so nothing passes

namespace {

constexpr size_t kLineBufferSize = 4096;
constexpr size_t kMaxLineText = 4094;  // characters kept before the line feed

constexpr const char* kLevelNames[] = {"UNKNOWN", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

const char* level_name(debug_level_t level) {
  const auto index = static_cast<uint32_t>(level);
  return index < std::size(kLevelNames) ? kLevelNames[index] : kLevelNames[0];
}

// Unsigned comparison of levels: a value above TRACE is simply a very detailed level.
bool admits(debug_level_t threshold, debug_level_t level) {
  return static_cast<uint32_t>(threshold) >= static_cast<uint32_t>(level);
}

// Appends formatted pieces to one fixed line buffer; a piece that does not fit is cut and,
// once the buffer is full, nothing more is added.
class LineBuilder {
 public:
  __attribute__((format(printf, 2, 3))) void append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vappend(format, args);
    va_end(args);
  }

  __attribute__((format(printf, 2, 0))) void vappend(const char* format, va_list args) {
    if (used_ >= kLineBufferSize - 1) return;
    const int wanted = std::vsnprintf(text_ + used_, kLineBufferSize - used_, format, args);
    if (wanted <= 0) return;
    const size_t room = kLineBufferSize - 1 - used_;
    used_ += static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room;
  }

  // Ends the line: at most kMaxLineText characters, then a line feed.
  size_t finish() {
    if (used_ > kMaxLineText) used_ = kMaxLineText;
    text_[used_++] = '\n';
    return used_;
  }

  const char* text() const { return text_; }

 private:
  char text_[kLineBufferSize];
  size_t used_ = 0;
};

void write_line(FILE* stream, const char* line, size_t length) {
  // One fwrite keeps the line whole against other threads' stdio calls; the flush makes
  // it one write to the descriptor and loses nothing if the process dies next.
  std::fwrite(line, 1, length, stream);
  std::fflush(stream);
}

// The slot of a mask: the index of its lowest set bit when below 16, else -1.
int category_slot(debug_category_t category) {
  const int lowest = std::countr_zero(category);  // 64 for an empty mask
  return lowest < DEBUG_CATEGORY_SLOTS ? lowest : -1;
}

constexpr size_t kDumpMaxBytes = 128;   // bytes shown by log_dump
constexpr size_t kDumpGroupBytes = 32;  // a blank after every group but the last
constexpr size_t kDumpTextSize = 513;
static_assert(kDumpMaxBytes * 2 + kDumpMaxBytes / kDumpGroupBytes - 1 + 3 < kDumpTextSize,
              "the longest dump text and its NUL fit");

constexpr size_t kIpv4TextRoom = 16;  // "255.255.255.255" and its NUL
static_assert(kIpv4TextRoom <= sizeof(ip_str_t{}.str));

struct CategoryName {
  std::string_view name;
  debug_category_t value;
};

// Searched in this order; the first name that matches wins.
constexpr CategoryName kCategoryNames[] = {
    {"none", DEBUG_CATEGORY_NONE},
    {"uasync", DEBUG_CATEGORY_UASYNC},
    {"ll_queue", DEBUG_CATEGORY_LL_QUEUE},
    {"connection", DEBUG_CATEGORY_CONNECTION},
    {"velt", DEBUG_CATEGORY_VELT},
    {"crypto", DEBUG_CATEGORY_CRYPTO},
    {"memory", DEBUG_CATEGORY_MEMORY},
    {"timing", DEBUG_CATEGORY_TIMING},
    {"config", DEBUG_CATEGORY_CONFIG},
    {"tun", DEBUG_CATEGORY_TUN},
    {"routing", DEBUG_CATEGORY_ROUTING},
    {"timers", DEBUG_CATEGORY_TIMERS},
    {"normalizer", DEBUG_CATEGORY_NORMALIZER},
    {"bgp", DEBUG_CATEGORY_BGP},
    {"socket", DEBUG_CATEGORY_SOCKET},
    {"control", DEBUG_CATEGORY_CONTROL},
    {"dump", DEBUG_CATEGORY_DUMP},
    {"all", DEBUG_CATEGORY_ALL},
};

struct LevelWord {
  std::string_view word;
  debug_level_t level;
};

constexpr LevelWord kLevelWords[] = {
    {"none", DEBUG_LEVEL_NONE}, {"error", DEBUG_LEVEL_ERROR}, {"warn", DEBUG_LEVEL_WARN},
    {"info", DEBUG_LEVEL_INFO}, {"debug", DEBUG_LEVEL_DEBUG}, {"trace", DEBUG_LEVEL_TRACE},
};

// ASCII only: the configuration words are ASCII, and the locale must not change a match.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Blank, tab, line feed, vertical tab, form feed, carriage return; never locale-dependent.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of name in the category table, or 0 for a name it does not hold.
debug_category_t get_category_by_name(std::string_view name) {
  for (const CategoryName& entry : kCategoryNames) {
    if (equal_ignoring_case(entry.name, name)) return entry.value;
  }
  return DEBUG_CATEGORY_NONE;
}

// Applies one non-empty item "name:level" (leading blanks allowed, blanks after the colon
// allowed). false: the item is invalid and nothing was changed by it.
[[nodiscard]] bool apply_config_item(std::string_view item) {
  size_t start = 0;
  while (start < item.size() && is_blank(item[start])) ++start;
  item.remove_prefix(start);
  const size_t colon = item.find(':');
  if (colon == std::string_view::npos) return false;
  const debug_category_t category = get_category_by_name(item.substr(0, colon));
  if (category == DEBUG_CATEGORY_NONE) return false;
  std::string_view word = item.substr(colon + 1);
  size_t skip = 0;
  while (skip < word.size() && is_blank(word[skip])) ++skip;
  word.remove_prefix(skip);
  for (const LevelWord& level : kLevelWords) {
    if (equal_ignoring_case(level.word, word)) {
      if (category == DEBUG_CATEGORY_ALL) {
        // "all" is every category: each of the 16 slots, not only the lowest bit's.
        for (auto& slot_level : g_debug_config.category_levels) slot_level = level.level;
      } else {
        debug_set_category_level(category, level.level);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" void debug_config_init(void) noexcept {
  g_debug_config = debug_config_t{};
  g_debug_config.level = DEBUG_LEVEL_ERROR;
  g_debug_config.categories = DEBUG_CATEGORY_ALL;
  for (auto& slot_level : g_debug_config.category_levels) slot_level = DEBUG_LEVEL_NONE;
  g_debug_config.timestamp_enabled = 1;
  g_debug_config.function_name_enabled = 1;
  g_debug_config.file_line_enabled = 1;
  g_debug_config.output_file = nullptr;
  g_debug_config.file_output = nullptr;
  g_debug_config.file_level = DEBUG_LEVEL_TRACE;
  g_debug_config.console_level = DEBUG_LEVEL_INFO;
  g_debug_config.console_enabled = 1;
}

extern "C" int debug_should_output(debug_level_t level, debug_category_t category) noexcept {
  if ((category & g_debug_config.categories) == 0) return 0;
  // The diagnostic's own mask picks the slot; a per-category threshold can only add detail.
  const int slot = category_slot(category);
  const debug_level_t own = slot >= 0 ? g_debug_config.category_levels[slot] : DEBUG_LEVEL_NONE;
  const debug_level_t effective = admits(own, g_debug_config.level) ? own : g_debug_config.level;
  return admits(effective, level) ? 1 : 0;
}

extern "C" debug_level_t debug_get_level(void) noexcept { return g_debug_config.level; }

extern "C" void debug_output(debug_level_t level, debug_category_t category, const char* function,
                             const char* file, int line, const char* format, ...) noexcept {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char clock_text[32];
  if (std::strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local) == 0) clock_text[0] = '\0';

  LineBuilder builder;
  builder.append("[%s-%03ld.%03ld] ", clock_text, static_cast<long>(now.tv_usec / 1000),
                 static_cast<long>(now.tv_usec % 1000));
  builder.append("[%s] ", level_name(level));
  builder.append("[%llu] ", static_cast<unsigned long long>(category));
  if (g_debug_config.file_line_enabled && file != nullptr) builder.append("(%s:%d) ", file, line);
  if (g_debug_config.function_name_enabled && function != nullptr)
    builder.append("%s() ", function);
  va_list args;
  va_start(args, format);
  builder.vappend(format, args);
  va_end(args);
  const size_t length = builder.finish();

  if (g_debug_config.console_enabled && admits(g_debug_config.console_level, level)) {
    write_line(stdout, builder.text(), length);
  }
  if (g_debug_config.file_output != nullptr && admits(g_debug_config.file_level, level)) {
    write_line(g_debug_config.file_output, builder.text(), length);
  }
}

extern "C" void debug_set_level(debug_level_t level) noexcept {
  g_debug_config.level = level;
  g_debug_config.console_level = level;
}

extern "C" void debug_set_masks(debug_category_t categories, debug_level_t level) noexcept {
  g_debug_config.categories = categories;
  g_debug_config.level = level;
}

extern "C" void debug_set_categories(debug_category_t categories) noexcept {
  g_debug_config.categories = categories;
}

extern "C" void debug_enable_category(debug_category_t category) noexcept {
  g_debug_config.categories |= category;
}

extern "C" void debug_disable_category(debug_category_t category) noexcept {
  g_debug_config.categories &= ~category;
}

extern "C" void debug_set_category_level(debug_category_t category, debug_level_t level) noexcept {
  const int slot = category_slot(category);
  if (slot >= 0) g_debug_config.category_levels[slot] = level;
}

extern "C" void debug_set_console_level(debug_level_t level) noexcept {
  g_debug_config.console_level = level;
}

extern "C" void debug_set_file_level(debug_level_t level) noexcept {
  g_debug_config.file_level = level;
}

extern "C" void debug_enable_console(int enable) noexcept {
  g_debug_config.console_enabled = enable;
}

extern "C" void debug_enable_function_name(int enable) noexcept {
  g_debug_config.function_name_enabled = enable;
}

extern "C" void debug_enable_file_line(int enable) noexcept {
  g_debug_config.file_line_enabled = enable;
}

extern "C" void debug_set_output_file(const char* file_path) noexcept {
  if (g_debug_config.file_output != nullptr || file_path == nullptr) return;
  FILE* stream = std::fopen(file_path, "ae");  // e: close-on-exec
  if (stream == nullptr) return;
  g_debug_config.file_output = stream;
  g_debug_config.output_file = file_path;
}

extern "C" void debug_enable_file_output(const char* file_path, int truncate) noexcept {
  if (file_path == nullptr) return;
  // The old file is closed before the new one is tried: a failed open leaves none.
  if (g_debug_config.file_output != nullptr) {
    std::fclose(g_debug_config.file_output);
    g_debug_config.file_output = nullptr;
  }
  FILE* stream = std::fopen(file_path, truncate ? "we" : "ae");  // e: close-on-exec
  if (stream == nullptr) return;
  g_debug_config.file_output = stream;
  g_debug_config.output_file = file_path;
  g_debug_config.console_enabled = 0;
}

extern "C" void debug_disable_file_output(void) noexcept {
  if (g_debug_config.file_output == nullptr) return;
  std::fclose(g_debug_config.file_output);
  g_debug_config.file_output = nullptr;
  g_debug_config.output_file = nullptr;
}

extern "C" void log_dump(const char* prefix, const uint8_t* data, size_t len) noexcept {
  char hex[kDumpTextSize] = {};
  size_t used = 0;
  const size_t shown = data == nullptr ? 0 : (len < kDumpMaxBytes ? len : kDumpMaxBytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0 && i % kDumpGroupBytes == 0) hex[used++] = ' ';
    hex[used++] = kDigits[data[i] >> 4];
    hex[used++] = kDigits[data[i] & 0x0f];
  }
  if (len > kDumpMaxBytes) std::memcpy(hex + used, "...", 3);
  DEBUG_INFO(DEBUG_CATEGORY_DUMP, "%s: len=%zu hex=%s", prefix != nullptr ? prefix : "", len, hex);
}

extern "C" ip_str_t ip_to_str(const void* addr, int family) noexcept {
  ip_str_t text{};
  if (addr == nullptr) return text;
  const char* converted = nullptr;
  if (family == AF_INET) {
    converted = inet_ntop(AF_INET, addr, text.str, kIpv4TextRoom);
  } else if (family == AF_INET6) {
    converted = inet_ntop(AF_INET6, addr, text.str, sizeof text.str);
  }
  if (converted == nullptr) text.str[0] = '\0';
  return text;
}

extern "C" int debug_parse_config(const char* config_string) noexcept {
  if (config_string == nullptr || config_string[0] == '\0') return 0;
  // The working copy lives in the tracked allocator and is released on every path.
  char* copy = u_strdup(config_string);
  if (copy == nullptr) return -1;
  int result = 0;
  const std::string_view text(copy);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    // Runs of commas, and commas at either end, give no item.
    if (end > pos && !apply_config_item(text.substr(pos, end - pos))) {
      result = -1;
      break;
    }
    pos = end + 1;
  }
  u_free(copy);
  return result;
}
