/*
 * Installs an spdlog logger whose sink keeps records in memory, and lets tests read them back.
 * Writers and readers meet at the sink's mutex. Both take forms advance the same position, so
 * either consumes what the other would have returned; the whole-text form ignores it and starts at
 * record 0.
 */
#include "libs/vqz_common/log/log_test_support.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"

namespace vqz_common::log {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  struct Record {
    spdlog::level::level_enum level;
    std::string message;
  };

  // Returns copies, so the caller can use them while other threads go on logging.
  std::vector<Record> snapshot(std::size_t from) {
    std::lock_guard lock(mutex_);
    if (from >= records.size()) return {};
    return {records.begin() + static_cast<std::ptrdiff_t>(from), records.end()};
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return records.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. The payload
  // is only a view, hence the copy.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  // An spdlog logger starts at info and would drop debug and trace records before the sink.
  logger->set_level(spdlog::level::trace);
  auto filter = TargetFilter::parse("trace");
  // A test program whose logger is already someone else's would look at nothing.
  if (!filter || !detail::install(logger, *filter)) std::abort();
}

LogCapture& LogCapture::get() {
  static LogCapture capture;
  return capture;
}

std::vector<std::string> LogCapture::take() {
  std::vector<std::string> out;
  for (auto& r : sink_->snapshot(seen_)) out.push_back(std::move(r.message));
  // Advances by what was returned, not by the sink's current size: a record logged since the
  // snapshot is left for the next take.
  seen_ += out.size();
  return out;
}

std::vector<std::string> LogCapture::take_with_levels() {
  std::vector<std::string> out;
  for (auto& r : sink_->snapshot(seen_)) {
    auto name = spdlog::level::to_string_view(r.level);
    out.push_back(std::string(name.data(), name.size()) + " " + r.message);
  }
  seen_ += out.size();
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& r : sink_->snapshot(0)) {
    out += r.message;
    out += '\n';
  }
  return out;
}

void LogCapture::clear() {
  sink_->clear();
  // Left at 5, say, it would hide the next five records from the takes.
  seen_ = 0;
}

std::size_t LogCapture::count(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::size_t LogCapture::count(std::string_view text, std::string_view part) {
  // An empty `part` would be found at every position.
  if (part.empty()) return 0;
  std::size_t n = 0;
  // Stepping by one counts overlaps: "aa" occurs twice in "aaa".
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + 1))
    ++n;
  return n;
}

}  // namespace vqz_common::log
