#pragma once

namespace vqz_common::config {

// The configuration folder's lock, held across processes (an exclusive lock on a file beside
// the records) and within this one (a thread that holds it may take it again). Generating the
// key pair and every read-modify-write of a record run under it, so two processes never
// compute a record from the same old file and lose each other's change.
//
// Lock order: this lock first, then the lock of a record.
class ConfigFolderLock {
 public:
  ConfigFolderLock();
  ~ConfigFolderLock();
  ConfigFolderLock(const ConfigFolderLock&) = delete;
  ConfigFolderLock& operator=(const ConfigFolderLock&) = delete;

  // Whether the lock file could be locked (without a configuration folder, or without a free
  // descriptor, only this process's threads are kept apart).
  bool across_processes() const;
};

}  // namespace vqz_common::config
