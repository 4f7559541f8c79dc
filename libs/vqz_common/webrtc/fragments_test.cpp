/*
 * Checks the fragment format by sending messages through write_fragments and feeding the resulting
 * or hand-made fragments to a FragmentReassembler. fragments_of() collects what the sender writes,
 * and message_after() plays the reader's caller, taking the finished message from the reassembler
 * or from the fragment itself, depending on the step. Around that round trip the tests cover the
 * cut points, the size limit on both sides, a write that fails part-way, malformed fragments and
 * arbitrary cuts. Most reader tests keep using one reassembler after a message ends, so bytes left
 * behind would show up in the next result.
 */
#include "libs/vqz_common/webrtc/fragments.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace vqz_common::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Step = FragmentReassembler::Step;

Bytes pattern(std::size_t length) {
  Bytes bytes(length);
  // The i / 251 term keeps the bytes from simply repeating every 256 positions. Byte 0 is 0 while
  // byte 60,000, the first of the second fragment, is 15, so swapped or repeated fragments do not
  // compare equal to the original.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return bytes;
}

std::vector<Bytes> fragments_of(const Bytes& message) {
  std::vector<Bytes> out;
  bool partial = false;
  auto sent = write_fragments(message, partial, [&](Bytes fragment) -> base::Result<void> {
    out.push_back(std::move(fragment));
    return {};
  });
  EXPECT_TRUE(sent);
  // write_fragments sets the flag only when a write fails, so it has to keep its initial value
  // here.
  EXPECT_FALSE(partial);
  return out;
}

// What the reader hands out for one fragment: the joined message or the single fragment's bytes.
std::optional<Bytes> message_after(FragmentReassembler& reassembler, const Bytes& fragment) {
  auto step = reassembler.push(fragment);
  EXPECT_TRUE(step) << step.error().message();
  if (!step) return std::nullopt;
  // Taking the message also empties the reassembler; left in place, its bytes would become the
  // start of the next message.
  if (*step == Step::kJoined) return reassembler.take_message().to_vector();
  // For kSingle the reassembler stored nothing, so the bytes come from the fragment, less its
  // header. kMore and kEnd both end up as nullopt below.
  if (*step == Step::kSingle) return Bytes(fragment.begin() + 1, fragment.end());
  return std::nullopt;
}

TEST(Fragments, MessagesAreCutAtSixtyThousandBytesWithNoEmptyTail) {
  struct Case {
    std::size_t length;
    std::size_t fragments;
    std::size_t last_fragment_size;
  };
  // The last size includes the header byte. 8 << 20 is 8,388,608 bytes: 139 full fragments carry
  // 8,340,000 and the 140th carries the other 48,608, which makes 48,609 with its header. At
  // exactly 60,000 or 120,000 the last full fragment is itself the FRAG_END.
  const Case cases[] = {{0, 1, 1},           {1, 1, 2},
                        {59'999, 1, 60'000}, {60'000, 1, 60'001},
                        {60'001, 2, 2},      {120'000, 2, 60'001},
                        {120'001, 3, 2},     {8 << 20, 140, 48'609}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes message = pattern(c.length);
    const auto fragments = fragments_of(message);
    ASSERT_EQ(fragments.size(), c.fragments);
    EXPECT_EQ(fragment_count(c.length), c.fragments);
    EXPECT_EQ(fragments.back().size(), c.last_fragment_size);
    EXPECT_EQ(fragments.back()[0], kFragEnd);
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i][0], kFragMore);
      EXPECT_EQ(fragments[i].size(), kFragmentPayload + 1);
    }
    // And the reader joins them into the same bytes.
    FragmentReassembler reassembler;
    std::optional<Bytes> joined;
    for (const auto& fragment : fragments) {
      EXPECT_FALSE(joined.has_value());
      joined = message_after(reassembler, fragment);
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, message);
    EXPECT_EQ(reassembler.pending(), 0u);
  }
  EXPECT_EQ(fragments_of({}), std::vector<Bytes>{Bytes{0x00}});
}

// The largest message a peer may be sent, on pages the kernel maps only as they are read.
class LargestMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    // One byte more than the limit is mapped so that the refused span also lies within the
    // mapping. The pages are anonymous and only read, so the message needs no gigabyte of filled
    // memory.
    void* pages = mmap(nullptr, kMaxWebRtcMessage + 1, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    pages_ = static_cast<const std::uint8_t*>(pages);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when the assertion in SetUp fails; pages_ is then still null
    // and there is nothing to unmap.
    if (pages_) munmap(const_cast<std::uint8_t*>(pages_), kMaxWebRtcMessage + 1);
  }
  const std::uint8_t* pages_ = nullptr;
};

TEST_F(LargestMessage, IsSentWholeAndOneByteMoreIsRefusedBeforeAnyWrite) {
  std::size_t writes = 0, bytes = 0;
  bool partial = false;
  auto count = [&](Bytes fragment) -> base::Result<void> {
    ++writes;
    bytes += fragment.size() - 1;
    return {};
  };
  auto too_long = write_fragments({pages_, kMaxWebRtcMessage + 1}, partial, count);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Overflow");
  EXPECT_EQ(writes, 0u);

  ASSERT_TRUE(write_fragments({pages_, kMaxWebRtcMessage}, partial, count));
  // 1,073,741,823 bytes are 17,895 full fragments and a last one of 41,823 bytes.
  EXPECT_EQ(writes, 17'896u);
  EXPECT_EQ(bytes, kMaxWebRtcMessage);
}

TEST(Fragments, AFailedWriteTellsWhetherFragmentsHadGoneOut) {
  const Bytes message = pattern(150'000);
  // 150,000 bytes make three fragments (60,000, 60,000 and 30,000), so each of them is the failing
  // one once. Only a failure at the first leaves the peer without the start of a message.
  for (std::size_t failing : {0u, 1u, 2u}) {
    SCOPED_TRACE(failing);
    std::size_t written = 0;
    bool partial = false;
    auto result = write_fragments(message, partial, [&](Bytes) -> base::Result<void> {
      if (written == failing) return base::make_error("channel write failed");
      ++written;
      return {};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "channel write failed");
    EXPECT_EQ(partial, failing > 0);
  }
}

TEST(FragmentReassembler, BadFragmentsFailAndTheNextFragmentStartsANewMessage) {
  struct Case {
    const char* name;
    std::vector<Bytes> before;
    Bytes bad;
    std::string text;
  };
  // Each repeated byte fills the header too: Bytes(61, 0x01) is a FRAG_MORE with 60 payload bytes
  // and Bytes(42, 0x00) a FRAG_END with 41. Against a limit of 100 the second leaves room for only
  // 59 bytes already held, so 60 is too many. The 102-byte case shows that the limit also holds
  // for a message of one fragment, which is never joined.
  const std::vector<Case> cases = {
      {"lone FRAG_MORE byte", {}, {0x01}, "WebRTC FRAG_MORE fragment carries no payload"},
      {"FRAG_MORE byte mid-message",
       {{0x01, 7}},
       {0x01},
       "WebRTC FRAG_MORE fragment carries no payload"},
      {"header 2", {}, {0x02, 1}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {"header 255 mid-message",
       {{0x01, 7}},
       {0xFF},
       "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"},
      {"60 then 41 over 100",
       {Bytes(61, 0x01)},
       Bytes(42, 0x00),
       "WebRTC reassembled message exceeded maximum frame size"},
      {"one fragment over 100",
       {},
       Bytes(102, 0x00),
       "WebRTC reassembled message exceeded maximum frame size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentReassembler reassembler(100);
    for (const auto& fragment : c.before) {
      auto step = reassembler.push(fragment);
      ASSERT_TRUE(step);
      EXPECT_EQ(*step, Step::kMore);
    }
    auto step = reassembler.push(c.bad);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), c.text);
    EXPECT_EQ(step.error().kind(), base::ErrorKind::kInvalidData);
    EXPECT_EQ(reassembler.pending(), 0u);
    // Nothing of the broken message is joined to the next one.
    EXPECT_EQ(message_after(reassembler, Bytes{0x00, 'n', 'e', 'w'}), (Bytes{'n', 'e', 'w'}));
  }
}

TEST(FragmentReassembler, LimitsAndEndsOfMessages) {
  FragmentReassembler reassembler(100);
  // Exactly at the limit: 60 + 40 payload bytes.
  Bytes first(61, 0xAA), second(41, 0xBB);
  first[0] = kFragMore;
  second[0] = kFragEnd;
  EXPECT_EQ(*reassembler.push(first), Step::kMore);
  auto joined = message_after(reassembler, second);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size(), 100u);
  // Indexes 59 and 60 are the two sides of the seam: the last byte of the first fragment and the
  // first of the second.
  EXPECT_EQ((*joined)[59], 0xAA);
  EXPECT_EQ((*joined)[60], 0xBB);

  // An empty FRAG_END after FRAG_MORE fragments completes the message with what came so far.
  EXPECT_EQ(*reassembler.push(Bytes{kFragMore, 1, 2}), Step::kMore);
  EXPECT_EQ(message_after(reassembler, Bytes{kFragEnd}), (Bytes{1, 2}));
  // A single 0x00 with nothing under way is an empty message.
  EXPECT_EQ(*reassembler.push(Bytes{kFragEnd}), Step::kSingle);

  // A zero-length data-channel message ends the channel and drops the message under way.
  EXPECT_EQ(*reassembler.push(Bytes{kFragMore, 9}), Step::kMore);
  EXPECT_EQ(*reassembler.push(Bytes{}), Step::kEnd);
  EXPECT_EQ(reassembler.pending(), 0u);

  // A limit near the top of the counter does not wrap.
  FragmentReassembler unbounded(UINT64_MAX);
  // The check subtracts the payload size from the limit; adding one to a limit of UINT64_MAX would
  // wrap to 0.
  EXPECT_EQ(*unbounded.push(Bytes{kFragMore, 1}), Step::kMore);
  EXPECT_EQ(message_after(unbounded, Bytes{kFragEnd, 2}), (Bytes{1, 2}));
}

TEST(FragmentReassembler, RandomCutsOfRandomMessagesJoinBack) {
  // Peers other than ours may cut anywhere (fragments of 1 to 60,000 bytes): only the headers
  // say where a message ends.
  std::mt19937 random(7);
  FragmentReassembler reassembler(1 << 20);
  for (int round = 0; round < 300; ++round) {
    const Bytes message = pattern(std::uniform_int_distribution<std::size_t>(0, 200'000)(random));
    std::size_t offset = 0;
    std::optional<Bytes> joined;
    // The body runs at least once, so an empty message still yields its single FRAG_END. For other
    // lengths each cut takes at least one byte, so no FRAG_MORE goes out without payload.
    do {
      const std::size_t take =
          std::min(message.size() - offset,
                   std::uniform_int_distribution<std::size_t>(1, kFragmentPayload)(random));
      const bool last = offset + take == message.size();
      // Braces make this a vector holding the header byte; parentheses would take the value as a
      // length.
      Bytes fragment{last ? kFragEnd : kFragMore};
      fragment.insert(fragment.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                      message.begin() + static_cast<std::ptrdiff_t>(offset + take));
      offset += take;
      ASSERT_FALSE(joined.has_value());
      joined = message_after(reassembler, fragment);
    } while (!joined);
    ASSERT_TRUE(joined);
    ASSERT_EQ(*joined, message);
  }
}

}  // namespace
}  // namespace vqz_common::webrtc
