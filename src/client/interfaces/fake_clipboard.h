#pragma once

// Recording clipboard: "write <n items>", "wait_ready <ms>", "subscribe <name>",
// "unsubscribe <name>", "read". The counter, the listener's readiness, the subscription's result
// and what the local clipboard holds are set by the test.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/client/interfaces/clipboard.h"

namespace libquorvane::client::interfaces {

class FakeClipboard final : public Clipboard, public base::testing::CallLog {
 public:
  void write_local(std::vector<vqz::Clipboard> contents) override {
    record("write " + std::to_string(contents.size()));
  }
  std::uint64_t generation() override { return generation_value.load(); }
  boost::asio::awaitable<base::Result<void>> wait_listener_ready(
      std::chrono::milliseconds limit) override {
    record("wait_ready " + std::to_string(limit.count()));
    std::lock_guard lock(mutex_);
    co_return ready_;
  }
  base::Result<void> subscribe(
      std::string name, vqz_common::runtime::ChannelSender<ClipboardChange> changes) override {
    record("subscribe " + name);
    std::lock_guard lock(mutex_);
    if (!subscribe_result_) return subscribe_result_;
    subscribers_.push_back(std::move(changes));
    return {};
  }
  void unsubscribe(std::string_view name) override { record("unsubscribe " + std::string(name)); }
  std::optional<vqz::Message> read_local(bool include_own) override {
    record(include_own ? "read with own" : "read");
    // A change while the clipboard is read (set by the test).
    generation_value += raise_on_read.load();
    if (on_read) on_read();
    std::lock_guard lock(mutex_);
    return local_;
  }

  void set_ready(base::Result<void> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
  }
  void set_subscribe_result(base::Result<void> result) {
    std::lock_guard lock(mutex_);
    subscribe_result_ = std::move(result);
  }
  void set_local(std::optional<vqz::Message> local) {
    std::lock_guard lock(mutex_);
    local_ = std::move(local);
  }
  // The senders of the subscriptions that succeeded, in order (the test drives or drops them).
  std::vector<vqz_common::runtime::ChannelSender<ClipboardChange>> take_subscribers() {
    std::lock_guard lock(mutex_);
    return std::exchange(subscribers_, {});
  }

  std::atomic<std::uint64_t> generation_value{0};
  std::atomic<std::uint64_t> raise_on_read{0};
  // Runs inside every read (set before the reads start): a test holds a read up with it.
  std::function<void()> on_read;

 private:
  std::mutex mutex_;
  base::Result<void> ready_;
  base::Result<void> subscribe_result_;
  std::optional<vqz::Message> local_;
  std::vector<vqz_common::runtime::ChannelSender<ClipboardChange>> subscribers_;
};

}  // namespace libquorvane::client::interfaces
