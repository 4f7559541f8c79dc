#pragma once

// Length-prefixed framing shared by TCP, KCP and the local IPC streams: a 1 to 4 byte
// little-endian header whose low 2 bits hold the header length minus 1 and whose other bits hold
// the payload length. Pure: no I/O happens here.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"

namespace vqz_common::transport {

using Payload = std::vector<std::uint8_t>;

// A growable byte buffer read from the front: bytes arrive at the back (prepare/commit or append)
// and are consumed from the front without moving the rest each time. Storage once written stays
// initialised, so reading into it again costs no clearing.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t initial_capacity = 8192) { data_.reserve(initial_capacity); }

  const std::uint8_t* data() const { return data_.data() + start_; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return size() == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[start_ + i]; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  // Room left before the storage has to grow.
  std::size_t spare_capacity() const { return data_.capacity() - end_; }
  std::size_t capacity() const { return data_.capacity(); }

  void append(std::span<const std::uint8_t> bytes);
  // Ensures room for `additional` more bytes at the back (growing to at least twice the size).
  void reserve(std::size_t additional);
  // The same, growing to exactly that room when it has to grow.
  void reserve_exact(std::size_t additional);
  // Writable room of at least `min_size` bytes at the back, at most `max_size` (and no more than
  // 64 KiB unless min_size asks for it); commit(n) then keeps n of them.
  std::span<std::uint8_t> prepare(std::size_t min_size,
                                  std::size_t max_size = static_cast<std::size_t>(-1));
  void commit(std::size_t n);
  // Adds n bytes at the back and returns them for the caller to write (prepare(n, n) + commit(n));
  // until written they hold whatever the storage held.
  std::span<std::uint8_t> extend(std::size_t n);
  // Drops storage beyond `max_capacity` while nothing is buffered.
  void release_if_larger(std::size_t max_capacity);
  void consume(std::size_t n);
  void clear();
  // Removes and returns the first n bytes (n <= size()). Moves the storage out instead of copying
  // when the payload is the larger part of what is buffered.
  Payload split_to(std::size_t n);
  // Moves the unread bytes to the front of the storage.
  void compact();

 private:
  static constexpr std::size_t kMaxPrepare = 64 * 1024;

  // data_.size() is how far the storage is initialised; end_ is where the buffered bytes end.
  std::vector<std::uint8_t> data_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t prepared_ = 0;
};

// A received payload as a shared buffer without a copy. Once its last holder is gone its storage
// goes back to the process's pool of receive storage, from which a FrameBuffer that hands its
// storage over with a payload (split_to) takes the next: already initialised and mapped, so a
// stream of large frames costs neither clearing nor fresh pages nor giving memory back to the
// system and faulting it in again.
base::proto::Bytes shared_payload(Payload&& payload);
// Storage from that pool for a payload the caller fills and then shares with shared_payload (a
// file block read from disk): its contents as a released payload left them, or empty when the
// pool holds none.
Payload take_payload_storage();

class BytesCodec {
 public:
  // 2^30 - 1: what the 4-byte header can hold.
  static constexpr std::size_t kMaxEncodable = (std::size_t{1} << 30) - 1;
  // A large announced frame makes the input buffer grow at most this far ahead of what arrived.
  static constexpr std::size_t kMaxReserveStep = 256 * 1024;

  BytesCodec() = default;

  // A decoded header announcing more than this is refused with "Too big packet".
  void set_max_payload_length(std::size_t max) { max_payload_length_ = max; }
  std::size_t max_payload_length() const { return max_payload_length_; }
  // No framing from now on: every read's bytes are one payload, payloads go out as they are.
  void set_raw() { raw_ = true; }
  bool raw() const { return raw_; }
  // A header was read and its payload is not complete yet.
  bool awaiting_payload() const { return awaiting_payload_.has_value(); }
  std::optional<std::size_t> awaited_length() const { return awaiting_payload_; }

  // A complete payload, nothing yet (std::nullopt; the bytes stay buffered), or an error:
  // "Too big packet" (kind kInvalidData; the header stays in the buffer).
  base::Result<std::optional<Payload>> decode_frame(FrameBuffer& input);

  // Room at the back of `input` for the next read from the stream (then input.commit(n)). While
  // a payload arrives: no further than its end, so that it leaves with the storage it was read
  // into and nothing of the next frame has to be copied out of it; and all the room that storage
  // has, so that one read takes whatever the stream holds.
  std::span<std::uint8_t> prepare_read(FrameBuffer& input) const;

  // Appends header and payload; "Overflow" (kind kGeneric, invalid input) for 2^30 bytes or more,
  // and then nothing is appended.
  base::Result<void> encode_frame(std::span<const std::uint8_t> payload, FrameBuffer& output) const;

  // Header size the encoder uses for a payload of n bytes; 0 when n cannot be encoded.
  static std::size_t header_size_for(std::size_t n);
  // Writes the header for a payload of n bytes; its size, or 0 when n cannot be encoded.
  static std::size_t write_header(std::size_t n, std::uint8_t (&out)[4]);

 private:
  std::optional<std::size_t> awaiting_payload_;
  std::size_t max_payload_length_ = std::numeric_limits<std::size_t>::max();
  bool raw_ = false;
};

inline constexpr const char* kTooBigPacket = "Too big packet";
inline constexpr const char* kOverflow = "Overflow";

}  // namespace vqz_common::transport
