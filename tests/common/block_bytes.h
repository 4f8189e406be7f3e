// Reading a tracked block's bytes in the allocator's tests: the layout drawn in mem.h, the
// user pointer 392 bytes past the block's base, and whether AddressSanitizer is on.
#ifndef HALDO_TESTS_BLOCK_BYTES_H
#define HALDO_TESTS_BLOCK_BYTES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define HALDO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALDO_TEST_ASAN 1
#endif
#endif

inline unsigned char* BaseOf(void* user) { return static_cast<unsigned char*>(user) - 392; }

inline uint32_t Load32(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

inline bool AllBytesAre(const unsigned char* from, size_t n, unsigned char value) {
  for (size_t i = 0; i < n; ++i) {
    if (from[i] != value) return false;
  }
  return true;
}

// A block that the allocator handed out again (reused from kept memory) reads exactly as a
// fresh one: its site, 0xAA everywhere but the fields, the size, the canary and both guards.
inline void ExpectReadsAsAFreshBlock(unsigned char* q, uint32_t size, const char* site) {
  EXPECT_STREQ(site, reinterpret_cast<const char*>(BaseOf(q)));
  const size_t site_bytes = std::strlen(site) + 1;
  EXPECT_TRUE(AllBytesAre(BaseOf(q) + site_bytes, 120 - site_bytes, 0xAA));
  EXPECT_TRUE(AllBytesAre(BaseOf(q) + 128, 256, 0xAA));
  EXPECT_EQ(size, Load32(q - 4));
  EXPECT_TRUE(AllBytesAre(q, size, 0xAA)) << "a reused block reads 0xAA whole";
  EXPECT_EQ(0xDEADBEEF, Load32(q + size));
  EXPECT_TRUE(AllBytesAre(q + size + 4, 256, 0xAA));
}

#endif  // HALDO_TESTS_BLOCK_BYTES_H
