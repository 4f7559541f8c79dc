#include "libs/vqz_common/bytes_codec.h"

#include <algorithm>
#include <cstring>

namespace vqz_common::bytes_codec {

void FrameBuffer::compact() {
  if (start_ == 0) return;
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

void FrameBuffer::reserve(std::size_t additional) {
  if (spare_capacity() >= additional) return;
  // Reclaim the consumed front before growing: it is usually most of the storage.
  if (start_ > 0 && data_.capacity() - size() >= additional) {
    compact();
    return;
  }
  compact();
  data_.reserve(std::max(data_.size() + additional, data_.capacity() * 2));
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  reserve(bytes.size());
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t min_size) {
  reserve(min_size);
  const std::size_t old = data_.size();
  // Bounded so that the zero-fill of resize() stays in proportion to one read.
  const std::size_t room = std::max(min_size, std::min(spare_capacity(), kMaxPrepare));
  data_.resize(old + room);
  prepared_from_ = old;
  return {data_.data() + old, room};
}

void FrameBuffer::commit(std::size_t n) {
  if (!prepared_from_) return;
  data_.resize(std::min(*prepared_from_ + n, data_.size()));
  prepared_from_.reset();
}

void FrameBuffer::consume(std::size_t n) {
  start_ += std::min(n, size());
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
}

void FrameBuffer::clear() {
  data_.clear();
  start_ = 0;
}

Payload FrameBuffer::split_to(std::size_t n) {
  n = std::min(n, size());
  const std::size_t rest = size() - n;
  if (n <= rest || n < 512) {
    Payload out(data(), data() + n);
    consume(n);
    return out;
  }
  // The payload is the larger part: hand over the storage and copy only the rest.
  Payload out = std::move(data_);
  const std::size_t capacity = out.capacity();
  data_ = std::vector<std::uint8_t>();
  data_.reserve(std::max<std::size_t>(rest, std::min<std::size_t>(capacity, 8192)));
  data_.insert(data_.end(), out.begin() + static_cast<std::ptrdiff_t>(start_ + n), out.end());
  out.resize(start_ + n);
  if (start_ > 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
  return out;
}

std::size_t BytesCodec::header_size_for(std::size_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n < 4194304) return 3;
  if (n <= kMaxEncodable) return 4;
  return 0;
}

base::Result<std::optional<Payload>> BytesCodec::decode_frame(FrameBuffer& input) {
  if (raw_) {
    if (input.empty()) return std::optional<Payload>();
    return std::optional<Payload>(input.split_to(input.size()));
  }
  if (!awaiting_payload_) {
    if (input.empty()) return std::optional<Payload>();
    const std::size_t header = static_cast<std::size_t>(input[0] & 3) + 1;
    if (input.size() < header) return std::optional<Payload>();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header; ++i) value |= std::uint32_t{input[i]} << (8 * i);
    const std::size_t n = value >> 2;
    if (n > max_payload_length_) return base::make_error(kTooBigPacket, base::ErrorKind::kInvalidData);
    input.consume(header);
    const std::size_t buffered = input.size();
    const std::size_t additional = std::min(n > buffered ? n - buffered : 0, kMaxReserveStep);
    if (input.spare_capacity() < additional) input.reserve(additional);
    // A payload that is still arriving will be handed over with the storage (see split_to); move
    // the few bytes already here to the front now so that nothing before it has to be cut later.
    if (n > buffered) input.compact();
    awaiting_payload_ = n;
  }
  const std::size_t n = *awaiting_payload_;
  if (input.size() < n) return std::optional<Payload>();
  awaiting_payload_.reset();
  return std::optional<Payload>(input.split_to(n));
}

base::Result<void> BytesCodec::encode_frame(std::span<const std::uint8_t> payload,
                                            FrameBuffer& output) const {
  if (raw_) {
    output.append(payload);
    return {};
  }
  const std::size_t n = payload.size();
  const std::size_t header = header_size_for(n);
  if (header == 0) return base::make_error(kOverflow);
  const std::uint32_t value = static_cast<std::uint32_t>(n << 2) | static_cast<std::uint32_t>(header - 1);
  std::uint8_t bytes[4];
  for (std::size_t i = 0; i < header; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  output.reserve(header + n);
  output.append({bytes, header});
  output.append(payload);
  return {};
}

}  // namespace vqz_common::bytes_codec
