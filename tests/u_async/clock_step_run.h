// Test helper: runs tests/clock_step_child under libfaketime, whose wall clock follows an
// offset file while the monotonic clock is left alone; the child steps the wall clock while
// its timers are pending and says how they went. Needs CLOCK_STEP_CHILD_PATH (the build
// defines it for u_async_test).
#ifndef HALDO_TESTS_CLOCK_STEP_RUN_H
#define HALDO_TESTS_CLOCK_STEP_RUN_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../common/child_process.h"

namespace haldo_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

inline const char* libfaketime_path() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/faketime/libfaketime.so.1", "/usr/local/lib/faketime/libfaketime.so.1"}) {
    if (access(path, R_OK) == 0) return path;
  }
  return nullptr;
}

// Why the child cannot run here, for GTEST_SKIP; nullptr when it can. AddressSanitizer's
// allocator reads the monotonic clock through libfaketime's wrapper before libfaketime is
// ready, and libfaketime's set-up allocates: the child hangs at its start. The plain build
// runs these tests.
inline const char* clock_step_skip_reason() {
  if (kAddressSanitizer) return "libfaketime deadlocks with AddressSanitizer at start";
  if (libfaketime_path() == nullptr)
    return "libfaketime is missing (scripts/deps.sh installs faketime)";
  return nullptr;
}

// Runs the child with a step of step_seconds, in a scratch directory /tmp/<stem>_XXXXXX that
// is removed afterwards, as are libfaketime's shared memory files (left behind only by a
// crash). The child's result; exit status -1 and a word in out when no scratch directory
// could be made.
inline ChildResult run_clock_step_child(const std::string& stem, int step_seconds) {
  std::string pattern = "/tmp/" + stem + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {-1, "mkdtemp failed for " + pattern, -1};
  const std::string dir = pattern;
  const std::string offset_file = dir + "/offset";
  { std::ofstream(offset_file) << "+0\n"; }

  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("FAKETIME"))
      env_text.emplace_back(entry);
  }
  env_text.push_back(std::string("LD_PRELOAD=") + libfaketime_path());
  env_text.push_back("FAKETIME_TIMESTAMP_FILE=" + offset_file);
  env_text.push_back("FAKETIME_NO_CACHE=1");
  env_text.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  const ChildResult child = RunProgram(
      {CLOCK_STEP_CHILD_PATH, offset_file, std::to_string(step_seconds), dir}, &env_text);
  for (const char* shm : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"})
    std::filesystem::remove(shm + std::to_string(child.pid));
  std::filesystem::remove_all(dir);
  return child;
}

}  // namespace haldo_test

#endif  // HALDO_TESTS_CLOCK_STEP_RUN_H
