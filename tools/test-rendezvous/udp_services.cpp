// The UDP side: a STUN responder (Binding requests, RFC 5389) on ::1 and 127.0.0.1, and a peer
// that takes part in the UDP punch handshake.
//
//   --stun=answer      XOR-MAPPED-ADDRESS of the sender (the default)
//   --stun=silent      never answers
//   --stun=ipv4        maps every sender to 127.0.0.1
//   --stun=garbage     answers with bytes that are no STUN message
//   --punch=confirm    confirms probes and sends a probe of its own (the default)
//   --punch=data       confirms, then sends an empty datagram and "peer-data"
//   --punch=data12     confirms, then sends 12 bytes that carry no punch tag
//   --punch=foreign    confirms with a token that is not the prober's
//   --punch=silent     never answers

#include <sodium.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/test-rendezvous/loopback_sockets.h"
#include "tools/test-rendezvous/service.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::uint32_t kMagicCookie = 0x2112A442;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> binding_success(const std::uint8_t* transaction,
                                          const udp::endpoint& mapped) {
  std::vector<std::uint8_t> attr;
  const bool v6 = mapped.address().is_v6();
  attr.push_back(0);
  attr.push_back(v6 ? 2 : 1);
  put16(attr, static_cast<std::uint16_t>(mapped.port() ^ (kMagicCookie >> 16)));
  std::uint8_t mask[16];
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xff;
  mask[2] = (kMagicCookie >> 8) & 0xff;
  mask[3] = kMagicCookie & 0xff;
  std::memcpy(mask + 4, transaction, 12);
  if (v6) {
    auto bytes = mapped.address().to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) attr.push_back(bytes[i] ^ mask[i]);
  } else {
    auto bytes = mapped.address().to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) attr.push_back(bytes[i] ^ mask[i]);
  }
  std::vector<std::uint8_t> out;
  put16(out, 0x0101);
  put16(out, static_cast<std::uint16_t>(4 + attr.size()));
  out.push_back(mask[0]);
  out.push_back(mask[1]);
  out.push_back(mask[2]);
  out.push_back(mask[3]);
  out.insert(out.end(), transaction, transaction + 12);
  put16(out, 0x0020);
  put16(out, static_cast<std::uint16_t>(attr.size()));
  out.insert(out.end(), attr.begin(), attr.end());
  return out;
}

class StunService final : public Service {
 public:
  std::string_view name() const override { return "stun"; }

  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    auto mode = ctx.options().get_choice("stun", {"answer", "silent", "ipv4", "garbage"});
    if (!mode) return std::unexpected(mode.error());
    mode_ = *mode;
    boost::system::error_code ec;
    v6_ = std::make_unique<udp::socket>(ctx.io());
    if (open_udp(*v6_, asio::ip::address_v6::loopback())) {
      ctx.announce_port("stun6", v6_->local_endpoint(ec).port());
      asio::co_spawn(ctx.io(), serve(*v6_), asio::detached);
    }
    v4_ = std::make_unique<udp::socket>(ctx.io());
    if (!open_udp(*v4_, asio::ip::address_v4::loopback())) {
      return base::make_error("cannot bind a UDP socket on 127.0.0.1");
    }
    ctx.announce_port("stun4", v4_->local_endpoint(ec).port());
    asio::co_spawn(ctx.io(), serve(*v4_), asio::detached);
    return {};
  }

  void stop() override {
    boost::system::error_code ec;
    if (v6_) v6_->close(ec);
    if (v4_) v4_->close(ec);
  }

 private:
  asio::awaitable<void> serve(udp::socket& socket) {
    std::array<std::uint8_t, 1500> buffer;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await socket.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!socket.is_open()) co_return;
        continue;
      }
      const bool binding = n >= 20 && buffer[0] == 0 && buffer[1] == 1 && buffer[4] == 0x21 &&
                           buffer[5] == 0x12 && buffer[6] == 0xA4 && buffer[7] == 0x42;
      ctx_->event(std::string("stun-request ") + (binding ? "binding" : "other") +
                  (from.address().is_v6() ? " v6" : " v4"));
      if (!binding || mode_ == "silent") continue;
      std::vector<std::uint8_t> reply;
      if (mode_ == "garbage") {
        reply = {1, 2, 3, 4, 5};
      } else if (mode_ == "ipv4") {
        reply = binding_success(buffer.data() + 8,
                                udp::endpoint(asio::ip::address_v4::loopback(), from.port()));
      } else {
        reply = binding_success(buffer.data() + 8, from);
      }
      co_await socket.async_send_to(asio::buffer(reply), from,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  ServerContext* ctx_ = nullptr;
  std::string mode_;
  std::unique_ptr<udp::socket> v6_;
  std::unique_ptr<udp::socket> v4_;
};

TEST_RENDEZVOUS_SERVICE("stun", 30, [] { return std::make_unique<StunService>(); });

class PunchPeerService final : public Service {
 public:
  std::string_view name() const override { return "punch"; }

  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    auto mode =
        ctx.options().get_choice("punch", {"confirm", "data", "data12", "foreign", "silent"});
    if (!mode) return std::unexpected(mode.error());
    mode_ = *mode;
    randombytes_buf(own_token_.data(), own_token_.size());
    socket_ = std::make_unique<udp::socket>(ctx.io());
    if (!open_udp(*socket_, asio::ip::address_v4::loopback())) {
      return base::make_error("cannot bind a UDP socket on 127.0.0.1");
    }
    boost::system::error_code ec;
    ctx.announce_port("punch", socket_->local_endpoint(ec).port());
    asio::co_spawn(ctx.io(), serve(), asio::detached);
    return {};
  }

  void stop() override {
    boost::system::error_code ec;
    if (socket_) socket_->close(ec);
  }

 private:
  asio::awaitable<void> send(std::vector<std::uint8_t> bytes, udp::endpoint to) {
    boost::system::error_code ec;
    co_await socket_->async_send_to(asio::buffer(bytes), to,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }

  static std::vector<std::uint8_t> datagram(const char* tag, const std::uint8_t* token) {
    std::vector<std::uint8_t> out(tag, tag + 4);
    out.insert(out.end(), token, token + 8);
    return out;
  }

  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 1500> buffer;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await socket_->async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!socket_->is_open()) co_return;
        continue;
      }
      if (n == 12 && std::memcmp(buffer.data(), "QVP!", 4) == 0) {
        const bool ours = std::memcmp(buffer.data() + 4, own_token_.data(), 8) == 0;
        ctx_->event(std::string("punch-confirmation ") + (ours ? "own-token" : "other-token"));
        continue;
      }
      if (n != 12 || std::memcmp(buffer.data(), "QVP?", 4) != 0) {
        ctx_->event("punch-data " + std::to_string(n));
        continue;
      }
      ctx_->event("punch-probe");
      if (mode_ == "silent") continue;
      std::array<std::uint8_t, 8> token;
      std::memcpy(token.data(), buffer.data() + 4, 8);
      if (mode_ == "foreign") token[0] ^= 0xff;
      const bool first = answered_.insert(from).second;
      if (first) co_await send(datagram("QVP?", own_token_.data()), from);
      co_await send(datagram("QVP!", token.data()), from);
      if (!first) continue;
      if (mode_ == "data") {
        co_await send({}, from);
        const char* text = "peer-data";
        co_await send(std::vector<std::uint8_t>(text, text + 9), from);
      } else if (mode_ == "data12") {
        const char* text = "ABCD12345678";
        co_await send(std::vector<std::uint8_t>(text, text + 12), from);
      }
    }
  }

  ServerContext* ctx_ = nullptr;
  std::string mode_;
  std::array<std::uint8_t, 8> own_token_{};
  std::set<udp::endpoint> answered_;
  std::unique_ptr<udp::socket> socket_;
};

TEST_RENDEZVOUS_SERVICE("punch", 40, [] { return std::make_unique<PunchPeerService>(); });

}  // namespace
}  // namespace test_rendezvous
