#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/vqz_common/runtime/doorbell.h"

namespace libquorvane::port_forward_mux {

using vqz_common::runtime::Doorbell;

// Credit a channel may use before its `opened` arrives; the acceptor's receive window until the
// target is connected; the least send window an acceptor grants.
inline constexpr std::uint32_t INITIAL_WINDOW = 65'536;
// The largest send window; the opener's receive window; what a successful `opened` advertises.
inline constexpr std::uint32_t MAX_WINDOW = 262'144;
// Charged bytes written to the local socket before credit is returned.
inline constexpr std::uint32_t WINDOW_CREDIT_BATCH = 131'072;
// Least window cost of a data frame.
inline constexpr std::uint32_t MIN_FRAME_CHARGE = 64;
// Open channels of one tunnel, counted separately on each side.
inline constexpr std::size_t MAX_CHANNELS = 256;
// Largest `data` payload of one frame.
inline constexpr std::size_t READ_CHUNK_SIZE = 65'536;
// Frame length limit of a TCP session stream once a multiplexed forward is logged in.
inline constexpr std::size_t MUX_MAX_FRAME_LENGTH = 131'072;

// Window cost of n bytes: at least 64 for any non-empty chunk, 0 for none.
constexpr std::uint32_t charge(std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t capped = n < 4'294'967'295u ? n : 4'294'967'295u;
  return static_cast<std::uint32_t>(capped < MIN_FRAME_CHARGE ? MIN_FRAME_CHARGE : capped);
}

constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 4'294'967'295u ? 4'294'967'295u : static_cast<std::uint32_t>(sum);
}

// The acceptor's send window for the `window` a `PortForwardOpen` advertised.
constexpr std::uint32_t acceptor_send_window(std::uint32_t advertised) {
  if (advertised < INITIAL_WINDOW) return INITIAL_WINDOW;
  return advertised > MAX_WINDOW ? MAX_WINDOW : advertised;
}

// Credit the opener adds to its send window on a successful `opened` advertising `window`.
constexpr std::uint32_t opened_credit(std::uint32_t window) {
  return window > INITIAL_WINDOW ? window - INITIAL_WINDOW : 0;
}

// Credit a channel may spend sending; shared by the channel's reader and its side's frame handler.
class SendWindow {
 public:
  SendWindow(const boost::asio::any_io_executor& executor, std::uint32_t window)
      : window_(window), wakeup_(std::make_shared<Doorbell>(executor)) {}

  // Takes min(window, limit) once the window holds at least 64 bytes; waits for `add` before.
  boost::asio::awaitable<std::uint32_t> acquire(std::uint32_t limit);
  // Takes credit without waiting; nothing when the window holds less than 64 bytes.
  std::optional<std::uint32_t> try_acquire(std::uint32_t limit);
  // Adds credit (never above MAX_WINDOW) and wakes one waiter.
  void add(std::uint32_t n);

  std::uint32_t window() const;
  // The wake-up `add` gives; a reader also has it given by its stop signal.
  const std::shared_ptr<Doorbell>& wakeup() const { return wakeup_; }

 private:
  mutable std::mutex mutex_;
  std::uint32_t window_;
  std::shared_ptr<Doorbell> wakeup_;
};

// What the peer may still send on a channel, and the charged bytes written locally but not yet
// credited back; shared by the frame handler and the channel's writer.
class ReceiveWindow {
 public:
  explicit ReceiveWindow(std::uint32_t window) : window_(window) {}

  // A received `data` of n bytes: true (charged) when the window covers it, false on an overrun
  // (the window is left unchanged).
  bool charge_incoming(std::uint64_t n);
  // n bytes were written to the local socket. Returns the `add` of the `window_update` to send
  // once a batch of credit is due, nothing before.
  std::optional<std::uint32_t> consume(std::uint64_t n);
  // Credit granted without a write (the acceptor once its target is connected).
  void grant(std::uint32_t n);

  std::uint32_t window() const;
  std::uint32_t unreturned() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t window_;
  std::uint32_t unreturned_ = 0;
};

}  // namespace libquorvane::port_forward_mux
