#include "src/internal_relay/relay_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace libquorvane::internal_relay {
namespace {

using vqz_common::runtime::make_unbounded_channel;

const ipc::Data kClose{ipc::data::Close{}};

std::string id_text(const std::string& why) {
  return "Der Kennungsserver " + id_server_address() + " ist nicht verbunden. Ursache: " + why;
}
std::string relay_text(const std::string& why) {
  return "Die Verbindung über den Relay-Server " + relay_server_address() +
         " ist fehlgeschlagen. Ursache: " + why;
}

struct RelayStateTest : ::testing::Test {
  rendezvous_mediator::MediatorState mediator;
  server::RelayState relay_record;
  RelayState state{mediator, relay_record};
};

// The ID server's error hides the relay's; once the registration succeeds again the relay's
// shows; with neither the answer is empty. The writers land in the records the server reads.
TEST_F(RelayStateTest, TheConnectionErrorsPrecedence) {
  struct Step {
    std::optional<std::string> rendezvous;  // none: left as it is
    std::optional<std::string> relay;
    std::string answer;
  };
  const std::string not_utf8 = "Ursache \xff\xfe";
  const Step steps[] = {
      {"", "", ""},
      {"timeout", "refused", id_text("timeout")},
      // The next successful registration.
      {"", std::nullopt, relay_text("refused")},
      {rendezvous_mediator::kNotDeployedText, std::nullopt,
       id_text(rendezvous_mediator::kNotDeployedText)},
      {"", "", ""},
      {std::nullopt, not_utf8, relay_text(not_utf8)},
      {std::nullopt, "", ""},
  };
  for (const Step& step : steps) {
    if (step.rendezvous) state.set_connection_error(*step.rendezvous);
    if (step.relay) state.set_relay_error(*step.relay);
    SCOPED_TRACE(mediator.connection_error() + "|" + relay_record.server_state_text());
    EXPECT_EQ(state.connection_error_text(), step.answer);
  }
  state.set_connection_error("x");
  EXPECT_EQ(mediator.connection_error(), "x");
  state.set_relay_error("y");
  EXPECT_EQ(relay_record.server_state_text(), "y");
}

// Writers on several threads while a reader composes: every answer is one of the forms of the
// texts written, and the two locks taken in one order never deadlock.
TEST_F(RelayStateTest, ComposesWhileBothAreWritten) {
  std::atomic<bool> stop{false};
  std::thread rendezvous_writer([&] {
    for (int i = 0; !stop.load(); ++i) state.set_connection_error(i % 2 ? "timeout" : "");
  });
  std::thread relay_writer([&] {
    for (int i = 0; !stop.load(); ++i) relay_record.set_server_state_text(i % 3 ? "refused" : "");
  });
  const std::string forms[] = {"", id_text("timeout"), relay_text("refused")};
  for (int i = 0; i < 20000; ++i) {
    const std::string answer = state.connection_error_text();
    ASSERT_TRUE(answer == forms[0] || answer == forms[1] || answer == forms[2]) << answer;
  }
  stop = true;
  rendezvous_writer.join();
  relay_writer.join();
}

// The built-in addresses carry their default ports, so the error names host and port.
TEST(RelayAddressesTest, BuiltInAddressesHaveTheirPorts) {
  EXPECT_TRUE(id_server_address().ends_with(":21116")) << id_server_address();
  const std::string relay = relay_server_address();
  EXPECT_EQ(relay.rfind(server::builtin_relay_endpoint(), 0), 0u) << relay;
  EXPECT_NE(relay.find(':'), std::string::npos) << relay;
}

// Each answer of the status poll replaces the text, so an empty one clears it.
TEST(MainWindowErrorTest, EachAnswerReplacesTheText) {
  set_main_window_error("Der Kennungsserver a:1 ist nicht verbunden. Ursache: x");
  EXPECT_EQ(main_window_error(), "Der Kennungsserver a:1 ist nicht verbunden. Ursache: x");
  set_main_window_error("");
  EXPECT_EQ(main_window_error(), "");
}

// "get_error" runs its own checks only while the server reports no connection error.
TEST(MainWindowErrorTest, TheServersErrorComesBeforeTheOwnChecks) {
  int checks = 0;
  const auto own = [&checks] {
    ++checks;
    return std::string("Wayland wird nicht unterstützt.");
  };
  set_main_window_error("Der Kennungsserver a:1 ist nicht verbunden. Ursache: x");
  EXPECT_EQ(main_window_error_or(own), "Der Kennungsserver a:1 ist nicht verbunden. Ursache: x");
  EXPECT_EQ(checks, 0);
  set_main_window_error("");
  EXPECT_EQ(main_window_error_or(own), "Wayland wird nicht unterstützt.");
  EXPECT_EQ(checks, 1);
}

// An id registered twice leaves with both entries, an unknown id changes nothing, a channel
// whose connection is gone is passed over, and the channel closes once the connection drops its
// own sender too.
TEST(SessionRegistryTest, RegisterUnregisterAndEnd) {
  boost::asio::io_context io;
  SessionRegistry registry;
  registry.end_all_sessions();  // nothing registered: nothing happens
  auto first = make_unbounded_channel<ipc::Data>(io.get_executor());
  auto gone = make_unbounded_channel<ipc::Data>(io.get_executor());
  auto last = make_unbounded_channel<ipc::Data>(io.get_executor());
  registry.register_session(1, first.sender);
  registry.register_session(2, gone.sender);
  registry.register_session(1, first.sender);
  registry.register_session(3, last.sender);
  gone.receiver.reset();

  registry.end_all_sessions();
  EXPECT_EQ(first.receiver.try_receive(), kClose);
  EXPECT_EQ(first.receiver.try_receive(), kClose);
  EXPECT_EQ(last.receiver.try_receive(), kClose);
  EXPECT_EQ(registry.size(), 4u);  // the entries stay

  registry.unregister_session(9);
  EXPECT_EQ(registry.size(), 4u);
  registry.unregister_session(1);
  EXPECT_FALSE(registry.contains(1));
  EXPECT_TRUE(registry.contains(2));
  EXPECT_TRUE(registry.contains(3));
  EXPECT_FALSE(first.receiver.closed());  // the connection's own sender keeps it open
  first.sender.reset();
  EXPECT_TRUE(first.receiver.closed());
  registry.unregister_session(1);  // the second call at teardown finds nothing
  EXPECT_EQ(registry.size(), 2u);
}

// Connections register and leave on several threads while others end every session: each Close
// reaches a channel that was registered, nothing is lost from the others' entries, and the
// registry is empty at the end.
TEST(SessionRegistryTest, ManyThreadsRegisterLeaveAndEnd) {
  boost::asio::io_context io;
  SessionRegistry registry;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> enders;
  for (int e = 0; e < 2; ++e) {
    enders.emplace_back([&] {
      while (!stop.load()) registry.end_all_sessions();
    });
  }
  std::atomic<long> closes{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::int32_t id = t * kRounds + i;
        auto channel = make_unbounded_channel<ipc::Data>(io.get_executor());
        registry.register_session(id, channel.sender);
        ASSERT_TRUE(registry.contains(id));
        registry.unregister_session(id);
        ASSERT_FALSE(registry.contains(id));
        channel.sender.reset();
        while (auto value = channel.receiver.try_receive()) {
          ASSERT_EQ(*value, kClose);
          ++closes;
        }
        ASSERT_TRUE(channel.receiver.closed());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  stop = true;
  for (auto& ender : enders) ender.join();
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace libquorvane::internal_relay
