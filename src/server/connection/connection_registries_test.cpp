#include "src/server/connection/connection_registries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "src/server/interfaces/fake_session_registry.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::connection {
namespace {

using vqz_common::runtime::make_unbounded_channel;

vqz::ControlPermissions slot11(std::uint64_t value) {
  vqz::ControlPermissions permissions;
  // Other slots set around it must not count.
  permissions.permissions = (value << 22) | 0x1ull | (0x1ull << 24);
  return permissions;
}

TEST(ControlPermissionsRegistryTest, RemoteModifyAnswer) {
  struct Case {
    std::vector<std::uint64_t> slots;
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {{}, std::nullopt}, {{0}, std::nullopt}, {{3, 0}, std::nullopt},
      {{2}, true},        {{0, 2, 3}, true},   {{1}, false},
      {{2, 1}, false},    {{1, 2}, false},     {{2, 2, 2, 1}, false},
  };
  for (const Case& c : cases) {
    ControlPermissionsRegistry registry;
    ConnectionId id = 1;
    for (std::uint64_t slot : c.slots) registry.add(id++, slot11(slot));
    EXPECT_EQ(registry.remote_modify_allowed(), c.answer) << ::testing::PrintToString(c.slots);
  }
  // Leaving removes the connection's vote.
  ControlPermissionsRegistry registry;
  registry.add(1, slot11(2));
  registry.add(2, slot11(1));
  registry.add(2, slot11(1));
  EXPECT_EQ(registry.remote_modify_allowed(), false);
  registry.remove(2);
  EXPECT_FALSE(registry.contains(2));
  EXPECT_EQ(registry.remote_modify_allowed(), true);
  registry.remove(1);
  EXPECT_EQ(registry.remote_modify_allowed(), std::nullopt);
}

TEST(LiveConnectionIdsTest, RemoveTakesEveryOccurrence) {
  LiveConnectionIds ids;
  ids.add(4);
  ids.add(5);
  ids.add(4);
  ids.remove(4);
  EXPECT_EQ(ids.ids(), (std::vector<ConnectionId>{5}));
  ids.remove(9);
  EXPECT_TRUE(ids.contains(5));
}

// The IPC layer's view: the remote-modification answer from the permissions, the end of every
// session handed to the session registry, whose Close reaches each registered channel.
TEST(ConnectionSessionRegistryTest, AnswersFromPermissionsAndEndsThroughTheRegistry) {
  boost::asio::io_context io;
  auto registry = std::make_shared<interfaces::FakeSessionRegistry>();
  ControlPermissionsRegistry permissions;
  ConnectionSessionRegistry sessions(registry, permissions);
  auto a = make_unbounded_channel<ipc::Data>(io.get_executor());
  registry->register_session(1, a.sender);
  EXPECT_EQ(sessions.remote_modify_state(), std::nullopt);
  permissions.add(2, slot11(2));
  EXPECT_EQ(sessions.remote_modify_state(), true);
  sessions.end_all_sessions();
  EXPECT_EQ(registry->ends(), 1);
  EXPECT_EQ(a.receiver.try_receive(), ipc::Data{ipc::data::Close{}});
  // Without a registry there is nothing to end.
  ConnectionSessionRegistry(nullptr, permissions).end_all_sessions();
}

// Connections come and go on several threads while the IPC layer asks: nothing is lost from
// the others' entries, and the lists are empty at the end.
TEST(ConnectionSessionRegistryTest, ManyThreadsJoinLeaveAndAsk) {
  LiveConnectionIds ids;
  ControlPermissionsRegistry permissions;
  ConnectionSessionRegistry sessions(nullptr, permissions);
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) {
      (void)sessions.session_count();
      (void)sessions.remote_modify_state();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const ConnectionId id = t * kRounds + i;
        ids.add(id);
        permissions.add(id, slot11(static_cast<std::uint64_t>(i % 4)));
        ASSERT_TRUE(ids.contains(id));
        ASSERT_TRUE(permissions.contains(id));
        permissions.remove(id);
        ids.remove(id);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  stop = true;
  asker.join();
  EXPECT_TRUE(ids.ids().empty());
  EXPECT_EQ(permissions.size(), 0u);
  EXPECT_EQ(sessions.remote_modify_state(), std::nullopt);
}

// The IPC side's registry over the server's lists reads those very lists. The session count is
// the authenticated connections': one that is registered but still logging in is not counted.
TEST(ConnectionRegistriesTest, SessionRegistryReadsTheServersLists) {
  boost::asio::io_context io;
  ConnectionRegistries registries;
  auto registry = std::make_shared<interfaces::FakeSessionRegistry>();
  ConnectionSessionRegistry sessions(registries, registry);
  auto channel = make_unbounded_channel<ipc::Data>(io.get_executor());
  registry->register_session(5, channel.sender);
  registry->register_session(6, channel.sender);
  EXPECT_EQ(sessions.session_count(), 0u);
  raii::AuthedConn authed;
  authed.conn_id = 6;
  registries.authed_conns.lock().conns.push_back(std::move(authed));
  EXPECT_EQ(sessions.session_count(), 1u);
  registries.authed_conns.lock().conns.clear();
  registries.control_permissions.add(77, slot11(1));
  EXPECT_EQ(sessions.remote_modify_state(), false);
  registries.control_permissions.remove(77);
  EXPECT_EQ(sessions.remote_modify_state(), std::nullopt);
}

// The IPC endpoint's terminal count: the terminal services plus the shells still to be reaped.
TEST(ConnectionSessionRegistryTest, TerminalSessionCountIsTheTerminalServices) {
  ConnectionRegistries registries;
  terminal_service::TerminalHost host;
  ConnectionSessionRegistry registry(registries, nullptr, &host);
  EXPECT_EQ(ConnectionSessionRegistry(registries, nullptr).terminal_session_count(), 0u);
  const std::size_t before = registry.terminal_session_count();
  for (const char* id : {"count-a", "count-b", "count-c"}) {
    ASSERT_TRUE(terminal_service::terminal_service_get_or_create(host, id, false).has_value());
  }
  EXPECT_EQ(registry.terminal_session_count(), before + 3);
  for (const char* id : {"count-a", "count-b", "count-c"}) {
    terminal_service::terminal_service_remove(host, id);
  }
  EXPECT_EQ(registry.terminal_session_count(), before);
}

}  // namespace
}  // namespace libquorvane::server::connection
