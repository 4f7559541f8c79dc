#include "src/ui_interface/status_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"

namespace libquorvane::ui_interface {
namespace {

constexpr std::string_view kTarget = "libquorvane::ui_interface";
namespace rt = vqz_common::runtime;
using namespace asio::experimental::awaitable_operators;

class NeutralServerNotices final : public ServerNotices {
 public:
  void host_status(const std::string&) override {}
  void session_count(const std::string&) override {}
  void connection_error(const std::string&) override {}
  void connection_lost() override {}
};

struct Outgoing {
  ipc::Data value;
  // Queued by a handler: a failed send is noted.
  bool forwarded = false;
};

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

void InternalSessionCount::store(const std::string& count) {
  // from_chars takes a "-" but no "+".
  const char* begin = count.data();
  const char* const last = count.data() + count.size();
  if (begin != last && *begin == '+' && begin + 1 != last && begin[1] != '-') ++begin;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(begin, last, value);
  if (ec != std::errc() || end != last) value = 0;
  count_.store(value, std::memory_order_relaxed);
}

ServerNotices& neutral_server_notices() {
  static NeutralServerNotices notices;
  return notices;
}

TickGate::TickGate(const base::Clock& clock, std::chrono::nanoseconds min_gap)
    : clock_(clock), min_gap_(min_gap), next_(clock.now()) {}

bool TickGate::accept() {
  const auto now = clock_.now();
  if (now < next_) return false;
  next_ = now + min_gap_;
  return true;
}

void apply_server_reply(const ipc::Data& reply, LoopMemory& memory, UiState& state,
                        ServerNotices& notices) {
  if (const auto* mouse = reply.get<ipc::data::MouseMoveTime>()) {
    memory.mouse_time = mouse->value;
    state.set_mouse_time(mouse->value);
  } else if (const auto* online = reply.get<ipc::data::OnlineStatus>()) {
    if (!online->value) return;
    const auto [online_state, confirmed] = *online->value;
    memory.key_confirmed = confirmed;
    // The state is a 64-bit number on the wire; everything positive means online.
    std::int32_t num = 1;
    if (online_state <= 0) {
      num = online_state < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(online_state);
    }
    state.set_status(UiStatus{num, confirmed, memory.mouse_time, memory.id});
  } else if (const auto* config = reply.get<ipc::data::Config>()) {
    const auto& [name, value] = config->value;
    if (!value) return;
    if (name == "id") {
      memory.id = *value;
    } else if (name == "temporary-password") {
      state.set_temporary_password(*value);
    } else if (name == "internal-host-status") {
      notices.host_status(*value);
    } else if (name == "internal-session-count") {
      notices.session_count(*value);
    } else if (name == "internal-connection-error") {
      notices.connection_error(*value);
    }
  } else if (const auto* options = reply.get<ipc::data::Options>()) {
    if (options->value) state.replace_options(*options->value);
  } else if (const auto* permission = reply.get<ipc::data::ControlPermissionsRemoteModify>()) {
    state.set_remote_modify_permission(permission->value);
  }
}

std::vector<ipc::Data> status_batch() {
  std::vector<ipc::Data> batch;
  batch.push_back(ipc::Data{ipc::data::OnlineStatus{std::nullopt}});
  batch.push_back(ipc::Data{ipc::data::Options{std::nullopt}});
  batch.push_back(ipc::Data{ipc::data::Config{ipc::ConfigItem{"id", std::nullopt}}});
  batch.push_back(
      ipc::Data{ipc::data::Config{ipc::ConfigItem{"temporary-password", std::nullopt}}});
  batch.push_back(ipc::Data{ipc::data::ControlPermissionsRemoteModify{std::nullopt}});
  return batch;
}

StatusLoop::StatusLoop(UiState& state, ServerNotices& notices, const base::Clock& clock,
                       std::string postfix, StatusLoopTimes times)
    : state_(state), notices_(notices), clock_(clock), postfix_(std::move(postfix)), times_(times) {
  auto channel = rt::make_unbounded_channel<ipc::Data>(io_.get_executor());
  requests_ = std::move(channel.sender);
  incoming_ = std::move(channel.receiver);
  asio::co_spawn(io_, run(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

StatusLoop::~StatusLoop() {
  io_.stop();
  thread_.join();
}

bool StatusLoop::send(ipc::Data value) { return requests_.send(std::move(value)); }

asio::awaitable<void> StatusLoop::run() {
  for (;;) {
    auto connected = co_await ipc::ipc_connect(
        static_cast<std::uint64_t>(times_.connect_timeout.count()), postfix_);
    if (connected) {
      ipc::IpcConnection& connection = *connected;
      auto out = rt::make_unbounded_channel<Outgoing>(co_await asio::this_coro::executor);

      auto read = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await ipc::ipc_next(connection);
          if (!next) {
            LOG_ERROR(kTarget, "ipc connection closed: {}", next.error().message());
            co_return;
          }
          if (*next) apply_server_reply(**next, memory_, state_, notices_);
        }
      };
      // Each connection gets a new timer, so the first batch goes out at once.
      auto tick = [&]() -> asio::awaitable<void> {
        TickGate gate(clock_, times_.period * 9 / 10);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto due = std::chrono::steady_clock::now();
        for (;;) {
          timer.expires_at(due);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          // Firings that fell behind come in a burst; the gate lets one of them through.
          due += times_.period;
          if (!gate.accept()) continue;
          for (auto& value : status_batch()) out.sender.send(Outgoing{std::move(value), false});
        }
      };
      auto forward = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto value = co_await incoming_.receive();
          if (!value) co_return;
          out.sender.send(Outgoing{std::move(*value), true});
        }
      };
      auto write = [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await out.receiver.receive();
          if (!next) co_return;
          auto sent = co_await ipc::ipc_send(connection, next->value);
          if (!sent && next->forwarded) {
            LOG_DEBUG(kTarget, "{}, {}:src/ui_interface", sent.error().message(), kTarget);
          }
        }
      };
      co_await (read() || tick() || forward() || write());
      connection.close();
      notices_.connection_lost();
    }
    state_.set_status(UiStatus{-1, memory_.key_confirmed, memory_.mouse_time, memory_.id});
    co_await pause(times_.retry_pause);
    // No one answers what the handlers queued while the server cannot be reached (the page asks
    // for the mouse time every second): kept, it would pile up for as long as the server stays
    // away and go out in one burst when it is back.
    std::size_t dropped = 0;
    while (incoming_.try_receive()) ++dropped;
    if (dropped > 0) {
      LOG_DEBUG(kTarget,
                "the server cannot be reached, queued requests dropped: {}, {}:src/ui_interface",
                dropped, kTarget);
    }
  }
}

UiRequestChannel::UiRequestChannel(UiState& state, ServerNotices& notices, const base::Clock& clock,
                                   std::string postfix, StatusLoopTimes times)
    : state_(state),
      notices_(notices),
      clock_(clock),
      postfix_(std::move(postfix)),
      times_(times) {}

UiRequestChannel::~UiRequestChannel() = default;

void UiRequestChannel::ensure_started() {
  std::lock_guard lock(mutex_);
  if (!loop_) loop_ = std::make_unique<StatusLoop>(state_, notices_, clock_, postfix_, times_);
}

void UiRequestChannel::send(ipc::Data value) {
  ensure_started();
  std::lock_guard lock(mutex_);
  if (!loop_->send(std::move(value))) {
    LOG_DEBUG(kTarget, "the status loop's channel is closed, {}:src/ui_interface", kTarget);
  }
}

}  // namespace libquorvane::ui_interface
