// Answers of the ID server on a controlling side's health-check link:
//
//   --hc-keep-alive=N     a RegisterPkResponse with `keep_alive` N (seconds, any 32-bit value)
//                         right after the HealthCheck; none when absent
//   --hc-empty-frames=N   then N empty frames, --hc-interval-ms (default 100) apart
//   --hc-after=silent     then the link stays open and nothing more is sent (the default)
//   --hc-after=close      then, once the frames came back (at most 2 s), the link is closed
//
// Events: "health-check token=<text|-> secured=0|1", "hc-echo <n>" for the n-th empty frame that
// comes back on any link.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "tools/test-rendezvous/rendezvous_handlers.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;

struct HcScript {
  std::optional<std::int32_t> keep_alive;
  std::int64_t empty_frames = 0;
  std::chrono::milliseconds interval{100};
  bool close_after = false;
  std::int64_t echoes = 0;
};

HcScript& hc_script() {
  static HcScript state;
  return state;
}

class HealthCheckOptions final : public Service {
 public:
  std::string_view name() const override { return "health-check"; }
  base::Result<void> start(ServerContext& ctx) override {
    HcScript& s = hc_script();
    if (ctx.options().has("hc-keep-alive")) {
      auto keep_alive =
          ctx.options().get_int("hc-keep-alive", 0, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
      if (!keep_alive) return std::unexpected(keep_alive.error());
      s.keep_alive = static_cast<std::int32_t>(*keep_alive);
    }
    auto frames = ctx.options().get_int("hc-empty-frames", 0, 0, 100000);
    if (!frames) return std::unexpected(frames.error());
    s.empty_frames = *frames;
    auto interval = ctx.options().get_int("hc-interval-ms", 100, 0, 3600 * 1000);
    if (!interval) return std::unexpected(interval.error());
    s.interval = std::chrono::milliseconds(*interval);
    auto after = ctx.options().get_choice("hc-after", {"silent", "close"});
    if (!after) return std::unexpected(after.error());
    s.close_after = *after == "close";
    return {};
  }
};

TEST_RENDEZVOUS_SERVICE("health-check", 8, [] { return std::make_unique<HealthCheckOptions>(); });

asio::awaitable<void> play(std::shared_ptr<RendezvousConnection> link) {
  const HcScript& s = hc_script();
  if (s.keep_alive) {
    vqz::RendezvousMessage answer;
    answer.mut_register_pk_response().keep_alive = *s.keep_alive;
    if (!co_await link->send(answer)) co_return;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::int64_t i = 0; i < s.empty_frames; ++i) {
    pause.expires_after(s.interval);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A message without content is an empty frame.
    if (!co_await link->send(vqz::RendezvousMessage{})) co_return;
  }
  if (!s.close_after) co_return;
  // Let the echoes of the frames come back first (at most 2 s).
  for (int i = 0; i < 200 && hc_script().echoes < s.empty_frames; ++i) {
    pause.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  link->stream.close();
}

asio::awaitable<void> on_health_check(RendezvousConnection& c, const vqz::RendezvousMessage& msg) {
  const std::string& token = msg.health_check().token;
  c.ctx->event("health-check token=" + (token.empty() ? std::string("-") : token) +
               " secured=" + (c.secured ? "1" : "0"));
  // The link's reader goes on meanwhile, so that the echoes are seen as they come.
  if (auto link = c.self.lock()) {
    asio::co_spawn(co_await asio::this_coro::executor, play(std::move(link)), asio::detached);
  }
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kHealthCheck, on_health_check);

asio::awaitable<void> on_empty(RendezvousConnection& c, const vqz::RendezvousMessage&) {
  c.ctx->event("hc-echo " + std::to_string(++hc_script().echoes));
  co_return;
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kNone, on_empty);

}  // namespace
}  // namespace test_rendezvous
