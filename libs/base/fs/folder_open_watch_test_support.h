#pragma once

// Counts which folders of a tree a walk opened, through inotify: a test can tell a walk that
// stopped early from one that read everything and cut its result afterwards.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace base::fs::testing {

class FolderOpenWatch {
 public:
  explicit FolderOpenWatch(const std::vector<std::string>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& folder : folders) {
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ONLYDIR);
      if (wd >= 0) watched_[wd] = folder;
    }
  }
  ~FolderOpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderOpenWatch(const FolderOpenWatch&) = delete;
  FolderOpenWatch& operator=(const FolderOpenWatch&) = delete;

  bool ready() const { return fd_ >= 0 && !watched_.empty(); }
  std::size_t watched() const { return watched_.size(); }

  // The watched folders opened since the watch began (their own opening, not their entries').
  std::set<std::string> opened() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) && event->len == 0) {
          if (auto found = watched_.find(event->wd); found != watched_.end()) {
            opened_.insert(found->second);
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened_;
  }

 private:
  int fd_;
  std::map<int, std::string> watched_;
  std::set<std::string> opened_;
};

}  // namespace base::fs::testing
