// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/rendezvous_mediator/ice_candidate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/common/rendezvous_link_test_support.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::rendezvous_mediator {
namespace {

using libquorvane::testing::LogCapture;
using test_rendezvous::TestRendezvousProcess;
namespace config = vqz_common::config;

// The sender runs on a thread of its own, as beside a WebRTC stack; the test feeds the queue.
class IceSenderTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    LogCapture::get().take();
  }
  void TearDown() override {
    finish();
    ConfigFixture::TearDown();
  }

  TestRendezvousProcess start_server(std::vector<std::string> args) {
    auto server = TestRendezvousProcess::start(std::move(args));
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    if (!server) return TestRendezvousProcess();
    config::set_option("key", server->key());
    return std::move(*server);
  }

  void start_sender(const std::string& server) {
    io_.restart();
    queue_ = std::make_shared<IceCandidateQueue>(io_.get_executor());
    done_ = asio::co_spawn(
        io_,
        send_ice_candidates("session-1", server, {0xAB, 0xCD}, queue_, 2000, connector_,
                            vqz_common::transport::test_stream_threads()),
        asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Closes the queue and waits for the sender to end.
  void finish() {
    if (!queue_) return;
    queue_->close();
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done_.get());
    thread_.join();
    queue_.reset();
  }

  vqz_common::transport::Connector connector_;
  asio::io_context io_;
  std::shared_ptr<IceCandidateQueue> queue_;
  std::future<base::Result<void>> done_;
  std::thread thread_;
};

TEST_F(IceSenderTest, CandidatesShareOneSecuredLink) {
  auto server = start_server({"--kx=v1"});
  start_sender(server.address("rendezvous"));
  for (const char* c : {"candidate:1", "candidate:2", "candidate:3"}) queue_->push(c);
  for (const char* c : {"candidate:1", "candidate:2", "candidate:3"}) {
    auto event = server.wait_event("ice ");
    ASSERT_TRUE(event) << c;
    EXPECT_EQ(*event,
              std::string("ice secured id=- session_key=session-1 candidate=") + c + " addr=abcd");
  }
  finish();
  // The closed queue ended the task, which dropped the link.
  EXPECT_TRUE(server.wait_event("closed main"));
  EXPECT_EQ(server.count_events("accept"), 1u);
  EXPECT_EQ(server.count_events("secured"), 1u);
}

TEST_F(IceSenderTest, AFailedSendOnTheReusedLinkReconnectsOnce) {
  // The server resets the link after the first candidate.
  auto server = start_server({"--kx=v1", "--ice-reset-after=1"});
  start_sender(server.address("rendezvous"));
  queue_->push("candidate:1");
  ASSERT_TRUE(server.wait_event("ice secured"));
  ASSERT_TRUE(server.wait_event("closed main"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue_->push("candidate:2");
  auto second = server.wait_event("ice ");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("candidate=candidate:2"), std::string::npos);
  finish();
  EXPECT_EQ(server.count_events("secured"), 2u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "WebRTC ICE candidate send failed, reconnecting: "),
            1u);
}

TEST_F(IceSenderTest, WithoutAKeyExchangeCandidatesAreDroppedUnlessOnWebSocket) {
  auto server = start_server({"--kx=register-first"});
  start_sender(server.address("rendezvous"));
  queue_->push("candidate:1");
  queue_->push("candidate:2");
  finish();
  EXPECT_EQ(server.count_events("ice", std::chrono::milliseconds(200)), 0u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "failed to secure the WebRTC ICE candidate connection: the "
                              "rendezvous server did not complete the key exchange"),
            2u);

  // "allow-websocket": the link is not secured here (WebSocket brings its own TLS). The test
  // keeps the plain TCP link under it.
  config::set_option("allow-websocket", "Y");
  connector_ = vqz_common::transport::Connector(
      {.websocket_url = [](std::string_view target) { return std::string(target); }});
  start_sender(server.address("rendezvous"));
  queue_->push("candidate:3");
  queue_->push("candidate:4");
  EXPECT_TRUE(server.wait_event("ice plain id=- session_key=session-1 candidate=candidate:3"));
  EXPECT_TRUE(server.wait_event("ice plain id=- session_key=session-1 candidate=candidate:4"));
}

TEST_F(IceSenderTest, UnreachableOrUnprovenServersDropTheCandidate) {
  struct Case {
    std::vector<std::string> args;
    bool closed_port;
    const char* log;
  };
  for (const Case& c :
       {Case{{"--nat2=closed"}, true, "failed to connect for WebRTC ICE candidate: "},
        Case{{"--kx=bad-signature"},
             false,
             "failed to secure the WebRTC ICE candidate connection: Signature mismatch in key "
             "exchange"},
        // A proper offer in a frame past an ID server's size is refused unread.
        Case{{"--kx=oversized"},
             false,
             "failed to secure the WebRTC ICE candidate connection: the rendezvous server did "
             "not complete the key exchange"}}) {
    SCOPED_TRACE(c.log);
    auto server = start_server(c.args);
    const std::string target = c.closed_port
                                   ? "127.0.0.1:" + std::to_string(server.port("rendezvous") - 1)
                                   : server.address("rendezvous");
    io_.restart();
    start_sender(target);
    queue_->push("candidate:1");
    finish();
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(), c.log), 1u);
    EXPECT_EQ(server.count_events("ice", std::chrono::milliseconds(100)), 0u);
  }
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
