#include "src/port_forward_mux/channel_sink.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libquorvane::port_forward_mux {
namespace {

class TunnelSink final : public ChannelSink {
 public:
  TunnelSink(std::shared_ptr<TunnelDataPath> data, QueueSender<vqz::Message> control)
      : data_(std::move(data)), control_(std::move(control)) {}

  boost::asio::awaitable<base::Result<void>> send(vqz::Message message) override {
    return send_frame(OutgoingFrame{std::move(message), {}});
  }

  boost::asio::awaitable<base::Result<void>> send_frame(OutgoingFrame frame) override {
    const boost::system::error_code no_error;
    // Room in the path: queued at once, without a trip through the runtime.
    if (data_->try_send(no_error, std::move(frame))) co_return base::Result<void>{};
    auto [ec] = co_await data_->async_send(no_error, std::move(frame),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(sink_gone("tunnel writer"));
    co_return base::Result<void>{};
  }

  base::Result<void> send_control(vqz::Message message) override {
    if (!data_->is_open() || !control_.send(std::move(message)))
      return std::unexpected(sink_gone("tunnel writer"));
    return {};
  }

 private:
  std::shared_ptr<TunnelDataPath> data_;
  QueueSender<vqz::Message> control_;
};

class ConnectionSink final : public ChannelSink {
 public:
  explicit ConnectionSink(ConnectionSend send) : send_(std::move(send)) {}

  boost::asio::awaitable<base::Result<void>> send(vqz::Message message) override {
    co_return send_control(std::move(message));
  }

  base::Result<void> send_control(vqz::Message message) override {
    QueuedMessage item{std::chrono::steady_clock::now(),
                       std::make_shared<const vqz::Message>(std::move(message))};
    if (!send_(std::move(item))) return std::unexpected(sink_gone("connection writer"));
    return {};
  }

 private:
  ConnectionSend send_;
};

}  // namespace

base::Error sink_gone(std::string_view name) {
  return base::Error(fmt::format("{} gone", name), base::ErrorKind::kIo);
}

std::pair<std::shared_ptr<ChannelSink>, TunnelPaths> make_tunnel_sink(
    const boost::asio::any_io_executor& executor) {
  auto data = std::make_shared<TunnelDataPath>(executor, TUNNEL_DATA_QUEUE_CAPACITY);
  auto [control_sender, control_receiver] = make_queue<vqz::Message>(executor);
  std::shared_ptr<ChannelSink> sink = std::make_shared<TunnelSink>(data, std::move(control_sender));
  return {std::move(sink), TunnelPaths(std::move(data), std::move(control_receiver))};
}

std::shared_ptr<ChannelSink> make_connection_sink(QueueSender<QueuedMessage> queue) {
  return make_connection_sink(
      [queue](QueuedMessage item) mutable { return queue.send(std::move(item)); });
}

std::shared_ptr<ChannelSink> make_connection_sink(ConnectionSend send) {
  return std::make_shared<ConnectionSink>(std::move(send));
}

}  // namespace libquorvane::port_forward_mux
