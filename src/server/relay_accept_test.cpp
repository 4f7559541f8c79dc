#include "src/server/relay_accept.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/base/proto/message_codec.h"
#include "libs/base/proto/wire_test_support.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/common/key_exchange.h"
#include "src/server/connection_entry.h"
#include "src/server/peer_accept_test_support.h"
#include "src/server/server.h"
#include "src/server/unauthenticated.h"
#include "tests/support/scoped_env.h"

namespace libquorvane::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using vqz_common::log::LogCapture;
using vqz_common::transport::FramedStream;
using vqz_common::transport::testing::run;
namespace se = vqz_common::transport;

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

asio::awaitable<FramedStream> accept_one(tcp::acceptor& acceptor) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  const auto local = socket.local_endpoint();
  co_return se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local);
}

asio::awaitable<std::optional<vqz::RendezvousMessage>> read_rendezvous(FramedStream& stream) {
  auto frame = co_await se::timeout_future<std::optional<base::proto::Bytes>>(5000, stream.next());
  if (!frame || !*frame) co_return std::nullopt;
  auto message = base::proto::rendezvous_message_parse(**frame);
  if (!message) co_return std::nullopt;
  co_return std::move(*message);
}

// The ID server's end of the relay request: how it opens each link, and what it received.
// kForged offers an exchange signed by another key; kOversized a proper one padded past an ID
// server's frame size with a field the reader skips; kNoExchangeThenGone stops listening before
// answering the first link with something other than an exchange.
enum class LinkMode { kPlain, kNoExchange, kExchange, kForged, kOversized, kNoExchangeThenGone };

struct FakeRendezvous {
  explicit FakeRendezvous(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
  }
  std::string host() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  std::string key() const { return base64(sign_pk); }

  // Serves links until one carries the RelayResponse.
  asio::awaitable<void> serve(LinkMode mode) {
    for (int link = 0; link < 3 && !response; ++link) {
      links.push_back(co_await accept_one(acceptor));
      FramedStream& stream = links.back();
      // Only the first link is offered anything; a reconnect means the client gave up on it.
      if (link == 0 && (mode == LinkMode::kNoExchange || mode == LinkMode::kNoExchangeThenGone)) {
        if (mode == LinkMode::kNoExchangeThenGone) acceptor.close();
        vqz::RendezvousMessage other;
        other.mut_test_nat_response().port = 1;
        co_await stream.send(base::proto::rendezvous_message_write_to_bytes(other));
        if (mode == LinkMode::kNoExchangeThenGone) co_return;
      }
      if (link == 0 && (mode == LinkMode::kExchange || mode == LinkMode::kForged ||
                        mode == LinkMode::kOversized)) {
        if (co_await offer_exchange(stream, mode == LinkMode::kForged,
                                    mode == LinkMode::kOversized)) {
          secured = true;
        }
        if (mode == LinkMode::kExchange && !secured) co_return;
        if (mode != LinkMode::kExchange && !secured) continue;
      }
      auto message = co_await read_rendezvous(stream);
      if (message && message->has_relay_response()) response = message->relay_response();
    }
  }

  asio::awaitable<bool> offer_exchange(FramedStream& stream, bool forged = false,
                                       bool oversized = false) {
    std::vector<std::uint8_t> box_pk(32), box_sk(32);
    crypto_box_keypair(box_pk.data(), box_sk.data());
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> other_pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> other_sk{};
    crypto_sign_keypair(other_pk.data(), other_sk.data());
    std::vector<std::uint8_t> signed_pk(crypto_sign_BYTES + 32);
    crypto_sign(signed_pk.data(), nullptr, box_pk.data(), 32,
                forged ? other_sk.data() : sign_sk.data());
    if (forged) {
      co_await stream.send(base::proto::rendezvous_message_write_to_bytes([&] {
        vqz::RendezvousMessage offer;
        offer.mut_key_exchange().keys.push_back(
            base::proto::Bytes(std::span<const std::uint8_t>(signed_pk)));
        return offer;
      }()));
      co_return false;
    }
    vqz::RendezvousMessage offer;
    offer.mut_key_exchange().keys.push_back(
        base::proto::Bytes(std::span<const std::uint8_t>(signed_pk)));
    auto offer_bytes = *base::proto::rendezvous_message_write_to_bytes(offer);
    if (oversized) base::proto::testing::append_unknown_field(offer_bytes, 2047, 100 * 1024);
    if (!co_await stream.send(std::span<const std::uint8_t>(offer_bytes))) co_return false;
    auto answer = co_await read_rendezvous(stream);
    if (!answer || !answer->has_key_exchange() || answer->key_exchange().keys.size() != 2)
      co_return false;
    const auto& keys = answer->key_exchange().keys;
    if (keys[0].size() != 32) co_return false;
    auto key = se::open_key_box(std::span<const std::uint8_t>(keys[1]),
                                std::span<const std::uint8_t, 32>(keys[0].data(), 32),
                                std::span<const std::uint8_t, 32>(box_sk.data(), 32));
    if (!key) co_return false;
    common::KeyExchangeTranscript transcript{
        std::vector<std::uint8_t>(keys[0].data(), keys[0].data() + 32), box_pk, 0,
        answer->key_exchange().version};
    co_return common::check_key_exchange_version(stream, *key, false, transcript,
                                                 vqz_common::transport::test_stream_threads())
        .has_value();
  }

  tcp::acceptor acceptor;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> sign_pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sign_sk{};
  std::vector<FramedStream> links;
  std::optional<vqz::RelayResponse> response;
  bool secured = false;
};

// The relay with the controlling side behind it: takes the pairing request, then answers the
// device's signed identity as the peer would.
struct FakeRelay {
  explicit FakeRelay(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string endpoint() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  asio::awaitable<void> serve(std::vector<std::uint8_t> device_pk) {
    stream = co_await accept_one(acceptor);
    auto message = co_await read_rendezvous(stream);
    if (message && message->has_request_relay()) request = message->request_relay();
    peer = co_await testing::run_peer(stream, device_pk, testing::PeerMode::kHonest, 1);
  }

  tcp::acceptor acceptor;
  FramedStream stream;
  std::optional<vqz::RequestRelay> request;
  testing::PeerOutcome peer;
};

class RelayAcceptTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    vqz_common::config::set_option("key", rendezvous_.key());
    server_->stream_threads = &vqz_common::transport::test_stream_threads();
    server_->connection_entry = [this](ConnectionStart start) -> asio::awaitable<void> {
      connection_keyed_ = start.stream.encryption() != nullptr;
      connection_peer_ = start.peer_addr;
      co_return;
    };
    LogCapture::get().take();
  }
  void TearDown() override { ConfigFixture::TearDown(); }

  RelayRequest request(std::string answer = "", bool initiate = false) {
    RelayRequest r;
    r.socket_addr = se::mangle_socket_addr(peer_);
    r.relay_server = "relay.elsewhere.example:21117";
    r.uuid = "uuid-1";
    r.webrtc_answer = std::move(answer);
    r.secure = true;
    r.initiate = initiate;
    return r;
  }

  // Runs the relay acceptance against both fakes.
  base::Result<void> accept(RelayRequest r, LinkMode mode, bool with_relay = true) {
    test_support::ScopedEnv env({{"PELVANTOR_TEST_RELAY_SERVER", relay_endpoint_}});
    auto all = [&]() -> asio::awaitable<base::Result<void>> {
      const RendezvousServerInfo info{rendezvous_.host(), true};
      auto relayed = accept_relay_connection(std::move(r), info, server_, connector_, relay_state_);
      if (!with_relay) co_return co_await (std::move(relayed) && rendezvous_.serve(mode));
      co_return co_await (std::move(relayed) && rendezvous_.serve(mode) &&
                          relay_.serve(vqz_common::config::get_key_pair().public_key));
    };
    return run(io_, all());
  }

  asio::io_context io_;
  FakeRendezvous rendezvous_{io_};
  FakeRelay relay_{io_};
  std::string relay_endpoint_ = relay_.endpoint();
  const tcp::endpoint peer_{asio::ip::make_address("198.51.100.7"), 40000};
  std::shared_ptr<Server> server_ = std::make_shared<Server>();
  // With "allow-websocket" the program would speak WebSocket to these plain TCP fakes.
  const se::Connector connector_{se::ConnectTransports{
      .websocket_url = [](std::string_view target) { return std::string(target); }}};
  // The library's own transports, as the program's connector has them.
  const se::Connector plain_connector_;
  RelayState relay_state_;
  bool connection_keyed_ = false;
  tcp::endpoint connection_peer_;
};

TEST_F(RelayAcceptTest, GoesThroughTheBuiltInRelayAndNamesTheRequestedOneWhenInitiating) {
  for (bool initiate : {false, true}) {
    SCOPED_TRACE(initiate);
    rendezvous_.response.reset();
    rendezvous_.links.clear();
    RelayRequest sent = request("", initiate);
    const std::vector<std::uint8_t> socket_addr = sent.socket_addr;
    ASSERT_TRUE(accept(std::move(sent), LinkMode::kPlain));
    ASSERT_TRUE(rendezvous_.response);
    const vqz::RelayResponse& response = *rendezvous_.response;
    EXPECT_EQ(response.socket_addr, base::proto::Bytes(std::span<const std::uint8_t>(socket_addr)));
    EXPECT_EQ(response.version, "1.5.1");
    EXPECT_EQ(response.webrtc_sdp_answer, "");
    EXPECT_EQ(response.uuid, initiate ? "uuid-1" : "");
    EXPECT_EQ(response.relay_server, initiate ? "relay.elsewhere.example:21117" : "");
    EXPECT_EQ(response.has_id(), initiate);
    if (initiate) {
      EXPECT_EQ(response.id(), vqz_common::config::get_id());
    }
    EXPECT_FALSE(rendezvous_.secured);

    ASSERT_TRUE(relay_.request);
    EXPECT_EQ(relay_.request->uuid, "uuid-1");
    EXPECT_EQ(relay_.request->licence_key, rendezvous_.key());
    EXPECT_EQ(relay_.request->id, "");
    EXPECT_TRUE(relay_.peer.keyed);
    EXPECT_TRUE(connection_keyed_);
    EXPECT_EQ(connection_peer_, peer_);
    EXPECT_EQ(relay_state_.server_state_text(), "");
    const auto logged = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(logged,
                                "create_relay requested from 198.51.100.7:40000, "
                                "relay_server: relay.elsewhere.example:21117, uuid: "
                                "uuid-1, secure: true"),
              1u);
  }
}

TEST_F(RelayAcceptTest, WebRtcAnswerTravelsOnlyOnASecuredLink) {
  struct Case {
    LinkMode mode;
    const char* allow_websocket;
    std::size_t links;
    const char* answer_sent;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {LinkMode::kExchange, "", 1, "v=0 answer", nullptr},
      {LinkMode::kNoExchange, "", 2, "",
       "relaying without the WebRTC answer, it cannot be encrypted: the rendezvous server did "
       "not complete the key exchange"},
      {LinkMode::kForged, "", 2, "",
       "relaying without the WebRTC answer, it cannot be encrypted: Signature mismatch in key "
       "exchange"},
      // An ID server's frames are small: a larger one is refused at its header, the offer
      // too, which comes before the server has proved itself.
      {LinkMode::kOversized, "", 2, "",
       "relaying without the WebRTC answer, it cannot be encrypted: "},
      {LinkMode::kPlain, "Y", 1, "v=0 answer", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    vqz_common::config::set_option("allow-websocket", c.allow_websocket);
    FakeRendezvous rendezvous(io_);
    std::swap(rendezvous_.acceptor, rendezvous.acceptor);
    rendezvous_.response.reset();
    rendezvous_.links.clear();
    rendezvous_.secured = false;
    FakeRelay relay(io_);
    std::swap(relay_.acceptor, relay.acceptor);
    relay_endpoint_ = relay_.endpoint();
    ASSERT_TRUE(accept(request("v=0 answer"), c.mode));
    ASSERT_TRUE(rendezvous_.response);
    EXPECT_EQ(rendezvous_.response->webrtc_sdp_answer, c.answer_sent);
    EXPECT_EQ(rendezvous_.links.size(), c.links);
    EXPECT_EQ(rendezvous_.secured, c.mode == LinkMode::kExchange);
    const auto logged = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(logged, "relaying without the WebRTC answer"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(LogCapture::count(logged, c.warning), 1u);
    }
    EXPECT_EQ(LogCapture::count(logged, "Connection secured"),
              c.mode == LinkMode::kExchange ? 1u : 0u);
    EXPECT_TRUE(relay_.peer.keyed);
  }
}

TEST_F(RelayAcceptTest, UnreachableIdServerIsTheCallersError) {
  // A port held by a socket that does not listen: nobody else may take it while the test runs
  // (a port merely let go could be another test's by the time of the connect).
  asio::ip::tcp::socket holder(io_);
  holder.open(asio::ip::tcp::v4());
  holder.bind({asio::ip::address_v4::loopback(), 0});
  const std::string closed = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  test_support::ScopedEnv env({{"PELVANTOR_TEST_RELAY_SERVER", relay_endpoint_}});
  const RendezvousServerInfo info{closed, true};
  auto result =
      run(io_, accept_relay_connection(request(), info, server_, plain_connector_, relay_state_));
  EXPECT_FALSE(result);
}

TEST_F(RelayAcceptTest, IdServerGoneWhenReconnectingWithoutTheAnswerIsTheCallersError) {
  EXPECT_FALSE(accept(request("v=0 answer"), LinkMode::kNoExchangeThenGone, false));
  EXPECT_FALSE(rendezvous_.response);
  EXPECT_EQ(rendezvous_.links.size(), 1u);
  EXPECT_FALSE(relay_.request);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed to create relay connection"), 0u);
}

TEST_F(RelayAcceptTest, RelaySideFailuresAreRecordedAndLoggedWithTheToken) {
  // The relay cannot be reached.
  relay_.acceptor.close();
  ASSERT_TRUE(accept(request(), LinkMode::kPlain, false));
  EXPECT_FALSE(relay_state_.server_state_text().empty());
  auto logged = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logged,
                              "Failed to create relay connection for 198.51.100.7:40000 "
                              "with uuid uuid-1: "),
            1u);

  // The relayed stream's source already holds 16 unauthenticated connections.
  FakeRelay relay(io_);
  std::swap(relay_.acceptor, relay.acceptor);
  relay_endpoint_ = relay_.endpoint();
  rendezvous_.response.reset();
  std::vector<UnauthenticatedGuard> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(*server_->unauthenticated->admit(100 + i, peer_.address(), io_.get_executor()));
  }
  auto both = [&]() -> asio::awaitable<base::Result<void>> {
    test_support::ScopedEnv env({{"PELVANTOR_TEST_RELAY_SERVER", relay_endpoint_}});
    auto take_request = [&]() -> asio::awaitable<void> {
      relay_.stream = co_await accept_one(relay_.acceptor);
      auto message = co_await read_rendezvous(relay_.stream);
      if (message && message->has_request_relay()) relay_.request = message->request_relay();
    };
    const RendezvousServerInfo info{rendezvous_.host(), true};
    auto relayed =
        accept_relay_connection(request(), info, server_, plain_connector_, relay_state_);
    co_return co_await (std::move(relayed) && rendezvous_.serve(LinkMode::kPlain) &&
                        take_request());
  };
  ASSERT_TRUE(run(io_, both()));
  EXPECT_EQ(relay_state_.server_state_text(),
            "too many unauthenticated connections from 198.51.100.7");
  logged = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logged,
                              "Failed to create relay connection for 198.51.100.7:40000 "
                              "with uuid uuid-1: too many unauthenticated connections "
                              "from 198.51.100.7"),
            1u);
}

}  // namespace
}  // namespace libquorvane::server
