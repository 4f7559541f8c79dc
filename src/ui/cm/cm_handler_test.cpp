#include "src/ui/cm/cm_handler.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ui/fake_engine.h"
#include "src/ui/window_start.h"
#include "src/ui_cm_interface/fake_cm_window.h"

namespace libquorvane::ui::cm {
namespace {

namespace uci = ui_cm_interface;

class GermanInputs final : public ui_interface::TranslationInputs {
 public:
  std::string lang_option() override { return "de"; }
  std::string app_name() override { return "Pelvantor"; }
  std::optional<std::string> environment(const char*) override { return std::nullopt; }
};

// The handler as the window start of "--cm" attaches it, over a client list that raises its
// events into the handler's own slot, with one session whose channel the test reads.
class CmHandlerTest : public ::testing::Test {
 protected:
  CmHandlerTest()
      : engine(RecordingEngine::reset()),
        api(engine.api()),
        slot(std::make_shared<CmPageSlot>(api)),
        clients(*slot, config),
        translator(inputs),
        ui_state(ui_interface::OptionMap{{"approve-mode", "password"}}),
        session(vqz_common::runtime::make_unbounded_channel<ipc::Data>(io.get_executor())) {
    hide.set(true);
    config.set_builtin("hide-elevate-button-in-accept-window", "Y");
    ipc::data::Login login;
    login.id = 7;
    login.peer_id = "123456789";
    login.name = "Peer";
    clients.add_connection(login, session.sender);
  }
  ~CmHandlerTest() override { engine.close(); }

  std::vector<ipc::Data> sent() {
    std::vector<ipc::Data> values;
    while (auto v = session.receiver.try_receive()) values.push_back(std::move(*v));
    return values;
  }
  // The page's call of `name`; the answer's debug text ("error: ..." for an error value).
  std::string call(const std::string& name, std::vector<qv_value*> args = {}) {
    auto [handled, text] = engine.script_call(name, args);
    EXPECT_EQ(handled, QV_HANDLED) << name;
    return text;
  }
  qv_value* i(std::int32_t v) { return api->value_int(v); }
  qv_value* s(std::string_view v) { return api->value_text(v.data(), v.size()); }
  qv_value* b(bool v) { return api->value_bool(v); }

  RecordingEngine& engine;
  const qv_engine_api* api;
  std::shared_ptr<CmPageSlot> slot;
  uci::FakeCmConfig config;
  uci::CmClientList clients;
  GermanInputs inputs;
  ui_interface::Translator translator;
  ui_interface::UiState ui_state;
  CmHideFlag hide;
  boost::asio::io_context io;
  vqz_common::runtime::Channel<ipc::Data> session;
};

TEST_F(CmHandlerTest, MethodsAnswerAndForwardToTheClientList) {
  // The page asks the window's host for its behaviour, as the window start of "--cm" offers it.
  WindowRoles roles;
  roles.embedded = [](std::string_view) { return std::optional<std::string>("x"); };
  roles.connection_manager_handler = [&] {
    return make_cm_handler(
        api, slot,
        CmHandlerDeps{clients, translator, ui_state, hide, "data:image/png;base64,AAAA"});
  };
  roles.hide_connection_manager = [&] { return hide.get(); };
  std::vector<std::pair<std::string, std::string>> answers;
  engine.on_main_loop = [&] {
    ASSERT_TRUE(engine.attach_behavior(kBehavior));
    const std::vector<std::pair<std::string, std::vector<qv_value*>>> calls = {
        {"t", {s("Accept")}},
        {"hide_cm", {}},
        {"get_icon", {}},
        {"get_option", {s("approve-mode")}},
        {"get_option", {s("no-such-option")}},
        {"can_elevate", {}},
        {"get_click_time", {}},
        {"get_builtin_option", {s("hide-elevate-button-in-accept-window")}},
        {"get_builtin_option", {s("enable-perm-change-in-accept-window")}},
        {"get_supported_privacy_mode_impls", {}},
        {"elevate_portable", {i(7)}},
        {"authorize", {i(7)}},
        {"send_msg", {i(7), s("hallo <b>")}},
        {"switch_permission", {i(7), s("clipboard"), b(false)}},
        {"check_click_time", {i(7)}},
        {"close", {i(7)}},
        // Ids without a record change nothing.
        {"authorize", {i(99)}},
        {"send_msg", {i(-1), s("x")}},
        {"remove_disconnected_connection", {i(99)}},
    };
    for (auto [name, args] : calls) answers.emplace_back(name, call(name, args));
    EXPECT_EQ(engine.script_call("no_such_method", {}).first, QV_NOT_HANDLED);
  };
  EXPECT_EQ(window_start(api, {"--cm"}, roles), 0);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"t", "\"Akzeptieren\""},
      {"hide_cm", "true"},
      {"get_icon", "\"data:image/png;base64,AAAA\""},
      {"get_option", "\"password\""},
      {"get_option", "\"\""},
      {"can_elevate", "false"},
      {"get_click_time", "0"},
      {"get_builtin_option", "\"Y\""},
      {"get_builtin_option", "\"\""},
      {"get_supported_privacy_mode_impls", "\"[]\""},
      {"elevate_portable", "undefined"},
      {"authorize", "undefined"},
      {"send_msg", "undefined"},
      {"switch_permission", "undefined"},
      {"check_click_time", "undefined"},
      {"close", "undefined"},
      {"authorize", "undefined"},
      {"send_msg", "undefined"},
      {"remove_disconnected_connection", "undefined"},
  };
  EXPECT_EQ(answers, want);
  EXPECT_EQ(sent(),
            (std::vector<ipc::Data>{
                ipc::Data{ipc::data::Authorize{}}, ipc::Data{ipc::data::ChatMessage{"hallo <b>"}},
                ipc::Data{ipc::data::SwitchPermission{"clipboard", false}},
                ipc::Data{ipc::data::ClickTime{0}}, ipc::Data{ipc::data::Close{}}}));
  EXPECT_TRUE(clients.find(7)->authorized);
}

TEST_F(CmHandlerTest, ArgumentErrorsByTheCallingConvention) {
  auto handler = make_cm_handler(api, slot, CmHandlerDeps{clients, translator, ui_state, hide, ""});
  EXPECT_EQ(handler->subscription(), 0x700u);
  struct Case {
    std::string name;
    std::vector<qv_value*> args;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"elevate_portable",
                   {s("7")},
                   "elevate_portable error: invalid type of 0 argument (i32 expected, \"7\" "
                   "provided)."});
  cases.push_back({"switch_permission",
                   {i(7), s("keyboard")},
                   "switch_permission error: 2 of 3 arguments provided."});
  cases.push_back({"switch_permission",
                   {i(7), i(1), b(true)},
                   "switch_permission error: invalid type of 1 argument (String expected, 1 "
                   "provided)."});
  cases.push_back({"switch_permission",
                   {i(7), s("audio"), i(1)},
                   "switch_permission error: invalid type of 2 argument (bool expected, 1 "
                   "provided)."});
  cases.push_back({"close", {}, "close error: 0 of 1 arguments provided."});
  cases.push_back({"quit", {i(1)}, "quit error: 1 of 0 arguments provided."});
  cases.push_back({"send_msg",
                   {i(7), b(true)},
                   "send_msg error: invalid type of 1 argument (String expected, true provided)."});
  cases.push_back(
      {"t", {i(3)}, "t error: invalid type of 0 argument (String expected, 3 provided)."});
  cases.push_back({"authorize",
                   {api->value_float(1.5)},
                   "authorize error: invalid type of 0 argument (i32 expected, 1.5 provided)."});
  for (Case& c : cases) {
    qv_value* result = nullptr;
    ASSERT_EQ(handler->script_call(nullptr, c.name, c.args.size(), c.args.data(), &result),
              QV_HANDLED)
        << c.name;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(api->value_kind(result), QV_ERROR) << c.name;
    const char* t = nullptr;
    size_t n = 0;
    api->value_get_text(result, &t, &n);
    EXPECT_EQ(std::string(t, n), c.error);
    api->value_release(result);
    for (qv_value* a : c.args) api->value_release(a);
  }
  // None of them ran: nothing was sent and the record is unchanged.
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(clients.find(7)->authorized);
}

TEST_F(CmHandlerTest, TheSlotRaisesEventsOnceAttachedAndQuitsOnTheLoopsThread) {
  // Before a page element is attached the events are dropped.
  clients.call_page(uci::show_elevation_call(true));
  auto element_calls = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : engine.calls())
      if (line.rfind("element_call", 0) == 0) lines.push_back(line);
    return lines;
  };
  EXPECT_TRUE(element_calls().empty());
  EXPECT_FALSE(slot->attached());

  auto handler = make_cm_handler(api, slot, CmHandlerDeps{clients, translator, ui_state, hide, ""});
  qv_element* body = reinterpret_cast<qv_element*>(0x10);
  handler->attached(body);
  EXPECT_TRUE(slot->attached());
  // A chat text from the peer reaches the page as an engine string, whatever it holds.
  clients.call_page(uci::new_message_call(7, "<img src=x onerror=alert(1)>"));
  clients.end_connection(7, false);
  EXPECT_EQ(element_calls(), (std::vector<std::string>{
                                 R"(element_call newMessage [7,"<img src=x onerror=alert(1)>"] it)",
                                 "element_call removeConnection [7,false] ib"}));

  // The last record's end asks for the end of the loop; the quit waits for the loop's thread.
  clients.remove_disconnected(7);
  ipc::data::Login login;
  login.id = 8;
  clients.add_connection(login, session.sender);
  clients.end_connection(8, true);
  auto quits = [&] {
    const auto lines = engine.calls();
    return std::count(lines.begin(), lines.end(), "quit_main_loop");
  };
  const auto before = quits();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(quits(), before + 1);
}

}  // namespace
}  // namespace libquorvane::ui::cm
