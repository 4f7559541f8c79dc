#include "src/port_forward_mux/tunnel/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "src/port_forward_mux/frames.h"
#include "src/port_forward_mux/live_channels.h"

namespace libquorvane::port_forward_mux::tunnel {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward_mux::tunnel";

// The tunnel task's helpers: they hand one item at a time to the task, which alone touches the
// stream's sending side. Everything here lives on the task's strand. `bell` is the control
// queue's own wake-up, so that the task waits on one signal for all its sources.
struct Pumps {
  Pumps(const boost::asio::any_io_executor& ex,
        std::shared_ptr<vqz_common::runtime::Doorbell> control_bell)
      : bell(std::move(control_bell)),
        read_space(std::make_shared<vqz_common::runtime::Doorbell>(ex)),
        data_space(std::make_shared<vqz_common::runtime::Doorbell>(ex)),
        done(std::make_shared<vqz_common::runtime::Doorbell>(ex)) {}
  std::shared_ptr<vqz_common::runtime::Doorbell> bell;
  std::shared_ptr<vqz_common::runtime::Doorbell> read_space;
  std::shared_ptr<vqz_common::runtime::Doorbell> data_space;
  std::shared_ptr<vqz_common::runtime::Doorbell> done;
  std::optional<base::Result<std::optional<base::proto::Bytes>>> read;
  std::optional<mux::OutgoingFrame> data;
  bool stopping = false;
  bool reader_done = false;
  bool data_done = false;
};

// The peer's silence: a read that waits longer than the limit for the next message ends the
// tunnel. One timer watches the read under way; it is not armed and cancelled per read, on the
// path of every credit frame. The timer runs on the tunnel's strand, as the read does. At the
// limit it hands the task the end itself and cuts the read where the transport allows; a
// transport whose read goes on is ended by the task's close of the stream.
struct Silence {
  explicit Silence(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal cut;
  std::chrono::steady_clock::time_point read_began;
  bool reading = false;
  bool elapsed = false;
  bool done = false;
};

boost::asio::awaitable<void> watch_silence(std::shared_ptr<Silence> s, std::shared_ptr<Pumps> p,
                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s->done) {
    s->timer.expires_at(deadline);
    (void)co_await s->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (s->done || p->stopping) break;
    const auto now = std::chrono::steady_clock::now();
    // Not reading: the last message still waits for the task; the next read starts its own time.
    if (!s->reading) {
      deadline = now + limit;
      continue;
    }
    if (now - s->read_began < limit) {
      deadline = s->read_began + limit;
      continue;
    }
    // While the pump reads, the task holds nothing of it: the end goes where the pump's result
    // would. A frame that completes the read from now on comes too late and is not handed on.
    s->elapsed = true;
    p->read.emplace(std::optional<base::proto::Bytes>());
    p->bell->ring();
    s->cut.emit(boost::asio::cancellation_type::terminal);
    break;
  }
}

boost::asio::awaitable<void> read_pump(FramedStream& stream, std::shared_ptr<Pumps> p,
                                       std::shared_ptr<Silence> silence) {
  // A cut read ends with an error result below; nothing here may throw for it.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  while (!p->stopping) {
    silence->read_began = std::chrono::steady_clock::now();
    silence->reading = true;
    base::Result<std::optional<base::proto::Bytes>> next = std::nullopt;
    try {
      next = co_await stream.next();
    } catch (const std::exception& e) {
      // Some transports' reads throw when they are cut (a doorbell wait that ends aborted):
      // the pump must still end below, or the task waits for it for good.
      next = base::make_error(e.what(), base::ErrorKind::kCancelled);
    }
    silence->reading = false;
    // The watchdog has handed on the end of a silent peer.
    if (p->stopping || silence->elapsed) break;
    const bool last = !next || !*next;
    p->read.emplace(std::move(next));
    p->bell->ring();
    if (last) break;
    while (p->read && !p->stopping) co_await p->read_space->wait();
  }
  silence->done = true;
  silence->timer.cancel();
  p->reader_done = true;
  p->done->ring();
}

boost::asio::awaitable<void> data_pump(std::shared_ptr<mux::TunnelDataPath> path,
                                       std::shared_ptr<Pumps> p) {
  while (!p->stopping) {
    auto [ec, message] =
        co_await path->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || p->stopping) break;
    p->data.emplace(std::move(message));
    p->bell->ring();
    while (p->data && !p->stopping) co_await p->data_space->wait();
  }
  p->data_done = true;
  p->done->ring();
}

boost::asio::awaitable<base::Result<void>> send_message(FramedStream& stream,
                                                        const vqz::Message& message) {
  co_return co_await stream.send(base::proto::message_write_to_bytes(message));
}

// A data frame read straight into its encoding goes out as it is.
boost::asio::awaitable<base::Result<void>> send_frame(FramedStream& stream,
                                                      const mux::OutgoingFrame& frame) {
  if (!frame.encoded.empty()) co_return co_await stream.send(frame.encoded.span());
  co_return co_await send_message(stream, frame.message);
}

}  // namespace

MuxTunnel::MuxTunnel(boost::asio::any_io_executor executor, std::shared_ptr<mux::ChannelSink> sink,
                     std::shared_ptr<mux::TunnelDataPath> data_path, std::int32_t first_id)
    : executor_(std::move(executor)),
      sink_(std::move(sink)),
      data_path_(std::move(data_path)),
      shutdown_(std::in_place),
      next_id_(first_id) {}

std::size_t MuxTunnel::channel_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.size();
}

void MuxTunnel::end() {
  std::map<std::int32_t, ChannelEntry> gone;
  {
    std::lock_guard lock(table_mutex_);
    gone.swap(table_);
  }
  gone.clear();  // every command queue closes: each writer ends with TunnelGone
  shutdown_->change();
}

bool MuxTunnel::refusal_notice_due(const std::string& text,
                                   std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(refusal_mutex_);
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    if (now - it->second >= REFUSAL_NOTICE_INTERVAL) {
      it = refusals_.erase(it);
    } else {
      ++it;
    }
  }
  if (refusals_.contains(text) || refusals_.size() >= MAX_REFUSAL_NOTICES) return false;
  refusals_.emplace(text, now);
  return true;
}

void MuxTunnel::handle_frame(const vqz::PortForwardChannel& frame,
                             const std::function<void(const std::string&)>& show,
                             std::chrono::steady_clock::time_point now) {
  using Case = vqz::PortForwardChannel::UnionCase;
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(table_mutex_);
    switch (frame.union_case()) {
      case Case::kNone:
        return;
      case Case::kOpen:
        LOG_DEBUG(kTarget, "ignoring open for channel {} on the controller",
                  frame.open().channel_id);
        return;
      case Case::kOpened: {
        const auto& opened = frame.opened();
        auto it = table_.find(opened.channel_id);
        if (opened.success) {
          if (it != table_.end() && !it->second.opened) {
            it->second.opened = true;
            if (auto credit = mux::opened_credit(opened.window); credit > 0)
              it->second.send_window->add(credit);
          }
          return;
        }
        if (it != table_.end()) {
          LOG_DEBUG(kTarget, "port forward channel {} refused: {}", opened.channel_id,
                    opened.message);
          it->second.commands.send(mux::ChannelClose{});
          table_.erase(it);
        }
        if (!opened.message.empty()) refusal = opened.message;
        break;
      }
      case Case::kData: {
        const auto& data = frame.data();
        auto it = table_.find(data.channel_id);
        if (it == table_.end()) {
          LOG_DEBUG(kTarget, "port forward data for unknown channel {}", data.channel_id);
          return;
        }
        if (!mux::accept_channel_data(data, *it->second.receive_window, it->second.commands,
                                      kTarget)) {
          table_.erase(it);
        }
        return;
      }
      case Case::kClose: {
        auto it = table_.find(frame.close().channel_id);
        if (it == table_.end()) return;
        it->second.commands.send(mux::ChannelClose{});
        table_.erase(it);
        return;
      }
      case Case::kWindowUpdate: {
        auto it = table_.find(frame.window_update().channel_id);
        if (it == table_.end()) return;
        it->second.send_window->add(frame.window_update().add);
        return;
      }
    }
  }
  if (refusal && refusal_notice_due(*refusal, now) && show) show(*refusal);
}

std::pair<std::shared_ptr<MuxTunnel>, mux::TunnelPaths> make_mux_tunnel(
    const boost::asio::any_io_executor& executor, std::int32_t first_id) {
  auto [sink, paths] = mux::make_tunnel_sink(executor);
  auto tunnel = std::make_shared<MuxTunnel>(executor, std::move(sink), paths.data, first_id);
  return {std::move(tunnel), std::move(paths)};
}

base::Result<void> mux_open_channel(const std::shared_ptr<MuxTunnel>& tunnel,
                                    const std::string& host, std::int32_t port,
                                    boost::asio::ip::tcp::socket socket,
                                    std::vector<std::uint8_t> initial_bytes) {
  if (!tunnel || !tunnel->alive())
    return std::unexpected(base::Error(kTunnelGone, base::ErrorKind::kIo));
  const auto executor = tunnel->executor();
  auto [commands, command_receiver] = mux::make_queue<mux::ChannelCommand>(executor);
  auto send_window = std::make_shared<mux::SendWindow>(executor, mux::INITIAL_WINDOW);
  auto receive_window = std::make_shared<mux::ReceiveWindow>(mux::MAX_WINDOW);
  std::int32_t id = 0;
  std::optional<mux::LiveChannel> live;
  {
    std::lock_guard lock(tunnel->table_mutex_);
    if (std::max(tunnel->table_.size(), tunnel->live_->load()) >= mux::MAX_CHANNELS)
      return std::unexpected(base::Error(kTooManyChannels, base::ErrorKind::kIo));
    id = tunnel->next_id_.allocate(
        [&](std::int32_t candidate) { return tunnel->table_.contains(candidate); });
    tunnel->table_.emplace(id, ChannelEntry{commands, send_window, receive_window, false});
    live.emplace(tunnel->live_);
  }
  // The shutdown receiver is taken before the second look: a tunnel that ended meanwhile is seen
  // either here or by the channel's session.
  auto shutdown = tunnel->shutdown_receiver();
  if (!tunnel->alive()) {
    std::lock_guard lock(tunnel->table_mutex_);
    tunnel->table_.erase(id);
    return std::unexpected(base::Error(kTunnelGone, base::ErrorKind::kIo));
  }
  vqz::Message open = mux::build_channel_open(id, host, port, mux::MAX_WINDOW);
  auto channel_executor = socket.get_executor();
  boost::asio::co_spawn(
      channel_executor,
      mux::counted(
          std::move(*live),
          mux_client_channel_task(std::move(open), std::move(socket), std::move(initial_bytes),
                                  std::move(send_window), std::move(receive_window),
                                  std::move(command_receiver), std::move(shutdown), tunnel, id)),
      boost::asio::detached);
  return {};
}

boost::asio::awaitable<void> mux_client_channel_task(
    vqz::Message open, boost::asio::ip::tcp::socket socket, std::vector<std::uint8_t> initial_bytes,
    std::shared_ptr<mux::SendWindow> send_window,
    std::shared_ptr<mux::ReceiveWindow> receive_window, mux::CommandReceiver commands,
    mux::WatchReceiver shutdown, std::shared_ptr<MuxTunnel> tunnel, std::int32_t channel_id) {
  auto sent = co_await tunnel->sink_->send(std::move(open));
  if (sent) {
    co_await mux::mux_session_task(std::move(initial_bytes), {}, std::move(socket),
                                   std::move(send_window), std::move(receive_window),
                                   std::move(commands), tunnel->sink_, std::move(shutdown),
                                   channel_id, tunnel->executor_);
  }
  std::lock_guard lock(tunnel->table_mutex_);
  tunnel->table_.erase(channel_id);
}

boost::asio::awaitable<std::string> port_forward_mux_tunnel(FramedStream stream, TunnelHooks hooks,
                                                            std::shared_ptr<MuxTunnel> tunnel,
                                                            mux::TunnelPaths paths,
                                                            mux::WatchReceiver stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto pumps = std::make_shared<Pumps>(executor, paths.control.wakeup());
  stop.listen(pumps->bell);
  auto now = [&hooks] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
  auto show = [&hooks](const std::string& text) {
    if (hooks.show_error) hooks.show_error(text);
  };
  auto silence = std::make_shared<Silence>(executor);
  boost::asio::co_spawn(
      executor, read_pump(stream, pumps, silence),
      boost::asio::bind_cancellation_slot(silence->cut.slot(), boost::asio::detached));
  boost::asio::co_spawn(executor, watch_silence(silence, pumps, hooks.read_timeout),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, data_pump(paths.data, pumps), boost::asio::detached);

  std::string ending;
  while (ending.empty()) {
    bool served = false;
    const std::size_t start = mux::random_start(4);
    for (std::size_t k = 0; k < 4 && !served && ending.empty(); ++k) {
      switch ((start + k) % 4) {
        case 0: {
          std::optional<vqz::Message> control;
          if (paths.control.try_pop(control) != mux::QueueReceiver<vqz::Message>::Poll::kItem)
            break;
          served = true;
          auto sent = co_await send_message(stream, *control);
          if (!sent) ending = fmt::format("send failed: {}", sent.error().message());
          break;
        }
        case 1: {
          if (!pumps->read) break;
          served = true;
          auto next = std::move(*pumps->read);
          pumps->read.reset();
          pumps->read_space->ring();
          if (!next) {
            ending = fmt::format("read failed: {}", next.error().message());
            break;
          }
          if (!*next) {
            ending = "timeout or reset by the peer";
            break;
          }
          auto message = base::proto::parse_message_from_bytes(**next);
          if (!message) break;
          if (message->has_test_delay()) {
            if (hooks.test_delay) {
              vqz::TestDelay delay = message->test_delay();
              co_await hooks.test_delay(std::move(delay), stream);
            }
          } else if (message->has_misc() && message->misc().has_close_reason()) {
            ending = fmt::format("closed by peer: {}", message->misc().close_reason());
          } else if (message->has_port_forward_channel()) {
            tunnel->handle_frame(message->port_forward_channel(), show, now());
          }
          break;
        }
        case 2: {
          if (!pumps->data) break;
          served = true;
          mux::OutgoingFrame data = std::move(*pumps->data);
          pumps->data.reset();
          pumps->data_space->ring();
          auto sent = co_await send_frame(stream, data);
          if (!sent) ending = fmt::format("send failed: {}", sent.error().message());
          break;
        }
        case 3:
          if (stop.changed()) ending = "window closed";
          break;
      }
    }
    if (served || !ending.empty()) continue;
    try {
      co_await pumps->bell->wait();
    } catch (const boost::system::system_error&) {
    }
  }

  LOG_INFO(kTarget, "port forward tunnel ended: {}", ending);
  // The data path goes first, so that no channel opened from now on can queue an `open`.
  paths.close();
  tunnel->end();
  pumps->stopping = true;
  pumps->read_space->ring();
  pumps->data_space->ring();
  stream.close();
  while (!pumps->reader_done || !pumps->data_done) co_await pumps->done->wait();
  co_return ending;
}

}  // namespace libquorvane::port_forward_mux::tunnel
