#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "proto/message.pb.h"
#include "src/port_forward_mux/channel_sink.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/sync.h"

namespace libquorvane::port_forward_mux {

// Items of a channel's command queue, filled by its side's frame handler, read by its writer.
struct ChannelData {
  ChannelData(base::proto::Bytes bytes, std::size_t written = 0)
      : bytes(std::move(bytes)), written(written) {}
  base::proto::Bytes bytes;  // one accepted `data` frame
  std::size_t written = 0;   // of which already went to the local socket
};
struct ChannelClose {};    // the peer closed the channel, or the open was refused
struct ChannelOverrun {};  // the peer overran the receive window
using ChannelCommand = std::variant<ChannelData, ChannelClose, ChannelOverrun>;

using CommandSender = QueueSender<ChannelCommand>;
using CommandReceiver = QueueReceiver<ChannelCommand>;

// A `data` frame of the peer for a live channel: charged to the channel's receive window and
// queued for its writer. False when the channel ends here (it overran its window, and its writer
// is told so; or its writer is gone): the caller drops the channel's entry. An empty frame is
// dropped: it is neither charged nor queued. Logs under `target`.
bool accept_channel_data(const vqz::PortForwardData& data, ReceiveWindow& receive_window,
                         CommandSender& commands, std::string_view target);

// How a channel's reader or writer ended.
enum class ChannelEnd : int {
  LocalEof = 0,
  PeerClosed = 1,
  Violation = 2,
  Cancelled = 3,
  TunnelGone = 4,
};
std::string_view channel_end_name(ChannelEnd end);

// Whether the channel tells the peer with a `close`, given the outcome of the task that ended
// first (the reader's after a tunnel-wide shutdown) and of the other.
bool close_due(ChannelEnd first, ChannelEnd second);

// Runs one channel to its end: a reader turning local bytes into `data` frames within the send
// credit, a writer writing received data locally and returning credit; then the `close` decision.
// `initial_bytes` go out before anything read from the socket; `pending_chunks` are written before
// any command. The reader and the writer run on a strand of `strand_of` (none: of the socket's
// executor). A strand of the executor that delivers the channel's frames and credit lets credit
// resume the reader on the thread that brought it, without waking another.
boost::asio::awaitable<void> mux_session_task(
    std::vector<std::uint8_t> initial_bytes, std::vector<base::proto::Bytes> pending_chunks,
    boost::asio::ip::tcp::socket socket, std::shared_ptr<SendWindow> send_window,
    std::shared_ptr<ReceiveWindow> receive_window, CommandReceiver commands,
    std::shared_ptr<ChannelSink> sink, WatchReceiver shutdown, std::int32_t channel_id,
    std::optional<boost::asio::any_io_executor> strand_of = std::nullopt);

boost::asio::awaitable<ChannelEnd> mux_reader_task(
    std::vector<std::uint8_t> initial_bytes, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
    std::shared_ptr<SendWindow> window, std::shared_ptr<ChannelSink> sink, WatchReceiver stop,
    std::int32_t channel_id);

boost::asio::awaitable<ChannelEnd> mux_writer_task(
    std::vector<base::proto::Bytes> pending_chunks,
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, CommandReceiver commands,
    std::shared_ptr<ReceiveWindow> window, std::shared_ptr<ChannelSink> sink, WatchReceiver stop,
    std::int32_t channel_id);

}  // namespace libquorvane::port_forward_mux
