#pragma once

// The bytes of one encoded message. Most session messages (input events, options, small
// notifications) encode to a few dozen bytes; those are held in the object itself, so that
// encoding them allocates nothing. Longer encodings take one heap block of exactly their size,
// which the encoder fills without clearing it first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace base::proto {

class EncodedBytes {
 public:
  // Encodings up to this many bytes are held inline.
  static constexpr size_t kInlineCapacity = 56;

  using value_type = uint8_t;
  using size_type = size_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  EncodedBytes() noexcept = default;
  explicit EncodedBytes(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(overwrite(bytes.size()), bytes.data(), bytes.size());
  }
  EncodedBytes(const EncodedBytes& other) : EncodedBytes(other.span()) {}
  EncodedBytes(EncodedBytes&& other) noexcept { take(other); }
  EncodedBytes& operator=(const EncodedBytes& other) {
    if (this != &other) {
      EncodedBytes copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  EncodedBytes& operator=(EncodedBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~EncodedBytes() { release(); }

  // Room for exactly n bytes, replacing the contents; what it holds until written is undefined.
  uint8_t* overwrite(size_t n) {
    if (n > kInlineCapacity) {
      uint8_t* block = new uint8_t[n];  // not cleared: the caller writes every byte
      release();
      heap_ = block;
    } else {
      release();
    }
    size_ = n;
    return data_mut();
  }

  const uint8_t* data() const { return on_heap() ? heap_ : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  uint8_t front() const { return data()[0]; }
  uint8_t back() const { return data()[size_ - 1]; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }
  // For code that keeps frames in vectors.
  operator std::vector<uint8_t>() const { return to_vector(); }  // NOLINT: implicit on purpose

  friend bool operator==(const EncodedBytes& a, const EncodedBytes& b) {
    return equal(a.span(), b.span());
  }
  friend bool operator==(const EncodedBytes& a, const std::vector<uint8_t>& b) {
    return equal(a.span(), b);
  }

 private:
  static bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  bool on_heap() const { return size_ > kInlineCapacity; }
  uint8_t* data_mut() { return on_heap() ? heap_ : inline_; }
  void release() noexcept {
    if (on_heap()) delete[] heap_;
    size_ = 0;
  }
  // Takes the contents of `other` (this holds nothing), leaving it empty.
  void take(EncodedBytes& other) noexcept {
    size_ = other.size_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, kInlineCapacity);
    }
    other.size_ = 0;
  }

  size_t size_ = 0;
  union {
    uint8_t* heap_;
    uint8_t inline_[kInlineCapacity];
  };
};

}  // namespace base::proto
