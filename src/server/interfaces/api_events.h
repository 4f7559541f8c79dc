#pragma once

// The web console's close requests, broadcast by the server-API sync: each is a list of
// connection ids to close. A subscription is a channel on the subscriber's executor; dropping
// it ends the subscription.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace libquorvane::vqzs_http {
class ApiEvents;
}

namespace libquorvane::server::interfaces {

using CloseList = std::vector<std::int32_t>;
using CloseListChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, CloseList)>;

class ApiEvents {
 public:
  virtual ~ApiEvents() = default;
  // A new subscription: every list published from now on.
  virtual std::shared_ptr<CloseListChannel> subscribe(
      const boost::asio::any_io_executor& executor) = 0;
};

// The server-API sync's broadcast (the process's sync, which outlives this).
class ProgramApiEvents final : public ApiEvents {
 public:
  explicit ProgramApiEvents(vqzs_http::ApiEvents& events) : events_(events) {}
  std::shared_ptr<CloseListChannel> subscribe(
      const boost::asio::any_io_executor& executor) override;

 private:
  vqzs_http::ApiEvents& events_;
};

}  // namespace libquorvane::server::interfaces
