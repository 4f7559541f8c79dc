#pragma once

// The controlling side of a multiplexed port forward. One tunnel per logged-in session: local
// connections become channels of it (`mux_open_channel`), and one task (`port_forward_mux_tunnel`)
// owns the session stream, sends every queued frame, reads every message from the peer and applies
// the channel frames. Nothing here knows the session window: notices and test-delay answers go
// through `TunnelHooks`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/port_forward_mux/channel_id.h"
#include "src/port_forward_mux/channel_session.h"
#include "src/port_forward_mux/channel_sink.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/live_channels.h"
#include "src/port_forward_mux/sync.h"

namespace libquorvane::port_forward_mux::tunnel {

namespace mux = ::libquorvane::port_forward_mux;
using vqz_common::transport::FramedStream;

// Silence from the peer that ends the tunnel.
inline constexpr std::uint64_t TUNNEL_READ_TIMEOUT_MS = 18'000;
// A refusal text is shown at most once in this time.
inline constexpr std::chrono::seconds REFUSAL_NOTICE_INTERVAL{10};
// Texts shown within that time, at most: a tunnel has one target, so its peer refuses channels
// with a handful of texts, and a peer that makes up a new one for every frame gets no more.
inline constexpr std::size_t MAX_REFUSAL_NOTICES = 16;

inline constexpr const char* kTunnelGone = "port forward tunnel is gone";
inline constexpr const char* kTooManyChannels = "too many port forward channels";

// What the tunnel needs of the session around it.
struct TunnelHooks {
  // An error message box (type "error", title "Error") with `text`.
  std::function<void(const std::string& text)> show_error;
  // Answers a test-delay probe over the tunnel's stream and updates the session's figures.
  std::function<boost::asio::awaitable<void>(vqz::TestDelay, FramedStream&)> test_delay;
  // The monotonic clock of the refusal notices; unset: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How long a read may wait for the peer's next message before the tunnel ends.
  std::chrono::milliseconds read_timeout{TUNNEL_READ_TIMEOUT_MS};
};

struct ChannelEntry {
  mux::CommandSender commands;
  std::shared_ptr<mux::SendWindow> send_window;
  std::shared_ptr<mux::ReceiveWindow> receive_window;
  bool opened = false;
};

// The record a listener, the tunnel task and every channel task of one tunnel share.
class MuxTunnel {
 public:
  // A tunnel whose channels start their ids at `first_id` (1 for every real tunnel).
  MuxTunnel(boost::asio::any_io_executor executor, std::shared_ptr<mux::ChannelSink> sink,
            std::shared_ptr<mux::TunnelDataPath> data_path, std::int32_t first_id = 1);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<mux::ChannelSink>& sink() const { return sink_; }
  // The tunnel's data path is still read by its task.
  bool alive() const { return data_path_->is_open(); }
  mux::WatchReceiver shutdown_receiver() const { return shutdown_->subscribe(executor_); }
  std::size_t channel_count() const;

  // Applies one frame from the peer as the controlling side. A refusal's text, when one is to be
  // shown, is handed to `show` after the table is unlocked (at most once per text in ten seconds).
  void handle_frame(const vqz::PortForwardChannel& frame,
                    const std::function<void(const std::string&)>& show,
                    std::chrono::steady_clock::time_point now);

  // Whether a refusal `text` is to be shown at `now` (and records it when so): not when it was
  // shown within ten seconds, nor when MAX_REFUSAL_NOTICES other texts were.
  bool refusal_notice_due(const std::string& text, std::chrono::steady_clock::time_point now);

  // The tunnel's end: empties the table (every writer ends with TunnelGone) and changes the
  // shutdown signal (every channel stops without a `close`).
  void end();

 private:
  friend base::Result<void> mux_open_channel(const std::shared_ptr<MuxTunnel>&, const std::string&,
                                             std::int32_t, boost::asio::ip::tcp::socket,
                                             std::vector<std::uint8_t>);
  friend boost::asio::awaitable<void> mux_client_channel_task(
      vqz::Message, boost::asio::ip::tcp::socket, std::vector<std::uint8_t>,
      std::shared_ptr<mux::SendWindow>, std::shared_ptr<mux::ReceiveWindow>, mux::CommandReceiver,
      mux::WatchReceiver, std::shared_ptr<MuxTunnel>, std::int32_t);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<mux::ChannelSink> sink_;
  std::shared_ptr<mux::TunnelDataPath> data_path_;
  std::optional<mux::WatchSender> shutdown_;

  mutable std::mutex table_mutex_;
  std::map<std::int32_t, ChannelEntry> table_;
  // Channel tasks from their spawn until they end. A `close` takes a channel out of the table at
  // once, while its task goes on writing what came before it to the local connection.
  mux::LiveCount live_ = std::make_shared<std::atomic<std::size_t>>(0);
  mux::ChannelIdCounter next_id_;

  std::mutex refusal_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> refusals_;
};

// A new tunnel and the ends its task reads.
std::pair<std::shared_ptr<MuxTunnel>, mux::TunnelPaths> make_mux_tunnel(
    const boost::asio::any_io_executor& executor, std::int32_t first_id = 1);

// Makes `socket` a channel of the tunnel towards host:port; `initial_bytes` (already read from the
// connection) go out first. Fails with "port forward tunnel is gone" or "too many port forward
// channels" (256 channel tasks live, closed ones still writing among them), and then releases
// the connection.
base::Result<void> mux_open_channel(const std::shared_ptr<MuxTunnel>& tunnel,
                                    const std::string& host, std::int32_t port,
                                    boost::asio::ip::tcp::socket socket,
                                    std::vector<std::uint8_t> initial_bytes);

// One channel: queues its `open`, runs the channel session, then leaves the table.
boost::asio::awaitable<void> mux_client_channel_task(
    vqz::Message open, boost::asio::ip::tcp::socket socket, std::vector<std::uint8_t> initial_bytes,
    std::shared_ptr<mux::SendWindow> send_window,
    std::shared_ptr<mux::ReceiveWindow> receive_window, mux::CommandReceiver commands,
    mux::WatchReceiver shutdown, std::shared_ptr<MuxTunnel> tunnel, std::int32_t channel_id);

// Runs the tunnel until it ends; returns the ending text ("window closed", "timeout or reset by
// the peer", "read failed: ...", "send failed: ...", "closed by peer: ..."). `stop` is the
// listener's stop signal. Run it on a strand or a single-threaded executor.
boost::asio::awaitable<std::string> port_forward_mux_tunnel(FramedStream stream, TunnelHooks hooks,
                                                            std::shared_ptr<MuxTunnel> tunnel,
                                                            mux::TunnelPaths paths,
                                                            mux::WatchReceiver stop);

}  // namespace libquorvane::port_forward_mux::tunnel
