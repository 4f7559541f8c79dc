// The ID server's TCP listeners: the rendezvous port and the port one below it (the NAT test's
// second target). Each connection gets the signed key exchange the --kx variant asks for, then
// its messages go to the handler table.
//
//   --kx=v1            version 1 offer with signed parameters (the default)
//   --kx=v0            version 0, no marker, no parameters
//   --kx=v2            version 2 offer with signed parameters
//   --kx=none          no key exchange: the first frame is the client's
//   --kx=bad-signature the ephemeral key signed by a key other than the announced one
//   --kx=wrong-version signed parameters whose version is one above the offer
//   --kx=marker-no-params  marker bit set, no signed parameters
//   --kx=two-keys      two entries in keys
//   --kx=register-first    a RegisterPeerResponse instead of a key exchange
//   --kx=silent        accepts and never sends or answers anything
//   --kx=oversized     a proper version 1 offer whose signed parameters carry 100 KiB of an
//                      unknown field (a frame larger than an ID server's may be)
//   --nat2=open|closed the second port listens, or is left closed

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/wire.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "tools/test-rendezvous/rendezvous_handlers.h"
#include "tools/test-rendezvous/tool_stream_threads.h"

namespace test_rendezvous {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace se = vqz_common::transport;

asio::awaitable<base::Result<void>> RendezvousConnection::send(const vqz::RendezvousMessage& msg) {
  // Held for the whole send, so that the connection outlives a write a handler of another link
  // started on it.
  auto keep = self.lock();
  while (sending_) {
    // Never expires: only the cancel() at the end of a send wakes the waiters.
    if (!send_turn_) {
      send_turn_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await send_turn_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  sending_ = true;
  auto sent = co_await stream.send(base::proto::rendezvous_message_write_to_bytes(msg));
  sending_ = false;
  if (send_turn_) send_turn_->cancel();
  co_return sent;
}

std::map<vqz::RendezvousMessage::UnionCase, RendezvousHandler>& rendezvous_handlers() {
  static std::map<vqz::RendezvousMessage::UnionCase, RendezvousHandler> handlers;
  return handlers;
}

namespace {

constexpr std::string_view kParamsLabel = "qvkx-params";

std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message,
                               const std::vector<std::uint8_t>& secret_key) {
  std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
  unsigned long long length = 0;
  crypto_sign(out.data(), &length, message.data(), message.size(), secret_key.data());
  out.resize(length);
  return out;
}

struct KxOffer {
  std::uint8_t public_key[crypto_box_PUBLICKEYBYTES]{};
  std::uint8_t secret_key[crypto_box_SECRETKEYBYTES]{};
  std::uint32_t version = 0;
  ~KxOffer() { sodium_memzero(secret_key, sizeof secret_key); }
};

class RendezvousService final : public Service {
 public:
  std::string_view name() const override { return "rendezvous"; }

  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    auto kx = ctx.options().get_choice(
        "kx", {"v1", "v0", "v2", "none", "bad-signature", "wrong-version", "marker-no-params",
               "two-keys", "register-first", "silent", "oversized"});
    if (!kx) return std::unexpected(kx.error());
    kx_ = *kx;
    auto nat2 = ctx.options().get_choice("nat2", {"open", "closed"});
    if (!nat2) return std::unexpected(nat2.error());

    // Two neighbouring ports: the NAT test reaches the second one at "port - 1".
    boost::system::error_code ec;
    // Pairs are drawn below the kernel's ephemeral range (and above the product's own ports):
    // there, the port under one the kernel hands out is often taken by an outgoing connection
    // when many tests run side by side.
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> below_ephemeral(22001, 32000);
    std::string last_error;
    // Should that range be crowded, the kernel's own picks are tried after it.
    for (int attempt = 0; attempt < 1024; ++attempt) {
      main_ = std::make_unique<tcp::acceptor>(ctx.io());
      nat2_ = std::make_unique<tcp::acceptor>(ctx.io());
      const auto wanted = static_cast<std::uint16_t>(attempt < 512 ? below_ephemeral(pick) : 0);
      if (auto opened = open(*main_, wanted); !opened) {
        last_error = fmt::format("{}: {}", wanted, opened.error().message());
        continue;
      }
      const std::uint16_t port = main_->local_endpoint(ec).port();
      if (ec) continue;
      if (auto opened = open(*nat2_, static_cast<std::uint16_t>(port - 1)); !opened) {
        last_error = fmt::format("{}: {}", port - 1, opened.error().message());
        main_->close(ec);
        continue;
      }
      break;
    }
    if (!main_->is_open() || !nat2_->is_open()) {
      return base::make_error("no two neighbouring free ports on 127.0.0.1 (last: " + last_error +
                              ")");
    }
    const std::uint16_t port = main_->local_endpoint(ec).port();
    ctx.announce_port("rendezvous", port);
    ctx.shared()["rendezvous-port"] = std::to_string(port);
    if (*nat2 == "closed") {
      nat2_->close(ec);
    } else {
      ctx.announce_port("nat2", static_cast<std::uint16_t>(port - 1));
      asio::co_spawn(ctx.io(), accept_loop(*nat2_, "nat2"), asio::detached);
    }
    asio::co_spawn(ctx.io(), accept_loop(*main_, "main"), asio::detached);
    return {};
  }

  void stop() override {
    boost::system::error_code ec;
    if (main_) main_->close(ec);
    if (nat2_) nat2_->close(ec);
  }

 private:
  static base::Result<void> open(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    const std::string text = ec.message();
    acceptor.close(ec);
    return base::make_error(text);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::string listener) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      auto peer = socket.remote_endpoint(ec);
      auto local = socket.local_endpoint(ec);
      auto connection = std::make_shared<RendezvousConnection>();
      connection->stream = vqz_common::transport::make_tcp_framed_stream(
          vqz_common::transport::AnyStream(std::move(socket)), local);
      // Peers are tests; still, a hostile frame size must not make us allocate it.
      if (auto* tcp_stream = connection->stream.get_if<vqz_common::transport::TcpFramedStream>()) {
        tcp_stream->connection().codec().set_max_payload_length(1 << 20);
      }
      connection->peer = peer;
      connection->self = connection;
      connection->listener = listener;
      connection->ctx = ctx_;
      ctx_->event("accept " + listener + " " + std::to_string(peer.port()));
      asio::co_spawn(acceptor.get_executor(), serve(connection), asio::detached);
    }
  }

  std::optional<vqz::RendezvousMessage> make_offer(KxOffer& offer) {
    vqz::RendezvousMessage msg;
    if (kx_ == "register-first") {
      msg.mut_register_peer_response().request_pk = true;
      return msg;
    }
    crypto_box_keypair(offer.public_key, offer.secret_key);
    offer.version = kx_ == "v0" ? 0 : kx_ == "v2" ? 2 : 1;
    const bool with_params = kx_ != "v0" && kx_ != "marker-no-params";
    if (kx_ != "v0")
      offer.public_key[31] |= 0x80;
    else
      offer.public_key[31] &= 0x7f;

    const auto& secret = ctx_->keys().secret_key;
    std::vector<std::uint8_t> signer = secret;
    if (kx_ == "bad-signature") {
      std::vector<std::uint8_t> other_public(crypto_sign_PUBLICKEYBYTES);
      crypto_sign_keypair(other_public.data(), signer.data());
    }
    auto& kx = msg.mut_key_exchange();
    kx.version = offer.version;
    kx.keys.push_back(base::proto::Bytes::from_vector(
        sign(std::span<const std::uint8_t>(offer.public_key, 32), signer)));
    if (kx_ == "two-keys") kx.keys.push_back(kx.keys.front());
    if (with_params) {
      vqz::KeyExchangeParams params;
      params.pk = base::proto::Bytes(std::span<const std::uint8_t>(offer.public_key, 32));
      params.version = kx_ == "wrong-version" ? offer.version + 1 : offer.version;
      std::vector<std::uint8_t> body(kParamsLabel.begin(), kParamsLabel.end());
      auto encoded = base::proto::write_to_bytes(params);
      body.insert(body.end(), encoded.begin(), encoded.end());
      if (kx_ == "oversized") {
        // Field 15, length-delimited, 100 KiB: skipped by a reader of the parameters.
        constexpr std::size_t kPad = 100 * 1024;
        {
          base::proto::WireWriter writer(body);
          writer.tag(15, 2);
          writer.varint(kPad);
        }
        body.resize(body.size() + kPad, 'x');
      }
      kx.signed_params = base::proto::Bytes::from_vector(sign(body, signer));
    }
    sodium_memzero(signer.data(), signer.size());
    return msg;
  }

  // The client's answer to our offer: install the key it sealed for us.
  base::Result<std::uint32_t> accept_answer(RendezvousConnection& connection,
                                            const vqz::KeyExchange& answer, const KxOffer& offer) {
    if (answer.keys.size() != 2 || answer.keys[0].size() != 32) {
      return base::make_error("answer without two keys");
    }
    if (answer.version > offer.version) {
      return base::make_error("answer chose version " + std::to_string(answer.version) +
                              " above the offered " + std::to_string(offer.version));
    }
    auto key = se::open_key_box(
        std::span<const std::uint8_t>(answer.keys[1].data(), answer.keys[1].size()),
        std::span<const std::uint8_t, 32>(answer.keys[0].data(), 32),
        std::span<const std::uint8_t, 32>(offer.secret_key, 32));
    if (!key) return std::unexpected(key.error());
    if (answer.version == 0) {
      connection.stream.set_encryption(se::SessionEncryption::shared_key(*key),
                                       tool_stream_threads());
      se::wipe(*key);
    } else {
      se::KeyTranscript transcript;
      transcript.first_public_key.assign(answer.keys[0].data(), answer.keys[0].data() + 32);
      transcript.second_public_key.assign(offer.public_key, offer.public_key + 32);
      transcript.announced_version = offer.version;
      transcript.version = answer.version;
      auto encryption = se::derive_direction_keys(*key, false, transcript);
      if (!encryption) return std::unexpected(encryption.error());
      connection.stream.set_encryption(std::move(*encryption), tool_stream_threads());
    }
    return answer.version;
  }

  asio::awaitable<void> serve(std::shared_ptr<RendezvousConnection> connection) {
    auto& c = *connection;
    if (kx_ == "silent") {
      // Reads and drops whatever comes until the client gives up.
      for (;;) {
        auto frame = co_await c.stream.next();
        if (!frame || !*frame) break;
      }
      ctx_->event("closed " + c.listener);
      co_return;
    }
    KxOffer offer;
    bool offered = false;
    if (kx_ != "none") {
      auto msg = make_offer(offer);
      offered = msg->has_key_exchange();
      if (auto sent = co_await c.send(*msg); !sent) co_return;
    }
    for (;;) {
      auto frame = co_await c.stream.next();
      if (!frame) {
        ctx_->event("error " + c.listener + " " + frame.error().message());
        break;
      }
      if (!*frame) break;
      auto msg = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(**frame));
      if (!msg) {
        ctx_->event("bad-frame " + c.listener);
        continue;
      }
      if (msg->has_key_exchange()) {
        if (!offered || c.secured) {
          ctx_->event("unexpected-key-exchange " + c.listener);
          continue;
        }
        auto version = accept_answer(c, msg->key_exchange(), offer);
        if (!version) {
          ctx_->event("kx-failed " + c.listener + " " + version.error().message());
          break;
        }
        c.secured = true;
        ctx_->event("secured " + c.listener + " version=" + std::to_string(*version));
        continue;
      }
      ++c.messages;
      auto& handlers = rendezvous_handlers();
      auto handler = handlers.find(msg->union_case());
      if (handler == handlers.end()) {
        ctx_->event("message " + c.listener + " " +
                    std::to_string(static_cast<std::uint32_t>(msg->union_case())));
        continue;
      }
      co_await handler->second(c, *msg);
      if (c.reset_after_handler) {
        // Linger 0: the client's next write meets a reset instead of a silent buffer.
        if (auto* tcp_stream = c.stream.get_if<vqz_common::transport::TcpFramedStream>()) {
          if (auto* socket = tcp_stream->connection().stream().get_if<tcp::socket>()) {
            boost::system::error_code ec;
            socket->set_option(asio::socket_base::linger(true, 0), ec);
          }
        }
        break;
      }
      if (c.close_after_handler) break;
    }
    c.stream.close();
    ctx_->event("closed " + c.listener);
  }

  ServerContext* ctx_ = nullptr;
  std::string kx_;
  std::unique_ptr<tcp::acceptor> main_;
  std::unique_ptr<tcp::acceptor> nat2_;
};

}  // namespace

TEST_RENDEZVOUS_SERVICE("rendezvous", 10, [] { return std::make_unique<RendezvousService>(); });

}  // namespace test_rendezvous
