// The control log: where it is written (control_server_set_log_path), its lines and its hex
// dumps. CONTROL_REPORT (control_server_parts.h) writes an event to it and to the logger.
#define U_MODULE "control_server"

#include <haldo/control_server.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/u_module.h"
#include "control_server/control_server_parts.h"

U_ASSERT_MODULE_PART();

namespace {

constexpr size_t kHexDumpMaxBytes = 256;  // bytes shown in one RX or TX line
constexpr const char* kControlLogName = "control_server.log";

// The control log of the servers initialised from now on (control_server_set_log_path): a
// copy of the host's path, so that its string need not outlive the call, in static storage,
// so that the unfreed-block report never lists it. An empty text means no log.
constexpr size_t kLogPathRoom = 4096;
char log_path[kLogPathRoom] = "control_server.log";
bool log_path_set = false;  // false: the default name, opened silently as it always was

// Wall-clock milliseconds since the epoch, the first field of every control log line.
unsigned long long get_timestamp_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000000ULL;
}

}  // namespace

namespace haldo::control_server_parts {

void log_line(FILE* log, const char* tag, const char* format, ...) {
  if (log == nullptr) return;
  std::fprintf(log, "%llu: [%s] ", get_timestamp_ms(), tag);
  va_list args;
  va_start(args, format);
  std::vfprintf(log, format, args);
  va_end(args);
  std::fputc('\n', log);
  std::fflush(log);
}

void log_hex_data(FILE* log, const char* prefix, const uint8_t* data, size_t len) {
  if (log == nullptr || data == nullptr || len == 0) return;
  std::fprintf(log, "%llu: [%s] ", get_timestamp_ms(), prefix);
  // The bytes are formatted in one buffer and written at once: 256 times "XX ".
  char hex[kHexDumpMaxBytes * 3];
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t shown = len < kHexDumpMaxBytes ? len : kHexDumpMaxBytes;
  for (size_t i = 0; i < shown; ++i) {
    hex[3 * i] = kDigits[data[i] >> 4];
    hex[3 * i + 1] = kDigits[data[i] & 0x0f];
    hex[3 * i + 2] = ' ';
  }
  std::fwrite(hex, 1, 3 * shown, log);
  if (len > kHexDumpMaxBytes) {
    std::fprintf(log, "... (%llu bytes total)", static_cast<unsigned long long>(len));
  }
  std::fputc('\n', log);
  std::fflush(log);
}

FILE* open_control_log(const char** unopened) {
  *unopened = nullptr;
  if (log_path[0] == '\0') return nullptr;
  // Without a log only the log is lost. The default name fails silently, as it always did;
  // a file the host named is worth one line when it cannot be had. e: close-on-exec.
  FILE* log = std::fopen(log_path, "we");
  if (log == nullptr && log_path_set) *unopened = log_path;
  return log;
}

}  // namespace haldo::control_server_parts

extern "C" int control_server_set_log_path(const char* path) noexcept {
  if (path == nullptr) {
    log_path[0] = '\0';
    log_path_set = true;
    return 0;
  }
  const size_t length = std::strlen(path);
  if (length == 0 || length >= kLogPathRoom) return -1;
  std::memcpy(log_path, path, length + 1);
  log_path_set = std::strcmp(path, kControlLogName) != 0;
  return 0;
}
