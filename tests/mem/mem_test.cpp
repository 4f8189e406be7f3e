#include <gtest/gtest.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/u_async.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/block_bytes.h"
#include "../common/child_process.h"
#include "mem/mem_internal.h"

namespace {

TEST(Mem, BlockLayoutIsExact) {
  void* older = u_malloc_impl(3, "older:1");
  void* p = u_malloc_impl(20, "here:7");
  ASSERT_NE(nullptr, older);
  ASSERT_NE(nullptr, p);
  const unsigned char* base = BaseOf(p);

  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
  EXPECT_STREQ("here:7", reinterpret_cast<const char*>(base));
  EXPECT_TRUE(AllBytesAre(base + 7, 120 - 7, 0xAA)) << "bytes after the location's NUL";
  unsigned char* next;
  std::memcpy(&next, base + 120, sizeof next);
  EXPECT_EQ(BaseOf(older), next) << "the live list runs newest first";
  EXPECT_TRUE(AllBytesAre(base + 128, 256, 0xAA));
  const unsigned char canary_bytes[] = {0xef, 0xbe, 0xad, 0xde};
  EXPECT_EQ(0, std::memcmp(base + 384, canary_bytes, 4));
  EXPECT_EQ(20u, Load32(base + 388));
  EXPECT_TRUE(AllBytesAre(base + 392, 20, 0xAA)) << "fresh memory reads 0xAA";
  EXPECT_EQ(0, std::memcmp(base + 392 + 20, canary_bytes, 4));
  EXPECT_TRUE(AllBytesAre(base + 396 + 20, 256, 0xAA));

  u_free_impl(p, "here:8");
  u_free_impl(older, "older:2");
}

TEST(Mem, LongLocationIsCutTo119Characters) {
  const std::string location(200, 'x');
  void* p = u_malloc_impl(1, location.c_str());
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(std::string(119, 'x'), reinterpret_cast<const char*>(BaseOf(p)));
  u_free(p);
}

TEST(Mem, ZeroSizeBlocksAreDistinctAndFreeCleanly) {
  const size_t live = u_allocated_blocks();
  void* a = u_malloc(0);
  void* b = u_malloc(0);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(0xDEADBEEF, Load32(static_cast<unsigned char*>(a))) << "post canary at user";
  EXPECT_EQ(live + 2, u_allocated_blocks());
  u_free(a);
  u_free(b);
  EXPECT_EQ(live, u_allocated_blocks());
}

TEST(Mem, SizesThatDoNotFitIn32BitsGiveNull) {
  const size_t live = u_allocated_blocks();
  EXPECT_EQ(nullptr, u_malloc(UINT32_MAX));
  EXPECT_EQ(nullptr, u_malloc(UINT32_MAX - 651));
  EXPECT_EQ(nullptr, u_calloc(65536, 65536));
  EXPECT_EQ(nullptr, u_calloc(UINT32_MAX, 2));
  EXPECT_EQ(live, u_allocated_blocks());
}

TEST(Mem, CallocZeroesAndStrdupCopies) {
  auto* zeroed = static_cast<unsigned char*>(u_calloc(7, 3));
  ASSERT_NE(nullptr, zeroed);
  EXPECT_TRUE(AllBytesAre(zeroed, 21, 0));
  EXPECT_EQ(21u, Load32(zeroed - 4));
  u_free(zeroed);

  char* copy = u_strdup("tunnel");
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("tunnel", copy);
  EXPECT_EQ(7u, Load32(reinterpret_cast<unsigned char*>(copy) - 4));
  u_free(copy);
  EXPECT_EQ(nullptr, u_strdup(nullptr));
}

TEST(Mem, ReallocAlwaysMovesAndKeepsTheOldBytes) {
  const size_t live = u_allocated_blocks();
  auto* p = static_cast<unsigned char*>(u_malloc_impl(10, "first:1"));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 10; ++i) p[i] = static_cast<unsigned char>(i);

  auto* grown = static_cast<unsigned char*>(u_realloc_impl(p, 20, "resize:2"));
  ASSERT_NE(nullptr, grown);
  EXPECT_NE(p, grown);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i, grown[i]);
  EXPECT_TRUE(AllBytesAre(grown + 10, 10, 0xAA));
  EXPECT_STREQ("resize:2", reinterpret_cast<const char*>(BaseOf(grown)));
  EXPECT_EQ(live + 1, u_allocated_blocks()) << "the old block is no longer live";

  auto* same = static_cast<unsigned char*>(u_realloc(grown, 20));
  EXPECT_NE(grown, same) << "even an equal size moves";
  auto* shrunk = static_cast<unsigned char*>(u_realloc(same, 4));
  ASSERT_NE(nullptr, shrunk);
  EXPECT_EQ(3, shrunk[3]);

  EXPECT_EQ(nullptr, u_realloc(shrunk, 0)) << "size 0 frees";
  EXPECT_EQ(live, u_allocated_blocks());

  void* fresh = u_realloc(nullptr, 5);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(5u, Load32(static_cast<unsigned char*>(fresh) - 4));
  u_free(fresh);
}

TEST(Mem, NullPointersAndIntactBlocksPassSilently) {
  void* p = u_malloc(8);
  ASSERT_NE(nullptr, p);
  const size_t live = u_allocated_blocks();
  ChildResult child = RunInChild([p] {
    u_free(nullptr);
    u_check(nullptr, "anything", "here:1");
    u_check(p, "intact", "here:2");
    std::printf("returned");
  });
  EXPECT_EQ(0, child.exit_status);
  EXPECT_EQ("returned", child.out) << "no message, no exit";
  u_free(nullptr);
  EXPECT_EQ(live, u_allocated_blocks());
  u_free(p);
}

TEST(Mem, ReportListsNewestFirst) {
  ChildResult empty = RunInChild([] { u_report_unfreed_blocks(); });
  EXPECT_EQ(0, empty.exit_status);
  EXPECT_EQ("No unfreed memory blocks.\n", empty.out);

  ChildResult two = RunInChild([] {
    u_malloc_impl(5, "early:10");
    u_malloc_impl(70000, "late:20");
    u_report_unfreed_blocks();
  });
  EXPECT_EQ(0, two.exit_status);
  EXPECT_EQ(
      "Unfreed memory blocks: 2\n"
      " - Allocated at: late:20, size: 70000 bytes\n"
      " - Allocated at: early:10, size: 5 bytes\n",
      two.out);
}

TEST(Mem, ReportChecksEachBlockBeforeItsLine) {
  ChildResult child = RunInChild([] {
    auto* older = static_cast<unsigned char*>(u_malloc_impl(16, "older:1"));
    u_malloc_impl(5, "newer:2");
    older[16] = 0;  // one byte past its end
    u_report_unfreed_blocks();
  });
  EXPECT_EQ(1, child.exit_status);
  const std::string head =
      "Unfreed memory blocks: 2\n"
      " - Allocated at: newer:2, size: 5 bytes\n"
      "u_report_unfreed_blocks: unfreed_check: overflow canary corrupted at ";
  EXPECT_EQ(head, child.out.substr(0, head.size()));
  EXPECT_NE(std::string::npos,
            child.out.find("u_report_unfreed_blocks: unfreed_check: Allocated at: older:1\n"));
  EXPECT_EQ(std::string::npos, child.out.find(" - Allocated at: older:1")) << "no line for it";
}

TEST(Mem, FreeingInAnyOrderKeepsTheListNewestFirst) {
  ChildResult child = RunInChild([] {
    std::vector<void*> blocks;
    static char locations[600][16];
    for (int i = 0; i < 600; ++i) {
      std::snprintf(locations[i], sizeof locations[i], "b:%d", i);
      blocks.push_back(u_malloc_impl(static_cast<uint32_t>(i), locations[i]));
    }
    // Free every block whose number is not a multiple of 7, oldest, newest and middle ones
    // mixed, then list what is left.
    for (int step : {3, 1}) {
      for (int i = step == 3 ? 0 : 599; i >= 0 && i < 600; i += step == 3 ? 3 : -1) {
        if (i % 7 != 0 && blocks[i] != nullptr) {
          u_free(blocks[i]);
          blocks[i] = nullptr;
        }
      }
    }
    u_report_unfreed_blocks();
  });
  std::string expected = "Unfreed memory blocks: 86\n";
  for (int i = 595; i >= 0; i -= 7) {
    expected +=
        " - Allocated at: b:" + std::to_string(i) + ", size: " + std::to_string(i) + " bytes\n";
  }
  EXPECT_EQ(0, child.exit_status);
  EXPECT_EQ(expected, child.out);
}

// The dump of an intact 16-byte block allocated at "t:1" while no other block was live (its
// next_ptr is null): 668 bytes, 41 full rows and one of 12.
constexpr const char* kIntact16ByteBlockDump =
    "00000000: 74 3a 31 00 aa aa aa aa aa aa aa aa aa aa aa aa   t:1.............\n"
    "00000010: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000020: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000030: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000040: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000050: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000060: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000070: aa aa aa aa aa aa aa aa 00 00 00 00 00 00 00 00   ................\n"
    "00000080: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000090: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000000a0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000000b0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000000c0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000000d0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000000e0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000000f0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000100: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000110: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000120: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000130: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000140: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000150: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000160: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000170: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000180: ef be ad de 10 00 00 00 aa aa aa aa aa aa aa aa   ................\n"
    "00000190: aa aa aa aa aa aa aa aa ef be ad de aa aa aa aa   ................\n"
    "000001a0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000001b0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000001c0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000001d0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000001e0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "000001f0: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000200: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000210: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000220: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000230: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000240: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000250: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000260: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000270: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000280: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa   ................\n"
    "00000290: aa aa aa aa aa aa aa aa aa aa aa aa               ............    \n";

// The dump with the rows of `damaged` (each starting with its offset) in place of the intact
// ones.
std::string DumpWith(const std::vector<std::string>& damaged) {
  std::string dump = kIntact16ByteBlockDump;
  for (const std::string& row : damaged) {
    const size_t at = dump.find(row.substr(0, 10));  // "00000190: "
    EXPECT_NE(std::string::npos, at) << row;
    if (at != std::string::npos) dump.replace(at, row.size(), row);
  }
  return dump;
}

struct Damage {
  const char* name;
  void (*apply)(unsigned char* user);  // the block is 16 bytes
  const char* fault_lines;             // with %p standing for the user pointer
  std::vector<std::string> dump_rows;  // the rows of the dump that the damage changes
};

const Damage kDamages[] = {
    {"one byte past the end hits the overflow canary",
     [](unsigned char* u) { u[16] = 0; },
     "t:2: u_free: overflow canary corrupted at %p (expected 0xDEADBEEF, got 0xDEADBE00)\n",
     {"00000190: aa aa aa aa aa aa aa aa 00 be ad de aa aa aa aa   ................\n"}},
    {"the first overflow guard byte",
     [](unsigned char* u) { u[20] = 0x41; },
     "t:2: u_free: overflow prefix corrupted at %p, byte 0 (expected 0xAA, got 0x41)\n",
     {"00000190: aa aa aa aa aa aa aa aa ef be ad de 41 aa aa aa   ............A...\n"}},
    {"nine bytes before the start is the last underflow guard byte",
     [](unsigned char* u) { u[-9] = 0; },
     "t:2: u_free: underflow prefix corrupted at %p, byte 255 (expected 0xAA, got 0x00)\n",
     {"00000170: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa 00   ................\n"}},
    {"the underflow canary",
     [](unsigned char* u) { u[-8] = 0x11; },
     "t:2: u_free: underflow canary corrupted at %p (expected 0xDEADBEEF, got 0xDEADBE11)\n",
     {"00000180: 11 be ad de 10 00 00 00 aa aa aa aa aa aa aa aa   ................\n"}},
    {"faults on both sides are all reported, in guard order",
     [](unsigned char* u) {
       u[-9] = 1;
       u[16] = 2;
       u[20 + 255] = 3;
     },
     "t:2: u_free: underflow prefix corrupted at %p, byte 255 (expected 0xAA, got 0x01)\n"
     "t:2: u_free: overflow prefix corrupted at %p, byte 255 (expected 0xAA, got 0x03)\n"
     "t:2: u_free: overflow canary corrupted at %p (expected 0xDEADBEEF, got 0xDEADBE02)\n",
     {"00000170: aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa 01   ................\n",
      "00000190: aa aa aa aa aa aa aa aa 02 be ad de aa aa aa aa   ................\n",
      "00000290: aa aa aa aa aa aa aa aa aa aa aa 03               ............    \n"}},
    {"the dump shows bytes 32 to 126 as text and the others as dots",
     [](unsigned char* u) {
       u[20] = ' ';
       u[21] = '~';
       u[22] = 0x7F;
     },
     "t:2: u_free: overflow prefix corrupted at %p, byte 0 (expected 0xAA, got 0x20)\n"
     "t:2: u_free: overflow prefix corrupted at %p, byte 1 (expected 0xAA, got 0x7E)\n"
     "t:2: u_free: overflow prefix corrupted at %p, byte 2 (expected 0xAA, got 0x7F)\n",
     {"00000190: aa aa aa aa aa aa aa aa ef be ad de 20 7e 7f aa   ............ ~..\n"}},
};

class MemDamage : public testing::TestWithParam<Damage> {};

TEST_P(MemDamage, FreeReportsFaultsDumpsAndExits1) {
  const Damage& damage = GetParam();
  ASSERT_EQ(0u, u_allocated_blocks()) << "the dump below has a null next_ptr";
  auto* p = static_cast<unsigned char*>(u_malloc_impl(16, "t:1"));
  ASSERT_NE(nullptr, p);
  unsigned char pristine[668];
  std::memcpy(pristine, BaseOf(p), sizeof pristine);
  damage.apply(p);

  ChildResult child = RunInChild([p] { u_free_impl(p, "t:2"); });

  std::string faults = damage.fault_lines;
  for (size_t at; (at = faults.find("%p")) != std::string::npos;) {
    faults.replace(at, 2, PointerText(p));
  }
  EXPECT_EQ(1, child.exit_status);
  EXPECT_EQ(faults +
                "t:2: u_free: Allocated at: t:1\n"
                "t:2: u_free: Memory block size (user): 16 bytes, total allocated: 668 bytes\n"
                "t:2: u_free: Full memory dump at base " +
                PointerText(BaseOf(p)) + ":\n" + DumpWith(damage.dump_rows),
            child.out);

  std::memcpy(BaseOf(p), pristine, sizeof pristine);  // repair, so the parent can free it
  u_free(p);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemDamage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& param) {
                           return "Case" + std::to_string(param.index);
                         });

TEST(MemFatal, WholeUnderflowZoneGives256LinesInOrderBeforeTheCanary) {
  auto* p = static_cast<unsigned char*>(u_malloc_impl(16, "t:1"));
  ChildResult child = RunInChild([p] {
    std::memset(p - 264, 0x00, 260);  // the zone and the canary
    u_check(p, "probe", "t:3");
  });
  EXPECT_EQ(1, child.exit_status);
  size_t at = 0;
  for (int i = 0; i < 256; ++i) {
    const std::string line = "t:3: probe: underflow prefix corrupted at " + PointerText(p) +
                             ", byte " + std::to_string(i) + " (expected 0xAA, got 0x00)\n";
    ASSERT_EQ(at, child.out.find(line, at)) << "line for byte " << i;
    at += line.size();
  }
  EXPECT_EQ(at, child.out.find("t:3: probe: underflow canary corrupted", at));
  u_free(p);
}

TEST(MemFatal, FreeingTwiceOrAForeignPointerExits1WithoutReadingIt) {
  void* p = u_malloc(4);
  u_free(p);
  ChildResult twice = RunInChild([p] { u_free_impl(p, "t:9"); });
  EXPECT_EQ(1, twice.exit_status);
  EXPECT_EQ(
      "t:9: u_free: Attempt to free unallocated or already freed pointer " + PointerText(p) + "\n",
      twice.out);

  static int not_from_us;
  ChildResult foreign = RunInChild([] { u_realloc_impl(&not_from_us, 8, "t:10"); });
  EXPECT_EQ(1, foreign.exit_status);
  EXPECT_EQ("t:10: u_free: Attempt to free unallocated or already freed pointer " +
                PointerText(&not_from_us) + "\n",
            foreign.out);
}

TEST(MemFatal, DamagedSizeFieldIsReportedWithoutReadingOutsideTheBlock) {
  // A size far beyond the block would send the trailing checks into foreign memory; under
  // the sanitizers any such read fails the test.
  auto* p = static_cast<unsigned char*>(u_malloc_impl(16, "t:1"));
  unsigned char saved[4];
  std::memcpy(saved, p - 4, 4);
  const uint32_t huge = 1000000;
  std::memcpy(p - 4, &huge, 4);
  ChildResult child = RunInChild([p] { u_free_impl(p, "t:2"); });
  EXPECT_EQ(1, child.exit_status);
  EXPECT_EQ(0u, child.out.find("t:2: u_free: size field corrupted at " + PointerText(p)))
      << child.out;
  EXPECT_NE(std::string::npos,
            child.out.find("Memory block size (user): 1000000 bytes, total allocated: 1000652"));
  std::memcpy(p - 4, saved, 4);
  u_free(p);
}

TEST(MemFatal, FaultsAlsoReachTheLoggerAsErrorsOfCategoryMemory) {
  auto* p = static_cast<unsigned char*>(u_malloc_impl(16, "t:1"));
  ChildResult child = RunInChild([p] {
    debug_config_init();
    p[16] = 0;
    u_free_impl(p, "t:2");
  });
  EXPECT_EQ(1, child.exit_status);
  const std::string fault = "t:2: u_free: overflow canary corrupted at " + PointerText(p) +
                            " (expected 0xDEADBEEF, got 0xDEADBE00)\n";
  EXPECT_EQ(0u, child.out.find(fault));
  EXPECT_NE(std::string::npos, child.out.find("[ERROR] [32] (mem:", fault.size())) << child.out;
  EXPECT_NE(std::string::npos, child.out.find("u_check() " + fault + "\n", fault.size()))
      << "the format's own line feed stays, so an empty line follows";
  u_free(p);
}

// u_copy_if_live reads a block only when the whole range lies inside its user area: the
// classes of kept memory leave bytes behind a small block that are not its own.
TEST(Mem, CopyIfLiveReadsOnlyInsideALiveBlock) {
  auto* p = static_cast<unsigned char*>(u_malloc(4));
  ASSERT_NE(nullptr, p);
  const unsigned char bytes[] = {1, 2, 3, 4};
  std::memcpy(p, bytes, 4);
  const struct {
    size_t offset;
    size_t length;
    bool copied;
  } cases[] = {
      {0, 4, true},  {1, 3, true},  {4, 0, true},  {0, 5, false},
      {1, 4, false}, {4, 1, false}, {5, 0, false}, {SIZE_MAX, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", length " << c.length);
    unsigned char out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(c.copied, u_copy_if_live(p, c.offset, out, c.length));
    if (c.copied) {
      EXPECT_EQ(0, std::memcmp(out, bytes + c.offset, c.length));
      EXPECT_EQ(0xEE, out[c.length]) << "nothing beyond the range";
    } else {
      EXPECT_TRUE(AllBytesAre(out, sizeof out, 0xEE)) << "nothing copied";
    }
  }
  unsigned char out[4];
  static int not_from_us;
  EXPECT_FALSE(u_copy_if_live(nullptr, 0, out, 1));
  EXPECT_FALSE(u_copy_if_live(&not_from_us, 0, out, 1));
  EXPECT_FALSE(u_copy_if_live(p + 1, 0, out, 1)) << "only a block's own user pointer";
  u_free(p);
  EXPECT_FALSE(u_copy_if_live(p, 0, out, 1)) << "a freed block is not live";
}

TEST(MemThreads, ConcurrentAllocationsKeepTheListWhole) {
  const size_t live = u_allocated_blocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      void* held[64] = {};
      for (int i = 0; i < 5000; ++i) {
        const int slot = (i * 7 + t) % 64;
        u_free(held[slot]);
        held[slot] = u_malloc(static_cast<uint32_t>(i % 100));
        if (i % 3 == 0) held[slot] = u_realloc(held[slot], 40);
      }
      for (void* p : held) u_free(p);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(live, u_allocated_blocks());
}

}  // namespace

TEST(MemFailureInjection, OnlyTheArmedAllocationFailsAndNothingLeaks) {
  u_free(u_malloc(1));  // the live-block index's first table is an allocation of its own
  const size_t before = u_allocated_blocks();
  u_fail_allocation_after(2);
  void* first = u_malloc(8);
  void* second = u_calloc(2, 4);
  void* third = u_strdup("fails");
  void* fourth = u_malloc(8);
  EXPECT_NE(nullptr, first);
  EXPECT_NE(nullptr, second);
  EXPECT_EQ(nullptr, third);
  EXPECT_NE(nullptr, fourth) << "the injection fires once";
  EXPECT_EQ(before + 3, u_allocated_blocks());

  // A failed resize leaves the old block live and unchanged.
  std::memset(first, 7, 8);
  u_fail_allocation_after(0);
  EXPECT_EQ(nullptr, u_realloc(first, 64));
  EXPECT_EQ(7, static_cast<unsigned char*>(first)[7]);

  u_fail_allocation_after(5);
  u_fail_allocation_after(-1);  // disarmed before it fired
  void* fifth = u_malloc(8);
  EXPECT_NE(nullptr, fifth);
  for (void* p : {first, second, fourth, fifth}) u_free(p);
  EXPECT_EQ(before, u_allocated_blocks());
}

// ---- Kept memory -----------------------------------------------------------------------

namespace {

// What mem.h promises about kept memory, as numbers.
constexpr size_t kKeepFloor = 1024 * 1024;
constexpr size_t kClasses = 65;                                   // user capacity 0, 16, ..., 1024
constexpr size_t kThreadCacheBound = kClasses * 2 * (16 * 1024);  // two 16 KiB batches each

// Release periods end only by hand while it lives, by the clock again afterwards (also when
// the test fails half-way). It begins with two ended periods, so that no peak of an earlier
// test bounds the pool, and with what the pool then holds beyond its bound given back.
struct PeriodsByHand {
  PeriodsByHand() {
    u_keep_periods_by_hand(true);
    u_end_keep_period();
    u_end_keep_period();
    for (int i = 0; i < 100000; ++i) {  // four batches go back per allocator call
      const UKeptMemory kept = u_kept_memory();
      if (kept.shared_bytes <= kept.shared_limit) break;
      u_free(u_malloc(8));
    }
  }
  ~PeriodsByHand() { u_keep_periods_by_hand(false); }
  PeriodsByHand(const PeriodsByHand&) = delete;
  PeriodsByHand& operator=(const PeriodsByHand&) = delete;
};

void ExpectWithinTheBound(const UKeptMemory& kept) {
  EXPECT_LE(kept.shared_bytes, kept.shared_limit);
  EXPECT_GE(kept.shared_limit, kKeepFloor);
  EXPECT_LE(kept.thread_bytes, kThreadCacheBound);
}

TEST(MemKept, FreedBlockComesBackFilledUnderItsNewLocationAndIsNotLiveMeanwhile) {
  const size_t live = u_allocated_blocks();
  auto* p = static_cast<unsigned char*>(u_malloc_impl(40, "a-much-longer-first-location:1"));
  ASSERT_NE(nullptr, p);
  std::memset(p, 0x11, 40);
  u_free(p);
  EXPECT_EQ(live, u_allocated_blocks());

  ChildResult report = RunInChild([] { u_report_unfreed_blocks(); });
  EXPECT_EQ(std::string::npos, report.out.find("first-location:1")) << "a kept block is not listed";

  // The same thread's next allocation of the class takes the block just kept.
  auto* q = static_cast<unsigned char*>(u_malloc_impl(33, "second:2"));
  ASSERT_EQ(p, q);
  ExpectReadsAsAFreshBlock(q, 33, "second:2");
  u_free(q);
}

TEST(MemKept, DamagedSizeOfAReusedBlockIsCaughtInsideItsClassMemory) {
  // A block of 1 byte lives in the 16-byte class: its size field damaged to anything up to
  // the class's capacity still points inside the memory behind it, and the trailing
  // checks find the canary missing there.
  void* warm = u_malloc(16);
  u_free(warm);
  auto* p = static_cast<unsigned char*>(u_malloc_impl(1, "t:1"));
  ASSERT_NE(nullptr, p);
  const uint32_t damaged = 16;
  std::memcpy(p - 4, &damaged, 4);
  ChildResult child = RunInChild([p] { u_free_impl(p, "t:2"); });
  EXPECT_EQ(1, child.exit_status);
  EXPECT_NE(std::string::npos,
            child.out.find("t:2: u_free: overflow canary corrupted at " + PointerText(p)))
      << child.out;
  const uint32_t size = 1;
  std::memcpy(p - 4, &size, 4);
  u_free(p);
}

// One timer that counts itself.
void CountFired(void* arg) { ++*static_cast<int*>(arg); }

TEST(MemKept, BurstOf100000TimersStaysWithinTheBoundAndGoesBackTwoPeriodsLater) {
  PeriodsByHand by_hand;  // however long the burst takes here, it is one period
  UASYNC* ua = uasync_create();
  ASSERT_NE(nullptr, ua);
  const UKeptMemory before = u_kept_memory();
  constexpr int kTimers = 100000;
  int fired = 0;
  for (int i = 0; i < kTimers; ++i)
    ASSERT_NE(nullptr, uasync_set_timeout(ua, 0, &fired, CountFired));
  const size_t peak_live = u_kept_memory().live_bytes;
  EXPECT_GE(peak_live, before.live_bytes + size_t{kTimers} * 692) << "each node counts";
  for (int i = 0; i < 1000 && fired < kTimers; ++i) uasync_poll(ua, 0);
  ASSERT_EQ(kTimers, fired);

  // Fired and freed: their memory is kept for the next burst, within the bound.
  const UKeptMemory after_burst = u_kept_memory();
  ExpectWithinTheBound(after_burst);
  EXPECT_GE(after_burst.shared_limit, peak_live) << "the burst's peak sets the bound";
  EXPECT_LE(after_burst.shared_limit, peak_live + kKeepFloor);
  EXPECT_GE(after_burst.shared_bytes + after_burst.thread_bytes, size_t{kTimers} * 692 / 2)
      << "most of the burst is kept";

  // One period later the previous period's peak still bounds the pool, so the burst stays
  // kept while allocations go on at a low level.
  u_end_keep_period();
  for (int i = 0; i < 20000; ++i) u_free(u_malloc(8));
  const UKeptMemory next_period = u_kept_memory();
  EXPECT_GE(next_period.shared_limit, peak_live) << "the previous period counts too";
  EXPECT_GE(next_period.shared_bytes + next_period.thread_bytes, size_t{kTimers} * 692 / 2);

  // Two periods later the bound is the floor again and the excess goes back to the system
  // allocator.
  u_end_keep_period();
  for (int i = 0; i < 20000; ++i) u_free(u_malloc(8));
  const UKeptMemory later = u_kept_memory();
  EXPECT_EQ(kKeepFloor, later.shared_limit);
  EXPECT_LE(later.shared_bytes, kKeepFloor);
  ExpectWithinTheBound(later);

  testing::internal::CaptureStdout();  // the loop's resource report
  uasync_destroy(ua, 0);
  testing::internal::GetCapturedStdout();
}

// The same policy with the clock ending the periods, as in a program that allocates at a
// low rate: a burst stays kept through the period after the one of its peak and goes back
// about two seconds after it. A period's end is seen as the moment the bound falls to the
// floor. Each wait is bounded, far beyond what a loaded machine or a sanitizer needs.
TEST(MemKept, ClockEndsThePeriodsAndABurstGoesBackAboutTwoSecondsLater) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto trickle = [] {  // the clock is read every 256 allocator calls
    for (int i = 0; i < 64; ++i) u_free(u_malloc(8));
    std::this_thread::sleep_for(milliseconds(1));
  };
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  };
  // Blocks of 1000 bytes (1660 with their guards, in their class) until `bytes` are held.
  const auto hold = [](size_t bytes) {
    std::vector<void*> blocks;
    for (size_t held = 0; held < bytes; held += 1660) blocks.push_back(u_malloc(1000));
    return blocks;
  };
  const auto free_all = [](std::vector<void*>& blocks) {
    for (void* p : blocks) u_free(p);
    blocks.clear();
  };

  {  // periods ended by hand for a while, as a test before this one may have had them
    PeriodsByHand by_hand;
    for (int i = 0; i < 1000; ++i) u_free(u_malloc(8));
  }
  // A marker peak raises the bound; it falls back to the floor at the end of a period.
  std::vector<void*> marker = hold(3 * kKeepFloor);
  free_all(marker);
  ASSERT_GT(u_kept_memory().shared_limit, kKeepFloor);
  const Clock::time_point waiting = Clock::now();
  while (u_kept_memory().shared_limit > kKeepFloor && since(waiting) < 10000) trickle();
  ASSERT_EQ(kKeepFloor, u_kept_memory().shared_limit) << "the clock ended no period in 10 s";
  const Clock::time_point period_start = Clock::now();

  // A burst at the start of that period, freed at once.
  std::vector<void*> burst = hold(10 * kKeepFloor);
  const size_t peak_live = u_kept_memory().live_bytes;
  free_all(burst);
  const Clock::time_point burst_end = Clock::now();
  EXPECT_GE(u_kept_memory().shared_bytes, 8 * kKeepFloor) << "the burst is kept";

  // The period ends about 1 s after its start; the bound holds the burst's peak through the
  // next one, which ends about 2 s after it.
  while (since(period_start) < 1500) {
    ASSERT_GE(u_kept_memory().shared_limit, peak_live)
        << "the bound forgot the burst " << since(period_start) << " ms into its period";
    trickle();
  }
  // Then the excess goes back to the system allocator.
  while (u_kept_memory().shared_bytes > kKeepFloor && since(burst_end) < 8000) trickle();
  const UKeptMemory later = u_kept_memory();
  EXPECT_LE(later.shared_bytes, kKeepFloor) << "still kept " << since(burst_end) << " ms after";
  EXPECT_EQ(kKeepFloor, later.shared_limit);
}

// A process that stops calling the allocator for two periods or more (an idle daemon) keeps
// what it had; but the first clock reading after such a stretch ends it as an idle one, whose
// peak is the live memory of that moment: the bound is the floor again at once, not one more
// period later, and the burst from before the stretch goes back.
TEST(MemKept, AfterAnIdleStretchOfTwoSecondsTheBoundIsTheFloorAtOnce) {
  {  // periods ended by hand for a while, as a test before this one may have had them
    PeriodsByHand by_hand;
    for (int i = 0; i < 1000; ++i) u_free(u_malloc(8));
  }
  std::vector<void*> burst;
  for (size_t held = 0; held < 8 * kKeepFloor; held += 1660) burst.push_back(u_malloc(1000));
  for (void* p : burst) u_free(p);
  ASSERT_GT(u_kept_memory().shared_limit, 4 * kKeepFloor) << "the burst raised the bound";

  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // no allocator call at all
  EXPECT_GT(u_kept_memory().shared_bytes, 4 * kKeepFloor) << "an idle process keeps its memory";
  for (int i = 0; i < 128; ++i) u_free(u_malloc(8));  // 256 locked calls: one clock reading
  EXPECT_EQ(kKeepFloor, u_kept_memory().shared_limit) << "the idle stretch still counts the burst";
  for (int i = 0; i < 20000 && u_kept_memory().shared_bytes > kKeepFloor; ++i) u_free(u_malloc(8));
  EXPECT_LE(u_kept_memory().shared_bytes, kKeepFloor);
}

TEST(MemKeptThreads, BoundHoldsUnderARandomMixOfSizesFromSeveralThreads) {
  // While the bound stands the pool never passes it; once it falls (two periods later, with
  // the peak gone) the excess drains as the threads go on allocating.
  PeriodsByHand by_hand;
  const size_t live = u_allocated_blocks();
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &violations] {
      std::mt19937 random(1000 + t);
      std::vector<void*> held(256, nullptr);
      for (int i = 0; i < 40000; ++i) {
        void*& slot = held[random() % held.size()];
        u_free(slot);
        // Mostly kept classes, some blocks too large to keep, sizes 0 .. 1600.
        slot = u_malloc(static_cast<uint32_t>(random() % 1601));
        if (i % 1000 == 0) {
          const UKeptMemory kept = u_kept_memory();
          if (kept.shared_bytes > kept.shared_limit || kept.thread_bytes > kThreadCacheBound)
            ++violations;
        }
      }
      for (void* p : held) u_free(p);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(live, u_allocated_blocks());
  ExpectWithinTheBound(u_kept_memory());  // the threads' own caches went to the pool

  u_end_keep_period();
  u_end_keep_period();
  std::vector<std::thread> drainers;
  for (int t = 0; t < 2; ++t) {
    drainers.emplace_back([] {
      for (int i = 0; i < 5000; ++i) u_free(u_malloc(static_cast<uint32_t>(i % 1024)));
    });
  }
  for (auto& thread : drainers) thread.join();
  const UKeptMemory drained = u_kept_memory();
  EXPECT_EQ(kKeepFloor, drained.shared_limit);
  EXPECT_LE(drained.shared_bytes, kKeepFloor);
}

TEST(MemKeptThreads, BlockFreedOnAnotherThreadIsReusedIntactAndListsStayWhole) {
  // A task's life: allocated and filled on one thread, checked and kept on another.
  const size_t live = u_allocated_blocks();
  std::vector<void*> made(20000);
  std::thread poster([&] {
    for (void*& p : made) {
      p = u_malloc(24);
      std::memset(p, 0x5A, 24);
    }
  });
  poster.join();
  std::thread loop([&] {
    for (void* p : made) u_free(p);
  });
  loop.join();
  std::thread again([&] {
    for (int i = 0; i < 20000; ++i) {
      auto* p = static_cast<unsigned char*>(u_malloc(24));
      EXPECT_TRUE(AllBytesAre(p, 24, 0xAA));
      u_free(p);
    }
  });
  again.join();
  EXPECT_EQ(live, u_allocated_blocks());
}

TEST(MemKeptDeathTest, UseAfterFreeOfAKeptBlockIsCaughtUnderAddressSanitizer) {
#ifndef HALDO_TEST_ASAN
  GTEST_SKIP() << "only the AddressSanitizer build poisons kept blocks";
#else
  auto* p = static_cast<volatile unsigned char*>(u_malloc(32));
  u_free(const_cast<unsigned char*>(p));
  EXPECT_DEATH((void)p[5], "use-after-poison");
  auto* q = static_cast<volatile unsigned char*>(u_malloc(32));  // the same block, unpoisoned
  q[5] = 1;
  u_free(const_cast<unsigned char*>(q));
#endif
}

// ---- Failure injection over every allocation of the allocator's operations ------------

std::vector<void*> filler;  // blocks that bring the live index to the edge of its growth

struct AllocationWalk {
  const char* name;
  int allocations;                    // each one is walked as the failing one
  void* (*prepare)();                 // what the operation works on, or null
  void* (*run)(void* prepared);       // the block made, or null when an allocation failed
  bool (*unchanged)(void* prepared);  // after a failure: as prepare left it
  void (*release)(void* prepared, bool succeeded);  // frees what prepare made
};

void* Nothing() { return nullptr; }
bool Always(void*) { return true; }
void ReleaseNothing(void*, bool) {}

const AllocationWalk kAllocationWalks[] = {
    {"a block of a kept class, the cache holding one", 1,
     [] {
       u_free(u_malloc(40));
       return Nothing();
     },
     [](void*) { return u_malloc(40); }, Always, ReleaseNothing},
    {"a block too large to keep", 1, Nothing, [](void*) { return u_malloc(5000); }, Always,
     ReleaseNothing},
    {"calloc", 1, Nothing, [](void*) { return u_calloc(3, 5); }, Always, ReleaseNothing},
    {"strdup", 1, Nothing, [](void*) { return static_cast<void*>(u_strdup("walk")); }, Always,
     ReleaseNothing},
    {"realloc, which leaves the old block live and unchanged when it fails", 1,
     [] {
       void* old = u_malloc(7);
       std::memset(old, 7, 7);
       return old;
     },
     [](void* old) { return u_realloc(old, 100); },
     [](void* old) { return AllBytesAre(static_cast<unsigned char*>(old), 7, 7); },
     [](void* old, bool succeeded) {
       if (!succeeded) u_free(old);  // else the resize freed it
     }},
    {"a block whose link makes the live index grow", 2,
     [] {
       const size_t room = u_live_index_capacity() / 2 - u_allocated_blocks();
       for (size_t i = 0; i < room; ++i) filler.push_back(u_malloc(8));
       return Nothing();
     },
     [](void*) { return u_malloc(8); }, Always,
     [](void*, bool) {
       for (void* p : filler) u_free(p);
       filler.clear();
     }},
};

class MemFailureWalk : public testing::TestWithParam<AllocationWalk> {};

// Each walk runs in a child process: the live index never shrinks, so in the test process a
// later run of the index's case would have to fill twice the blocks of the run before it.
TEST_P(MemFailureWalk, EveryAllocationFailsCleanlyInTurn) {
  const AllocationWalk& walk = GetParam();
  ChildResult child = RunInChild([&walk] {
    u_free(u_malloc(1));  // the live-block index's first table
    const size_t start = u_allocated_blocks();
    int failures = 0;
    for (long n = 0; n < 10; ++n) {  // fail the n-th allocation from here on, n = 0, 1, ...
      void* prepared = walk.prepare();
      const size_t before = u_allocated_blocks();
      u_fail_allocation_after(n);
      void* made = walk.run(prepared);
      u_fail_allocation_after(-1);
      if (made == nullptr) {
        ++failures;
        EXPECT_EQ(before, u_allocated_blocks()) << "allocation " << n;
        EXPECT_TRUE(walk.unchanged(prepared)) << "allocation " << n;
        walk.release(prepared, false);
        EXPECT_EQ(start, u_allocated_blocks()) << "allocation " << n;
        continue;
      }
      u_free(made);
      walk.release(prepared, true);
      break;  // it succeeded: every failure point has been walked
    }
    EXPECT_EQ(walk.allocations, failures);
    EXPECT_EQ(start, u_allocated_blocks());
    std::fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_EQ(0, child.exit_status) << child.out;  // the child's failures, as gtest printed them
}

INSTANTIATE_TEST_SUITE_P(Operations, MemFailureWalk, testing::ValuesIn(kAllocationWalks),
                         [](const testing::TestParamInfo<AllocationWalk>& param) {
                           return "Case" + std::to_string(param.index);
                         });

}  // namespace
