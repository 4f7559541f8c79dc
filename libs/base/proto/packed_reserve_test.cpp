// The reader must not let a declared length decide an allocation: this test program watches
// every allocation it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "libs/base/proto/message_codec.h"

namespace {
std::atomic<size_t> largest_allocation{0};
}

void* operator new(size_t size) {
  size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace base::proto {
namespace {

TEST(PackedReserve, ShortFrameClaimingTenMillionElementsAllocatesLittle) {
  // Misc (field 19) holding capture_displays (field 30) whose packed int32 list `add` claims
  // 10,000,000 bytes; the enclosing lengths claim a little more, so every limit admits it, while
  // the frame holds 23 bytes in all.
  std::vector<uint8_t> frame = {0x9A, 0x01, 0x94, 0xAD, 0xE2, 0x04, 0xF2, 0x01, 0x8A, 0xAD, 0xE2, 0x04,
                                0x0A, 0x80, 0xAD, 0xE2, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  largest_allocation = 0;
  auto r = parse_message_from_bytes(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unexpected EOF");
  EXPECT_LT(largest_allocation.load(), 4096u);
}

TEST(PackedReserve, LargeDeclaredTextIsNotReservedBeforeItArrives) {
  // A text of 100,000,000 declared bytes in a 10-byte frame (LoginRequest.username).
  std::vector<uint8_t> frame = {0x3A, 0x06, 0x0A, 0x80, 0xC2, 0xD7, 0x2F, 0x41};
  largest_allocation = 0;
  auto r = parse_message_from_bytes(frame);
  ASSERT_FALSE(r);
  EXPECT_LT(largest_allocation.load(), 4096u);
}

}  // namespace
}  // namespace base::proto
