#include "src/server/connection/port_forward.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server::connection {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using vqz_common::transport::FramedStream;

constexpr const char* kLog = "libquorvane::server::connection";

static_assert(std::is_same_v<CloseListSubscription::element_type, vqzs_http::CloseListChannel>);

// What every part of the loop shares. Touched on the loop's strand only.
struct Loop {
  PortForwardArgs& args;
  TimeSource::time_point last_recv;
};

// A branch that has nothing more to give: waits until the race cancels it.
asio::awaitable<std::string> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  co_return std::string();
}

asio::awaitable<std::string> commands_branch(Loop& loop) {
  for (;;) {
    auto command = co_await loop.args.commands.receive();
    if (!command) co_return co_await wait_forever();
    if (command->get<ipc::data::Close>()) co_return std::string(kPortForwardCloseRequested);
    if (const auto* error = command->get<ipc::data::CmErr>()) {
      LOG_ERROR(kLog, "Connection manager error: {}", error->value);
      co_return error->value;
    }
    if (command->get<ipc::data::CmWindowClosed>()) {
      co_return std::string(kPortForwardCmWindowClosed);
    }
  }
}

// Target to peer: each chunk as one frame of the peer's stream (sealed under its keys).
asio::awaitable<std::string> target_branch(Loop& loop) {
  for (;;) {
    auto chunk = co_await loop.args.target.next();
    if (!chunk || !*chunk) co_return std::string(kPortForwardTargetReset);
    auto sent = co_await loop.args.stream.send_bytes((*chunk)->span());
    if (!sent) co_return sent.error().message();
  }
}

// The time-out is a race with the time source's sleep: a write that loses it is cancelled.
asio::awaitable<std::string> write_to_target(Loop& loop, const base::proto::Bytes& chunk) {
  auto write = [&]() -> asio::awaitable<std::string> {
    auto written = co_await loop.args.target.send_bytes(chunk.span());
    co_return written ? std::string() : written.error().message();
  };
  auto raced = co_await (write() || loop.args.time.sleep_for(kPortForwardWriteTimeout));
  if (raced.index() == 1) co_return vqz_common::runtime::timeout_error().message();
  co_return std::get<0>(std::move(raced));
}

// Peer to target.
asio::awaitable<std::string> peer_branch(Loop& loop) {
  for (;;) {
    auto chunk = co_await loop.args.stream.next();
    if (!chunk || !*chunk) co_return std::string(kPortForwardPeerReset);
    loop.last_recv = loop.args.time.now();
    auto error = co_await write_to_target(loop, **chunk);
    if (!error.empty()) co_return error;
  }
}

asio::awaitable<std::string> idle_branch(Loop& loop) {
  for (;;) {
    const auto now = co_await loop.args.idle_tick.tick();
    if (now - loop.last_recv >= kPortForwardIdleLimit) {
      co_return std::string(kPortForwardIdleTimeout);
    }
  }
}

asio::awaitable<std::string> web_console_branch(Loop& loop) {
  if (!loop.args.web_console) co_return co_await wait_forever();
  for (;;) {
    auto [ec, ids] =
        co_await loop.args.web_console->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return co_await wait_forever();
    if (std::find(ids.begin(), ids.end(), loop.args.id) != ids.end()) {
      co_return std::string(kPortForwardWebConsole);
    }
  }
}

asio::awaitable<std::string> forward(PortForwardArgs& args) {
  Loop loop{args, args.time.now()};
  LOG_INFO(kLog, "Running port forwarding loop");
  // A chunk toward the peer may take as long as one toward the target.
  args.stream.set_send_timeout(kPortForwardPeerSendTimeoutMs);
  // The five sources at once; the first ending cancels the others, and the race returns once
  // all of them have stopped (none outlives the loop's state).
  auto ended = co_await (commands_branch(loop) || target_branch(loop) || peer_branch(loop) ||
                         idle_branch(loop) || web_console_branch(loop));
  std::string reason = std::visit([](auto& text) { return std::move(text); }, ended);
  args.web_console.reset();
  args.target.close();
  co_return reason;
}

}  // namespace

asio::awaitable<std::string> run_port_forward(PortForwardArgs args) {
  auto strand = vqz_common::runtime::strand_for(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, forward(args), asio::use_awaitable);
}

void use_raw_chunks(FramedStream& target) {
  if (auto* tcp = target.get_if<vqz_common::transport::TcpFramedStream>()) {
    tcp->connection().codec().set_raw();
  }
}

}  // namespace libquorvane::server::connection
