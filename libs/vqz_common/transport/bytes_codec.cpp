#include "libs/vqz_common/transport/bytes_codec.h"

#include <algorithm>
#include <cstring>

#include "libs/vqz_common/transport/storage_pool.h"

namespace vqz_common::transport {

namespace {

// Storage of handed-out payloads waiting for the next ones; storage too small to be worth keeping
// or larger than a frame usually is goes back to the heap. Never destroyed: payloads may be
// released by threads that outlive static destruction.
StoragePool& pool() {
  static StoragePool& instance = *new StoragePool(StoragePool::Limits{
      .min_capacity = 16 * 1024,
      .max_capacity = 512 * 1024,
      .max_kept = 32,
      .max_kept_bytes = 4 * 1024 * 1024,
  });
  return instance;
}

void recycle(std::vector<std::uint8_t>&& storage) noexcept { pool().give(std::move(storage)); }

}  // namespace

base::proto::Bytes shared_payload(Payload&& payload) {
  return base::proto::Bytes::from_vector(std::move(payload), recycle);
}

Payload take_payload_storage() { return pool().take(); }

void FrameBuffer::compact() {
  if (start_ == 0) return;
  if (size() > 0) std::memmove(data_.data(), data_.data() + start_, size());
  end_ -= start_;
  start_ = 0;
}

void FrameBuffer::reserve(std::size_t additional) {
  if (spare_capacity() >= additional) return;
  // Reclaim the consumed front before growing: it is usually most of the storage.
  compact();
  if (spare_capacity() >= additional) return;
  // Growing at least twofold keeps a run of appends linear.
  reserve_exact(std::max(additional, 2 * data_.capacity() - end_));
}

void FrameBuffer::reserve_exact(std::size_t additional) {
  if (spare_capacity() >= additional) return;
  compact();
  if (spare_capacity() >= additional) return;
  data_.reserve(end_ + additional);
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  reserve(bytes.size());
  const std::size_t overlap = std::min(bytes.size(), data_.size() - end_);
  if (overlap > 0) std::memcpy(data_.data() + end_, bytes.data(), overlap);
  data_.insert(data_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overlap), bytes.end());
  end_ += bytes.size();
}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t min_size, std::size_t max_size) {
  reserve(min_size);
  const std::size_t room =
      std::max(min_size, std::min({spare_capacity(), kMaxPrepare, std::max(max_size, min_size)}));
  if (data_.size() < end_ + room) data_.resize(end_ + room);
  prepared_ = room;
  return {data_.data() + end_, room};
}

void FrameBuffer::commit(std::size_t n) {
  end_ += std::min(n, prepared_);
  prepared_ = 0;
}

std::span<std::uint8_t> FrameBuffer::extend(std::size_t n) {
  auto room = prepare(n, n);
  commit(n);
  return room.first(n);
}

void FrameBuffer::release_if_larger(std::size_t max_capacity) {
  if (!empty() || data_.capacity() <= max_capacity) return;
  data_ = std::vector<std::uint8_t>();
  data_.reserve(max_capacity);
  start_ = end_ = prepared_ = 0;
}

void FrameBuffer::consume(std::size_t n) {
  start_ += std::min(n, size());
  if (start_ == end_) start_ = end_ = 0;
}

void FrameBuffer::clear() { start_ = end_ = 0; }

Payload FrameBuffer::split_to(std::size_t n) {
  n = std::min(n, size());
  const std::size_t rest = size() - n;
  if (n <= rest || n < 512) {
    Payload out(data(), data() + n);
    consume(n);
    return out;
  }
  // The payload is the larger part: hand over the storage and copy only the rest. The next
  // storage is one a released payload left, if any: initialised as far as it was used.
  Payload out = std::move(data_);
  data_ = pool().take();
  if (data_.capacity() < std::max<std::size_t>(rest, 8192)) {
    data_.reserve(std::max<std::size_t>(rest, 8192));
  }
  if (data_.size() < rest) data_.resize(rest);
  if (rest > 0) std::memcpy(data_.data(), out.data() + start_ + n, rest);
  out.resize(start_ + n);
  if (start_ > 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
  end_ = rest;
  return out;
}

std::size_t BytesCodec::write_header(std::size_t n, std::uint8_t (&out)[4]) {
  const std::size_t header = header_size_for(n);
  if (header == 0) return 0;
  const std::uint32_t value =
      static_cast<std::uint32_t>(n << 2) | static_cast<std::uint32_t>(header - 1);
  for (std::size_t i = 0; i < header; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return header;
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
    if (n > max_payload_length_)
      return base::make_error(kTooBigPacket, base::ErrorKind::kInvalidData);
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

std::span<std::uint8_t> BytesCodec::prepare_read(FrameBuffer& input) const {
  if (!awaiting_payload_ || *awaiting_payload_ <= input.size()) return input.prepare(1);
  const std::size_t limit = *awaiting_payload_ - input.size();
  // Full storage grows here, so that the read takes all the new room (a plain prepare would offer
  // 64 KiB of it): to the payload's end where that is within twice what arrived and two steps,
  // else that far. Every growth moves what arrived, so it comes in as few steps as that bound
  // allows (a 1 MiB payload grows once after the header's step).
  if (input.spare_capacity() == 0) {
    input.reserve_exact(std::min(limit, input.size() + 2 * kMaxReserveStep));
  }
  return input.prepare(std::clamp<std::size_t>(input.spare_capacity(), 1, limit), limit);
}

base::Result<void> BytesCodec::encode_frame(std::span<const std::uint8_t> payload,
                                            FrameBuffer& output) const {
  if (raw_) {
    output.append(payload);
    return {};
  }
  const std::size_t n = payload.size();
  std::uint8_t bytes[4];
  const std::size_t header = write_header(n, bytes);
  if (header == 0) return base::make_error(kOverflow);
  output.reserve(header + n);
  output.append({bytes, header});
  output.append(payload);
  return {};
}

}  // namespace vqz_common::transport
