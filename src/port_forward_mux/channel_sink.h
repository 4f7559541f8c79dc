#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/port_forward_mux/sync.h"

namespace libquorvane::port_forward_mux {

// Messages of the data path a tunnel's channels share.
inline constexpr std::size_t TUNNEL_DATA_QUEUE_CAPACITY = 128;

// A frame on its way to the peer: the message and, when it was built straight into its encoding
// (a `data` frame, DataFrameBuffer), that encoding; empty: the message is still to be encoded.
struct OutgoingFrame {
  vqz::Message message;
  base::proto::Bytes encoded;
};

// The outgoing path of a channel's frames: a controlling-side tunnel or a controlled-side
// connection.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // `data`, `open` and `close`: may wait for room. Fails with "<name> gone" once the path's
  // receiving end is gone.
  virtual boost::asio::awaitable<base::Result<void>> send(vqz::Message message) = 0;
  // The same for a frame that may come encoded already; a path that queues messages takes the
  // message (whose data shares the encoding's buffer).
  virtual boost::asio::awaitable<base::Result<void>> send_frame(OutgoingFrame frame) {
    return send(std::move(frame.message));
  }
  // `window_update`: never waits, so credit returns even when the data path is full.
  virtual base::Result<void> send_control(vqz::Message message) = 0;
};

// "<name> gone", a broken-pipe I/O error.
base::Error sink_gone(std::string_view name);

// The tunnel's data path: bounded, its waiting senders served in arrival order.
using TunnelDataPath =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutgoingFrame)>;

// The tunnel task's ends of its channels' paths. Dropping them (or `close`) fails every send.
struct TunnelPaths {
  std::shared_ptr<TunnelDataPath> data;
  QueueReceiver<vqz::Message> control;

  TunnelPaths(std::shared_ptr<TunnelDataPath> data, QueueReceiver<vqz::Message> control)
      : data(std::move(data)), control(std::move(control)) {}
  TunnelPaths(TunnelPaths&&) noexcept = default;
  ~TunnelPaths() { close(); }
  void close() {
    if (!data) return;
    data->close();
    data->cancel();  // senders waiting for room fail too
  }
};

// A sink for the channels of one tunnel (copy the pointer for each channel) and the tunnel's ends.
std::pair<std::shared_ptr<ChannelSink>, TunnelPaths> make_tunnel_sink(
    const boost::asio::any_io_executor& executor);

// One item of a connection's outgoing queue: when it was queued and the message.
struct QueuedMessage {
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<const vqz::Message> message;
};

// Puts one item on a connection's unbounded outgoing queue without waiting; false once the
// queue's receiving end is gone.
using ConnectionSend = std::function<bool(QueuedMessage)>;

// A sink onto a connection's unbounded outgoing queue: every send is queued at once.
std::shared_ptr<ChannelSink> make_connection_sink(QueueSender<QueuedMessage> queue);
std::shared_ptr<ChannelSink> make_connection_sink(ConnectionSend send);

}  // namespace libquorvane::port_forward_mux
