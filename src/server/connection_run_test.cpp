#include "src/server/connection_run.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/server/connection/connection_registries.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/interfaces/fake_server_port.h"
#include "src/server/server.h"

namespace libquorvane::server {
namespace {

using namespace std::chrono_literals;
namespace testing_support = connection::testing;

// The harness's neighbours with its virtual time, for a connection started through the run.
connection::ConnectionDeps harness_deps(testing_support::ConnectionHarness& h) {
  connection::ConnectionDeps d;
  d.time = &h.time;
  d.registries = h.registries;
  d.lanes = h.blocking.lanes;
  d.displays = h.displays;
  d.video = h.video;
  d.input = h.input;
  d.host_views = h.host_views;
  d.automation = h.automation;
  d.audio_input = h.audio_input;
  d.privacy_mode = h.privacy_mode;
  d.api_events = h.api_events;
  d.handlers = h.handlers;
  d.get_option = [](std::string_view) { return std::string(); };
  d.read_builtin_setting = [](std::string_view) { return std::string(); };
  d.connection_salt = [] { return std::string("salt"); };
  d.is_server_role = [] { return false; };
  d.effective_user = [] { return std::string("tester"); };
  d.check_process = [](std::string_view, bool) { return true; };
  d.random = [] { return 0u; };
  return d;
}

// An unauthenticated connection started through the run: the accept step's signal ends it
// with the admission branch, and its entry leaves the pending table once the task has ended.
TEST(ConnectionRunTest, EvictionEndsTheConnectionAndTheEntryGoesAfterIt) {
  testing_support::ConnectionHarness h;
  auto pair = testing_support::keyed_loopback_pair(h.io);
  auto server = std::make_shared<Server>();
  UnauthenticatedConnections& table = *server->unauthenticated;
  auto guard = table.admit(77, pair.peer_addr.address(), h.io.get_executor());
  ASSERT_TRUE(guard);
  auto signal = guard->signal();
  ConnectionStart start{std::nullopt,
                        std::nullopt,
                        std::move(pair.host),
                        pair.peer_addr,
                        server,
                        std::move(*guard),
                        77};
  ChildProcesses children;
  auto done = asio::co_spawn(
      h.io, run_server_connection(std::move(start), harness_deps(h), children), asio::use_future);
  EXPECT_EQ(table.size(), 1u);
  ASSERT_TRUE(h.time.wait_for_sleepers(1));
  EXPECT_TRUE(h.registries->live_ids.contains(77));
  signal->evict();
  h.time.advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(h.registries->live_ids.contains(77));
  pair.peer.close();
}

// The port over a real server: subscriptions under its lock, the live-connection table, and
// nothing at all once the server is gone.
TEST(ConnectionRunTest, ServerPortFollowsTheServerAndSkipsWhenItIsGone) {
  auto server = std::make_shared<Server>();
  add_service(*server, std::make_shared<interfaces::FakeService>("audio"));
  ChildProcesses children;
  ServerConnectionPort port(server, children);
  service::ServiceSubscriber subscriber;
  subscriber.id = 5;
  EXPECT_TRUE(port.add_connection(subscriber));
  bool found = false;
  EXPECT_TRUE(
      port.with_services(interfaces::ServerLock::kWrite, [&](interfaces::ServiceMap& services) {
        auto audio = services.find("audio");
        found = audio != services.end();
        if (found) audio->second->subscribe(subscriber);
      }));
  ASSERT_TRUE(found);
  EXPECT_TRUE(server->services.at("audio")->is_subscribed(5));
  EXPECT_EQ(server->connections.count(5), 1u);
  EXPECT_TRUE(port.remove_connection(5));
  EXPECT_FALSE(server->services.at("audio")->is_subscribed(5));
  EXPECT_EQ(server->connections.count(5), 0u);
  server.reset();
  bool ran = false;
  EXPECT_FALSE(port.with_services(interfaces::ServerLock::kRead,
                                  [&](interfaces::ServiceMap&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(port.add_connection(subscriber));
  EXPECT_FALSE(port.remove_connection(5));
}

}  // namespace
}  // namespace libquorvane::server
