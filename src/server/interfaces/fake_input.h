#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "src/server/interfaces/input.h"

namespace libquorvane::server::interfaces {

// Keeps the input receiver for the test to read; counts screen locks.
class FakeInput final : public Input {
 public:
  void start_input_thread(InputReceiver input, OutboundSender outbound) override {
    std::lock_guard lock(mutex_);
    input_ = std::move(input);
    outbound_ = std::move(outbound);
    ++threads_started;
  }
  boost::asio::awaitable<void> lock_screen() override {
    ++locks;
    co_return;
  }
  void start_cursor_recorder() override { ++recorder_starts; }
  void stop_cursor_recorder() override { ++recorder_stops; }
  // The named keys of the codes in `key_numbers` (code -> number); other codes stand for none.
  std::int32_t key_number(std::uint32_t code) override {
    std::lock_guard lock(mutex_);
    const auto found = key_numbers.find(code);
    return found == key_numbers.end() ? -1 : found->second;
  }
  std::optional<InputItem> next_item() {
    std::lock_guard lock(mutex_);
    return input_.try_receive();
  }
  // The items queued and not taken yet.
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return input_.size();
  }
  // Gives back the outbound sender the thread was handed (tests push messages through it).
  OutboundSender outbound() {
    std::lock_guard lock(mutex_);
    return outbound_;
  }
  void drop_thread() {
    std::lock_guard lock(mutex_);
    input_.reset();
    outbound_.reset();
  }

  std::atomic<int> locks{0};
  std::atomic<int> threads_started{0};
  std::atomic<int> recorder_starts{0};
  std::atomic<int> recorder_stops{0};
  std::map<std::uint32_t, std::int32_t> key_numbers;

 private:
  std::mutex mutex_;
  InputReceiver input_;
  OutboundSender outbound_;
};

}  // namespace libquorvane::server::interfaces
