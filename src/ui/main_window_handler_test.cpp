// ctest-label: integration
#include "src/ui/main_window_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/lan_peers.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ui/fake_engine.h"
#include "src/ui_interface/identity.h"
#include "src/ui_interface/status_loop.h"
#include "src/ui_interface/translations.h"

namespace libquorvane::ui {
namespace {

namespace cfg = vqz_common::config;
namespace ui_if = libquorvane::ui_interface;
using vqz_common::log::LogCapture;

class FixedInputs final : public ui_if::TranslationInputs {
 public:
  std::string lang_option() override { return "de"; }
  std::string app_name() override { return "Pelvantor"; }
  std::optional<std::string> environment(const char*) override { return std::nullopt; }
};

class RecordingPlatform final : public MainWindowPlatform {
 public:
  bool is_root() override { return false; }
  std::optional<std::string> current_desktop() override { return desktop; }
  std::string display_server() override { return "wayland"; }
  bool is_login_wayland() override { return false; }
  std::string start_error() override { return ""; }
  bool support_remove_wallpaper() override { return false; }
  std::vector<std::pair<std::string, std::string>> sound_inputs() override {
    return {{"mic0", "Mikrofon"}, {"mic1", "Headset"}};
  }
  std::string video_save_directory() override { return "/home/u/Videos"; }
  bool file_exists(const std::string& path) override { return path == existing; }
  base::Result<void> start_detached(const std::vector<std::string>& args) override {
    started.push_back(args);
    if (args[0] == "xdg-open") return base::make_error("No such file or directory");
    return {};
  }
  void release_pressed_keys() override { ++releases; }

  std::optional<std::string> desktop = "XFCE";
  std::string existing;
  std::vector<std::vector<std::string>> started;
  int releases = 0;
};

// Notes what the options part is asked.
class RecordingOptions final : public MainWindowOptions {
 public:
  std::string get_option(const std::string& k) override { return "opt:" + k; }
  void set_option(const std::string& k, const std::string& v) override {
    note("set " + k + "=" + v);
  }
  std::map<std::string, std::string> get_options() override { return {{"a", "1"}, {"b", "2"}}; }
  void set_options(std::map<std::string, std::string> o) override {
    std::string s = "set_options";
    for (auto& [k, v] : o) s += " " + k + "=" + v;
    note(s);
  }
  std::string get_local_option(const std::string&) override { return ""; }
  void set_local_option(const std::string&, const std::string&) override {}
  std::string get_builtin_option(const std::string&) override { return ""; }
  bool is_option_fixed(const std::string&) override { return false; }
  std::string get_peer_option(const std::string&, const std::string&) override { return ""; }
  void set_peer_option(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> get_socks() override { return {}; }
  void set_socks(const std::string&, const std::string&, const std::string&) override {}
  std::string test_if_valid_server(const std::string& host, bool proxy) override {
    note("test " + host + (proxy ? " proxy" : " direct"));
    return host == "bad" ? "failed to lookup address information" : "";
  }
  bool is_disable_ab() override { return false; }
  bool is_disable_account() override { return false; }
  bool is_disable_settings() override { return false; }
  bool is_disable_installation() override { return false; }
  bool is_custom_client() override { return false; }
  bool is_outgoing_only() override { return false; }
  bool is_incoming_only() override { return false; }
  void note(std::string s) { notes.push_back(std::move(s)); }
  std::vector<std::string> notes;
};

class SilentSecondFactor final : public SecondFactorSetup {
 public:
  bool verify(const std::string&) override { return false; }
  std::string generate() override { return ""; }
  std::string image_source(const std::string&) override { return ""; }
  bool has_valid() override { return false; }
};

class NoIdChange final : public ui_if::IdChangeEnvironment {
 public:
  std::string machine_id() override { return ""; }
  boost::asio::awaitable<std::vector<std::string>> rendezvous_servers() override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<void> store_id(std::string) override { co_return; }
};

class MainWindowHandlerTest : public ::testing::Test {
 protected:
  MainWindowHandlerTest()
      : engine_(RecordingEngine::reset()),
        translator_(inputs_),
        requests_(state_, ui_if::neutral_server_notices(), base::system_clock(), "_none"),
        jobs_(job_status_, id_change_, connector_,
              [](const std::string&, const std::string&, const std::string&) {
                return base::Result<std::string>("");
              }) {
    MainWindowPeersDeps peer_deps;
    peer_deps.children = &children_;
    peer_deps.spawn = [this](const std::vector<std::string>& args) -> base::Result<pid_t> {
      spawned_.push_back(args);
      auto pid = base::spawn_process({"sleep", "30"});
      if (pid) pids_.push_back(*pid);
      return pid;
    };
    peer_deps.local_addresses = [] {
      return std::vector<boost::asio::ip::address_v4>{
          boost::asio::ip::make_address_v4("127.0.0.1")};
    };
    peers_ = std::make_unique<MainWindowPeers>(std::move(peer_deps));
    auto& deps = deps_;
    deps.translator = &translator_;
    deps.state = &state_;
    deps.requests = &requests_;
    deps.jobs = &jobs_;
    deps.peers = peers_.get();
    deps.options = &options_;
    deps.install = &install_;
    deps.platform = &platform_;
    deps.second_factor = &second_factor_;
    deps.icon_png = "\x89PNG";
    deps.keys_released = &keys_released_;
    dispatcher_ = std::make_unique<Dispatcher>(api(), main_window_methods(api(), deps));
  }
  ~MainWindowHandlerTest() override {
    jobs_.wait_all();
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const qv_engine_api* api() const { return engine_.api(); }

  // The page's call: handled or not, and the result's debug text.
  std::pair<int, std::string> call(const std::string& name, std::vector<qv_value*> args = {}) {
    qv_value* result = nullptr;
    const int handled = dispatcher_->call(name, args.size(), args.data(), &result);
    for (auto* a : args) api()->value_release(a);
    std::string text;
    if (result) {
      text = debug_text(api(), result);
      api()->value_release(result);
    }
    return {handled, text};
  }
  std::string answer(const std::string& name, std::vector<qv_value*> args = {}) {
    return call(name, std::move(args)).second;
  }
  qv_value* s(std::string_view t) { return api()->value_text(t.data(), t.size()); }
  qv_value* i(int32_t v) { return api()->value_int(v); }
  qv_value* b(bool v) { return api()->value_bool(v); }
  static std::string quoted(const std::string& t) { return nlohmann::json(t).dump(); }

  ipc::testing::IpcConfigFixture fixture_;
  RecordingEngine& engine_;
  FixedInputs inputs_;
  ui_if::Translator translator_;
  ui_if::UiState state_;
  ui_if::UiRequestChannel requests_;
  ui_if::AsyncJobStatus job_status_;
  NoIdChange id_change_;
  vqz_common::transport::Connector connector_;
  ui_if::BackgroundJobs jobs_;
  ui_if::SessionChildren children_;
  std::unique_ptr<MainWindowPeers> peers_;
  RecordingOptions options_;
  UnbuiltMainWindowInstall install_;
  RecordingPlatform platform_;
  SilentSecondFactor second_factor_;
  std::atomic<bool> keys_released_{false};
  MainWindowHandlerDeps deps_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::vector<std::string>> spawned_;
  std::vector<pid_t> pids_;
};

// Every method of the page's index, with its declared argument count: a call with one argument
// too many names the method and both counts and runs nothing.
TEST_F(MainWindowHandlerTest, EveryMethodAnswersByNameWithItsDeclaredCount) {
  const std::vector<std::pair<std::string, int>> index = {
      {"t", 1},
      {"get_icon", 0},
      {"get_version", 0},
      {"get_app_name", 0},
      {"get_license", 0},
      {"get_software_ext", 0},
      {"is_release", 0},
      {"is_root", 0},
      {"is_xfce", 0},
      {"current_is_wayland", 0},
      {"is_login_wayland", 0},
      {"get_error", 0},
      {"support_remove_wallpaper", 0},
      {"has_vram", 0},
      {"has_hwcodec", 0},
      {"check_hwcodec", 0},
      {"is_share_rdp", 0},
      {"set_share_rdp", 1},
      {"is_can_screen_recording", 1},
      {"is_process_trusted", 1},
      {"is_installed_daemon", 1},
      {"verify_login", 2},
      {"get_supported_privacy_mode_impls", 0},
      {"get_langs", 0},
      {"get_sound_inputs", 0},
      {"video_save_directory", 1},
      {"open_url", 1},
      {"get_size", 0},
      {"closing", 4},
      {"get_id", 0},
      {"change_id", 1},
      {"is_ok_change_id", 0},
      {"get_async_job_status", 0},
      {"post_request", 3},
      {"get_uuid", 0},
      {"get_fingerprint", 0},
      {"temporary_password", 0},
      {"update_temporary_password", 0},
      {"set_permanent_password", 1},
      {"set_internal_password", 1},
      {"is_permanent_password_set", 0},
      {"is_local_permanent_password_set", 0},
      {"get_connect_status", 0},
      {"get_mouse_time", 0},
      {"check_mouse_time", 0},
      {"get_api_server", 0},
      {"using_public_server", 0},
      {"is_remote_modify_enabled_by_control_permissions", 0},
      {"verify2fa", 1},
      {"generate2fa", 0},
      {"generate_2fa_img_src", 1},
      {"has_valid_2fa", 0},
      {"get_login_device_info", 0},
      {"get_option", 1},
      {"set_option", 2},
      {"get_options", 0},
      {"set_options", 1},
      {"get_local_option", 1},
      {"set_local_option", 2},
      {"get_builtin_option", 1},
      {"is_option_fixed", 1},
      {"get_peer_option", 2},
      {"set_peer_option", 3},
      {"get_socks", 0},
      {"set_socks", 3},
      {"test_if_valid_server", 2},
      {"is_disable_ab", 0},
      {"is_disable_account", 0},
      {"is_disable_settings", 0},
      {"is_disable_installation", 0},
      {"is_custom_client", 0},
      {"is_outgoing_only", 0},
      {"is_incoming_only", 0},
      {"get_peer", 1},
      {"get_fav", 0},
      {"store_fav", 1},
      {"get_recent_sessions", 0},
      {"recent_sessions_updated", 0},
      {"remove_peer", 1},
      {"forget_password", 1},
      {"peer_has_password", 1},
      {"get_lan_peers", 0},
      {"discover", 0},
      {"remove_discovered", 1},
      {"send_wol", 1},
      {"new_remote", 3},
      {"set_remote_id", 1},
      {"get_remote_id", 0},
      {"handle_relay_id", 1},
      {"install_me", 2},
      {"install_path", 0},
      {"install_options", 0},
      {"goto_install", 0},
      {"update_me", 1},
      {"run_without_install", 0},
      {"show_run_without_install", 0},
      {"is_installed", 0},
      {"create_shortcut", 1},
      {"get_software_store_path", 0},
      {"get_software_update_url", 0},
      {"get_new_version", 0},
      {"get_internal_version", 0},
      {"check_internal_update", 0},
      {"start_internal_update", 0},
      {"get_internal_update_status", 0},
      {"get_internal_update_version", 0},
      {"take_internal_update_error", 0},
      {"install_internal_service", 1},
      {"upgrade_internal_service", 0},
      {"uninstall_internal_service", 0},
      {"get_internal_service_result", 0},
      {"get_internal_service_state", 0},
      {"needs_internal_service_upgrade", 0},
      {"is_internal_service_installed", 0},
      {"is_installed_lower_version", 0},
      {"restart_internal_service_ui", 0},
      {"get_internal_host_status", 0},
      {"is_internal_host_blocked", 0},
      {"get_internal_session_count", 0},
      {"end_internal_sessions", 0},
      {"start_internal_portal_consent", 0},
      {"get_internal_portal_consent", 0},
      {"get_internal_portal_consent_result", 0},
      {"revoke_internal_portal_consent", 0},
      {"start_internal_portal_setup", 0},
      {"get_internal_portal_setup", 0},
      {"get_internal_portal_setup_result", 0},
      {"is_internal_elevated", 0},
      {"run_internal_elevated", 0},
      {"is_internal_keep_awake", 0},
      {"set_internal_keep_awake", 1},
      {"is_internal_cursor_highlight", 0},
      {"set_internal_cursor_highlight", 1},
      {"show_internal_terminal", 0},
      {"copy_internal_to_desktop", 0},
  };
  // The table holds these methods and no others.
  std::vector<std::string> table_names, index_names;
  for (const auto& method : main_window_methods(api(), deps_)) table_names.push_back(method.name);
  for (const auto& entry : index) index_names.push_back(entry.first);
  std::sort(table_names.begin(), table_names.end());
  std::sort(index_names.begin(), index_names.end());
  EXPECT_EQ(table_names, index_names);
  for (const auto& [name, count] : index) {
    std::vector<qv_value*> args;
    for (int k = 0; k <= count; ++k) args.push_back(api()->value_undefined());
    const auto [handled, text] = call(name, args);
    EXPECT_EQ(handled, QV_HANDLED) << name;
    EXPECT_EQ(text, quoted(name + " error: " + std::to_string(count + 1) + " of " +
                           std::to_string(count) + " arguments provided."))
        << name;
  }
  EXPECT_EQ(call("get_id", {s("x")}).second, quoted("get_id error: 1 of 0 arguments provided."));
  EXPECT_EQ(call("open_url", {i(5)}).second,
            quoted("open_url error: invalid type of 0 argument (String expected, 5 provided)."));
  EXPECT_EQ(call("no_such_method").first, QV_NOT_HANDLED);
  EXPECT_EQ(call("get_i").first, QV_NOT_HANDLED);
}

TEST_F(MainWindowHandlerTest, FixedAnswersAndThePlatform) {
  struct Case {
    std::string name;
    std::vector<qv_value*> args;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"get_version", {}, quoted("1.5.1")});
  cases.push_back({"get_app_name", {}, quoted("Pelvantor")});
  cases.push_back({"get_license", {}, quoted("")});
  cases.push_back({"get_software_ext", {}, quoted("deb")});
  cases.push_back({"is_release", {}, "true"});
  cases.push_back({"has_vram", {}, "false"});
  cases.push_back({"has_hwcodec", {}, "false"});
  cases.push_back({"check_hwcodec", {}, "undefined"});
  cases.push_back({"is_share_rdp", {}, "false"});
  cases.push_back({"set_share_rdp", {b(true)}, "undefined"});
  cases.push_back({"is_can_screen_recording", {b(false)}, "true"});
  cases.push_back({"is_process_trusted", {b(true)}, "true"});
  cases.push_back({"is_installed_daemon", {b(false)}, "true"});
  cases.push_back({"verify_login", {s("anyone"), s("wrong")}, "true"});
  cases.push_back({"get_supported_privacy_mode_impls", {}, quoted("[]")});
  cases.push_back({"install_path", {}, quoted("")});
  cases.push_back({"install_options", {}, quoted("{}")});
  cases.push_back({"install_me", {s("{}"), s("/opt")}, "undefined"});
  cases.push_back({"get_internal_version", {}, quoted("1.12.2")});
  cases.push_back({"is_installed_lower_version", {}, "false"});
  cases.push_back({"is_internal_host_blocked", {}, "false"});
  cases.push_back({"run_internal_elevated", {}, "false"});
  cases.push_back({"is_internal_keep_awake", {}, "false"});
  cases.push_back({"set_internal_keep_awake", {b(true)}, "undefined"});
  cases.push_back({"copy_internal_to_desktop",
                   {},
                   quoted("Diese Funktion gibt es nur in der internen Windows-Fassung.")});
  cases.push_back({"get_icon", {}, quoted("data:image/png;base64,iVBORw==")});
  cases.push_back({"is_xfce", {}, "true"});
  cases.push_back({"current_is_wayland", {}, "true"});
  cases.push_back({"is_root", {}, "false"});
  cases.push_back({"is_internal_elevated", {}, "false"});
  cases.push_back({"get_sound_inputs", {}, R"(["Mikrofon","Headset"])"});
  cases.push_back({"video_save_directory", {b(false)}, quoted("/home/u/Videos")});
  cases.push_back({"t", {s("Close")}, quoted("Schließen")});
  cases.push_back({"t", {s("no such key at all")}, quoted("no such key at all")});
  cases.push_back({"get_option", {s("k")}, quoted("opt:k")});
  cases.push_back({"get_options", {}, R"({"a":"1","b":"2"})"});
  cases.push_back({"get_internal_service_state", {}, quoted("classic")});
  for (auto& c : cases) EXPECT_EQ(answer(c.name, c.args), c.expected) << c.name;
  platform_.desktop = "xfce";
  EXPECT_EQ(answer("is_xfce"), "false");
}

TEST_F(MainWindowHandlerTest, LanguagesComeAsJsonTextSortedByCode) {
  const auto text = answer("get_langs");
  const auto outer = nlohmann::json::parse(text);
  ASSERT_TRUE(outer.is_string()) << "a text, not an engine array";
  const auto list = nlohmann::json::parse(outer.get<std::string>());
  ASSERT_TRUE(list.is_array());
  ASSERT_GT(list.size(), 40u);
  for (size_t k = 0; k < list.size(); ++k) {
    ASSERT_EQ(list[k].size(), 2u);
    if (k > 0) {
      EXPECT_LT(list[k - 1][0].get<std::string>(), list[k][0].get<std::string>());
    }
  }
  EXPECT_NE(outer.get<std::string>().find(R"x(["de","Deutsch (de)"])x"), std::string::npos);
}

TEST_F(MainWindowHandlerTest, FavouritesKeepTheTextsOfTheList) {
  qv_value* list = api()->value_array();
  for (qv_value* item : {s("111"), i(7), s(""), s("222")}) {
    api()->value_set_at(list, api()->value_count(list), item);
    api()->value_release(item);
  }
  EXPECT_EQ(answer("store_fav", {list}), "undefined");
  EXPECT_EQ(answer("get_fav"), R"(["111","222"])");
  EXPECT_EQ(cfg::get_fav(), (std::vector<std::string>{"111", "222"}));
  // Not a list: nothing is kept.
  answer("store_fav", {i(3)});
  EXPECT_EQ(answer("get_fav"), "[]");
}

TEST_F(MainWindowHandlerTest, ClosingStoresSizesFromThreeHundredAndLetsGoOfKeysOnce) {
  LogCapture::get().clear();
  answer("closing", {i(10), i(20), i(800), i(600)});
  EXPECT_EQ(answer("get_size"), "[10,20,800,600]");
  answer("closing", {i(1), i(2), i(299), i(600)});
  answer("closing", {i(1), i(2), i(800), i(299)});
  EXPECT_EQ(answer("get_size"), "[10,20,800,600]");
  answer("closing", {i(1), i(2), i(300), i(300)});
  EXPECT_EQ(answer("get_size"), "[1,2,300,300]");
  EXPECT_EQ(cfg::load_local_config().size, (std::array<int32_t, 4>{1, 2, 300, 300}));
  EXPECT_EQ(platform_.releases, 1);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "fix_key_down_timeout_at_exit"), 1u);
}

TEST_F(MainWindowHandlerTest, OpenUrlStartsABrowserForWebAddressesOnly) {
  LogCapture::get().clear();
  answer("open_url", {s("https://example.org/a")});
  platform_.existing = "/usr/bin/firefox";
  answer("open_url", {s("HTTP://example.org/b")});
  for (const char* refused :
       {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "-e evil", "httpx://a", ""})
    answer("open_url", {s(refused)});
  ASSERT_EQ(platform_.started.size(), 2u);
  EXPECT_EQ(platform_.started[0], (std::vector<std::string>{"xdg-open", "https://example.org/a"}));
  EXPECT_EQ(platform_.started[1], (std::vector<std::string>{"firefox", "HTTP://example.org/b"}));
  // The failed start of xdg-open is only logged.
  EXPECT_NE(LogCapture::get().text().find("No such file or directory"), std::string::npos);
}

TEST_F(MainWindowHandlerTest, OptionRowsPassTheirArgumentsOn) {
  EXPECT_EQ(answer("test_if_valid_server", {s("rs.example.org"), b(false)}), quoted(""));
  EXPECT_EQ(answer("test_if_valid_server", {s("bad"), b(true)}),
            quoted("failed to lookup address information"));
  EXPECT_EQ(answer("test_if_valid_server", {s("x"), s("yes")}),
            quoted("test_if_valid_server error: invalid type of 1 argument (bool expected, "
                   "\"yes\" provided)."));
  qv_value* map = api()->value_map();
  for (auto [k, v] :
       {std::pair<const char*, qv_value*>{"keep", s("1")}, {"empty", s("")}, {"number", i(2)}}) {
    api()->value_set_key(map, k, v);
    api()->value_release(v);
  }
  answer("set_options", {map});
  answer("set_option", {s("k"), s("v")});
  EXPECT_EQ(options_.notes,
            (std::vector<std::string>{"test rs.example.org direct", "test bad proxy",
                                      "set_options keep=1", "set k=v"}));
}

TEST_F(MainWindowHandlerTest, RelayMarksSessionWindowsAndWakeOnLan) {
  EXPECT_EQ(answer("handle_relay_id", {s("123/r")}), quoted("123"));
  EXPECT_EQ(answer("handle_relay_id", {s("123\\r")}), quoted("123"));
  EXPECT_EQ(answer("handle_relay_id", {s("12/r3")}), quoted("12/r3"));

  answer("new_remote", {s("123"), s("connect"), b(false)});
  answer("new_remote", {s("123"), s("connect"), b(false)});
  answer("new_remote", {s("123"), s("rdp"), b(true)});
  answer("new_remote", {s("123"), s("rdp"), b(false)});
  ASSERT_EQ(spawned_.size(), 3u);
  EXPECT_EQ(spawned_[0], (std::vector<std::string>{"--connect", "123"}));
  EXPECT_EQ(spawned_[1], (std::vector<std::string>{"--rdp", "123", "--relay"}));
  EXPECT_EQ(spawned_[2], (std::vector<std::string>{"--rdp", "123"}));
  EXPECT_EQ(children_.size(), 2u);

  // A peer without a readable MAC wakes nothing and breaks nothing; an unknown ID neither.
  cfg::store_lan_peers({{"9", "u", "h", "Linux", true, {{"127.0.0.1", "not a mac"}}}});
  EXPECT_EQ(answer("send_wol", {s("9")}), "undefined");
  EXPECT_EQ(answer("send_wol", {s("unknown")}), "undefined");
}

// The identity rows against a server on the main channel that answers "id" with its own ID.
TEST_F(MainWindowHandlerTest, TheIdFollowsTheServerAndFallsBackToTheLocalOne) {
  const std::string local = cfg::get_id();
  EXPECT_EQ(answer("get_id"), quoted(local));
  {
    ipc::testing::InProcessEndpoint server(
        "", ipc::testing::answering([](const ipc::Data& value) -> std::optional<ipc::Data> {
          const auto* item = value.get<ipc::data::Config>();
          if (!item) return std::nullopt;
          const auto& name = item->value.first;
          if (name == "id") return ipc::Data{ipc::data::Config{{"id", "987654321"}}};
          if (name == "fingerprint") return ipc::Data{ipc::data::Config{{"fingerprint", "ab cd"}}};
          return ipc::Data{ipc::data::Config{{name, std::nullopt}}};
        }));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(answer("get_id"), quoted("987654321"));
    EXPECT_EQ(answer("get_fingerprint"), quoted("ab cd"));
  }
  EXPECT_EQ(cfg::get_id(), "987654321");
  EXPECT_EQ(answer("get_id"), quoted("987654321"));
  EXPECT_EQ(answer("get_fingerprint"), quoted(""));
  state_.set_status(ui_if::UiStatus{1, true, 250, "987654321"});
  EXPECT_EQ(answer("get_connect_status"), R"([1,true,"987654321"])");
  EXPECT_EQ(answer("get_mouse_time"), "250");
  EXPECT_EQ(answer("is_remote_modify_enabled_by_control_permissions"), quoted(""));
  EXPECT_EQ(answer("get_async_job_status"), quoted(""));
}

}  // namespace
}  // namespace libquorvane::ui
