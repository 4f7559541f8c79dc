// The ID server's UDP side of the controlling side's NAT test, on the UDP port "udp-nat":
//   --udp-nat=answer   a TestNatRequest datagram gets a TestNatResponse carrying the port the
//                      datagram came from (the default)
//   --udp-nat=silent   never answers
//   --udp-nat=garbage  answers with bytes that are no rendezvous message
// Event: "udp-nat-request port=<port>" for each request.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "tools/test-rendezvous/loopback_sockets.h"
#include "tools/test-rendezvous/service.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class UdpNatService final : public Service {
 public:
  std::string_view name() const override { return "udp-nat"; }

  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    auto mode = ctx.options().get_choice("udp-nat", {"answer", "silent", "garbage"});
    if (!mode) return std::unexpected(mode.error());
    mode_ = *mode;
    socket_ = std::make_unique<udp::socket>(ctx.io());
    if (!open_udp(*socket_, asio::ip::address_v4::loopback())) {
      return base::make_error("cannot bind a UDP socket on 127.0.0.1");
    }
    boost::system::error_code ec;
    ctx.announce_port("udp-nat", socket_->local_endpoint(ec).port());
    asio::co_spawn(ctx.io(), serve(), asio::detached);
    return {};
  }

  void stop() override {
    boost::system::error_code ec;
    if (socket_) socket_->close(ec);
  }

 private:
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 1500> buffer;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await socket_->async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!socket_->is_open()) co_return;
        continue;
      }
      auto msg =
          base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(buffer.data(), n));
      if (!msg || !msg->has_test_nat_request()) continue;
      ctx_->event("udp-nat-request port=" + std::to_string(from.port()));
      if (mode_ == "silent") continue;
      std::vector<std::uint8_t> reply = {0xff, 0x00, 0xff};
      if (mode_ == "answer") {
        vqz::RendezvousMessage answer;
        answer.mut_test_nat_response().port = from.port();
        reply = *base::proto::rendezvous_message_write_to_bytes(answer);
      }
      co_await socket_->async_send_to(asio::buffer(reply), from,
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  ServerContext* ctx_ = nullptr;
  std::string mode_;
  std::unique_ptr<udp::socket> socket_;
};

TEST_RENDEZVOUS_SERVICE("udp-nat", 36, [] { return std::make_unique<UdpNatService>(); });

}  // namespace
}  // namespace test_rendezvous
