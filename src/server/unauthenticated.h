#pragma once

// The table of incoming streams that have not logged in yet, shared by every listener and
// transport: at most 16 per source address and 64 in all, so that a flood of half-open sessions
// cannot crowd out real ones. When the table is full the oldest entry is told to leave (once)
// and the newcomer is refused; a later attempt finds the room.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::server {

namespace asio = boost::asio;

inline constexpr std::size_t MAX_UNAUTHENTICATED_PER_SOURCE = 16;
inline constexpr std::size_t MAX_UNAUTHENTICATED_CONNECTIONS = 64;

// Tells one unauthenticated connection to leave. A notification given while nobody waits is
// kept for the next wait; once set, `evicted` stays set.
class EvictionSignal {
 public:
  explicit EvictionSignal(asio::any_io_executor executor);

  // Sets the flag; true when this call set it (and so notified).
  bool evict();
  bool evicted() const { return evicted_.load(std::memory_order_acquire); }
  // Returns once the connection has been evicted (at once when it already was).
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> evicted_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> notified_;
};

class UnauthenticatedConnections;

// One admitted stream's place in the table. Releasing it (explicitly or by destruction) removes
// the entry; a second release does nothing.
class UnauthenticatedGuard {
 public:
  UnauthenticatedGuard() = default;
  UnauthenticatedGuard(UnauthenticatedGuard&& other) noexcept;
  UnauthenticatedGuard& operator=(UnauthenticatedGuard&& other) noexcept;
  ~UnauthenticatedGuard() { release(); }

  void release();
  bool held() const { return table_ != nullptr; }
  std::int32_t conn_id() const { return conn_id_; }
  const std::shared_ptr<EvictionSignal>& signal() const { return signal_; }

 private:
  friend class UnauthenticatedConnections;
  UnauthenticatedGuard(UnauthenticatedConnections* table, std::shared_ptr<EvictionSignal> signal,
                       std::int32_t conn_id)
      : table_(table), signal_(std::move(signal)), conn_id_(conn_id) {}

  UnauthenticatedConnections* table_ = nullptr;
  std::shared_ptr<EvictionSignal> signal_;
  std::int32_t conn_id_ = 0;
};

// The program builds one for the process and hands it to the server it makes.
class UnauthenticatedConnections {
 public:
  // Admits conn_id from `ip` or refuses it with "too many unauthenticated connections from
  // {ip}". `executor` runs the task that will wait on the entry's signal. Addresses are compared
  // as given: normalise IPv4-mapped addresses first.
  base::Result<UnauthenticatedGuard> admit(std::int32_t conn_id, const asio::ip::address& ip,
                                           asio::any_io_executor executor);

  std::size_t size() const;
  std::size_t count_from(const asio::ip::address& ip) const;
  // Empties the table (tests).
  void clear();

  UnauthenticatedConnections() = default;
  UnauthenticatedConnections(const UnauthenticatedConnections&) = delete;
  UnauthenticatedConnections& operator=(const UnauthenticatedConnections&) = delete;

 private:
  friend class UnauthenticatedGuard;
  void remove(std::int32_t conn_id);

  struct Entry {
    std::int32_t conn_id;
    asio::ip::address ip;
    std::shared_ptr<EvictionSignal> signal;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace libquorvane::server
