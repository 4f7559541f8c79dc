#pragma once

// The byte-level reader and writer of the wire format, shared by the engine and by code that
// drives a message type through its table (the dynamic interface).

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"

namespace base::proto {

// Every way a read can fail; the texts are those peers and logs see.
enum class DecodeError : uint8_t {
  kNone,
  kUnexpectedEof,
  kUnexpectedWireType,
  kIncorrectTag,
  kIncorrectVarint,
  kInvalidUtf8,
  kOverRecursionLimit,
  kTruncatedMessage,
  kLimitOverflow,
  kLimitIncrease,
  kValueTooLargeForI32,
};

inline constexpr int kDefaultRecursionLimit = 100;
// Declared lengths from this size on are never trusted for an allocation before the bytes exist.
inline constexpr uint64_t kLargeValue = 10'000'000;

// One parse: the input, the position, the current limit and the recursion depth. A reader over a
// Bytes hands out byte fields as slices of it instead of copies.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> input, int recursion_limit = kDefaultRecursionLimit)
      : begin_(input.data()),
        pos_(input.data()),
        end_(input.data() + input.size()),
        stop_(end_),
        recursion_limit_(recursion_limit) {}
  WireReader(const Bytes& input, int recursion_limit = kDefaultRecursionLimit)
      : WireReader(input.span(), recursion_limit) {
    source_ = &input;
  }

  // The failure of the last read, with its text.
  DecodeError error() const { return error_; }
  Error error_value() const;
  bool failed() const { return error_ != DecodeError::kNone; }

  // Engine internals, public so that the table-driven code of other files can share them.
  const uint8_t* begin_;
  const uint8_t* pos_;
  const uint8_t* end_;           // end of the input
  const uint8_t* stop_;          // min(current limit, end of input)
  uint64_t limit_ = UINT64_MAX;  // absolute offset of the current limit; none at the top level
  int depth_ = 0;
  int recursion_limit_;
  const Bytes* source_ = nullptr;
  DecodeError error_ = DecodeError::kNone;
  int64_t bad_i32_ = 0;

  uint64_t offset() const { return static_cast<uint64_t>(pos_ - begin_); }
  bool fail(DecodeError e) {
    error_ = e;
    return false;
  }
};

// Appends to a byte vector. Writing into memory never fails; the vector grows when the precomputed
// room runs out (which a correct size computation never lets happen).
class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& out) : out_(out) { sync(); }
  // Writes over the vector's present bytes from its start (a vector made at the exact size of
  // what follows), instead of appending.
  struct Overwrite {};
  WireWriter(std::vector<uint8_t>& out, Overwrite)
      : out_(out), pos_(out.data()), end_(out.data() + out.size()) {}
  ~WireWriter() { finish(); }
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  // Bytes written so far into the vector (the vector's length after finish()).
  size_t written() const { return static_cast<size_t>(pos_ - out_.data()); }
  // Gives the vector its final length.
  void finish() {
    if (out_.size() != written()) out_.resize(written());
  }

  void ensure(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) grow(n);
  }
  void raw(const void* data, size_t n) {
    ensure(n);
    if (n) std::memcpy(pos_, data, n);
    pos_ += n;
  }
  void varint(uint64_t v) {
    // One byte, the usual case, needs one byte of room.
    if (v < 0x80 && pos_ < end_) {
      *pos_++ = static_cast<uint8_t>(v);
      return;
    }
    // Ten bytes of room in the middle of a buffer; exactly what the value needs near its end, so
    // an exactly sized buffer never grows.
    if (end_ - pos_ < 10) ensure(varint_size(v));
    while (v >= 0x80) {
      *pos_++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *pos_++ = static_cast<uint8_t>(v);
  }
  void tag(uint32_t number, uint32_t wire_type) {
    uint32_t t = (number << 3) | wire_type;
    // One- and two-byte tags (field numbers below 2048) are stored directly.
    if (t < 0x4000 && end_ - pos_ >= 5) {
      if (t < 0x80) {
        *pos_++ = static_cast<uint8_t>(t);
      } else {
        pos_[0] = static_cast<uint8_t>(t) | 0x80;
        pos_[1] = static_cast<uint8_t>(t >> 7);
        pos_ += 2;
      }
      return;
    }
    varint(t);
  }
  static constexpr uint32_t varint_size(uint64_t v) {
    return static_cast<uint32_t>((64 - __builtin_clzll(v | 1)) * 9 + 64) / 64;
  }
  void fixed32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(b, 4);
  }
  void fixed64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(b, 8);
  }

  // Sets up exact room for n more bytes (the vector's length covers them until finish()).
  void reserve_exact(size_t n);

 private:
  void sync() {
    pos_ = out_.data() + out_.size();
    end_ = pos_;
  }
  void grow(size_t n);

  std::vector<uint8_t>& out_;
  uint8_t* pos_ = nullptr;
  uint8_t* end_ = nullptr;
};

// Varint size from the highest set bit: 1 for values below 128, at most 10.
inline constexpr uint32_t varint_size(uint64_t v) {
  return static_cast<uint32_t>((64 - __builtin_clzll(v | 1)) * 9 + 64) / 64;
}
inline constexpr uint32_t tag_size(uint32_t number) { return varint_size(uint64_t{number} << 3); }

}  // namespace base::proto
