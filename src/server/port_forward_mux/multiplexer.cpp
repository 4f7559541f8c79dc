#include "src/server/port_forward_mux/multiplexer.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/vqz_common/log/log.h"
#include "src/port_forward_mux/frames.h"
#include "src/port_forward_mux/live_channels.h"

namespace libquorvane::server::port_forward_mux {
namespace {

constexpr const char* kTarget = "libquorvane::server::port_forward_mux";
constexpr std::uint32_t kConnectedCredit = mux::MAX_WINDOW - mux::INITIAL_WINDOW;

using boost::asio::ip::tcp;

struct ConnectOutcome {
  std::mutex mutex;
  bool done = false;
  std::optional<tcp::socket> socket;
  std::string error;
};

// Resolves and connects "host:port" (the port after the last colon), within the time-out. Gives
// up as soon as `abandoned` changes (its channel ended first): its socket is closed then, not when
// the time-out passes.
boost::asio::awaitable<void> connect_target(std::string target,
                                            std::shared_ptr<ConnectOutcome> outcome,
                                            std::shared_ptr<vqz_common::runtime::Doorbell> wakeup,
                                            boost::asio::any_io_executor socket_executor,
                                            mux::WatchReceiver abandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<tcp::socket> connected;
  std::string error;
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    error = "invalid target";
  } else {
    std::string host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const std::string port = target.substr(colon + 1);
    auto attempt = [&]() -> boost::asio::awaitable<std::string> {
      tcp::resolver resolver(executor);
      auto [rec, results] = co_await resolver.async_resolve(
          host, port, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) co_return rec.message();
      tcp::socket socket(socket_executor);
      auto [cec, endpoint] = co_await boost::asio::async_connect(
          socket, results, boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)endpoint;
      if (cec) co_return cec.message();
      connected.emplace(std::move(socket));
      co_return std::string();
    };
    boost::asio::steady_timer timer(executor, TARGET_CONNECT_TIMEOUT);
    auto first = co_await (attempt() ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           abandoned.wait_changed());
    if (first.index() == 1) {
      connected.reset();
      error = "deadline has elapsed";
    } else if (first.index() == 2) {
      connected.reset();
      error = "channel ended";
    } else {
      error = std::get<0>(first);
    }
  }
  {
    std::lock_guard lock(outcome->mutex);
    outcome->done = true;
    outcome->socket = std::move(connected);
    outcome->error = std::move(error);
  }
  wakeup->ring();
}

}  // namespace

PortForwardMux::PortForwardMux(boost::asio::any_io_executor executor, std::string authorized_target,
                               mux::QueueSender<mux::QueuedMessage> outgoing,
                               std::function<bool()> tunnel_allowed, NormalizeTarget normalize,
                               std::optional<boost::asio::any_io_executor> channel_strand_of)
    : PortForwardMux(
          std::move(executor), std::move(authorized_target),
          [outgoing](mux::QueuedMessage item) mutable { return outgoing.send(std::move(item)); },
          std::move(tunnel_allowed), std::move(normalize), std::move(channel_strand_of)) {}

PortForwardMux::PortForwardMux(boost::asio::any_io_executor executor, std::string authorized_target,
                               mux::ConnectionSend outgoing, std::function<bool()> tunnel_allowed,
                               NormalizeTarget normalize,
                               std::optional<boost::asio::any_io_executor> channel_strand_of)
    : executor_(std::move(executor)),
      authorized_target_(std::move(authorized_target)),
      outgoing_(outgoing),
      sink_(mux::make_connection_sink(std::move(outgoing))),
      tunnel_allowed_(std::move(tunnel_allowed)),
      normalize_(std::move(normalize)),
      live_(std::make_shared<std::atomic<std::size_t>>(0)),
      shutdown_(std::in_place),
      channel_strand_of_(std::move(channel_strand_of)) {}

PortForwardMux::~PortForwardMux() {
  table_.clear();
  shutdown_.reset();
}

void PortForwardMux::answer(vqz::Message message) {
  outgoing_(mux::QueuedMessage{std::chrono::steady_clock::now(),
                               std::make_shared<const vqz::Message>(std::move(message))});
}

void PortForwardMux::handle(const vqz::PortForwardChannel& frame) {
  using Case = vqz::PortForwardChannel::UnionCase;
  switch (frame.union_case()) {
    case Case::kNone:
      return;
    case Case::kOpen:
      open(frame.open());
      return;
    case Case::kOpened:
      LOG_DEBUG(kTarget, "ignoring opened for channel {} on the controlled side",
                frame.opened().channel_id);
      return;
    case Case::kData:
      data(frame.data());
      return;
    case Case::kClose: {
      auto it = table_.find(frame.close().channel_id);
      if (it == table_.end()) {
        LOG_DEBUG(kTarget, "port forward close for unknown channel {}", frame.close().channel_id);
        return;
      }
      it->second.commands.send(mux::ChannelClose{});
      table_.erase(it);
      return;
    }
    case Case::kWindowUpdate: {
      auto it = table_.find(frame.window_update().channel_id);
      if (it == table_.end()) {
        LOG_DEBUG(kTarget, "port forward window update for unknown channel {}",
                  frame.window_update().channel_id);
        return;
      }
      it->second.send_window->add(frame.window_update().add);
      return;
    }
  }
}

void PortForwardMux::open(const vqz::PortForwardOpen& open) {
  const std::int32_t id = open.channel_id;
  const bool allowed = tunnel_allowed_();
  std::erase_if(table_, [](const auto& item) { return !item.second.commands.receiver_alive(); });
  if (!allowed) {
    answer(mux::build_channel_opened(id, false, "No permission of IP tunneling", 0));
    return;
  }
  if (std::max(table_.size(), live_->load()) >= mux::MAX_CHANNELS) {
    answer(mux::build_channel_opened(id, false, "Too many port forward channels", 0));
    return;
  }
  if (table_.contains(id)) {
    LOG_DEBUG(kTarget, "ignoring open for live channel {}", id);
    return;
  }
  ForwardTarget target = normalize_(open.host, open.port);
  if (target.text != authorized_target_) {
    LOG_WARN(kTarget, "port forward channel {} asked for {} on a tunnel logged in for {}", id,
             target.text, authorized_target_);
    answer(mux::build_channel_opened(id, false, "Port forward target not authorized", 0));
    return;
  }
  auto [sender, receiver] = mux::make_queue<mux::ChannelCommand>(executor_);
  auto send_window =
      std::make_shared<mux::SendWindow>(executor_, mux::acceptor_send_window(open.window));
  auto receive_window = std::make_shared<mux::ReceiveWindow>(mux::INITIAL_WINDOW);
  table_.emplace(id, Entry{sender, send_window, receive_window});
  boost::asio::co_spawn(
      executor_,
      mux::counted(mux::LiveChannel(live_),
                   mux_server_channel_task(std::move(target.text), target.rdp, id, send_window,
                                           receive_window, std::move(receiver), sink_,
                                           shutdown_->subscribe(executor_), channel_strand_of_)),
      boost::asio::detached);
}

void PortForwardMux::data(const vqz::PortForwardData& data) {
  auto it = table_.find(data.channel_id);
  if (it == table_.end()) {
    LOG_DEBUG(kTarget, "port forward data for unknown channel {}", data.channel_id);
    return;
  }
  if (!mux::accept_channel_data(data, *it->second.receive_window, it->second.commands, kTarget)) {
    table_.erase(it);
  }
}

boost::asio::awaitable<void> mux_server_channel_task(
    std::string target, bool rdp, std::int32_t channel_id,
    std::shared_ptr<mux::SendWindow> send_window,
    std::shared_ptr<mux::ReceiveWindow> receive_window, mux::CommandReceiver commands,
    std::shared_ptr<mux::ChannelSink> sink, mux::WatchReceiver shutdown,
    std::optional<boost::asio::any_io_executor> strand_of) {
  auto outcome = std::make_shared<ConnectOutcome>();
  // The race of the connect and its deadline runs on a strand: the loser's cancellation is
  // never given while it is still starting on another thread.
  auto executor = co_await boost::asio::this_coro::executor;
  // Changes when this task ends, whichever way: a channel closed while still connecting takes its
  // connect with it, so opening and closing channels in a loop holds no sockets past the limit.
  mux::WatchSender channel_ended;
  auto connect_strand = boost::asio::make_strand(executor);
  boost::asio::co_spawn(connect_strand,
                        connect_target(target, outcome, commands.wakeup(), executor,
                                       channel_ended.subscribe(connect_strand)),
                        boost::asio::detached);
  std::vector<base::proto::Bytes> early;
  for (;;) {
    std::optional<mux::ChannelCommand> command;
    const auto poll = commands.try_pop(command);
    if (poll == mux::CommandReceiver::Poll::kClosed) co_return;
    if (poll == mux::CommandReceiver::Poll::kItem) {
      if (auto* data = std::get_if<mux::ChannelData>(&*command)) {
        early.push_back(std::move(data->bytes));
        continue;
      }
      if (std::holds_alternative<mux::ChannelOverrun>(*command)) {
        vqz::Message close = mux::build_channel_close(channel_id);
        (void)co_await sink->send(std::move(close));
      }
      co_return;
    }
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->done) break;
    }
    co_await commands.wakeup()->wait();
  }
  std::optional<tcp::socket> socket;
  std::string error;
  {
    std::lock_guard lock(outcome->mutex);
    socket = std::move(outcome->socket);
    error = outcome->error;
  }
  if (!socket) {
    LOG_DEBUG(kTarget, "port forward channel {} connect {} failed: {}", channel_id, target, error);
    const std::string text = mux::target_unreachable_text(rdp ? std::string("RDP") : target);
    vqz::Message refusal = mux::build_channel_opened(channel_id, false, text, 0);
    (void)co_await sink->send(std::move(refusal));
    co_return;
  }
  receive_window->grant(kConnectedCredit);
  const std::string no_message;
  vqz::Message answer = mux::build_channel_opened(channel_id, true, no_message, mux::MAX_WINDOW);
  auto opened = co_await sink->send(std::move(answer));
  if (!opened) co_return;
  std::vector<std::uint8_t> no_initial_bytes;
  co_await mux::mux_session_task(std::move(no_initial_bytes), std::move(early), std::move(*socket),
                                 send_window, receive_window, std::move(commands), sink,
                                 std::move(shutdown), channel_id, std::move(strand_of));
}

}  // namespace libquorvane::server::port_forward_mux
