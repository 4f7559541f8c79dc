#include "src/server/terminal_service/output_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::terminal_service {
namespace {
constexpr const char* kTarget = "libquorvane::server::terminal_service";
}

TerminalOutputQueue::TerminalOutputQueue(const base::Clock& clock,
                                         std::chrono::nanoseconds stall_timeout, std::size_t limit)
    : clock_(clock), stall_timeout_(stall_timeout), limit_(limit), last_poll_(clock.now()) {}

bool TerminalOutputQueue::push(std::string chunk, std::int32_t terminal_id) {
  std::unique_lock lock(mutex_);
  while (queued_ >= limit_ && !closed_) {
    const auto now = clock_.now();
    const auto elapsed = now > last_poll_ ? now - last_poll_ : std::chrono::nanoseconds(0);
    if (elapsed < stall_timeout_) {
      cv_.wait_for(lock, stall_timeout_ - elapsed);
      continue;
    }
    while (queued_ >= limit_ && !chunks_.empty()) {
      queued_ -= chunks_.front().size();
      chunks_.pop_front();
      ++dropped_;
    }
    if (!last_warning_ || now - *last_warning_ >= std::chrono::seconds(5)) {
      LOG_WARN(kTarget, "Terminal {} output is not read, dropped the {} oldest blocks", terminal_id,
               dropped_);
      dropped_ = 0;
      last_warning_ = now;
    }
    break;
  }
  if (closed_) {
    LOG_DEBUG(kTarget, "Terminal {} output queue has no receiver", terminal_id);
    return false;
  }
  queued_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  return true;
}

std::optional<std::string> TerminalOutputQueue::pop() {
  std::unique_lock lock(mutex_);
  last_poll_ = clock_.now();
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  queued_ -= chunk.size();
  lock.unlock();
  cv_.notify_all();
  return chunk;
}

void TerminalOutputQueue::keep_waiting() {
  std::lock_guard lock(mutex_);
  last_poll_ = clock_.now();
}

void TerminalOutputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t TerminalOutputQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}
std::size_t TerminalOutputQueue::chunk_count() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}
bool TerminalOutputQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t incomplete_utf8_tail(std::string_view chunk) {
  const std::size_t n = chunk.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(chunk[n - back]);
    if (c >= 0x80 && c <= 0xBF) continue;
    if (c < 0xC0) return 0;
    std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
    return need > back ? back : 0;
  }
  return 0;
}

void pty_reader_thread(int fd, std::shared_ptr<TerminalOutputQueue> queue,
                       std::shared_ptr<std::atomic<bool>> stop, std::int32_t terminal_id) {
  std::string carry;
  char buf[kReadBufferSize];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 10);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      // Nothing to read yet.
      if (stop->load()) break;
      continue;
    }
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (stop->load()) break;
        continue;
      }
      if (errno != EIO) {
        LOG_ERROR(kTarget, "Terminal {} read error: {}", terminal_id, std::strerror(errno));
        break;
      }
      // A master whose slave side is gone reads EIO: the output has ended.
    }
    if (got <= 0) {
      if (!carry.empty()) queue->push(std::move(carry), terminal_id);
      break;
    }
    if (stop->load()) break;
    std::string chunk = std::move(carry);
    carry.clear();
    chunk.append(buf, static_cast<std::size_t>(got));
    if (const std::size_t tail = incomplete_utf8_tail(chunk); tail > 0) {
      carry = chunk.substr(chunk.size() - tail);
      chunk.resize(chunk.size() - tail);
      if (chunk.empty()) continue;
    }
    if (!queue->push(std::move(chunk), terminal_id)) break;
  }
  LOG_DEBUG(kTarget, "Terminal {} reader thread exiting", terminal_id);
  ::close(fd);
}

}  // namespace libquorvane::server::terminal_service
