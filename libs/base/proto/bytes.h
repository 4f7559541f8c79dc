#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::proto {

// An immutable run of bytes shared by every copy. Video frames, audio frames and file blocks travel
// through several queues and copies; sharing keeps each copy at the cost of one atomic increment.
// A Bytes may also be a slice of a larger shared buffer (a field decoded from a received frame
// keeps that frame alive instead of copying its payload).
class Bytes {
 public:
  constexpr Bytes() noexcept = default;
  // Copies the given bytes into a buffer of their own.
  explicit Bytes(std::span<const uint8_t> data);
  explicit Bytes(std::string_view data);
  Bytes(const uint8_t* data, size_t size) : Bytes(std::span<const uint8_t>(data, size)) {}
  // Takes over the storage of a vector or string without copying it.
  static Bytes from_vector(std::vector<uint8_t>&& data);
  // As from_vector, but once the last holder goes the vector is handed to `recycle` (which may
  // keep its storage for the next buffer) instead of being freed.
  using Recycler = void (*)(std::vector<uint8_t>&& storage) noexcept;
  static Bytes from_vector(std::vector<uint8_t>&& data, Recycler recycle);
  static Bytes from_string(std::string&& data);

  Bytes(const Bytes& other) noexcept
      : block_(other.block_), data_(other.data_), size_(other.size_) {
    retain();
  }
  Bytes(Bytes&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(const Bytes& other) noexcept {
    if (this != &other) {
      Bytes copy(other);
      swap(copy);
    }
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Bytes() { release(); }

  void swap(Bytes& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  // A view of [offset, offset + length) that shares this buffer. The range must lie inside.
  Bytes slice(size_t offset, size_t length) const;
  // A slice for a pointer range that lies inside this buffer.
  Bytes slice_ref(const uint8_t* first, size_t length) const;

  // Number of holders of the underlying buffer (0 for an empty value without storage).
  size_t use_count() const;
  // True when both share one underlying buffer.
  bool shares_buffer_with(const Bytes& other) const {
    return block_ != nullptr && block_ == other.block_;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

  struct Block;

 private:
  Bytes(Block* block, const uint8_t* data, size_t size) : block_(block), data_(data), size_(size) {}
  void retain() const noexcept;
  void release() noexcept;

  Block* block_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base::proto
