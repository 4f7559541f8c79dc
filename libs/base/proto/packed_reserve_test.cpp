// The reader must not let a declared length decide an allocation: this test program watches
// every allocation it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "libs/base/proto/message_codec.h"

namespace {
std::atomic<size_t> largest_allocation{0};
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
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
  std::vector<uint8_t> frame = {0x9A, 0x01, 0x94, 0xAD, 0xE2, 0x04, 0xF2, 0x01,
                                0x8A, 0xAD, 0xE2, 0x04, 0x0A, 0x80, 0xAD, 0xE2,
                                0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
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

TEST(PackedReserve, ManyShortPackedRunsOfOneListGrowItGeometrically) {
  // MouseEvent.modifiers (enum) and CaptureDisplays.add (int32), each as 100,000 packed runs of
  // one element: reserving exactly what each run needs would reallocate (and copy) the list once a
  // run, which makes the parse quadratic.
  constexpr size_t kRuns = 100'000;
  auto varint = [](std::vector<uint8_t>& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v) | 0x80);
    out.push_back(static_cast<uint8_t>(v));
  };
  for (int which = 0; which < 2; ++which) {
    std::vector<uint8_t> runs;
    for (size_t i = 0; i < kRuns; ++i) {
      runs.insert(runs.end(), {static_cast<uint8_t>(which == 0 ? 0x22 : 0x0A), 0x01, 0x05});
    }
    std::vector<uint8_t> frame;
    if (which == 0) {
      frame.push_back(0x52);  // Message.mouse_event
      varint(frame, runs.size());
    } else {
      std::vector<uint8_t> capture = {0xF2, 0x01};  // Misc.capture_displays
      varint(capture, runs.size());
      frame.insert(frame.end(), {0x9A, 0x01});  // Message.misc
      varint(frame, capture.size() + runs.size());
      frame.insert(frame.end(), capture.begin(), capture.end());
    }
    frame.insert(frame.end(), runs.begin(), runs.end());
    allocations = 0;
    auto r = parse_message_from_bytes(frame);
    size_t made = allocations.load();
    ASSERT_TRUE(r) << r.error().message();
    size_t count =
        which == 0 ? r->mouse_event().modifiers.size() : r->misc().capture_displays().add.size();
    EXPECT_EQ(count, kRuns);
    EXPECT_LT(made, 100u) << (which == 0 ? "enum list" : "int32 list");
  }
}

TEST(PackedReserve, ListsOfRecordsGrowOnceForARunAndGeometricallyWhenInterleaved) {
  // PeerInfo.displays (field 4) as 100,000 records in a row, then alternating with
  // current_display (field 5), then a row whose last record claims more bytes than follow.
  constexpr size_t kRecords = 100'000;
  auto varint = [](std::vector<uint8_t>& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v) | 0x80);
    out.push_back(static_cast<uint8_t>(v));
  };
  enum Shape { kInARow, kInterleaved, kLastTruncated };
  for (Shape shape : {kInARow, kInterleaved, kLastTruncated}) {
    std::vector<uint8_t> body;
    for (size_t i = 0; i < kRecords; ++i) {
      if (i % 3 == 1) {
        body.insert(body.end(), {0x22, 0x02, 0x18, static_cast<uint8_t>(i % 100)});  // width
      } else {
        body.insert(body.end(), {0x22, 0x00});
      }
      if (shape == kInterleaved) body.insert(body.end(), {0x28, 0x01});
    }
    if (shape == kLastTruncated) body.insert(body.end(), {0x22, 0x05, 0x08});
    std::vector<uint8_t> frame = {0xCA, 0x01};  // Message.peer_info
    varint(frame, body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    allocations = 0;
    auto r = parse_message_from_bytes(frame);
    size_t made = allocations.load();
    if (shape == kLastTruncated) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "New limit must not be greater than current limit");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const auto& displays = r->peer_info().displays;
    ASSERT_EQ(displays.size(), kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
      ASSERT_EQ(displays[i].width, i % 3 == 1 ? static_cast<int32_t>(i % 100) : 0) << i;
    }
    EXPECT_LT(made, shape == kInARow ? 5u : 100u)
        << (shape == kInARow ? "in a row" : "interleaved");
  }
}

}  // namespace
}  // namespace base::proto
