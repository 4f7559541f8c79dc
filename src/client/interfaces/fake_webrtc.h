#pragma once

// Recording WebRTC transport: "setup <ms> turn_only <0|1>", "answer <sdp>",
// "candidate <text>", "take_local_candidates", "bridged <text>" (a candidate through the
// sink), "connect <ms>", "add_candidate <text>", "after_handshake". By default
// every operation fails with "WebRTC transport is not available", as the program's answer does;
// a test hands in the streams that connect returns, and from then on setup gives an offer
// ("fake-offer", key "fake-key").

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "libs/base/call_log_test_support.h"
#include "src/client/interfaces/webrtc.h"

namespace libquorvane::client::interfaces {

class FakeWebRtc final : public WebRtc, public base::testing::CallLog {
 public:
  class Offer final : public WebRtcOffer {
   public:
    explicit Offer(FakeWebRtc& owner) : owner_(owner) {}
    std::string sdp() const override { return "fake-offer"; }
    std::string session_key() const override { return "fake-key"; }
    base::Result<void> set_remote_answer(std::string_view sdp) override {
      owner_.note("answer " + std::string(sdp));
      return {};
    }
    base::Result<void> add_remote_candidate(std::string_view candidate) override {
      owner_.note("candidate " + std::string(candidate));
      return {};
    }
    vqz_common::runtime::ChannelReceiver<std::string> take_local_candidates() override {
      owner_.note("take_local_candidates");
      return owner_.take_local_candidates();
    }
    std::function<base::Result<void>(std::string_view)> remote_candidate_sink() override {
      return [&owner = owner_](std::string_view candidate) -> base::Result<void> {
        owner.note("bridged " + std::string(candidate));
        return {};
      };
    }

   private:
    FakeWebRtc& owner_;
  };

  boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> setup(
      std::chrono::milliseconds timeout, bool turn_only) override {
    record("setup " + std::to_string(timeout.count()) + " turn_only " + (turn_only ? "1" : "0"));
    if (!available()) co_return base::make_error(std::string(kWebRtcNotAvailable));
    co_return std::make_unique<Offer>(*this);
  }
  boost::asio::awaitable<base::Result<WebRtcConnection>> connect(
      std::unique_ptr<WebRtcOffer>, std::chrono::milliseconds timeout) override {
    record("connect " + std::to_string(timeout.count()));
    // Held while the test's condition is false, polled, for at most ten seconds.
    if (auto hold = std::exchange(hold_connect_, nullptr)) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 2000 && !hold(); ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    std::unique_lock lock(mutex_);
    if (connections_.empty()) co_return base::make_error(std::string(kWebRtcNotAvailable));
    WebRtcConnection connection = std::move(connections_.front());
    connections_.pop_front();
    lock.unlock();
    co_return connection;
  }
  base::Result<void> add_candidate(vqz_common::transport::FramedStream&,
                                   std::string_view candidate) override {
    record("add_candidate " + std::string(candidate));
    if (!available()) return base::make_error(std::string(kWebRtcNotAvailable));
    return {};
  }
  boost::asio::awaitable<base::Result<void>> after_handshake(
      vqz_common::transport::FramedStream&) override {
    record("after_handshake");
    co_return base::Result<void>{};
  }

  // A stream that the next connect returns, labelled "WebRTC" or "WebRTC+Relay".
  void add_connection(vqz_common::transport::FramedStream stream, std::string label = "WebRTC") {
    std::lock_guard lock(mutex_);
    connections_.push_back(WebRtcConnection{std::move(stream), std::move(label)});
    ever_given_ = true;
  }
  void note(std::string line) { record(std::move(line)); }
  // The next connect waits until `ready` answers true (on the connect's own thread).
  void hold_connect_until(std::function<bool()> ready) { hold_connect_ = std::move(ready); }
  // The local candidates the next offer hands out (once).
  void set_local_candidates(vqz_common::runtime::ChannelReceiver<std::string> candidates) {
    std::lock_guard lock(mutex_);
    local_candidates_ = std::move(candidates);
  }
  vqz_common::runtime::ChannelReceiver<std::string> take_local_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(local_candidates_, {});
  }

 private:
  bool available() {
    std::lock_guard lock(mutex_);
    return ever_given_;
  }
  std::mutex mutex_;
  std::deque<WebRtcConnection> connections_;
  bool ever_given_ = false;
  vqz_common::runtime::ChannelReceiver<std::string> local_candidates_;
  std::function<bool()> hold_connect_;
};

}  // namespace libquorvane::client::interfaces
