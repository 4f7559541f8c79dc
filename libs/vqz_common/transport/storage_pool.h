#pragma once

// Byte storage handed back by buffers that are done with it, kept for the next buffer: already
// mapped and initialised as far as it was used, so a stream of large payloads costs neither fresh
// pages nor giving memory back to the system and faulting it in again. Bounded in count and
// bytes; storage outside the pool's size range goes back to the heap.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vqz_common::transport {

class StoragePool {
 public:
  struct Limits {
    std::size_t min_capacity;
    std::size_t max_capacity;
    std::size_t max_kept;
    std::size_t max_kept_bytes;
  };

  explicit StoragePool(Limits limits) : limits_(limits) { kept_.reserve(limits_.max_kept); }
  StoragePool(const StoragePool&) = delete;
  StoragePool& operator=(const StoragePool&) = delete;

  // Kept storage (its contents as they were), or an empty vector when nothing is kept.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    std::vector<std::uint8_t> storage = std::move(kept_.back());
    kept_.pop_back();
    kept_bytes_ -= storage.capacity();
    return storage;
  }

  void give(std::vector<std::uint8_t>&& storage) noexcept {
    const std::size_t capacity = storage.capacity();
    if (capacity < limits_.min_capacity || capacity > limits_.max_capacity) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() >= limits_.max_kept || kept_bytes_ + capacity > limits_.max_kept_bytes) {
      return;
    }
    kept_bytes_ += capacity;
    kept_.push_back(std::move(storage));  // within the reserved room: never throws
  }

 private:
  const Limits limits_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace vqz_common::transport
