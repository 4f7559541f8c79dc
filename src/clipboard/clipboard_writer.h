#pragma once

// Received clipboards are written on one thread of their own, in arrival order. Its queue is
// small: when it is full, the oldest waiting write is dropped, since a newer clipboard replaces
// it anyway.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/message.pb.h"

namespace libquorvane::clipboard {

class ClipboardWriter {
 public:
  using Write = std::function<void(const std::vector<vqz::Clipboard>&, bool is_client)>;
  static constexpr std::size_t kQueueLimit = 4;

  explicit ClipboardWriter(Write write, std::size_t limit = kQueueLimit);
  // Finishes the write in progress, drops the waiting ones and joins the thread.
  ~ClipboardWriter();
  ClipboardWriter(const ClipboardWriter&) = delete;
  ClipboardWriter& operator=(const ClipboardWriter&) = delete;

  // Queues a write and returns at once; false when an older waiting write was dropped for it.
  bool post(std::vector<vqz::Clipboard> clipboards, bool is_client);
  // Blocks until nothing waits and no write runs (for tests and orderly ends).
  void drain();

 private:
  struct Job {
    std::vector<vqz::Clipboard> clipboards;
    bool is_client = false;
  };
  void run();

  Write write_;
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace libquorvane::clipboard
