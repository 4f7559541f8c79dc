#include "src/server/unauthenticated.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace libquorvane::server {

EvictionSignal::EvictionSignal(asio::any_io_executor executor) : notified_(executor, 1) {}

bool EvictionSignal::evict() {
  if (evicted_.exchange(true, std::memory_order_acq_rel)) return false;
  // Capacity 1: the notification waits in the channel when nobody is receiving.
  notified_.try_send(boost::system::error_code{});
  return true;
}

asio::awaitable<void> EvictionSignal::wait() {
  if (evicted()) co_return;
  auto [ec] = co_await notified_.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

UnauthenticatedGuard::UnauthenticatedGuard(UnauthenticatedGuard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      signal_(std::move(other.signal_)),
      conn_id_(other.conn_id_) {}

UnauthenticatedGuard& UnauthenticatedGuard::operator=(UnauthenticatedGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    signal_ = std::move(other.signal_);
    conn_id_ = other.conn_id_;
  }
  return *this;
}

void UnauthenticatedGuard::release() {
  if (auto* table = std::exchange(table_, nullptr)) table->remove(conn_id_);
}

base::Result<UnauthenticatedGuard> UnauthenticatedConnections::admit(
    std::int32_t conn_id, const asio::ip::address& ip, asio::any_io_executor executor) {
  {
    std::lock_guard lock(mutex_);
    const auto from_ip = std::count_if(entries_.begin(), entries_.end(),
                                       [&](const Entry& entry) { return entry.ip == ip; });
    if (static_cast<std::size_t>(from_ip) < MAX_UNAUTHENTICATED_PER_SOURCE) {
      if (entries_.size() < MAX_UNAUTHENTICATED_CONNECTIONS) {
        auto signal = std::make_shared<EvictionSignal>(std::move(executor));
        entries_.push_back(Entry{conn_id, ip, signal});
        return UnauthenticatedGuard(this, std::move(signal), conn_id);
      }
      // Full: the oldest is asked to leave (only once, however many newcomers knock), and this
      // one retries later.
      entries_.front().signal->evict();
    }
  }
  return base::make_error(
      fmt::format("too many unauthenticated connections from {}", ip.to_string()));
}

std::size_t UnauthenticatedConnections::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t UnauthenticatedConnections::count_from(const asio::ip::address& ip) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.ip == ip; }));
}

void UnauthenticatedConnections::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void UnauthenticatedConnections::remove(std::int32_t conn_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.conn_id == conn_id; });
}

}  // namespace libquorvane::server
