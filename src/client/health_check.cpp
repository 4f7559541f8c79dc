#include "src/client/health_check.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "proto/rendezvous.pb.h"
#include "src/common/default_port.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client";
constexpr std::uint64_t kConnectTimeoutMs = 18000;
constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr auto kTickGap = std::chrono::milliseconds(900);

using Frame = base::Result<std::optional<base::proto::Bytes>>;

// The server link, opened only when its key exchange completes: the token never crosses a link in
// the clear.
asio::awaitable<base::Result<FramedStream>> connect_secured(
    const vqz_common::transport::Connector& connector, const std::string& server, std::string key,
    vqz_common::transport::StreamThreads* threads) {
  if (!threads) co_return base::make_error("no stream threads for the health-check link");
  const std::string address =
      common::with_default_port(server, vqz_common::config::kRendezvousPort);
  auto stream = co_await connector.connect_tcp(address, kConnectTimeoutMs);
  if (!stream) co_return std::unexpected(stream.error());
  // An ID server's frames are small; a larger one is refused at its header, also the offer that
  // comes before the server has proved itself.
  common::limit_rendezvous_frames(*stream);
  if (key.empty()) key = co_await common::get_rendezvous_server_key(true);
  auto secured = co_await common::rendezvous_key_exchange_client(*stream, key, false, *threads);
  if (!secured) {
    stream->close();
    co_return std::unexpected(secured.error());
  }
  if (!*secured) {
    stream->close();
    co_return base::make_error(common::kNoKeyExchangeError);
  }
  co_return std::move(*stream);
}

// Frames read ahead of the loop: the reader waits while this many are still to be taken, so a
// server that floods frames while the loop is held up fills no memory on this side.
constexpr std::size_t kMaxWaitingFrames = 8;

// What the reader and the loop share to hold the reader back.
struct ReaderGate {
  explicit ReaderGate(const asio::any_io_executor& executor) : room(executor) {}
  std::atomic<bool> stop{false};       // the loop has ended
  vqz_common::runtime::Doorbell room;  // rung when a frame is taken and at the loop's end
};

// Reads the stream on a task of its own, so that a frame is never cut by the loop's other
// events; every read result goes into `frames`, the last one being the end or an error.
asio::awaitable<void> read_frames(std::shared_ptr<FramedStream> stream,
                                  vqz_common::runtime::ChannelSender<Frame> frames,
                                  std::shared_ptr<ReaderGate> gate) {
  for (;;) {
    while (frames.size() >= kMaxWaitingFrames && !gate->stop.load()) {
      try {
        co_await gate->room.wait();
      } catch (const boost::system::system_error&) {
      }
    }
    if (gate->stop.load()) co_return;
    Frame frame = co_await stream->next();
    const bool last = !frame || !*frame;
    if (!frames.send(std::move(frame)) || last) co_return;
  }
}

// The time-out of the silent link as a wait from `now`, kept inside the clock's range.
TaskClock::time_point after_ms(TaskClock::time_point now, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(TaskClock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return TaskClock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

// Returns once every sending end of the exit channel is gone (values in it are dropped).
asio::awaitable<void> exit_closed(HcExitReceiver& exit, vqz_common::runtime::Doorbell& bell) {
  for (;;) {
    while (exit.try_receive()) {
    }
    if (exit.closed()) co_return;
    co_await bell.wait();
  }
}

}  // namespace

std::optional<std::uint64_t> hc_keep_alive_ms(std::int32_t keep_alive_secs) {
  if (keep_alive_secs <= 0) return std::nullopt;
  // At most 2^31 s × 1000: far inside 64 bits, and so is the 1.5 periods compared with it.
  return static_cast<std::uint64_t>(keep_alive_secs) * 1000u;
}

asio::awaitable<base::Result<void>> client_hc_connection(std::string server, std::string token,
                                                         HcExitReceiver exit, HcOptions options) {
  using namespace asio::experimental::awaitable_operators;
  SteadyTaskClock steady;
  TaskClock& clock = options.clock ? *options.clock : steady;
  auto fail = [&](base::Error error) -> base::Result<void> {
    LOG_DEBUG(kTarget, "HC connection to {} ended: {}", server, error.message());
    return std::unexpected(std::move(error));
  };

  auto last_received = clock.now();
  std::uint64_t keep_alive_ms = kHcDefaultKeepAliveMs;

  const auto executor = co_await asio::this_coro::executor;
  // Both channels ring one bell. Values are only ever taken outside the race with the tick: a
  // receive that had taken a frame and then lost the race to the tick would drop that frame
  // (the keep-alive period among them, and the link would then outlive its silence).
  auto bell = std::make_shared<vqz_common::runtime::Doorbell>(executor);
  exit.set_doorbell(bell);

  // The link is made while the exit channel is watched: a session that ends meanwhile does not
  // wait for a slow server.
  auto open_link = [&]() -> asio::awaitable<base::Result<FramedStream>> {
    if (options.connect) co_return co_await options.connect(server);
    if (!options.connector) co_return base::make_error("the health check has no connector");
    co_return co_await connect_secured(*options.connector, server, options.key,
                                       options.stream_threads);
  };
  auto opened = co_await (open_link() || exit_closed(exit, *bell));
  if (opened.index() == 1) {
    LOG_DEBUG(kTarget, "HC connection is closed as controlling connection exits");
    co_return base::Result<void>{};
  }
  base::Result<FramedStream> connected = std::move(std::get<0>(opened));
  if (!connected) co_return fail(connected.error());
  auto stream = std::make_shared<FramedStream>(std::move(*connected));
  auto gate = std::make_shared<ReaderGate>(executor);
  struct CloseOnExit {
    std::shared_ptr<FramedStream> stream;
    std::shared_ptr<ReaderGate> gate;
    ~CloseOnExit() {
      gate->stop = true;
      gate->room.ring();
      stream->close();
    }
  } close_on_exit{stream, gate};

  vqz::RendezvousMessage hello;
  hello.mut_health_check().token = token;
  if (auto sent = co_await stream->send(base::proto::rendezvous_message_write_to_bytes(hello));
      !sent) {
    co_return fail(sent.error());
  }

  auto frames = vqz_common::runtime::make_unbounded_channel<Frame>(executor);
  asio::co_spawn(executor, read_frames(stream, std::move(frames.sender), gate), asio::detached);
  frames.receiver.set_doorbell(bell);

  // The first tick comes at once; missed ticks come in a burst, held back by the gap.
  auto next_tick = clock.now();
  std::optional<TaskClock::time_point> last_tick;
  for (;;) {
    if (exit.try_receive()) continue;
    if (exit.closed()) {
      LOG_DEBUG(kTarget, "HC connection is closed as controlling connection exits");
      co_return base::Result<void>{};
    }
    if (auto frame = frames.receiver.try_receive()) {
      gate->room.ring();
      last_received = clock.now();
      if (!*frame) co_return fail(frame->error());
      if (!**frame) co_return fail(base::Error(kHcReset));
      const base::proto::Bytes& bytes = ***frame;
      if (bytes.empty()) {
        // A server that stops reading holds the echo up: the session's end and the silence
        // limit still end the link meanwhile.
        const auto limit = after_ms(last_received, keep_alive_ms + keep_alive_ms / 2);
        auto echoed = co_await (stream->send_bytes({}) || exit_closed(exit, *bell) ||
                                clock.sleep_until(limit));
        if (echoed.index() == 1) {
          LOG_DEBUG(kTarget, "HC connection is closed as controlling connection exits");
          co_return base::Result<void>{};
        }
        if (echoed.index() == 2) co_return fail(base::Error(kHcTimeout));
        if (auto& sent = std::get<0>(echoed); !sent) co_return fail(sent.error());
        continue;
      }
      auto message = base::proto::rendezvous_message_parse(bytes);
      if (!message) co_return fail(message.error());
      if (message->has_register_pk_response()) {
        if (auto ms = hc_keep_alive_ms(message->register_pk_response().keep_alive)) {
          keep_alive_ms = *ms;
          LOG_INFO(kTarget, "keep_alive: {}ms", keep_alive_ms);
        }
      }
      continue;
    }
    if (frames.receiver.closed()) co_return fail(base::Error(kHcReset));  // the reader has ended
    auto event = co_await (bell->wait() || clock.sleep_until(next_tick));
    if (event.index() == 0) continue;
    // A tick.
    const auto now = clock.now();
    next_tick += kTickPeriod;
    if (last_tick && now - *last_tick < kTickGap) continue;
    last_tick = now;
    if (options.on_tick) options.on_tick();
    const auto silent_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_received).count());
    if (silent_ms > keep_alive_ms + keep_alive_ms / 2) co_return fail(base::Error(kHcTimeout));
  }
}

HcHandle client_hc_connection_start(const asio::any_io_executor& executor, std::string server,
                                    std::string token, HcOptions options) {
  if (server.empty()) {
    LOG_DEBUG(kTarget, "no rendezvous server: no HC connection");
    return HcHandle();
  }
  auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(executor);
  auto on_end = std::move(options.on_end);
  asio::co_spawn(executor,
                 client_hc_connection(std::move(server), std::move(token),
                                      std::move(channel.receiver), std::move(options)),
                 [on_end = std::move(on_end)](std::exception_ptr e, base::Result<void> result) {
                   if (e) {
                     result = base::make_error(vqz_common::runtime::detail::exception_text(e));
                     LOG_DEBUG(kTarget, "HC connection failed: {}", result.error().message());
                   }
                   if (on_end) on_end(result);
                 });
  return HcHandle(std::move(channel.sender));
}

}  // namespace libquorvane::client
