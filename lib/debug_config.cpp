#define U_MODULE "debug_config"

#include "debug_config.h"

#include <sys/time.h>
#include <time.h>

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "u_module.h"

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
  if (g_debug_config.function_name_enabled && function != nullptr) builder.append("%s() ", function);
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
