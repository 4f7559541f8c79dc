#include "src/ui/main_window_handler.h"

#include <nlohmann/json.hpp>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_requests.h"
#include "src/ui_interface/identity.h"
#include "src/ui_interface/session_children.h"
#include "src/ui_interface/status_loop.h"
#include "src/ui_interface/translations.h"
#include "src/ui_interface/ui_state.h"

namespace libquorvane::ui {
namespace {

namespace ui_if = libquorvane::ui_interface;

using Args = std::vector<Arg>;
using K = ArgKind;

const std::string& text_at(const Args& a, size_t i) { return std::get<std::string>(a[i]); }
bool bool_at(const Args& a, size_t i) { return std::get<bool>(a[i]); }
int32_t int_at(const Args& a, size_t i) { return std::get<int32_t>(a[i]); }

// Builds the engine values of the table's results.
struct Results {
  const qv_engine_api* api;

  Value none() const { return Value(); }
  Value text(std::string_view s) const { return Value::text(api, s); }
  Value boolean(bool b) const { return Value::boolean(api, b); }
  Value i32(int32_t i) const { return Value::i32(api, i); }
  Value f64(double d) const { return Value::f64(api, d); }
  void append(Value& array, Value item) const {
    api->value_set_at(const_cast<qv_value*>(array.get()), api->value_count(array.get()),
                      item.get());
  }
  template <class Range>
  Value texts(const Range& list) const {
    Value array(api, api->value_array());
    for (const auto& s : list) append(array, text(s));
    return array;
  }
  Value map(const std::map<std::string, std::string>& entries) const {
    Value m(api, api->value_map());
    for (const auto& [key, value] : entries)
      api->value_set_key(const_cast<qv_value*>(m.get()), key.c_str(), text(value).get());
    return m;
  }
};

// The texts of an array value, in order; what is not a text is nullopt. A value that is no
// array is an empty list.
std::vector<std::optional<std::string>> text_list(const qv_engine_api* api, const qv_value* v) {
  std::vector<std::optional<std::string>> out;
  if (api->value_kind(v) != QV_ARRAY) return out;
  const size_t n = api->value_count(v);
  for (size_t i = 0; i < n; ++i) {
    const qv_value* item = api->value_at(v, i);
    const char* s = nullptr;
    size_t size = 0;
    if (api->value_kind(item) == QV_TEXT && api->value_get_text(item, &s, &size) == 0)
      out.emplace_back(std::string(s, size));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

// The entries of a map value with a text key and a non-empty text value. The engine lists a
// map's keys only in its debug form, so that is what is read.
std::map<std::string, std::string> option_entries(const qv_engine_api* api, const qv_value* v) {
  std::map<std::string, std::string> out;
  if (api->value_kind(v) != QV_MAP) return out;
  const auto parsed = nlohmann::json::parse(debug_text(api, v), nullptr, false);
  if (!parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items())
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
      out[key] = value.get<std::string>();
  return out;
}

std::string langs_json() {
  std::vector<std::pair<std::string, std::string>> languages;
  for (const auto& l : ui_if::language_list())
    languages.emplace_back(std::string(l.code), std::string(l.name));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [code, name] : ui_if::language_list_entries(languages))
    out.push_back({code, name});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_web_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

void open_web_url(
    const std::string& url, const std::function<bool(const std::string& path)>& file_exists,
    const std::function<base::Result<void>(const std::vector<std::string>& args)>& start_detached) {
  // Only a web address goes to a browser: a page never starts a local program through it.
  if (!is_web_url(url)) {
    LOG_DEBUG("libquorvane::ui", "Not a web address, not opened: {}", url);
    return;
  }
  const std::string program = file_exists("/usr/bin/firefox") ? "firefox" : "xdg-open";
  if (auto started = start_detached({program, url}); !started)
    LOG_DEBUG("libquorvane::ui", "Failed to open {}: {}", url, started.error().message());
}

std::string UnbuiltMainWindowOptions::test_if_valid_server(const std::string&, bool) {
  return "not built: the server address check";
}

void UnbuiltMainWindowInstall::goto_install() {
  LOG_ERROR("libquorvane::ui", "not built: the installation window start");
}
void UnbuiltMainWindowInstall::update_me(const std::string&) {
  LOG_ERROR("libquorvane::ui", "not built: the update start");
}
void UnbuiltMainWindowInstall::run_without_install() {
  LOG_ERROR("libquorvane::ui", "not built: the start without installation");
}
std::string UnbuiltMainWindowInstall::restart_internal_service_ui() {
  return "not built: the main window restart";
}

std::vector<Method> main_window_methods(const qv_engine_api* api,
                                        const MainWindowHandlerDeps& deps) {
  const Results r{api};
  auto& state = *deps.state;
  auto& options = *deps.options;
  auto& install = *deps.install;
  auto& platform = *deps.platform;
  auto& peers = *deps.peers;
  auto& jobs = *deps.jobs;
  auto& second_factor = *deps.second_factor;
  const auto* translator = deps.translator;
  auto* requests = deps.requests;
  auto* keys_released = deps.keys_released;
  const std::string icon =
      "data:image/png;base64," + vqz_common::config::base64_encode(deps.icon_png);

  // Rows whose result is fixed, whatever the arguments (they are still checked).
  auto fixed_text = [r](std::string name, std::vector<ArgKind> args, std::string text) {
    return Method{std::move(name), std::move(args),
                  [r, text](const Args&) { return r.text(text); }};
  };
  auto fixed_bool = [r](std::string name, std::vector<ArgKind> args, bool b) {
    return Method{std::move(name), std::move(args), [r, b](const Args&) { return r.boolean(b); }};
  };
  auto nothing = [](std::string name, std::vector<ArgKind> args) {
    return Method{std::move(name), std::move(args), [](const Args&) { return Value(); }};
  };

  std::vector<Method> m;
  // ---- the application and the platform ----
  m.push_back({"t", {K::kString}, [r, translator](const Args& a) {
                 return r.text(translator->translate(text_at(a, 0)));
               }});
  m.push_back({"get_icon", {}, [r, icon](const Args&) { return r.text(icon); }});
  m.push_back(fixed_text("get_version", {}, base::kVersion));
  m.push_back(fixed_text("get_app_name", {}, "Pelvantor"));
  m.push_back(fixed_text("get_license", {}, ""));
  m.push_back(fixed_text("get_software_ext", {}, "deb"));
  m.push_back(fixed_bool("is_release", {}, true));
  m.push_back(
      {"is_root", {}, [r, &platform](const Args&) { return r.boolean(platform.is_root()); }});
  m.push_back({"is_xfce", {}, [r, &platform](const Args&) {
                 return r.boolean(platform.current_desktop() == std::optional<std::string>("XFCE"));
               }});
  m.push_back({"current_is_wayland", {}, [r, &platform](const Args&) {
                 return r.boolean(platform.display_server() == "wayland");
               }});
  m.push_back({"is_login_wayland", {}, [r, &platform](const Args&) {
                 return r.boolean(platform.is_login_wayland());
               }});
  m.push_back(
      {"get_error", {}, [r, &platform](const Args&) { return r.text(platform.start_error()); }});
  m.push_back({"support_remove_wallpaper", {}, [r, &platform](const Args&) {
                 return r.boolean(platform.support_remove_wallpaper());
               }});
  m.push_back(fixed_bool("has_vram", {}, false));
  m.push_back(fixed_bool("has_hwcodec", {}, false));
  m.push_back(nothing("check_hwcodec", {}));
  m.push_back(fixed_bool("is_share_rdp", {}, false));
  m.push_back(nothing("set_share_rdp", {K::kBool}));
  m.push_back(fixed_bool("is_can_screen_recording", {K::kBool}, true));
  m.push_back(fixed_bool("is_process_trusted", {K::kBool}, true));
  m.push_back(fixed_bool("is_installed_daemon", {K::kBool}, true));
  // No account server is asked: the page's login dialog is not a check of the account.
  m.push_back(fixed_bool("verify_login", {K::kString, K::kString}, true));
  m.push_back(fixed_text("get_supported_privacy_mode_impls", {}, "[]"));
  m.push_back({"get_langs", {}, [r](const Args&) { return r.text(langs_json()); }});
  m.push_back({"get_sound_inputs", {}, [r, &platform](const Args&) {
                 std::vector<std::string> names;
                 for (auto& [name, text] : platform.sound_inputs()) names.push_back(text);
                 return r.texts(names);
               }});
  m.push_back({"video_save_directory", {K::kBool}, [r, &platform](const Args&) {
                 return r.text(platform.video_save_directory());
               }});
  m.push_back(
      {"open_url", {K::kString}, [&platform](const Args& a) {
         open_web_url(
             text_at(a, 0), [&](const std::string& path) { return platform.file_exists(path); },
             [&](const std::vector<std::string>& args) { return platform.start_detached(args); });
         return Value();
       }});
  m.push_back({"get_size", {}, [r](const Args&) {
                 const auto size = vqz_common::config::get_size();
                 Value array(r.api, r.api->value_array());
                 for (int32_t v : size) r.append(array, r.i32(v));
                 return array;
               }});
  m.push_back(
      {"closing", {K::kI32, K::kI32, K::kI32, K::kI32}, [&platform, keys_released](const Args& a) {
         if (!keys_released->exchange(true)) {
           platform.release_pressed_keys();
           LOG_INFO("libquorvane::server::input_service", "fix_key_down_timeout_at_exit");
         }
         vqz_common::config::set_size(int_at(a, 0), int_at(a, 1), int_at(a, 2), int_at(a, 3));
         return Value();
       }});

  // ---- identity, passwords, status and jobs ----
  m.push_back({"get_id", {}, [r](const Args&) { return r.text(ipc::get_id_via_ipc()); }});
  m.push_back({"change_id", {K::kString}, [&jobs](const Args& a) {
                 // Off the GUI thread: the page polls get_async_job_status.
                 jobs.change_id(text_at(a, 0));
                 return Value();
               }});
  m.push_back(
      {"is_ok_change_id", {}, [r](const Args&) { return r.boolean(ui_if::is_ok_change_id()); }});
  m.push_back(
      {"get_async_job_status", {}, [r, &jobs](const Args&) { return r.text(jobs.status()); }});
  m.push_back({"post_request", {K::kString, K::kString, K::kString}, [&jobs](const Args& a) {
                 jobs.post_request(text_at(a, 0), text_at(a, 1), text_at(a, 2));
                 return Value();
               }});
  m.push_back({"get_uuid", {}, [r](const Args&) { return r.text(ui_if::uuid_text()); }});
  m.push_back(
      {"get_fingerprint", {}, [r](const Args&) { return r.text(ipc::fingerprint_from_server()); }});
  m.push_back({"temporary_password", {}, [r, &state](const Args&) {
                 return r.text(state.temporary_password());
               }});
  m.push_back({"update_temporary_password", {}, [](const Args&) {
                 ui_if::update_temporary_password();
                 return Value();
               }});
  m.push_back({"set_permanent_password", {K::kString}, [](const Args& a) {
                 ui_if::set_permanent_password(text_at(a, 0));
                 return Value();
               }});
  m.push_back({"set_internal_password", {K::kString}, [r](const Args& a) {
                 return r.boolean(ui_if::set_permanent_password(text_at(a, 0)));
               }});
  m.push_back({"is_permanent_password_set", {}, [r](const Args&) {
                 return r.boolean(ui_if::is_permanent_password_set());
               }});
  m.push_back({"is_local_permanent_password_set", {}, [r](const Args&) {
                 return r.boolean(ui_if::is_local_permanent_password_set());
               }});
  m.push_back({"get_connect_status", {}, [r, &state](const Args&) {
                 const auto status = ui_if::connect_status(state);
                 Value array(r.api, r.api->value_array());
                 r.append(array, r.i32(status.status_num));
                 r.append(array, r.boolean(status.key_confirmed));
                 r.append(array, r.text(status.id));
                 return array;
               }});
  m.push_back(
      {"get_mouse_time", {}, [r, &state](const Args&) { return r.f64(ui_if::mouse_time(state)); }});
  m.push_back({"check_mouse_time", {}, [requests](const Args&) {
                 ui_if::check_mouse_time(*requests);
                 return Value();
               }});
  m.push_back({"get_api_server", {}, [r, &state](const Args&) {
                 return r.text(ui_if::api_server(state));
               }});
  m.push_back({"using_public_server", {}, [r, &state](const Args&) {
                 return r.boolean(ui_if::using_public_server(state));
               }});
  m.push_back({"is_remote_modify_enabled_by_control_permissions", {}, [r, &state](const Args&) {
                 return r.text(ui_if::remote_modify_text(state));
               }});
  m.push_back({"verify2fa", {K::kString}, [r, &second_factor](const Args& a) {
                 return r.boolean(second_factor.verify(text_at(a, 0)));
               }});
  m.push_back({"generate2fa", {}, [r, &second_factor](const Args&) {
                 return r.text(second_factor.generate());
               }});
  m.push_back({"generate_2fa_img_src", {K::kString}, [r, &second_factor](const Args& a) {
                 return r.text(second_factor.image_source(text_at(a, 0)));
               }});
  m.push_back({"has_valid_2fa", {}, [r, &second_factor](const Args&) {
                 return r.boolean(second_factor.has_valid());
               }});
  m.push_back({"get_login_device_info", {}, [r](const Args&) {
                 return r.text(ui_if::login_device_info());
               }});

  // ---- options and settings ----
  m.push_back({"get_option", {K::kString}, [r, &options](const Args& a) {
                 return r.text(options.get_option(text_at(a, 0)));
               }});
  m.push_back({"set_option", {K::kString, K::kString}, [&options](const Args& a) {
                 options.set_option(text_at(a, 0), text_at(a, 1));
                 return Value();
               }});
  m.push_back(
      {"get_options", {}, [r, &options](const Args&) { return r.map(options.get_options()); }});
  m.push_back({"set_options", {K::kValue}, [api, &options](const Args& a) {
                 options.set_options(option_entries(api, std::get<const qv_value*>(a[0])));
                 return Value();
               }});
  m.push_back({"get_local_option", {K::kString}, [r, &options](const Args& a) {
                 return r.text(options.get_local_option(text_at(a, 0)));
               }});
  m.push_back({"set_local_option", {K::kString, K::kString}, [&options](const Args& a) {
                 options.set_local_option(text_at(a, 0), text_at(a, 1));
                 return Value();
               }});
  m.push_back({"get_builtin_option", {K::kString}, [r, &options](const Args& a) {
                 return r.text(options.get_builtin_option(text_at(a, 0)));
               }});
  m.push_back({"is_option_fixed", {K::kString}, [r, &options](const Args& a) {
                 return r.boolean(options.is_option_fixed(text_at(a, 0)));
               }});
  m.push_back({"get_peer_option", {K::kString, K::kString}, [r, &options](const Args& a) {
                 return r.text(options.get_peer_option(text_at(a, 0), text_at(a, 1)));
               }});
  m.push_back({"set_peer_option", {K::kString, K::kString, K::kString}, [&options](const Args& a) {
                 options.set_peer_option(text_at(a, 0), text_at(a, 1), text_at(a, 2));
                 return Value();
               }});
  m.push_back(
      {"get_socks", {}, [r, &options](const Args&) { return r.texts(options.get_socks()); }});
  m.push_back({"set_socks", {K::kString, K::kString, K::kString}, [&options](const Args& a) {
                 options.set_socks(text_at(a, 0), text_at(a, 1), text_at(a, 2));
                 return Value();
               }});
  m.push_back({"test_if_valid_server", {K::kString, K::kBool}, [r, &options](const Args& a) {
                 return r.text(options.test_if_valid_server(text_at(a, 0), bool_at(a, 1)));
               }});
  m.push_back({"is_disable_ab", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_disable_ab());
               }});
  m.push_back({"is_disable_account", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_disable_account());
               }});
  m.push_back({"is_disable_settings", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_disable_settings());
               }});
  m.push_back({"is_disable_installation", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_disable_installation());
               }});
  m.push_back({"is_custom_client", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_custom_client());
               }});
  m.push_back({"is_outgoing_only", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_outgoing_only());
               }});
  m.push_back({"is_incoming_only", {}, [r, &options](const Args&) {
                 return r.boolean(options.is_incoming_only());
               }});

  // ---- peers, favourites, discovery and session windows ----
  auto row_value = [r](const PeerRow& row) { return r.texts(row); };
  m.push_back({"get_peer", {K::kString}, [row_value, &peers](const Args& a) {
                 return row_value(peers.get_peer(text_at(a, 0)));
               }});
  m.push_back({"get_fav", {}, [r, &peers](const Args&) { return r.texts(peers.get_fav()); }});
  m.push_back({"store_fav", {K::kValue}, [api, &peers](const Args& a) {
                 peers.store_fav(text_list(api, std::get<const qv_value*>(a[0])));
                 return Value();
               }});
  m.push_back({"get_recent_sessions", {}, [r, row_value, &peers](const Args&) {
                 Value array(r.api, r.api->value_array());
                 for (const auto& row : peers.get_recent_sessions())
                   r.append(array, row_value(row));
                 return array;
               }});
  m.push_back({"recent_sessions_updated", {}, [r, &peers](const Args&) {
                 return r.boolean(peers.recent_sessions_updated());
               }});
  auto peer_action = [](std::string name, void (MainWindowPeers::*action)(const std::string&) const,
                        MainWindowPeers& peers) {
    return Method{std::move(name), {K::kString}, [action, &peers](const Args& a) {
                    (peers.*action)(text_at(a, 0));
                    return Value();
                  }};
  };
  m.push_back(peer_action("remove_peer", &MainWindowPeers::remove_peer, peers));
  m.push_back(peer_action("forget_password", &MainWindowPeers::forget_password, peers));
  m.push_back({"peer_has_password", {K::kString}, [r, &peers](const Args& a) {
                 return r.boolean(peers.peer_has_password(text_at(a, 0)));
               }});
  m.push_back(
      {"get_lan_peers", {}, [r, &peers](const Args&) { return r.text(peers.get_lan_peers()); }});
  m.push_back({"discover", {}, [&peers](const Args&) {
                 peers.discover();
                 return Value();
               }});
  m.push_back(peer_action("remove_discovered", &MainWindowPeers::remove_discovered, peers));
  m.push_back(peer_action("send_wol", &MainWindowPeers::send_wol, peers));
  m.push_back({"new_remote", {K::kString, K::kString, K::kBool}, [&peers](const Args& a) {
                 peers.new_remote(text_at(a, 0), text_at(a, 1), bool_at(a, 2));
                 return Value();
               }});
  m.push_back(peer_action("set_remote_id", &MainWindowPeers::set_remote_id, peers));
  m.push_back(
      {"get_remote_id", {}, [r, &peers](const Args&) { return r.text(peers.get_remote_id()); }});
  m.push_back({"handle_relay_id", {K::kString}, [r](const Args& a) {
                 return r.text(MainWindowPeers::handle_relay_id(text_at(a, 0)));
               }});

  // ---- installation, updates and the managed service ----
  m.push_back(nothing("install_me", {K::kString, K::kString}));
  m.push_back(fixed_text("install_path", {}, ""));
  m.push_back(fixed_text("install_options", {}, "{}"));
  auto run = [](std::string name, std::vector<ArgKind> args, std::function<void(const Args&)> f) {
    return Method{std::move(name), std::move(args), [f = std::move(f)](const Args& a) {
                    f(a);
                    return Value();
                  }};
  };
  auto text_of = [r](std::string name, std::function<std::string()> f) {
    return Method{std::move(name), {}, [r, f = std::move(f)](const Args&) { return r.text(f()); }};
  };
  auto bool_of = [r](std::string name, std::function<bool()> f) {
    return Method{
        std::move(name), {}, [r, f = std::move(f)](const Args&) { return r.boolean(f()); }};
  };
  MainWindowInstall* in = &install;
  m.push_back(run("goto_install", {}, [in](const Args&) { in->goto_install(); }));
  m.push_back(
      run("update_me", {K::kString}, [in](const Args& a) { in->update_me(text_at(a, 0)); }));
  m.push_back(run("run_without_install", {}, [in](const Args&) { in->run_without_install(); }));
  m.push_back(bool_of("show_run_without_install", [in] { return in->show_run_without_install(); }));
  m.push_back(bool_of("is_installed", [in] { return in->is_installed(); }));
  m.push_back(nothing("create_shortcut", {K::kString}));
  m.push_back(text_of("get_software_store_path", [in] { return in->get_software_store_path(); }));
  m.push_back(text_of("get_software_update_url", [in] { return in->get_software_update_url(); }));
  m.push_back(text_of("get_new_version", [in] { return in->get_new_version(); }));
  m.push_back(text_of("get_internal_version", [in] { return in->get_internal_version(); }));
  m.push_back(run("check_internal_update", {}, [in](const Args&) { in->check_internal_update(); }));
  m.push_back(run("start_internal_update", {}, [in](const Args&) { in->start_internal_update(); }));
  m.push_back(
      text_of("get_internal_update_status", [in] { return in->get_internal_update_status(); }));
  m.push_back(
      text_of("get_internal_update_version", [in] { return in->get_internal_update_version(); }));
  m.push_back(
      text_of("take_internal_update_error", [in] { return in->take_internal_update_error(); }));
  m.push_back(run("install_internal_service", {K::kBool}, [in](const Args& a) {
    in->run_internal_service_operation(bool_at(a, 0) ? 1 : 0);
  }));
  m.push_back(run("upgrade_internal_service", {},
                  [in](const Args&) { in->run_internal_service_operation(2); }));
  m.push_back(run("uninstall_internal_service", {},
                  [in](const Args&) { in->run_internal_service_operation(3); }));
  m.push_back(
      text_of("get_internal_service_result", [in] { return in->get_internal_service_result(); }));
  m.push_back(
      text_of("get_internal_service_state", [in] { return in->get_internal_service_state(); }));
  m.push_back(bool_of("needs_internal_service_upgrade",
                      [in] { return in->needs_internal_service_upgrade(); }));
  m.push_back(bool_of("is_internal_service_installed",
                      [in] { return in->is_internal_service_installed(); }));
  m.push_back(fixed_bool("is_installed_lower_version", {}, false));
  m.push_back(
      text_of("restart_internal_service_ui", [in] { return in->restart_internal_service_ui(); }));
  m.push_back(text_of("get_internal_host_status", [in] { return in->get_internal_host_status(); }));
  m.push_back(fixed_bool("is_internal_host_blocked", {}, false));
  m.push_back({"get_internal_session_count", {}, [r, in](const Args&) {
                 return r.i32(in->get_internal_session_count());
               }});
  m.push_back(run("end_internal_sessions", {}, [in](const Args&) { in->end_internal_sessions(); }));
  m.push_back(run("start_internal_portal_consent", {},
                  [in](const Args&) { in->start_internal_portal_consent(); }));
  m.push_back(
      text_of("get_internal_portal_consent", [in] { return in->get_internal_portal_consent(); }));
  m.push_back(text_of("get_internal_portal_consent_result",
                      [in] { return in->get_internal_portal_consent_result(); }));
  m.push_back(run("revoke_internal_portal_consent", {},
                  [in](const Args&) { in->revoke_internal_portal_consent(); }));
  m.push_back(run("start_internal_portal_setup", {},
                  [in](const Args&) { in->start_internal_portal_setup(); }));
  m.push_back(
      text_of("get_internal_portal_setup", [in] { return in->get_internal_portal_setup(); }));
  m.push_back(text_of("get_internal_portal_setup_result",
                      [in] { return in->get_internal_portal_setup_result(); }));
  m.push_back({"is_internal_elevated", {}, [r, &platform](const Args&) {
                 return r.boolean(platform.is_root());
               }});
  m.push_back(fixed_bool("run_internal_elevated", {}, false));
  m.push_back(fixed_bool("is_internal_keep_awake", {}, false));
  m.push_back(nothing("set_internal_keep_awake", {K::kBool}));
  m.push_back(
      bool_of("is_internal_cursor_highlight", [in] { return in->is_internal_cursor_highlight(); }));
  m.push_back(run("set_internal_cursor_highlight", {K::kBool},
                  [in](const Args& a) { in->set_internal_cursor_highlight(bool_at(a, 0)); }));
  m.push_back(
      run("show_internal_terminal", {}, [in](const Args&) { in->show_internal_terminal(); }));
  m.push_back(fixed_text("copy_internal_to_desktop", {},
                         "Diese Funktion gibt es nur in der internen Windows-Fassung."));
  return m;
}

std::unique_ptr<Handler> make_main_window_handler(const qv_engine_api* api,
                                                  const MainWindowHandlerDeps& deps) {
  return std::make_unique<DispatchHandler>(kWindowHandlerSubscription,
                                           Dispatcher(api, main_window_methods(api, deps)));
}

}  // namespace libquorvane::ui
