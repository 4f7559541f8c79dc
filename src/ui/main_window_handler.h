#pragma once

// The handler of the main window and of the installation window: every method their pages call
// by name, with its declared arguments, answered on the GUI thread. The table is thin: each row
// converts the engine's values and calls the part of the program that owns the answer (the
// identity and status functions of ui_interface, the peers, the options and installation parts
// below, the platform).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/ui/handler.h"
#include "src/ui/main_window_peers.h"

namespace libquorvane::ui_interface {
class Translator;
class UiState;
class UiRequestChannel;
class BackgroundJobs;
}  // namespace libquorvane::ui_interface

namespace libquorvane::ui {

// The engine's event groups a window handler listens to: behaviour events, method calls and
// scripting method calls.
inline constexpr uint32_t kWindowHandlerSubscription = 0x700;

// The settings the page's menus and dialogs read and write (server options through the cache,
// local options, built-in settings, per-peer options, the proxy).
class MainWindowOptions {
 public:
  virtual ~MainWindowOptions() = default;
  virtual std::string get_option(const std::string& key) = 0;
  virtual void set_option(const std::string& key, const std::string& value) = 0;
  // Every cached server option.
  virtual std::map<std::string, std::string> get_options() = 0;
  // The whole new server option map: the page's entries with a text key and a non-empty text
  // value (the table has dropped the others).
  virtual void set_options(std::map<std::string, std::string> options) = 0;
  virtual std::string get_local_option(const std::string& key) = 0;
  virtual void set_local_option(const std::string& key, const std::string& value) = 0;
  virtual std::string get_builtin_option(const std::string& key) = 0;
  virtual bool is_option_fixed(const std::string& key) = 0;
  virtual std::string get_peer_option(const std::string& id, const std::string& name) = 0;
  virtual void set_peer_option(const std::string& id, const std::string& name,
                               const std::string& value) = 0;
  // [proxy, username, password], or nothing when no proxy is set.
  virtual std::vector<std::string> get_socks() = 0;
  virtual void set_socks(const std::string& proxy, const std::string& username,
                         const std::string& password) = 0;
  // "" when the address is usable, else the error's text.
  virtual std::string test_if_valid_server(const std::string& host, bool test_with_proxy) = 0;
  virtual bool is_disable_ab() = 0;
  virtual bool is_disable_account() = 0;
  virtual bool is_disable_settings() = 0;
  virtual bool is_disable_installation() = 0;
  virtual bool is_custom_client() = 0;
  virtual bool is_outgoing_only() = 0;
  virtual bool is_incoming_only() = 0;
};

// Installation, updates and the managed service. The answers that are fixed on this platform
// (install_me, install_path, install_options, create_shortcut,
// is_installed_lower_version, is_internal_host_blocked, is_internal_elevated,
// run_internal_elevated, the keep-awake pair, copy_internal_to_desktop) are the table's own.
class MainWindowInstall {
 public:
  virtual ~MainWindowInstall() = default;
  // These three start the new process and end this one; they return only in tests.
  virtual void goto_install() = 0;
  virtual void update_me(const std::string& path) = 0;
  virtual void run_without_install() = 0;
  virtual bool show_run_without_install() = 0;
  virtual bool is_installed() = 0;
  virtual std::string get_software_store_path() = 0;
  virtual std::string get_software_update_url() = 0;
  virtual std::string get_new_version() = 0;
  // The running program's own version.
  virtual std::string get_internal_version() = 0;
  virtual void check_internal_update() = 0;
  virtual void start_internal_update() = 0;
  virtual std::string get_internal_update_status() = 0;
  virtual std::string get_internal_update_version() = 0;
  virtual std::string take_internal_update_error() = 0;
  // Service operations: 0 and 1 install (without and with the flag), 2 upgrades, 3 removes.
  virtual void run_internal_service_operation(int operation) = 0;
  virtual std::string get_internal_service_result() = 0;
  virtual std::string get_internal_service_state() = 0;
  virtual bool needs_internal_service_upgrade() = 0;
  virtual bool is_internal_service_installed() = 0;
  virtual std::string restart_internal_service_ui() = 0;
  virtual std::string get_internal_host_status() = 0;
  virtual std::int32_t get_internal_session_count() = 0;
  virtual void end_internal_sessions() = 0;
  virtual void start_internal_portal_consent() = 0;
  virtual std::string get_internal_portal_consent() = 0;
  virtual std::string get_internal_portal_consent_result() = 0;
  virtual void revoke_internal_portal_consent() = 0;
  virtual void start_internal_portal_setup() = 0;
  virtual std::string get_internal_portal_setup() = 0;
  virtual std::string get_internal_portal_setup_result() = 0;
  virtual bool is_internal_cursor_highlight() = 0;
  virtual void set_internal_cursor_highlight(bool on) = 0;
  virtual void show_internal_terminal() = 0;
};

// What the options part answers until it is plugged in: empty texts, false, no proxy, and an
// address check that says it cannot check. A program may answer single options itself.
class UnbuiltMainWindowOptions : public MainWindowOptions {
 public:
  std::string get_option(const std::string&) override { return ""; }
  void set_option(const std::string&, const std::string&) override {}
  std::map<std::string, std::string> get_options() override { return {}; }
  void set_options(std::map<std::string, std::string>) override {}
  std::string get_local_option(const std::string&) override { return ""; }
  void set_local_option(const std::string&, const std::string&) override {}
  std::string get_builtin_option(const std::string&) override { return ""; }
  bool is_option_fixed(const std::string&) override { return false; }
  std::string get_peer_option(const std::string&, const std::string&) override { return ""; }
  void set_peer_option(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> get_socks() override { return {}; }
  void set_socks(const std::string&, const std::string&, const std::string&) override {}
  std::string test_if_valid_server(const std::string&, bool) override;
  bool is_disable_ab() override { return false; }
  bool is_disable_account() override { return false; }
  bool is_disable_settings() override { return false; }
  bool is_disable_installation() override { return false; }
  bool is_custom_client() override { return false; }
  bool is_outgoing_only() override { return false; }
  bool is_incoming_only() override { return false; }
};

// What the installation part answers until it is plugged in: nothing to install or update, the
// service in its classic form, no sessions; the process-replacing methods only log.
class UnbuiltMainWindowInstall final : public MainWindowInstall {
 public:
  void goto_install() override;
  void update_me(const std::string&) override;
  void run_without_install() override;
  bool show_run_without_install() override { return false; }
  bool is_installed() override { return false; }
  std::string get_software_store_path() override { return ""; }
  std::string get_software_update_url() override { return ""; }
  std::string get_new_version() override { return ""; }
  std::string get_internal_version() override { return "1.12.2"; }
  void check_internal_update() override {}
  void start_internal_update() override {}
  std::string get_internal_update_status() override { return ""; }
  std::string get_internal_update_version() override { return ""; }
  std::string take_internal_update_error() override { return ""; }
  void run_internal_service_operation(int) override {}
  std::string get_internal_service_result() override { return ""; }
  std::string get_internal_service_state() override { return "classic"; }
  bool needs_internal_service_upgrade() override { return false; }
  bool is_internal_service_installed() override { return false; }
  std::string restart_internal_service_ui() override;
  std::string get_internal_host_status() override { return "{}"; }
  std::int32_t get_internal_session_count() override { return 0; }
  void end_internal_sessions() override {}
  void start_internal_portal_consent() override {}
  std::string get_internal_portal_consent() override { return ""; }
  std::string get_internal_portal_consent_result() override { return ""; }
  void revoke_internal_portal_consent() override {}
  void start_internal_portal_setup() override {}
  std::string get_internal_portal_setup() override { return ""; }
  std::string get_internal_portal_setup_result() override { return ""; }
  bool is_internal_cursor_highlight() override { return false; }
  void set_internal_cursor_highlight(bool) override {}
  void show_internal_terminal() override {}
};

// What the page asks of the machine and the session it runs in.
class MainWindowPlatform {
 public:
  virtual ~MainWindowPlatform() = default;
  virtual bool is_root() = 0;
  // XDG_CURRENT_DESKTOP, when set.
  virtual std::optional<std::string> current_desktop() = 0;
  // The detected display server ("x11", "wayland", ...).
  virtual std::string display_server() = 0;
  // GDM lets users log in to Wayland sessions.
  virtual bool is_login_wayland() = 0;
  // The start-up error to show; "" when there is none.
  virtual std::string start_error() = 0;
  virtual bool support_remove_wallpaper() = 0;
  // The audio inputs as (name, display text), in the system's order.
  virtual std::vector<std::pair<std::string, std::string>> sound_inputs() = 0;
  virtual std::string video_save_directory() = 0;
  virtual bool file_exists(const std::string& path) = 0;
  // Starts `args` as a child that nobody waits for.
  virtual base::Result<void> start_detached(const std::vector<std::string>& args) = 0;
  // Lets go of every key the input code still holds pressed.
  virtual void release_pressed_keys() = 0;
};

// The second factor's set-up: the pending secret lives with the implementation.
class SecondFactorSetup {
 public:
  virtual ~SecondFactorSetup() = default;
  virtual bool verify(const std::string& code) = 0;
  // The new secret as an "otpauth://" address; "" when none could be made.
  virtual std::string generate() = 0;
  // The QR code of `data` as an image the page can show.
  virtual std::string image_source(const std::string& data) = 0;
  virtual bool has_valid() = 0;
};

// What one process's main window handler is made of; every part outlives the handler.
struct MainWindowHandlerDeps {
  const ui_interface::Translator* translator = nullptr;
  ui_interface::UiState* state = nullptr;
  ui_interface::UiRequestChannel* requests = nullptr;
  ui_interface::BackgroundJobs* jobs = nullptr;
  MainWindowPeers* peers = nullptr;
  MainWindowOptions* options = nullptr;
  MainWindowInstall* install = nullptr;
  MainWindowPlatform* platform = nullptr;
  SecondFactorSetup* second_factor = nullptr;
  // The program's 128 x 128 icon (PNG bytes).
  std::string_view icon_png;
  // Set by the first `closing` of the process: the keys are let go once.
  std::atomic<bool>* keys_released = nullptr;
};

// The full table (the methods' names and declared arguments) on `api`.
std::vector<Method> main_window_methods(const qv_engine_api* api,
                                        const MainWindowHandlerDeps& deps);
// The handler attached to the main and the installation window.
std::unique_ptr<Handler> make_main_window_handler(const qv_engine_api* api,
                                                  const MainWindowHandlerDeps& deps);

// The URLs `open_url` hands to a browser: http and https only.
bool is_web_url(std::string_view url);

// `open_url` of the main and the session window: a web address goes to "firefox" when
// "/usr/bin/firefox" exists, else to "xdg-open", started by `start_detached`; anything else is
// not opened. Refusals and failures are only logged (debug level).
void open_web_url(
    const std::string& url, const std::function<bool(const std::string& path)>& file_exists,
    const std::function<base::Result<void>(const std::vector<std::string>& args)>& start_detached);

}  // namespace libquorvane::ui
