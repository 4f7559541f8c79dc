#include "src/ui_cm_interface/cm_client_list.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ui_cm_interface/fake_cm_window.h"

namespace libquorvane::ui_cm_interface {
namespace {

ipc::data::Login login(std::int32_t id, std::string peer_id, bool authorized = false) {
  ipc::data::Login value;
  value.id = id;
  value.peer_id = std::move(peer_id);
  value.name = "peer " + std::to_string(id);
  value.authorized = authorized;
  value.keyboard = true;
  value.privacy_mode = false;
  return value;
}

// One session's channel as its task holds it.
struct Session {
  explicit Session(boost::asio::io_context& io)
      : channel(vqz_common::runtime::make_unbounded_channel<ipc::Data>(io.get_executor())) {}
  vqz_common::runtime::Channel<ipc::Data> channel;
  std::vector<ipc::Data> sent() {
    std::vector<ipc::Data> values;
    while (auto value = channel.receiver.try_receive()) values.push_back(std::move(*value));
    return values;
  }
};

class CmClientListTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  FakeCmWindow window;
  FakeCmConfig config;
  CmClientList clients{window, config};
};

TEST_F(CmClientListTest, LoginAddsOrReplacesAndDropsOnlyTheSamePeersDisconnectedRecord) {
  Session a(io), b(io), c(io), d(io);
  clients.add_connection(login(1, "111"), a.channel.sender);
  clients.add_connection(login(2, "222"), b.channel.sender);
  clients.end_connection(1, false);
  clients.end_connection(2, false);
  ASSERT_TRUE(clients.find(1)->disconnected);

  // A new session of peer 111 drops its disconnected record; 222's stays.
  clients.add_connection(login(3, "111"), c.channel.sender);
  EXPECT_EQ(clients.ids(), (std::vector<std::int32_t>{2, 3}));

  // The same id again replaces the record (fresh state, the new channel) and raises the event
  // again.
  clients.update_voice_call(3, CmVoiceCall::kIncoming);
  clients.add_connection(login(3, "111", true), d.channel.sender);
  const auto replaced = clients.find(3);
  EXPECT_TRUE(replaced->authorized);
  EXPECT_FALSE(replaced->voice_call_incoming);
  clients.send_chat(3, "hi");
  EXPECT_TRUE(c.sent().empty());
  ASSERT_EQ(d.sent(), (std::vector<ipc::Data>{ipc::Data{ipc::data::ChatMessage{"hi"}}}));

  const auto adds = window.calls("addConnection");
  ASSERT_EQ(adds.size(), 4u);
  EXPECT_EQ(adds.back().args.size(), 17u);
  EXPECT_EQ(adds.back(), add_connection_call(*replaced));
  EXPECT_EQ(adds.back().args[0], CmPageValue(std::int32_t{3}));
  EXPECT_EQ(adds.back().args[5], CmPageValue(std::string("111")));
  EXPECT_EQ(adds.back().args[8], CmPageValue(true));
}

TEST_F(CmClientListTest, PermissionSwitchesPassUnlessTheBuiltInSettingIsExactlyN) {
  Session a(io);
  clients.add_connection(login(7, "777"), a.channel.sender);
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  log.take();
  const ipc::Data expected{ipc::data::SwitchPermission{"keyboard", false}};
  for (const std::string setting : {"", "Y", "n", "N "}) {
    config.set_builtin(kPermChangeSetting, setting);
    clients.switch_permission(7, "keyboard", false);
    EXPECT_EQ(a.sent(), (std::vector<ipc::Data>{expected})) << '"' << setting << '"';
  }
  config.set_builtin(kPermChangeSetting, "N");
  clients.switch_permission(7, "keyboard", false);
  EXPECT_TRUE(a.sent().empty());
  EXPECT_TRUE(clients.find(7)->keyboard);
  EXPECT_EQ(vqz_common::log::LogCapture::count(
                log.take(),
                "blocked cm switch_permission by policy, conn_id=7, permission=keyboard, "
                "enabled=false"),
            1u);
}

TEST_F(CmClientListTest, OperationsSendOnTheRecordsChannelAndIgnoreUnknownIds) {
  Session a(io);
  clients.add_connection(login(5, "555"), a.channel.sender);
  clients.authorize(5);
  clients.close(5);
  clients.check_click_time(5);
  for (const std::int32_t unknown : {0, 6, -1}) {
    clients.authorize(unknown);
    clients.send_chat(unknown, "x");
    clients.remove_disconnected(unknown);
  }
  EXPECT_TRUE(clients.find(5)->authorized);
  EXPECT_EQ(a.sent(), (std::vector<ipc::Data>{ipc::Data{ipc::data::Authorize{}},
                                              ipc::Data{ipc::data::Close{}},
                                              ipc::Data{ipc::data::ClickTime{0}}}));
  EXPECT_EQ(clients.click_time(), 0);
  clients.store_click_time(1234567890123);
  EXPECT_EQ(clients.click_time(), 1234567890123);

  // Once the task is gone, a send is a debug line with the source position.
  a.channel.receiver.reset();
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  log.take();
  clients.close(5);
  EXPECT_EQ(vqz_common::log::LogCapture::count(
                log.take(), "sending on a closed channel, libquorvane::ui_cm_interface:src/"),
            1u);
}

TEST_F(CmClientListTest, TheEndOfTheLastRecordEndsTheMainLoopButALoginlessOneNever) {
  Session a(io), b(io);
  clients.end_connection(0, true);
  clients.end_connection(-3, false);
  EXPECT_TRUE(window.calls().empty());
  EXPECT_EQ(window.main_loop_ends(), 0);

  clients.add_connection(login(1, "111"), a.channel.sender);
  clients.add_connection(login(2, "222"), b.channel.sender);
  clients.end_connection(1, true);
  EXPECT_EQ(window.main_loop_ends(), 0);
  // A disconnected record keeps the manager open until the user closes its tab.
  clients.end_connection(2, false);
  EXPECT_EQ(window.main_loop_ends(), 0);
  clients.remove_disconnected(2);
  EXPECT_EQ(clients.size(), 0u);
  EXPECT_EQ(
      window.calls("removeConnection"),
      (std::vector<CmPageCall>{remove_connection_call(1, true), remove_connection_call(2, false)}));
  // A record removed by the user is not marked by its task's later end.
  clients.add_connection(login(4, "444"), a.channel.sender);
  clients.remove_disconnected(4);
  clients.end_connection(4, false);
  EXPECT_FALSE(clients.find(4));
  EXPECT_EQ(window.main_loop_ends(), 1);
}

TEST_F(CmClientListTest, PrivacyAndVoiceCallUpdatesRaiseTheirEventsOnlyForAKnownRecord) {
  Session a(io);
  clients.update_privacy_mode(9, true);
  clients.update_voice_call(9, CmVoiceCall::kStarted);
  EXPECT_TRUE(window.calls().empty());
  clients.add_connection(login(9, "999"), a.channel.sender);
  clients.update_privacy_mode(9, true);
  EXPECT_TRUE(clients.find(9)->privacy_mode);
  EXPECT_EQ(window.calls("addConnection").back().args[16], CmPageValue(true));
  const std::vector<std::pair<CmVoiceCall, std::pair<bool, bool>>> table{
      {CmVoiceCall::kIncoming, {false, true}},
      {CmVoiceCall::kStarted, {true, false}},
      {CmVoiceCall::kClosed, {false, false}}};
  for (const auto& [cause, state] : table) {
    clients.update_voice_call(9, cause);
    const auto record = clients.find(9);
    EXPECT_EQ(record->voice_call_active, state.first);
    EXPECT_EQ(record->voice_call_incoming, state.second);
    EXPECT_EQ(window.calls("updateVoiceCallState").back(),
              update_voice_call_state_call(9, state.first, state.second));
  }
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  log.take();
  clients.quit();
  EXPECT_EQ(clients.size(), 0u);
  EXPECT_EQ(window.main_loop_ends(), 1);
  EXPECT_EQ(vqz_common::log::LogCapture::count(log.take(), "quit cm"), 1u);
}

}  // namespace
}  // namespace libquorvane::ui_cm_interface
