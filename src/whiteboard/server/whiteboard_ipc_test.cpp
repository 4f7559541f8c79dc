#include "src/whiteboard/server/whiteboard_ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_test_support.h"
#include "src/whiteboard/server/whiteboard_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

namespace libquorvane::whiteboard::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace asio = boost::asio;
using vqz_common::log::LogCapture;

// The endpoints of these tests lie in folders of their own, removed after the last test.
[[maybe_unused]] ::testing::Environment* const kPrivateIpcFolders =
    ::testing::AddGlobalTestEnvironment(new ipc::testing::IpcTestAppEnvironment);

std::string postfix() { return "_whiteboard_ipc_test" + std::to_string(::getpid()); }

// One client of the endpoint, as the server's client speaks to it.
class Client {
 public:
  template <class T>
  T run(asio::awaitable<T> body) {
    return test_support::run_on(io_, std::move(body));
  }
  explicit Client(const std::string& postfix) {
    for (int i = 0; i < 200 && !connection_.is_open(); ++i) {
      if (auto c = run(ipc::ipc_connect(1000, postfix)))
        connection_ = std::move(*c);
      else
        std::this_thread::sleep_for(10ms);
    }
  }
  bool ok() const { return connection_.is_open(); }
  void send(ipc::Data value) { ASSERT_TRUE(run(ipc::ipc_send(connection_, value))); }
  void board(std::string key, ipc::CustomEvent event) {
    send(ipc::Data{ipc::data::Whiteboard{{std::move(key), std::move(event)}}});
  }
  void cursor(std::string key, float x) {
    board(std::move(key),
          ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{x, 0, 0, 0, "n"}}});
  }
  void raw(std::string_view bytes) {
    ASSERT_TRUE(run(ipc::ipc_send_raw(
        connection_, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})));
  }
  void close() { connection_.close(); }
  ipc::IpcConnection& connection() { return connection_; }

 private:
  asio::io_context io_;
  ipc::IpcConnection connection_;
};

struct Served {
  Served() : server(proxy) { server.start(postfix()); }
  RecordingProxy proxy;
  WhiteboardIpcServer server;
};

TEST(WhiteboardIpcTest, OtherDataIsIgnoredAndTheClientsExitEndsTheConnectionWithTheClosingExit) {
  Served served;
  Client client(postfix());
  ASSERT_TRUE(client.ok());
  LogCapture::get().clear();
  client.send(ipc::Data{ipc::data::Close{}});
  client.cursor("1-cursor", 5);
  client.board("", ipc::CustomEvent{ipc::custom_event::Clear{}});  // an ordinary sender
  client.board("1-cursor", ipc::CustomEvent{ipc::custom_event::Exit{}});
  // After the end nothing is read (the send itself may already fail).
  (void)client.run(ipc::ipc_send(client.connection(),
                                 ipc::Data{ipc::data::Whiteboard{
                                     {"1-cursor", ipc::CustomEvent{ipc::custom_event::Clear{}}}}}));
  EXPECT_THAT(describe(served.proxy.wait(3)),
              ElementsAre("1-cursor Cursor(5,0,0,n)", " Clear", " Exit"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(served.proxy.pairs().size(), 3u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "whiteboard ipc connection closed"), 1u);
}

TEST(WhiteboardIpcTest, EveryEndOfAConnectionSendsTheClosingExit) {
  struct Case {
    std::string name;
    std::function<void(Client&)> end;
    std::string record;
  };
  for (const Case& c : {Case{"closed", [](Client& cl) { cl.close(); },
                             "whiteboard ipc connection closed: reset by the peer"},
                        Case{"garbage", [](Client& cl) { cl.raw("{not json"); },
                             "whiteboard ipc connection closed"}}) {
    Served served;
    Client client(postfix());
    ASSERT_TRUE(client.ok()) << c.name;
    LogCapture::get().clear();
    client.cursor("2-cursor", 1);
    c.end(client);
    EXPECT_THAT(describe(served.proxy.wait(2)), ElementsAre("2-cursor Cursor(1,0,0,n)", " Exit"))
        << c.name;
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(LogCapture::get().text().find(c.record), std::string::npos) << c.name;
  }
}

TEST(WhiteboardIpcTest, TwoClientsAndALoopThatHasEnded) {
  Served served;
  Client first(postfix());
  Client second(postfix());
  ASSERT_TRUE(first.ok() && second.ok());
  first.cursor("1-cursor", 1);
  served.proxy.wait(1);
  second.cursor("2-cursor", 2);
  served.proxy.wait(2);
  // The loop has gone: sends fail, are logged at debug level, and reading goes on.
  served.proxy.close();
  LogCapture::get().clear();
  first.cursor("1-cursor", 3);
  first.cursor("1-cursor", 4);
  EXPECT_THAT(describe(served.proxy.wait(4)),
              ElementsAre("1-cursor Cursor(1,0,0,n)", "2-cursor Cursor(2,0,0,n)",
                          "1-cursor Cursor(3,0,0,n)", "1-cursor Cursor(4,0,0,n)"));
  // A failed send is logged after the loop has recorded it: the line of the last one may come a
  // moment after the pairs.
  const auto closed_sends = [] {
    return LogCapture::count(LogCapture::get().text(), "EventLoopClosed");
  };
  test_support::wait_until([&] { return closed_sends() >= 2; }, 10s, 5ms);
  EXPECT_GE(closed_sends(), 2u);
}

TEST(WhiteboardIpcTest, TheStopMessageClosesTheEndpoint) {
  auto served = std::make_unique<Served>();
  Client client(postfix());
  ASSERT_TRUE(client.ok());
  LogCapture::get().clear();
  served->server.stop();
  EXPECT_NE(LogCapture::get().text().find("Exiting IPC"), std::string::npos);
  Client late(postfix());
  EXPECT_FALSE(late.ok());
}

// With few descriptors free, whichever of the start's descriptors is the first that cannot be
// made (the stop descriptor, its copy, the runtime's, the endpoint's): the start is reported as
// failed, or the endpoint it reports as open takes a client. Each limit from none free to enough
// is tried in turn. Run in a child process, so the limits stay there.
TEST(WhiteboardIpcTest, AtEveryDescriptorLimitTheStartFailsOrTheEndpointServes) {
  auto start_at_each_limit = [] {
    RecordingProxy proxy;
    {
      // The undefined-behaviour checks need descriptors for the types they meet first: a start
      // and a client walk them before the descriptors run out.
      WhiteboardIpcServer warm_up(proxy);
      warm_up.start(postfix());
      Client client(postfix());
      // And the error a failed descriptor throws in the runtime.
      asio::io_context io;
      asio::posix::stream_descriptor none(io);
      boost::system::error_code ignored;
      none.assign(-1, ignored);
      try {
        boost::asio::detail::throw_error(ignored, "assign");
      } catch (const std::exception& e) {
        (void)e.what();
      }
      (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
      (void)boost::system::error_code(EMFILE, boost::system::generic_category()).message();
      (void)boost::system::error_code(EMFILE, boost::system::system_category()).failed();
    }
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    const int free_fd = ::dup(0);
    ::close(free_fd);
    int wrong = 0;
    for (int spare = 0; spare <= 16; ++spare) {
      rlimit limit = before;
      limit.rlim_cur = static_cast<rlim_t>(free_fd + spare);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      WhiteboardIpcServer server(proxy);
      server.start(postfix());
      const bool told =
          test_support::wait_until([&] { return server.failed() || server.listening(); }, 5s);
      ::setrlimit(RLIMIT_NOFILE, &before);
      bool right = told && server.failed() != server.listening();
      if (right && server.listening()) right = Client(postfix()).ok();
      if (!right) {
        std::fprintf(stderr, "%d spare: failed %d, listening %d\n", spare, server.failed(),
                     server.listening());
        ++wrong;
      }
    }
    std::_Exit(wrong == 0 ? 0 : 1);
  };
  EXPECT_EXIT(start_at_each_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace libquorvane::whiteboard::server
