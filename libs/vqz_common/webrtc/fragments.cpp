#include "libs/vqz_common/webrtc/fragments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "libs/vqz_common/transport/storage_pool.h"

namespace vqz_common::webrtc {

namespace {

// Storage of joined messages waiting for the next ones: at most a few large frames' worth stays
// mapped for the process. Never destroyed: messages may be released by threads that outlive
// static destruction.
transport::StoragePool& joined_pool() {
  static transport::StoragePool& pool = *new transport::StoragePool(transport::StoragePool::Limits{
      .min_capacity = 64 * 1024,
      .max_capacity = 64 * 1024 * 1024,
      .max_kept = 4,
      .max_kept_bytes = 64 * 1024 * 1024,
  });
  return pool;
}

void recycle_joined(std::vector<std::uint8_t>&& storage) noexcept {
  joined_pool().give(std::move(storage));
}

}  // namespace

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
    if (joined_.capacity() == 0) {
      joined_ = joined_pool().take();
      joined_.clear();
    }
    joined_.insert(joined_.end(), payload.begin(), payload.end());
    return Step::kMore;
  }
  if (joined_.empty()) return Step::kSingle;
  joined_.insert(joined_.end(), payload.begin(), payload.end());
  return Step::kJoined;
}

base::proto::Bytes FragmentReassembler::take_message() {
  return base::proto::Bytes::from_vector(std::exchange(joined_, {}), recycle_joined);
}

void FragmentReassembler::reset() {
  // The memory of a broken message is given back, not only its length (to the pool, which keeps
  // it only within its bounds).
  recycle_joined(std::exchange(joined_, {}));
}

}  // namespace vqz_common::webrtc
