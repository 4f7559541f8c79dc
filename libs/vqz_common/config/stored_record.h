#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vqz_common::config {

// One process-wide record of the configuration store behind a reader-writer lock, loaded from
// its file on the first access from any thread. Readers work on it under the read lock; a
// writer changes it under the write lock and, when it reports a change, the record is stored
// before the lock is let go, so no reader ever sees a record that differs from the file being
// written.
template <class R>
class StoredRecord {
 public:
  using Load = R (*)();
  // Called under the write lock with the changed record; may complete it (a generated key pair).
  using Store = void (*)(R&);

  StoredRecord(Load load, Store store) : load_(load), store_(store) {}
  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  // `fn(const R&)`; its result is returned.
  template <class F>
  decltype(auto) read(F&& fn) {
    ensure_loaded();
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(record_));
  }

  // `fn(R&)` returns whether it changed the record; true when it did (and it was stored).
  template <class F>
  bool write(F&& fn) {
    ensure_loaded();
    std::unique_lock lock(mutex_);
    if (!std::forward<F>(fn)(record_)) return false;
    store_(record_);
    return true;
  }

  R copy() {
    return read([](const R& r) { return r; });
  }

  bool loaded() const { return loaded_.load(std::memory_order_acquire); }

  // Forgets the record; the next access reads the file again (tests only).
  void reset() {
    std::unique_lock lock(mutex_);
    record_ = R{};
    loaded_.store(false, std::memory_order_release);
  }

 private:
  void ensure_loaded() {
    if (loaded_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex_);
    if (loaded_.load(std::memory_order_relaxed)) return;
    record_ = load_();
    loaded_.store(true, std::memory_order_release);
  }

  Load load_;
  Store store_;
  std::shared_mutex mutex_;
  std::atomic<bool> loaded_{false};
  R record_{};
};

}  // namespace vqz_common::config
