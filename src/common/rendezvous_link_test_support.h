#pragma once

// Shared by the tests of the rendezvous helpers: running a coroutine to its end and catching
// log records.

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"
#include "libs/vqz_common/config/log_setup.h"

namespace libquorvane::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Every record logged from the first use on; take() gives those since the previous call.
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture capture;
    return capture;
  }
  std::vector<std::string> take() {
    std::vector<std::string> all;
    for (const auto& m : sink_->last_raw()) {
      all.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + " " +
                    std::string(m.payload.data(), m.payload.size()));
    }
    std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return fresh;
  }
  // Records of `taken` that hold `part`.
  static std::size_t count(const std::vector<std::string>& taken, std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : taken) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000)) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    vqz_common::log::detail::install(logger, vqz_common::log::TargetFilter::parse("trace").value());
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::size_t seen_ = 0;
};

}  // namespace libquorvane::testing
