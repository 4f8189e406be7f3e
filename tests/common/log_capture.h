// Test helper: captures what the logger prints and gives its lines in a form tests can match.
#ifndef HALDO_TESTS_LOG_CAPTURE_H
#define HALDO_TESTS_LOG_CAPTURE_H

#include <gtest/gtest.h>
#include <haldo/debug_config.h>

#include <regex>
#include <string>
#include <vector>

namespace haldo_test {

// Turns the logger on at `level` for every category, with console output, and collects
// standard output until text() is called; the logger is reset to silence afterwards.
class LogCapture {
 public:
  explicit LogCapture(debug_level_t level = DEBUG_LEVEL_DEBUG) {
    debug_config_init();
    debug_set_level(level);
    debug_set_console_level(level);
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStdout();
    g_debug_config = debug_config_t{};
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    taken_ = true;
    g_debug_config = debug_config_t{};
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// The lines of text with each log line's time stamp and source line number cut:
// "[WARN] [8192] (socket_compat) socket_set_reuseaddr() SO_REUSEADDR failed: ...". Lines
// that are not log lines are kept as they are, unless only_log is set; log lines of the
// modules in `skip` are left out.
inline std::vector<std::string> log_lines(const std::string& text, bool only_log = true,
                                          const std::vector<std::string>& skip = {}) {
  static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d-\d{3}\.\d{3}\] (.*) \(([\w.]+):\d+\) (.*)$)");
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, stamp)) {
      if (!only_log) lines.push_back(line);
      continue;
    }
    bool skipped = false;
    for (const std::string& module : skip) skipped = skipped || m[2] == module;
    if (!skipped) lines.push_back(m[1].str() + " (" + m[2].str() + ") " + m[3].str());
  }
  return lines;
}

// How many times `what` occurs in text (overlapping occurrences count).
inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace haldo_test

#endif  // HALDO_TESTS_LOG_CAPTURE_H
