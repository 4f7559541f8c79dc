#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "proto/message.pb.h"
#include "src/port_forward_mux/channel_session.h"
#include "src/port_forward_mux/channel_sink.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/live_channels.h"
#include "src/port_forward_mux/sync.h"

namespace libquorvane::server::port_forward_mux {

namespace mux = ::libquorvane::port_forward_mux;

inline constexpr std::chrono::seconds TARGET_CONNECT_TIMEOUT{3};

// A forward target after normalisation: "host:port", and whether it stands for the remote desktop
// service of this machine.
struct ForwardTarget {
  std::string text;
  bool rdp = false;
};
// The connection's normalisation of a requested host and port (the same routine as at login).
using NormalizeTarget = std::function<ForwardTarget(const std::string& host, std::int32_t port)>;

// One multiplexed connection's port forward: owned by the connection, used from its task only.
// Dropping it closes every channel's command queue and stops every channel without a `close`.
class PortForwardMux {
 public:
  PortForwardMux(boost::asio::any_io_executor executor, std::string authorized_target,
                 mux::QueueSender<mux::QueuedMessage> outgoing,
                 std::function<bool()> tunnel_allowed, NormalizeTarget normalize,
                 std::optional<boost::asio::any_io_executor> channel_strand_of = std::nullopt);
  // The same onto any unbounded outgoing queue. `executor` runs the channel tasks' connects and
  // sockets (the shared multi-threaded runtime, not the connection's strand). Each channel's
  // reader and writer run on a strand of `channel_strand_of` (the connection's executor, which
  // hands this multiplexer the channel's frames and credit); none: of `executor`.
  PortForwardMux(boost::asio::any_io_executor executor, std::string authorized_target,
                 mux::ConnectionSend outgoing, std::function<bool()> tunnel_allowed,
                 NormalizeTarget normalize,
                 std::optional<boost::asio::any_io_executor> channel_strand_of = std::nullopt);
  ~PortForwardMux();

  // Applies one received frame; answers go to the outgoing queue at once.
  void handle(const vqz::PortForwardChannel& frame);

  std::size_t table_size() const { return table_.size(); }

 private:
  struct Entry {
    mux::CommandSender commands;
    std::shared_ptr<mux::SendWindow> send_window;
    std::shared_ptr<mux::ReceiveWindow> receive_window;
  };

  void open(const vqz::PortForwardOpen& open);
  void data(const vqz::PortForwardData& data);
  void answer(vqz::Message message);

  boost::asio::any_io_executor executor_;
  std::string authorized_target_;
  mux::ConnectionSend outgoing_;
  std::shared_ptr<mux::ChannelSink> sink_;
  std::function<bool()> tunnel_allowed_;
  NormalizeTarget normalize_;
  std::map<std::int32_t, Entry> table_;
  // A `close` or an overrun takes a channel out of the table at once, but its task goes on until
  // the data queued before it is written; the limit counts the tasks.
  mux::LiveCount live_;
  std::optional<mux::WatchSender> shutdown_;
  std::optional<boost::asio::any_io_executor> channel_strand_of_;
};

// Connects one accepted channel to its target within TARGET_CONNECT_TIMEOUT, keeping data that
// arrives meanwhile, answers `opened` and runs the channel session.
boost::asio::awaitable<void> mux_server_channel_task(
    std::string target, bool rdp, std::int32_t channel_id,
    std::shared_ptr<mux::SendWindow> send_window,
    std::shared_ptr<mux::ReceiveWindow> receive_window, mux::CommandReceiver commands,
    std::shared_ptr<mux::ChannelSink> sink, mux::WatchReceiver shutdown,
    std::optional<boost::asio::any_io_executor> strand_of = std::nullopt);

}  // namespace libquorvane::server::port_forward_mux
