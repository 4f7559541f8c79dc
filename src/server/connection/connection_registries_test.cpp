#include "src/server/connection/connection_registries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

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

// The IPC layer's view: ending all sessions queues one Close on every command channel, and a
// removed connection's channel closes.
TEST(ConnectionSessionRegistryTest, CountsAndClosesEverySession) {
  boost::asio::io_context io;
  CommandSenders senders;
  ControlPermissionsRegistry permissions;
  ConnectionSessionRegistry sessions(senders, permissions);
  auto a = make_unbounded_channel<ipc::Data>(io.get_executor());
  auto b = make_unbounded_channel<ipc::Data>(io.get_executor());
  senders.add(1, a.sender);
  senders.add(2, b.sender);
  a.sender.reset();
  EXPECT_EQ(sessions.remote_modify_state(), std::nullopt);
  permissions.add(2, slot11(2));
  EXPECT_EQ(sessions.remote_modify_state(), true);

  sessions.end_all_sessions();
  EXPECT_EQ(a.receiver.try_receive(), ipc::Data{ipc::data::Close{}});
  EXPECT_EQ(b.receiver.try_receive(), ipc::Data{ipc::data::Close{}});
  EXPECT_FALSE(a.receiver.try_receive());

  EXPECT_TRUE(senders.send_to(2, ipc::Data{ipc::data::CmWindowClosed{}}));
  EXPECT_EQ(b.receiver.try_receive(), ipc::Data{ipc::data::CmWindowClosed{}});
  EXPECT_FALSE(senders.send_to(3, ipc::Data{ipc::data::Close{}}));

  senders.remove(1);
  EXPECT_TRUE(a.receiver.closed());
  EXPECT_FALSE(b.receiver.closed());
  // A loop that is gone takes nothing, and ending all sessions goes on past it.
  b.receiver.reset();
  EXPECT_EQ(senders.send_to_all(ipc::Data{ipc::data::Close{}}), 0u);
  EXPECT_FALSE(senders.send_to(2, ipc::Data{ipc::data::Close{}}));
}

// Connections come and go on several threads while the IPC layer asks and ends sessions: every
// Close reaches a channel that was registered, nothing is lost from the others' entries, and
// the lists are empty at the end.
TEST(ConnectionSessionRegistryTest, ManyThreadsJoinLeaveAndAsk) {
  boost::asio::io_context io;
  LiveConnectionIds ids;
  CommandSenders senders;
  ControlPermissionsRegistry permissions;
  ConnectionSessionRegistry sessions(senders, permissions);
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<long> closes{0};
  std::thread asker([&] {
    while (!stop.load()) {
      (void)sessions.session_count();
      (void)sessions.remote_modify_state();
      sessions.end_all_sessions();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const ConnectionId id = t * kRounds + i;
        auto channel = make_unbounded_channel<ipc::Data>(io.get_executor());
        ids.add(id);
        permissions.add(id, slot11(static_cast<std::uint64_t>(i % 4)));
        senders.add(id, channel.sender);
        ASSERT_TRUE(ids.contains(id));
        ASSERT_TRUE(senders.contains(id));
        senders.remove(id);
        permissions.remove(id);
        ids.remove(id);
        channel.sender.reset();
        while (auto value = channel.receiver.try_receive()) {
          ASSERT_EQ(*value, ipc::Data{ipc::data::Close{}});
          ++closes;
        }
        ASSERT_TRUE(channel.receiver.closed());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  stop = true;
  asker.join();
  EXPECT_TRUE(ids.ids().empty());
  EXPECT_EQ(senders.size(), 0u);
  EXPECT_EQ(permissions.size(), 0u);
  EXPECT_EQ(sessions.remote_modify_state(), std::nullopt);
}

// The IPC side's registry over the server's lists reads those very lists. The session count is
// the authenticated connections': one that is registered but still logging in is not counted.
TEST(ConnectionRegistriesTest, SessionRegistryReadsTheServersLists) {
  boost::asio::io_context io;
  ConnectionRegistries registries;
  ConnectionSessionRegistry sessions(registries);
  auto channel = make_unbounded_channel<ipc::Data>(io.get_executor());
  registries.command_senders.add(5, channel.sender);
  registries.command_senders.add(6, channel.sender);
  EXPECT_EQ(sessions.session_count(), 0u);
  registries.authed_conns.lock().conns.push_back(raii::AuthedConn{.conn_id = 6});
  EXPECT_EQ(sessions.session_count(), 1u);
  registries.authed_conns.lock().conns.clear();
  registries.command_senders.remove(5);
  registries.command_senders.remove(6);
  registries.control_permissions.add(77, slot11(1));
  EXPECT_EQ(sessions.remote_modify_state(), false);
  registries.control_permissions.remove(77);
  EXPECT_EQ(sessions.remote_modify_state(), std::nullopt);
}

// The IPC endpoint's terminal count: the terminal services plus the shells still to be reaped.
TEST(ConnectionSessionRegistryTest, TerminalSessionCountIsTheTerminalServices) {
  ConnectionRegistries registries;
  terminal_service::TerminalHost host;
  ConnectionSessionRegistry registry(registries, &host);
  EXPECT_EQ(ConnectionSessionRegistry(registries).terminal_session_count(), 0u);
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
