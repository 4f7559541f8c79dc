#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_folder_lock.h"

namespace vqz_common::config {

// One process-wide record of the configuration store behind a reader-writer lock, loaded from
// its file on the first access from any thread. Readers work on it under the read lock; a
// writer changes it under the write lock and, when it reports a change, the record is stored
// before the lock is let go, so no reader ever sees a record that differs from the file being
// written.
//
// A write is a read-modify-write across processes: under the configuration folder's lock the
// record is read from its file again when another process replaced the file since this one
// last read or wrote it, then changed and stored, so a change stored meanwhile is kept. A file that
// exists but cannot be read (no free descriptor, an I/O error) leaves the record unloaded: readers
// see the defaults, nothing is stored over that file, and the next access tries again.
template <class R>
class StoredRecord {
 public:
  // nullopt: the file exists and could not be read (already logged).
  using Load = std::optional<R> (*)();
  // Called under the write lock with the changed record; may complete it (a generated key pair).
  using Store = void (*)(R&);

  using Path = std::filesystem::path (*)();

  StoredRecord(Load load, Store store, Path path) : load_(load), store_(store), path_(path) {}
  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  // `fn(const R&)`; its result is returned.
  template <class F>
  decltype(auto) read(F&& fn) {
    ensure_loaded();
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(record_));
  }

  // `fn(R&)` returns whether it changed the record; true when it did (and it was stored). False
  // without calling `fn` when the file cannot be read.
  template <class F>
  bool write(F&& fn) {
    ConfigFolderLock folder;
    std::unique_lock lock(mutex_);
    // A file that is gone keeps what this process holds.
    auto now = file_stamp(path_());
    if (!loaded_.load(std::memory_order_relaxed) || (now && now != stamp_)) {
      if (!load_locked()) return false;
    }
    if (!std::forward<F>(fn)(record_)) return false;
    store_(record_);
    stamp_ = file_stamp(path_());
    return true;
  }

  R copy() {
    return read([](const R& r) { return r; });
  }

  // False until the file has been read (or found missing) once.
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
    ConfigFolderLock folder;
    std::unique_lock lock(mutex_);
    if (loaded_.load(std::memory_order_relaxed)) return;
    load_locked();
  }

  // Under the write lock.
  bool load_locked() {
    auto loaded = load_();
    if (!loaded) return false;
    record_ = std::move(*loaded);
    stamp_ = file_stamp(path_());
    loaded_.store(true, std::memory_order_release);
    return true;
  }

  Load load_;
  Store store_;
  Path path_;
  std::optional<FileStamp> stamp_;
  std::shared_mutex mutex_;
  std::atomic<bool> loaded_{false};
  R record_{};
};

}  // namespace vqz_common::config
