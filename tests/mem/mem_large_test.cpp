// Kept memory of the large classes: blocks above 1024 user bytes and the library's large
// tables are reused without fresh pages, under their own bound, and nothing of it shows.
#include <gtest/gtest.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/block_bytes.h"
#include "../common/child_process.h"
#include "mem/mem_internal.h"

namespace {

constexpr size_t kKeepFloor = 1024 * 1024;

// ---- Counting a process's calls for fresh memory -------------------------------------------
// A scenario runs in a new image of this test program (so that no earlier test's kept memory
// or malloc state is inherited), as the disabled test MemKeptLargeChild.DISABLED_Scenario,
// under ptrace: every system call it makes stops it twice (entry and exit). Between two
// getppid calls, which the scenario makes to mark a window, the entries of the calls that
// bring fresh memory (mmap, mremap, brk) are counted, and the page faults of the window are
// the difference of the kernel's minor-fault count at the two marks: the kernel's own
// counts, whoever in the process makes the calls (the system allocator's internal calls
// cannot be interposed). Pages that were mapped and given back before (glibc trims the top
// of its heap) fault again when touched, so both counts matter.

constexpr const char* kScenarioVariable = "HALDO_MEM_LARGE_SCENARIO";

void MarkWindow() { (void)syscall(SYS_getppid); }

struct SyscallCount {
  int exit_status = -1;
  int memory_calls = -1;  // mmap, mremap and brk in the window; -1: no window seen
  long page_faults = -1;  // minor faults in the window
};

// Field 10 of /proc/<pid>/stat, the minor faults so far; -1 when it cannot be read.
long MinorFaults(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const char* after_name = std::strrchr(text, ')');  // the command name may hold blanks
  if (got == 0 || after_name == nullptr) return -1;
  long fields[8] = {};
  char state = 0;
  if (std::sscanf(after_name + 1, " %c %ld %ld %ld %ld %ld %ld %ld %ld", &state, &fields[0],
                  &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6],
                  &fields[7]) != 9)
    return -1;
  return fields[6];  // ppid pgrp session tty_nr tpgid flags minflt
}

SyscallCount CountInScenario(const char* scenario) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    raise(SIGSTOP);  // the parent sets its options and starts counting
    // The test runner's lines and the loops' resource reports are not what is looked at.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(4);
    setenv(kScenarioVariable, scenario, 1);
    execl("/proc/self/exe", "mem_large_test", "--gtest_filter=MemKeptLargeChild.*",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(5);
  }
  SyscallCount result;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return result;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int marks = 0;
  int calls = 0;
  long faults_at_start = -1;
  bool at_entry = true;
  int signal_to_pass = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(signal_to_pass)) != 0) break;
    signal_to_pass = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) == SIGTRAP) continue;  // the stop after the exec: not the program's
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal_to_pass = WSTOPSIG(status);
      continue;
    }
    if (at_entry) {
      user_regs_struct regs{};
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (regs.orig_rax == SYS_getppid) {
        ++marks;
        const long faults = MinorFaults(pid);
        if (marks == 1) faults_at_start = faults;
        if (marks == 2 && faults >= 0 && faults_at_start >= 0)
          result.page_faults = faults - faults_at_start;
      }
      const bool fresh_memory =
          regs.orig_rax == SYS_mmap || regs.orig_rax == SYS_mremap || regs.orig_rax == SYS_brk;
      if (fresh_memory && marks == 1) ++calls;
    }
    at_entry = !at_entry;
  }
  if (marks == 2) result.memory_calls = calls;
  return result;
}

void CountFired(void* arg) { ++*static_cast<int*>(arg); }

// One burst: n zero-delay timers set on ua and run.
bool Burst(UASYNC* ua, int n) {
  int fired = 0;
  for (int i = 0; i < n; ++i) {
    if (uasync_set_timeout(ua, 0, &fired, CountFired) == nullptr) return false;
  }
  for (int i = 0; i < 1000 && fired < n; ++i) uasync_poll(ua, 0);
  return fired == n;
}

// 100 000 timers: the heap's array grows to 3 MB and its index to 1 MB, both far above the
// size from which the system allocator maps fresh memory for every block.
constexpr int kTimers = 100000;

// The scenarios, each ending the process itself (_exit: no test teardown, and no leak check,
// which cannot work in a traced process): 0 when everything ran, 2 when a burst failed.
void RunScenario(const std::string& scenario) {
  u_keep_periods_by_hand(true);  // a slow machine keeps what a fast one does
  bool ok = true;
  if (scenario == "mmap") {
    MarkWindow();
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    MarkWindow();
    ok = page != MAP_FAILED;
  } else if (scenario == "first burst") {
    MarkWindow();
    UASYNC* ua = uasync_create();
    ok = ua != nullptr && Burst(ua, kTimers);
    MarkWindow();
    uasync_destroy(ua, 0);
  } else if (scenario == "second burst") {
    UASYNC* first_loop = uasync_create();
    ok = first_loop != nullptr && Burst(first_loop, kTimers);
    uasync_destroy(first_loop, 0);
    MarkWindow();
    UASYNC* ua = uasync_create();
    ok = ok && ua != nullptr && Burst(ua, kTimers);
    MarkWindow();
    uasync_destroy(ua, 0);
  } else {
    ok = false;
  }
  std::fflush(stdout);
  _exit(ok ? 0 : 2);
}

TEST(MemKeptLargeChild, DISABLED_Scenario) {
  const char* scenario = std::getenv(kScenarioVariable);
  if (scenario == nullptr) GTEST_SKIP() << "run by the tests below, in a process of its own";
  RunScenario(scenario);
}

TEST(MemKeptLarge, CounterSeesAnMmapMadeInTheWindow) {
  const SyscallCount count = CountInScenario("mmap");
  EXPECT_EQ(0, count.exit_status);
  EXPECT_EQ(1, count.memory_calls);
  EXPECT_GE(count.page_faults, 0);
}

TEST(MemKeptLarge, SecondBurstOnAFreshLoopTakesNoFreshMemory) {
  const SyscallCount first = CountInScenario("first burst");
  EXPECT_EQ(0, first.exit_status);
  EXPECT_GT(first.memory_calls, 0) << "the first burst in a process needs fresh memory";
  EXPECT_GT(first.page_faults, 1000) << "70 MB of nodes and 4 MB of arrays";

  const SyscallCount second = CountInScenario("second burst");
  EXPECT_EQ(0, second.exit_status);
  EXPECT_EQ(0, second.memory_calls) << "the loop's arrays, tables and nodes are all kept";
  // A stray fault or two (a stack page) is not the loop's: its arrays alone are a thousand.
  EXPECT_LE(second.page_faults, 8) << "no fresh page for the loop's arrays";
}

// ---- What a reused large block looks like -------------------------------------------------

TEST(MemKeptLarge, FreedLargeBlockComesBackFilledAndIsNotLiveMeanwhile) {
  const size_t live = u_allocated_blocks();
  auto* p = static_cast<unsigned char*>(u_malloc_impl(5000, "large-first:1"));
  ASSERT_NE(nullptr, p);
  std::memset(p, 0x11, 5000);
  u_free(p);
  EXPECT_EQ(live, u_allocated_blocks());
  ChildResult report = RunInChild([] { u_report_unfreed_blocks(); });
  EXPECT_EQ(std::string::npos, report.out.find("large-first:1")) << "a kept block is not listed";
  ChildResult twice = RunInChild([p] { u_free_impl(p, "t:9"); });
  EXPECT_EQ(1, twice.exit_status);
  EXPECT_EQ(
      "t:9: u_free: Attempt to free unallocated or already freed pointer " + PointerText(p) + "\n",
      twice.out)
      << "freeing a kept block again is the bad free it always was";

  // 4800 bytes fall in the same class as 5000: the chunk just kept comes back.
  auto* q = static_cast<unsigned char*>(u_malloc_impl(4800, "second:2"));
  ASSERT_EQ(p, q);
  ExpectReadsAsAFreshBlock(q, 4800, "second:2");
  u_free(q);
}

TEST(MemKeptLarge, ReusedTableReadsZeroAgain) {
  constexpr size_t kBytes = 64 * 1024;
  auto* table = static_cast<unsigned char*>(u_table_allocate(kBytes));
  ASSERT_NE(nullptr, table);
  EXPECT_TRUE(AllBytesAre(table, kBytes, 0));
  const size_t live = u_kept_memory().large_live_bytes;
  std::memset(table, 0x5A, kBytes);
  u_table_release(table, kBytes);
  EXPECT_LT(u_kept_memory().large_live_bytes, live) << "a released table is not live";
  auto* again = static_cast<unsigned char*>(u_table_allocate(kBytes));
  ASSERT_EQ(table, again) << "the table's chunk was kept";
  EXPECT_TRUE(AllBytesAre(again, kBytes, 0));
  u_table_release(again, kBytes);
}

// ---- The bound ----------------------------------------------------------------------------

void ExpectLargeWithinTheBound(const UKeptMemory& kept) {
  EXPECT_LE(kept.large_bytes, kept.large_limit);
  EXPECT_GE(kept.large_limit, kKeepFloor);
}

TEST(MemKeptLarge, BoundIsTwiceThePeakAndTheExcessGoesBackTwoPeriodsLater) {
  u_keep_periods_by_hand(true);  // however long this takes here, it is one period
  u_end_keep_period();           // a period that starts with this test
  u_end_keep_period();
  const UKeptMemory before = u_kept_memory();
  // A burst of large blocks and tables, 2 KiB to 8 MiB, about 25 MB in all.
  std::vector<void*> blocks;
  std::vector<std::pair<void*, size_t>> tables;
  for (int i = 0; i < 24; ++i) {
    const auto size = static_cast<uint32_t>((2048u << (i % 13)) + 100u * i);
    blocks.push_back(u_malloc(size));
    ASSERT_NE(nullptr, blocks.back());
    const size_t table_bytes = size_t{4096} << (i % 8);
    tables.emplace_back(u_table_allocate(table_bytes), table_bytes);
    ASSERT_NE(nullptr, tables.back().first);
  }
  const size_t peak_live = u_kept_memory().large_live_bytes;
  EXPECT_GE(peak_live, before.large_live_bytes + size_t{24} * 1024 * 1024);
  for (void* p : blocks) u_free(p);
  for (auto [table, bytes] : tables) u_table_release(table, bytes);

  const UKeptMemory after_burst = u_kept_memory();
  ExpectLargeWithinTheBound(after_burst);
  EXPECT_GE(after_burst.large_limit, 2 * (peak_live - before.large_live_bytes));
  EXPECT_LE(after_burst.large_limit, 2 * peak_live + kKeepFloor);
  EXPECT_GE(after_burst.large_bytes, peak_live - before.large_live_bytes)
      << "the whole burst is kept: it is within twice its own peak";
  EXPECT_EQ(before.shared_limit, after_burst.shared_limit) << "the small classes' bound is apart";

  // Two periods later, with allocations going on at a low level, the bound is the floor
  // again (nothing large is live) and the excess goes back to the system allocator.
  u_end_keep_period();
  u_end_keep_period();
  for (int i = 0; i < 1000; ++i) u_free(u_malloc(8));
  const UKeptMemory later = u_kept_memory();
  EXPECT_EQ(kKeepFloor, later.large_limit);
  EXPECT_LE(later.large_bytes, kKeepFloor);
  u_keep_periods_by_hand(false);
}

TEST(MemKeptLargeThreads, BoundHoldsUnderARandomMixOfLargeSizesFromSeveralThreads) {
  u_keep_periods_by_hand(true);
  const size_t live = u_allocated_blocks();
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &violations] {
      std::mt19937 random(2000 + t);
      std::vector<void*> held(32, nullptr);
      std::vector<std::pair<void*, size_t>> tables(8, {nullptr, 0});
      for (int i = 0; i < 3000; ++i) {
        void*& slot = held[random() % held.size()];
        u_free(slot);
        slot = u_malloc(1025 + static_cast<uint32_t>(random() % 64000));  // 1 KiB .. 64 KiB
        auto& [table, bytes] = tables[random() % tables.size()];
        u_table_release(table, bytes);
        bytes = 512 + random() % 64000;
        table = u_table_allocate(bytes);
        if (slot == nullptr || table == nullptr) ++violations;
        if (i % 100 == 0) {
          const UKeptMemory kept = u_kept_memory();
          if (kept.large_bytes > kept.large_limit) ++violations;
        }
      }
      for (void* p : held) u_free(p);
      for (auto [table, bytes] : tables) u_table_release(table, bytes);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(live, u_allocated_blocks());
  ExpectLargeWithinTheBound(u_kept_memory());

  u_end_keep_period();
  u_end_keep_period();
  std::thread drainer([] {
    for (int i = 0; i < 2000; ++i) u_free(u_malloc(8));
  });
  drainer.join();
  const UKeptMemory drained = u_kept_memory();
  EXPECT_EQ(kKeepFloor, drained.large_limit);
  EXPECT_LE(drained.large_bytes, kKeepFloor);
  u_keep_periods_by_hand(false);
}

TEST(MemKeptLargeDeathTest, UseAfterFreeOfAKeptLargeBlockOrTableIsCaughtUnderAddressSanitizer) {
#ifndef HALDO_TEST_ASAN
  GTEST_SKIP() << "only the AddressSanitizer build poisons kept blocks";
#else
  auto* p = static_cast<volatile unsigned char*>(u_malloc(6000));
  u_free(const_cast<unsigned char*>(p));
  EXPECT_DEATH((void)p[5], "use-after-poison");
  auto* q = static_cast<volatile unsigned char*>(u_malloc(6000));  // the same chunk, unpoisoned
  q[5] = 1;
  u_free(const_cast<unsigned char*>(q));

  auto* table = static_cast<volatile unsigned char*>(u_table_allocate(8192));
  u_table_release(const_cast<unsigned char*>(table), 8192);
  EXPECT_DEATH((void)table[4000], "use-after-poison");
#endif
}

}  // namespace
