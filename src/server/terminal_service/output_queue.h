#pragma once

// The output of one terminal on its way from the reader thread to the loop: a queue that
// slows the reader down while the loop polls and throws the oldest output away once the loop
// has not polled for a while.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/clock.h"

namespace libquorvane::server::terminal_service {

inline constexpr std::chrono::seconds kOutputStallTimeout{2};
inline constexpr std::size_t kOutputQueueLimit = 4'194'304;
inline constexpr std::size_t kReadBufferSize = 4096;

class TerminalOutputQueue {
 public:
  explicit TerminalOutputQueue(const base::Clock& clock = base::system_clock(),
                               std::chrono::nanoseconds stall_timeout = kOutputStallTimeout,
                               std::size_t limit = kOutputQueueLimit);

  // False when the queue is closed (the chunk is dropped). May wait for the consumer.
  bool push(std::string chunk, std::int32_t terminal_id);
  // The oldest chunk; never waits. Records the poll time even when empty.
  std::optional<std::string> pop();
  // Records a poll without taking anything: the consumer is alive but holds back, so the reader
  // waits for it instead of the oldest output being dropped.
  void keep_waiting();
  void close();

  std::size_t queued_bytes() const;
  std::size_t chunk_count() const;
  bool closed() const;

 private:
  const base::Clock& clock_;
  const std::chrono::nanoseconds stall_timeout_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  std::chrono::steady_clock::time_point last_poll_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

// How many bytes at the end of `chunk` start an unfinished UTF-8 character (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view chunk);

// Reads the master descriptor `fd` (owned and closed by the thread) into `queue` until the
// output ends, a read fails, `stop` is seen or the queue is closed.
void pty_reader_thread(int fd, std::shared_ptr<TerminalOutputQueue> queue,
                       std::shared_ptr<std::atomic<bool>> stop, std::int32_t terminal_id);

}  // namespace libquorvane::server::terminal_service
