// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/rendezvous_link.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/common/rendezvous_link_test_support.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::common {
namespace {

using libquorvane::testing::LogCapture;
using libquorvane::testing::run_async;
using test_rendezvous::TestRendezvousProcess;

class RendezvousLinkTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  TestRendezvousProcess start_server(std::vector<std::string> args) {
    auto server = TestRendezvousProcess::start(std::move(args));
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    return server ? std::move(*server) : TestRendezvousProcess();
  }

  // Connects, runs the exchange, and on success proves the key by a sealed round trip.
  struct Outcome {
    base::Result<bool> result = false;
    bool round_trip = false;
  };
  static asio::awaitable<Outcome> exchange(std::string address, std::string key,
                                           std::uint64_t timeout_ms = 3000) {
    Outcome out;
    auto stream = co_await vqz_common::transport::connect_tcp(address, 3000);
    if (!stream) {
      out.result = std::unexpected(stream.error());
      co_return out;
    }
    out.result = co_await rendezvous_key_exchange_client(
        *stream, key, true, vqz_common::transport::test_stream_threads(), timeout_ms);
    if (out.result && *out.result) {
      vqz::RendezvousMessage request;
      request.mut_test_nat_request().serial = 7;
      auto sent = co_await stream->send(base::proto::rendezvous_message_write_to_bytes(request));
      auto frame = co_await stream->recv_timeout(3000);
      if (sent && frame && *frame) {
        auto reply = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(**frame));
        out.round_trip = reply && reply->has_test_nat_response() &&
                         reply->test_nat_response().port == stream->local_addr().port();
      }
    }
    co_return out;
  }
};

TEST_F(RendezvousLinkTest, SecuresTheLinkByTheOfferedVersion) {
  struct Case {
    const char* kx;
    const char* server_event;  // what the server installed
  };
  for (const Case& c : {Case{"v0", "secured main version=0"}, Case{"v1", "secured main version=1"},
                        Case{"v2", "secured main version=1"}}) {
    SCOPED_TRACE(c.kx);
    auto server = start_server({std::string("--kx=") + c.kx});
    LogCapture::get().take();
    auto out = run_async(exchange(server.address("rendezvous"), server.key()));
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_TRUE(*out.result);
    EXPECT_TRUE(server.wait_event(c.server_event));
    // Both ends derived the same keys: the server opened our sealed request and we its answer.
    EXPECT_TRUE(out.round_trip);
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Connection secured"), 1u);
  }
}

TEST_F(RendezvousLinkTest, RefusesAServerThatDoesNotProveItself) {
  struct Case {
    const char* kx;
    const char* error;
  };
  for (const Case& c :
       {Case{"bad-signature", "Signature mismatch in key exchange"},
        Case{"wrong-version", "Key exchange version or public key does not match its signature"},
        Case{"marker-no-params", "Missing or invalid signed key exchange parameters"},
        Case{"two-keys", "Handshake failed: invalid key exchange message"}}) {
    SCOPED_TRACE(c.kx);
    auto server = start_server({std::string("--kx=") + c.kx});
    auto out = run_async(exchange(server.address("rendezvous"), server.key()));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), c.error);
    // Nothing was sent back: the server never saw an answer.
    EXPECT_EQ(server.count_events("secured", std::chrono::milliseconds(100)), 0u);
  }
}

TEST_F(RendezvousLinkTest, AnotherFirstMessageMeansNoExchange) {
  auto server = start_server({"--kx=register-first"});
  auto out = run_async(exchange(server.address("rendezvous"), server.key()));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_FALSE(*out.result);
}

TEST_F(RendezvousLinkTest, ASilentServerEndsInTheTimeOut) {
  auto server = start_server({"--kx=silent"});
  auto out = run_async(exchange(server.address("rendezvous"), server.key(), 300));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), base::ErrorKind::kTimeout);
}

TEST_F(RendezvousLinkTest, AClosedPortFailsTheConnect) {
  auto server = start_server({"--nat2=closed"});
  auto closed = "127.0.0.1:" + std::to_string(server.port("rendezvous") - 1);
  auto out = run_async(exchange(closed, server.key()));
  EXPECT_FALSE(out.result);
}

TEST_F(RendezvousLinkTest, AKeyTextThatIsNotBase64Of32BytesFailsBeforeReading) {
  auto server = start_server({"--kx=v1"});
  std::string without_padding = server.key().substr(0, 43);
  for (const std::string& key :
       {without_padding, std::string("not base64"), std::string(""), std::string("AAAA")}) {
    SCOPED_TRACE(key);
    auto out = run_async(exchange(server.address("rendezvous"), key));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(),
              "Handshake failed: invalid public key from rendezvous server");
  }
}

TEST_F(RendezvousLinkTest, WebSocketModeSkipsTheExchange) {
  auto server = start_server({"--kx=v1"});
  vqz_common::config::set_option("allow-websocket", "Y");
  // A WebSocket target would not be reached over plain TCP; the exchange is skipped whatever the
  // link is, so a plain link shows that nothing was read or sent.
  auto checked = run_async([](std::string address, std::string key) -> asio::awaitable<bool> {
    auto stream = co_await vqz_common::transport::tcp_connect_direct(address, std::nullopt, 3000);
    if (!stream) co_return false;
    auto skipped = co_await secure_rendezvous_stream(
        *stream, key, vqz_common::transport::test_stream_threads(), 3000);
    if (!skipped) co_return false;
    // The offer is still unread: a later exchange on the same link finds it.
    auto later = co_await rendezvous_key_exchange_client(
        *stream, key, false, vqz_common::transport::test_stream_threads(), 3000);
    co_return later&&* later;
  }(server.address("rendezvous"), server.key()));
  EXPECT_TRUE(checked);
}

TEST_F(RendezvousLinkTest, TheServerKeyFallsBackToTheBuiltInValue) {
  const std::string original = builtin_rendezvous_server_key();
  EXPECT_EQ(original.size(), 44u);
  EXPECT_EQ(run_async(get_rendezvous_server_key(true)), original);
  vqz_common::config::set_option("key", "OPTIONKEY");
  EXPECT_EQ(run_async(get_rendezvous_server_key(true)), "OPTIONKEY");
  // The root service's answer, and its absence.
  EXPECT_EQ(run_async(get_rendezvous_server_key(
                false,
                []() -> asio::awaitable<std::optional<vqz_common::config::StringMap>> {
                  co_return vqz_common::config::StringMap{{"key", "ROOTKEY"}};
                },
                builtin_rendezvous_server_key())),
            "ROOTKEY");
  EXPECT_EQ(run_async(get_rendezvous_server_key(
                false,
                []() -> asio::awaitable<std::optional<vqz_common::config::StringMap>> {
                  co_return std::nullopt;
                },
                builtin_rendezvous_server_key())),
            original);
  EXPECT_EQ(run_async(get_rendezvous_server_key(false)), original);

  // With the option empty the built-in key is what secures the link.
  auto server = start_server({"--kx=v1"});
  vqz_common::config::set_option("key", "");
  auto key = run_async(get_rendezvous_server_key(true, {}, server.key()));
  auto out = run_async(exchange(server.address("rendezvous"), key));
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(*out.result);
}

}  // namespace
}  // namespace libquorvane::common
