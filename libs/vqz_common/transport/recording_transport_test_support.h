#pragma once

// Test support: a transport that keeps every message sent through it, decoded, for the tests of
// what a side sends its peer; it receives nothing. Its sends can be made to fail or to be slow.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace vqz_common::transport::testing {

// What a RecordingTransport keeps, shared with the test that reads it.
struct SentLog {
  // Every message sent, decoded; a frame that is no message is dropped.
  std::vector<vqz::Message> sent;
  // Every send fails (and keeps nothing) while this is set.
  bool fail = false;
  // The sends after the first `fail_after` fail.
  std::optional<std::size_t> fail_after;
  // The sends that failed.
  std::size_t failed = 0;
  // A slow peer: each send takes this long.
  std::chrono::microseconds send_time{0};
};

class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<SentLog> log,
                              TransportKind kind = TransportKind::kTcp)
      : log_(std::move(log)), kind_(kind) {}
  TransportKind kind() const override { return kind_; }
  boost::asio::awaitable<base::Result<void>> send_raw(
      std::span<const std::uint8_t> bytes) override {
    if (log_->send_time.count() > 0) std::this_thread::sleep_for(log_->send_time);
    const std::size_t attempt = sends_++;
    if (log_->fail || (log_->fail_after && attempt >= *log_->fail_after)) {
      ++log_->failed;
      co_return base::make_error("Broken pipe");
    }
    auto message = base::proto::parse_message_from_bytes(base::proto::Bytes(bytes));
    if (message) log_->sent.push_back(std::move(*message));
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> send_bytes(
      std::span<const std::uint8_t> bytes) override {
    co_return co_await send_raw(bytes);
  }
  boost::asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    co_return std::optional<base::proto::Bytes>{};
  }
  boost::asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> recv_timeout(
      std::uint64_t) override {
    co_return std::optional<base::proto::Bytes>{};
  }

 private:
  std::shared_ptr<SentLog> log_;
  TransportKind kind_;
  std::size_t sends_ = 0;
};

// A framed stream over a RecordingTransport that keeps what is sent in `log`.
inline FramedStream recording_stream(std::shared_ptr<SentLog> log,
                                     TransportKind kind = TransportKind::kTcp) {
  return FramedStream(std::make_unique<RecordingTransport>(std::move(log), kind));
}

}  // namespace vqz_common::transport::testing
