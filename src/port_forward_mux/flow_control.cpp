#include "src/port_forward_mux/flow_control.h"

#include <algorithm>

namespace libquorvane::port_forward_mux {

boost::asio::awaitable<std::uint32_t> SendWindow::acquire(std::uint32_t limit) {
  for (;;) {
    if (auto taken = try_acquire(limit)) co_return *taken;
    co_await wakeup_->wait();
  }
}

std::optional<std::uint32_t> SendWindow::try_acquire(std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  if (window_ < MIN_FRAME_CHARGE) return std::nullopt;
  const std::uint32_t taken = std::min(window_, limit);
  window_ -= taken;
  return taken;
}

void SendWindow::add(std::uint32_t n) {
  {
    std::lock_guard lock(mutex_);
    window_ = std::min(saturating_add(window_, n), MAX_WINDOW);
  }
  wakeup_->ring();
}

std::uint32_t SendWindow::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

bool ReceiveWindow::charge_incoming(std::uint64_t n) {
  const std::uint32_t cost = charge(n);
  std::lock_guard lock(mutex_);
  if (window_ < cost) return false;
  window_ -= cost;
  return true;
}

std::optional<std::uint32_t> ReceiveWindow::consume(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  const std::uint32_t due = saturating_add(unreturned_, charge(n));
  if (due < WINDOW_CREDIT_BATCH) {
    unreturned_ = due;
    return std::nullopt;
  }
  unreturned_ = 0;
  window_ = saturating_add(window_, due);
  return due;
}

void ReceiveWindow::grant(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  window_ = saturating_add(window_, n);
}

std::uint32_t ReceiveWindow::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

std::uint32_t ReceiveWindow::unreturned() const {
  std::lock_guard lock(mutex_);
  return unreturned_;
}

}  // namespace libquorvane::port_forward_mux
