#include "libs/vqz_common/transport/stream_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace vqz_common::transport {

namespace asio = boost::asio;

// One thread running its own runtime until the last of its work has ended.
class StreamThreads::IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    // The streams are gone: what they handed over (a write lingering on, a reader ending) runs
    // to its end, then run() returns.
    guard_.reset();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

StreamThreads::StreamThreads() = default;
StreamThreads::~StreamThreads() = default;

asio::io_context& StreamThreads::writer() {
  std::call_once(writer_started_, [this] { writer_ = std::make_unique<IoThread>(); });
  return writer_->context();
}

asio::io_context& StreamThreads::reader() {
  std::call_once(reader_started_, [this] { reader_ = std::make_unique<IoThread>(); });
  return reader_->context();
}

}  // namespace vqz_common::transport
