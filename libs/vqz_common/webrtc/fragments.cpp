#include "libs/vqz_common/webrtc/fragments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vqz_common::webrtc {

std::size_t fragment_count(std::size_t length) {
  return length == 0 ? 1 : (length + kFragmentPayload - 1) / kFragmentPayload;
}

base::Result<void> check_sendable(std::size_t length) {
  // Invalid input, which callers do not branch on: the generic kind, as the frame codec gives it.
  if (length > kMaxWebRtcMessage) return base::make_error("Overflow");
  return {};
}

std::vector<std::uint8_t> make_fragment(std::span<const std::uint8_t> message, std::size_t index) {
  const std::size_t offset = std::min(message.size(), index * kFragmentPayload);
  const std::size_t end = std::min(message.size(), offset + kFragmentPayload);
  const bool last = offset + kFragmentPayload >= message.size();
  std::vector<std::uint8_t> fragment(end - offset + 1);
  fragment[0] = last ? kFragEnd : kFragMore;
  if (end > offset) std::memcpy(fragment.data() + 1, message.data() + offset, end - offset);
  return fragment;
}

std::string bad_fragment_header_text(std::uint8_t header) {
  return fmt::format("WebRTC fragment header {} is neither FRAG_END nor FRAG_MORE", header);
}

base::Result<FragmentReassembler::Step> FragmentReassembler::push(
    std::span<const std::uint8_t> fragment) {
  if (fragment.empty()) {
    reset();
    return Step::kEnd;
  }
  const std::uint8_t header = fragment[0];
  const auto payload = fragment.subspan(1);
  auto fail = [this](std::string text) -> base::Result<Step> {
    reset();
    return base::make_error(std::move(text), base::ErrorKind::kInvalidData);
  };
  if (header != kFragEnd && header != kFragMore) return fail(bad_fragment_header_text(header));
  if (header == kFragMore && payload.empty()) return fail(kFragMoreWithoutPayload);
  // Compared without adding past the limit: max_message_size may be anything a caller sets.
  if (payload.size() > max_message_size_ || joined_.size() > max_message_size_ - payload.size()) {
    return fail(kReassembledTooLarge);
  }
  if (header == kFragMore) {
    joined_.insert(joined_.end(), payload.begin(), payload.end());
    return Step::kMore;
  }
  if (joined_.empty()) return Step::kSingle;
  joined_.insert(joined_.end(), payload.begin(), payload.end());
  return Step::kJoined;
}

std::vector<std::uint8_t> FragmentReassembler::take_message() { return std::exchange(joined_, {}); }

void FragmentReassembler::reset() {
  // The memory of a large broken message is given back, not only its length.
  std::vector<std::uint8_t>().swap(joined_);
}

}  // namespace vqz_common::webrtc
