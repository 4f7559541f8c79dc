// A connection whose login asks for a multiplexed port forward: the record made at login, the
// peer told so, every channel frame after it handed to the record, the target and the tunnel
// permission checked at each open, and every channel ended with the connection.

#include "src/server/port_forward_mux/connection_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "libs/base/clock.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/frames.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/dispatch.h"
#include "src/server/connection/logon_response.h"
#include "src/server/interfaces/fake_logon_host.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/login_failure_check/login_failure_check.h"
#include "tests/support/echo_target.h"

namespace libquorvane::server::port_forward_mux {
namespace {

namespace asio = boost::asio;
namespace conn_ns = connection;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Logs the peer in straight away (the login checks are not the subject here) and dispatches
// every later message as the program does.
class MuxHandlers final : public conn_ns::ConnectionHandlers {
 public:
  conn_ns::Connection* conn = nullptr;
  // The answers still waiting on the outgoing queue when the last channel open was taken.
  std::size_t unsent_at_open = 0;

  asio::awaitable<bool> dispatch_message(conn_ns::Connection& c, vqz::Message message) override {
    conn = &c;
    if (message.has_port_forward_channel() && message.port_forward_channel().has_open())
      unsent_at_open = c.outbound_rx.size();
    if (message.has_login_request()) {
      c.login_request = message.login_request();
      co_return co_await send_logon_response(c);
    }
    co_return co_await conn_ns::dispatch_authorized_message(c, std::move(message),
                                                            conn_ns::standard_dispatch_routes());
  }
  asio::awaitable<bool> send_logon_response(conn_ns::Connection& c) override {
    co_return co_await conn_ns::send_logon_response(c);
  }
};

vqz::Message login(std::string host, std::int32_t port, bool multiplex = true) {
  vqz::Message message;
  auto& request = message.mut_login_request();
  request.my_id = "123456789";
  request.my_name = "bob";
  request.my_platform = "Linux";
  request.version = "1.4.0";
  auto& forward = request.mut_port_forward();
  forward.host = std::move(host);
  forward.port = port;
  forward.multiplex = multiplex;
  return message;
}

vqz::Message open(std::int32_t id, std::string host, std::int32_t port) {
  vqz::Message message;
  auto& frame = message.mut_port_forward_channel().mut_open();
  frame.channel_id = id;
  frame.host = std::move(host);
  frame.port = port;
  frame.window = ::libquorvane::port_forward_mux::MAX_WINDOW;
  return message;
}

vqz::Message data(std::int32_t id, std::string_view bytes) {
  return ::libquorvane::port_forward_mux::build_channel_data(
      id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size()));
}

bool is_channel(const vqz::Message& m) { return m.has_port_forward_channel(); }

class ConnectionPortTest : public ::testing::Test {
 protected:
  ConnectionPortTest() : policy(clock) {
    harness.custom_handlers = handlers;
    harness.logon = std::make_shared<const conn_ns::LogonEnvironment>(make_env());
    harness.port_forward_muxes = connection_port_forward_muxes(pool.get_executor());
  }
  // The connection ends first, then the channel tasks on the pool, before the harness's runtime
  // (which their queues' senders belong to) goes.
  ~ConnectionPortTest() override {
    harness.close_peer();
    harness.wait_done();
    pool.join();
  }

  conn_ns::LogonEnvironment make_env() {
    conn_ns::LogonEnvironment e = conn_ns::standard_logon_environment(
        std::make_shared<interfaces::FakeLogonHost>(),
        std::make_shared<interfaces::ProgramSessionTeardown>(), policy);
    e.trusted_devices_enabled = [] { return false; };
    e.connect_forward_target = [](std::string, std::chrono::milliseconds)
        -> asio::awaitable<base::Result<vqz_common::transport::FramedStream>> {
      ADD_FAILURE() << "a multiplexed login connects no single target";
      co_return std::unexpected(base::Error("not here"));
    };
    return e;
  }

  vqz::PortForwardChannel next_frame() {
    auto got = harness.receive_until(is_channel, 10'000);
    EXPECT_TRUE(got) << "no channel frame";
    return got ? got->port_forward_channel() : vqz::PortForwardChannel{};
  }

  test_support::EchoTarget echo{2};
  asio::thread_pool pool{2};
  base::FakeClock clock;
  login_failure_check::LoginFailurePolicy policy;
  std::shared_ptr<MuxHandlers> handlers = std::make_shared<MuxHandlers>();
  conn_ns::testing::ConnectionHarness harness;
};

TEST_F(ConnectionPortTest, ALoggedInTunnelCarriesItsTargetOnlyWhileTunnellingIsAllowed) {
  harness.start();
  const std::int32_t port = echo.port();
  auto answer = harness.log_in(login("127.0.0.1", port));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->has_peer_info()) << answer->error();
  ASSERT_TRUE(answer->peer_info().features.has_value());
  EXPECT_TRUE(answer->peer_info().features->port_forward_mux);
  harness.on_strand([&] {
    EXPECT_EQ(handlers->conn->authorized_type, conn_ns::raii::kTypePortForward);
    EXPECT_TRUE(handlers->conn->port_forward_mux);
  });

  ASSERT_TRUE(harness.send(open(1, "127.0.0.1", port)));
  auto opened = next_frame();
  ASSERT_TRUE(opened.has_opened());
  EXPECT_TRUE(opened.opened().success) << opened.opened().message;
  EXPECT_EQ(opened.opened().window, ::libquorvane::port_forward_mux::MAX_WINDOW);

  const std::string text = "bytes that are not UTF-8: \xff\xfe\x80";
  ASSERT_TRUE(harness.send(data(1, text)));
  std::string echoed;
  while (echoed.size() < text.size()) {
    auto frame = next_frame();
    ASSERT_TRUE(frame.has_data());
    EXPECT_EQ(frame.data().channel_id, 1);
    echoed.append(reinterpret_cast<const char*>(frame.data().data.data()),
                  frame.data().data.size());
  }
  EXPECT_EQ(echoed, text);

  // Another port, or the same one written otherwise, is not the login's target.
  ASSERT_TRUE(harness.send(open(2, "127.0.0.1", port + 1 == 65'536 ? 1 : port + 1)));
  auto other = next_frame();
  ASSERT_TRUE(other.has_opened());
  EXPECT_FALSE(other.opened().success);
  EXPECT_EQ(other.opened().message, "Port forward target not authorized");
  ASSERT_TRUE(harness.send(open(3, "localhost", port)));
  EXPECT_EQ(next_frame().opened().message, "Port forward target not authorized");

  // Tunnelling switched off after the login: the next open is refused.
  harness.set_option("enable-tunnel", "N");
  ASSERT_TRUE(harness.send(open(4, "127.0.0.1", port)));
  auto refused = next_frame();
  ASSERT_TRUE(refused.has_opened());
  EXPECT_FALSE(refused.opened().success);
  EXPECT_EQ(refused.opened().message, "No permission of IP tunneling");

  // The connection's end ends the channel: the target sees its connection close.
  harness.close_peer();
  ASSERT_TRUE(harness.wait_done());
  for (int i = 0; i < 1000 && echo.ended() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo.ended(), 1);
}

TEST_F(ConnectionPortTest, TheControlPermissionsDecideBeforeTheOption) {
  // Tunnelling slot (7) set to 1: off whatever the option says; 2: on though the option is "N".
  // The refused one runs on a connection of its own (no channel task of it outlives it).
  const std::int32_t port = echo.port();
  auto check = [&](conn_ns::testing::ConnectionHarness& run, std::uint64_t slot_value) {
    SCOPED_TRACE(slot_value);
    run.set_option("enable-tunnel", slot_value == 1 ? "Y" : "N");
    run.start([&](conn_ns::ConnectionArgs& args) {
      vqz::ControlPermissions permissions;
      permissions.permissions = slot_value << (2 * 7);
      args.control_permissions = permissions;
    });
    auto answer = run.log_in(login("127.0.0.1", port));
    ASSERT_TRUE(answer && answer->has_peer_info());
    ASSERT_TRUE(run.send(open(1, "127.0.0.1", port)));
    auto opened = run.receive_until(is_channel, 10'000);
    ASSERT_TRUE(opened && opened->port_forward_channel().has_opened());
    EXPECT_EQ(opened->port_forward_channel().opened().success, slot_value == 2)
        << opened->port_forward_channel().opened().message;
    if (slot_value == 1) {
      EXPECT_EQ(opened->port_forward_channel().opened().message, "No permission of IP tunneling");
    }
  };
  {
    conn_ns::testing::ConnectionHarness denied;
    denied.custom_handlers = handlers;
    denied.port_forward_muxes = harness.port_forward_muxes;
    denied.logon = harness.logon;
    check(denied, 1);
    denied.close_peer();
    EXPECT_TRUE(denied.wait_done());
  }
  check(harness, 2);
}

TEST_F(ConnectionPortTest, AnRdpLoginAuthorisesLocalhost3389AndFramesLargerThanAChunkFail) {
  harness.start();
  auto answer = harness.log_in(login("RDP", 0));
  ASSERT_TRUE(answer && answer->has_peer_info());
  harness.on_strand([&] { EXPECT_EQ(handlers->conn->port_forward, "localhost:3389"); });
  // An open for the same target written as digits is another target.
  ASSERT_TRUE(harness.send(open(1, "127.0.0.1", 3389)));
  EXPECT_EQ(next_frame().opened().message, "Port forward target not authorized");
  // A frame announcing more than 131,072 bytes ends the connection.
  vqz::Message big =
      data(2, std::string(::libquorvane::port_forward_mux::MUX_MAX_FRAME_LENGTH, 'x'));
  harness.send(big);
  for (int i = 0; i < 50 && !harness.ended(); ++i) harness.receive(200);
  EXPECT_TRUE(harness.ended());
}

// A peer that leaves its answers unread is not read until they have gone out, counted by
// messages (many small answers) and by bytes (a few large ones, which one screenshot or listing
// after another makes).
TEST_F(ConnectionPortTest, APeerLeavingItsAnswersUnreadIsNotReadUntilTheyHaveGoneOut) {
  struct Case {
    const char* what;
    std::size_t answers;
    std::size_t bytes_each;
  };
  const Case cases[] = {{"many small answers", 3000, 0}, {"a few large answers", 40, 1 << 20}};
  harness.start();
  auto answer = harness.log_in(login("127.0.0.1", echo.port()));
  ASSERT_TRUE(answer && answer->has_peer_info());
  std::int32_t channel = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers pile up unread, then the peer asks for a channel.
    const std::string payload(c.bytes_each, 'p');
    harness.on_strand([&] {
      for (std::size_t i = 0; i < c.answers; ++i) {
        auto message = std::make_shared<vqz::Message>(
            c.bytes_each == 0 ? ::libquorvane::port_forward_mux::build_channel_close(
                                    static_cast<std::int32_t>(i) + 1000)
                              : data(static_cast<std::int32_t>(i) + 1000, payload));
        handlers->conn->subscriber.main->try_send(
            service::QueuedMessage{std::chrono::steady_clock::now(), std::move(message)});
      }
    });
    ASSERT_TRUE(harness.send(open(channel, "127.0.0.1", echo.port())));
    ++channel;
    // The peer reads everything up to the open's answer.
    auto frame = next_frame();
    while (!frame.has_opened()) frame = next_frame();
    EXPECT_TRUE(frame.opened().success);
    // The open was taken only once the queue had shrunk below its bounds.
    std::size_t unsent = 0;
    harness.on_strand([&] { unsent = handlers->unsent_at_open; });
    EXPECT_LT(unsent, 1024u);
    EXPECT_LT(unsent * c.bytes_each, std::size_t{16} << 20);
  }
}

TEST_F(ConnectionPortTest, WithoutTheMultiplexerTheLoginIsRefused) {
  harness.port_forward_muxes.reset();
  harness.start();
  auto answer = harness.log_in(login("127.0.0.1", echo.port()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Multiplexed port forwarding is not supported");
}

}  // namespace
}  // namespace libquorvane::server::port_forward_mux
