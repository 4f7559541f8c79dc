// Answers of the ID server that the start-up helpers use: the NAT test and ICE candidates.
//
//   --nat=answer       TestNatResponse with the source port as seen (the default)
//   --nat=symmetric    the port seen on the second listener is reported one higher
//   --nat=first-only   only the rendezvous port answers; the second port stays silent
//   --nat=other        a ConfigUpdate instead of a TestNatResponse
//   --nat=extra-key-exchange   one more KeyExchange before the answer
//   --nat=oversized    the answer carries a configuration update of 100 KiB (a frame larger
//                      than an ID server's answer may be)
//   --ice-reset-after=N        the link of the N-th candidate is reset after it (once)

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "tools/test-rendezvous/broker.h"
#include "tools/test-rendezvous/rendezvous_handlers.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;

std::string hex(const base::proto::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += kDigits[bytes.data()[i] >> 4];
    out += kDigits[bytes.data()[i] & 15];
  }
  return out.empty() ? "-" : out;
}

class BasicHandlersOptions final : public Service {
 public:
  std::string_view name() const override { return "basic-handlers"; }
  base::Result<void> start(ServerContext& ctx) override {
    auto nat = ctx.options().get_choice(
        "nat", {"answer", "symmetric", "first-only", "other", "extra-key-exchange", "oversized"});
    if (!nat) return std::unexpected(nat.error());
    auto reset_after = ctx.options().get_int("ice-reset-after", 0, 0, 1000);
    if (!reset_after) return std::unexpected(reset_after.error());
    ctx.shared()["nat"] = *nat;
    ctx.shared()["ice-reset-after"] = std::to_string(*reset_after);
    return {};
  }
};

TEST_RENDEZVOUS_SERVICE("basic-handlers", 5,
                        [] { return std::make_unique<BasicHandlersOptions>(); });

asio::awaitable<void> on_test_nat(RendezvousConnection& c, const vqz::RendezvousMessage& msg) {
  const std::string mode = c.ctx->shared()["nat"];
  c.ctx->event("nat-request " + c.listener + " port=" + std::to_string(c.peer.port()) + " serial=" +
               std::to_string(msg.test_nat_request().serial) + (c.secured ? " secured" : " plain"));
  c.close_after_handler = true;
  if (mode == "first-only" && c.listener == "nat2") co_return;
  if (mode == "extra-key-exchange") {
    vqz::RendezvousMessage extra;
    extra.mut_key_exchange().version = 1;
    if (!co_await c.send(extra)) co_return;
  }
  vqz::RendezvousMessage reply;
  if (mode == "other") {
    reply.mut_config_update().serial = 1;
  } else {
    int port = c.peer.port();
    if (mode == "symmetric" && c.listener == "nat2") ++port;
    reply.mut_test_nat_response().port = port;
    if (mode == "oversized") {
      reply.mut_test_nat_response().cu.mut().rendezvous_servers.push_back(
          std::string(100 * 1024, 'x'));
    }
  }
  (void)co_await c.send(reply);
  // Let the answer leave before the link closes.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(asio::use_awaitable);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kTestNatRequest, on_test_nat);

asio::awaitable<void> on_ice_candidate(RendezvousConnection& c, const vqz::RendezvousMessage& msg) {
  static int seen = 0;
  const auto& ice = msg.ice_candidate();
  ++seen;
  c.ctx->event("ice " + std::string(c.secured ? "secured" : "plain") +
               " id=" + (ice.id.empty() ? "-" : ice.id) + " session_key=" + ice.session_key +
               " candidate=" + ice.candidate + " addr=" + hex(ice.socket_addr));
  const int reset_after = std::stoi(c.ctx->shared()["ice-reset-after"]);
  if (reset_after > 0 && seen == reset_after) c.reset_after_handler = true;
  co_await broker_forward_ice_candidate(c, ice);
}

TEST_RENDEZVOUS_HANDLER(vqz::RendezvousMessage::UnionCase::kIceCandidate, on_ice_candidate);

}  // namespace
}  // namespace test_rendezvous
