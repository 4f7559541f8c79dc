#include "src/clipboard/clipboard_writer.h"

namespace libquorvane::clipboard {

ClipboardWriter::ClipboardWriter(Write write, std::size_t limit)
    : write_(std::move(write)), limit_(limit == 0 ? 1 : limit), thread_([this] { run(); }) {}

ClipboardWriter::~ClipboardWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool ClipboardWriter::post(std::vector<vqz::Clipboard> clipboards, bool is_client) {
  bool kept_all = true;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    if (jobs_.size() >= limit_) {
      jobs_.pop_front();
      kept_all = false;
    }
    jobs_.push_back({std::move(clipboards), is_client});
  }
  wake_.notify_one();
  return kept_all;
}

void ClipboardWriter::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return (jobs_.empty() && !busy_) || stop_; });
}

void ClipboardWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    write_(job.clipboards, job.is_client);
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

}  // namespace libquorvane::clipboard
