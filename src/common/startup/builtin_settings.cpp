#include "src/common/startup/builtin_settings.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "libs/vqz_common/config/config_settings.h"

namespace libquorvane::common {
namespace {

namespace cfg = vqz_common::config;

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

}  // namespace

const std::vector<std::string>& display_setting_keys() {
  static const std::vector<std::string> keys = {"view_only",
                                                "show_monitors_toolbar",
                                                "collapse_toolbar",
                                                "show_remote_cursor",
                                                "follow_remote_cursor",
                                                "follow_remote_window",
                                                "zoom-cursor",
                                                "show_quality_monitor",
                                                "disable_audio",
                                                "enable-file-copy-paste",
                                                "disable_clipboard",
                                                "lock_after_session_end",
                                                "privacy_mode",
                                                "touch-mode",
                                                "i444",
                                                "reverse_mouse_wheel",
                                                "swap-left-right-mouse",
                                                "displays_as_individual_windows",
                                                "use_all_my_displays_for_the_remote_session",
                                                "view_style",
                                                "terminal-persistent",
                                                "scroll_style",
                                                "edge-scroll-edge-thickness",
                                                "image_quality",
                                                "custom_image_quality",
                                                "custom-fps",
                                                "codec-preference",
                                                "sync-init-clipboard",
                                                "trackpad-speed"};
  return keys;
}

const std::vector<std::string>& local_setting_keys() {
  static const std::vector<std::string> keys = {"theme",
                                                "lang",
                                                "enable-confirm-closing-tabs",
                                                "enable-open-new-connections-in-tabs",
                                                "use-texture-render",
                                                "allow-d3d-render",
                                                "sync-ab-with-recent-sessions",
                                                "sync-ab-tags",
                                                "filter-ab-by-intersection",
                                                "remote-menubar-drag-left",
                                                "remote-menubar-drag-right",
                                                "hideAbTagsPanel",
                                                "remoteMenubarState",
                                                "peer-sorting",
                                                "peer-tab-index",
                                                "peer-tab-order",
                                                "peer-tab-visible",
                                                "peer-card-ui-type",
                                                "current-ab-name",
                                                "disable-floating-window",
                                                "floating-window-size",
                                                "floating-window-untouchable",
                                                "floating-window-transparency",
                                                "floating-window-svg",
                                                "keep-screen-on",
                                                "keep-awake-during-outgoing-sessions",
                                                "disable-group-panel",
                                                "disable-discovery-panel",
                                                "pre-elevate-service",
                                                "allow-remote-cm-modification",
                                                "allow-sync-clipboard-between-sessions",
                                                "enable-check-update",
                                                "printer-incomming-job-action",
                                                "allow-printer-auto-print",
                                                "printer-selected-name",
                                                "allow-auto-record-outgoing",
                                                "hide-recording-button",
                                                "video-save-directory",
                                                "enable-tcp-punch",
                                                "enable-udp-punch",
                                                "enable-ipv6-punch",
                                                "enable-port-forward-mux",
                                                "enable-webrtc",
                                                "relay-fallback-delay",
                                                "touch-mode",
                                                "show-virtual-mouse",
                                                "show-virtual-joystick",
                                                "allow-ask-for-note"};
  return keys;
}

const std::vector<std::string>& setting_keys() {
  static const std::vector<std::string> keys = {"access-mode",
                                                "enable-keyboard",
                                                "enable-clipboard",
                                                "enable-file-transfer",
                                                "enable-camera",
                                                "enable-terminal",
                                                "enable-remote-printer",
                                                "enable-audio",
                                                "enable-tunnel",
                                                "enable-remote-restart",
                                                "enable-record-session",
                                                "enable-block-input",
                                                "enable-privacy-mode",
                                                "allow-scope-violation-close",
                                                "allow-scope-violation-alarm",
                                                "allow-remote-config-modification",
                                                "allow-numeric-one-time-password",
                                                "enable-lan-discovery",
                                                "direct-server",
                                                "direct-access-port",
                                                "whitelist",
                                                "id-whitelist",
                                                "allow-auto-disconnect",
                                                "auto-disconnect-timeout",
                                                "allow-only-conn-window-open",
                                                "allow-auto-record-incoming",
                                                "windows-service-video-save-directory",
                                                "enable-abr",
                                                "allow-remove-wallpaper",
                                                "allow-always-software-render",
                                                "enable-hwcodec",
                                                "approve-mode",
                                                "verification-method",
                                                "temporary-password-length",
                                                "proxy-url",
                                                "proxy-username",
                                                "proxy-password",
                                                "custom-rendezvous-server",
                                                "api-server",
                                                "key",
                                                "allow-websocket",
                                                "websocket-port",
                                                "preset-address-book-name",
                                                "preset-address-book-tag",
                                                "preset-address-book-alias",
                                                "preset-address-book-password",
                                                "preset-address-book-note",
                                                "preset-device-username",
                                                "preset-device-name",
                                                "preset-note",
                                                "enable-directx-capture",
                                                "enable-android-software-encoding-half-scale",
                                                "enable-trusted-devices",
                                                "relay-server",
                                                "ice-servers",
                                                "disable-udp",
                                                "allow-insecure-tls-fallback",
                                                "keep-awake-during-incoming-sessions",
                                                "allow-auto-update",
                                                "allow-kcp-congestion-control",
                                                "allow-webrtc-congestion-control"};
  return keys;
}

const std::vector<std::string>& builtin_setting_keys() {
  static const std::vector<std::string> keys = {
      "display-name",
      "avatar",
      "preset-device-group-name",
      "preset-user-name",
      "preset-strategy-name",
      "remove-preset-password-warning",
      "hide-general-settings",
      "hide-security-settings",
      "hide-network-settings",
      "hide-server-settings",
      "hide-proxy-settings",
      "hide-remote-printer-settings",
      "hide-websocket-settings",
      "hide-stop-service",
      "hide-username-on-card",
      "hide-help-cards",
      "default-connect-password",
      "hide-tray",
      "one-way-clipboard-redirection",
      "allow-logon-screen-password",
      "allow-deep-link-password",
      "allow-deep-link-server-settings",
      "one-way-file-transfer",
      "allow-https-21114",
      "allow-hostname-as-id",
      "register-device",
      "hide-powered-by-me",
      "main-window-always-on-top",
      "file-transfer-max-files",
      "disable-change-permanent-password",
      "disable-change-id",
      "disable-unlock-pin",
      "use-raw-tcp-for-api",
      "enable-perm-change-in-accept-window",
      "hide-elevate-button-in-accept-window",
      "allow-command-line-settings-when-settings-disabled"};
  return keys;
}

KeyLookup make_key_lookup(const std::vector<std::string>& keys) {
  KeyLookup lookup;
  for (const auto& k : keys) lookup.emplace(dashed(k), k);
  return lookup;
}

KeyLookups make_key_lookups() {
  return {make_key_lookup(display_setting_keys()), make_key_lookup(local_setting_keys()),
          make_key_lookup(setting_keys()), make_key_lookup(builtin_setting_keys())};
}

void apply_builtin_settings(const nlohmann::json& settings, const KeyLookups& lookups,
                            bool override_flag) {
  cfg::SettingsMap& display =
      override_flag ? cfg::override_display_settings() : cfg::default_display_settings();
  cfg::SettingsMap& local =
      override_flag ? cfg::override_local_settings() : cfg::default_local_settings();
  cfg::SettingsMap& main = override_flag ? cfg::override_settings() : cfg::default_settings();
  cfg::SettingsMap& builtin = cfg::builtin_settings();
  std::unique_lock l1(display.mutex()), l2(local.mutex()), l3(main.mutex()), l4(builtin.mutex());
  if (!settings.is_object()) return;
  cfg::StringMap* targets[] = {&display.unlocked(), &local.unlocked(), &main.unlocked(),
                               &builtin.unlocked()};
  const KeyLookup* kinds[] = {&lookups.display, &lookups.local, &lookups.main, &lookups.builtin};
  // nlohmann's object keeps its keys in ascending byte order.
  for (const auto& [key, value] : settings.items()) {
    if (!value.is_string()) continue;
    const std::string v = value.get<std::string>();
    bool placed = false;
    for (size_t i = 0; i < 4 && !placed; ++i) {
      auto it = kinds[i]->find(key);
      if (it == kinds[i]->end()) continue;
      targets[i]->insert_or_assign(it->second, v);
      placed = true;
    }
    if (placed) continue;
    std::string dash = dashed(key);
    std::string under = dash;
    std::replace(under.begin(), under.end(), '-', '_');
    for (cfg::StringMap* target : targets) {
      target->insert_or_assign(under, v);
      target->insert_or_assign(dash, v);
    }
  }
}

bool is_settings_command(std::string_view first_arg, bool has_args) {
  if (!has_args) return false;
  for (std::string_view cmd : {"--get-id", "--set-id", "--config", "--option", "--assign",
                               "--password", "--set-unlock-pin", "--deploy"})
    if (first_arg == cmd) return true;
  return false;
}

bool command_line_settings_blocked() {
  return cfg::custom_client_settings().holds("disable-settings", "Y") &&
         !cfg::builtin_setting_is("allow-command-line-settings-when-settings-disabled", "Y");
}

}  // namespace libquorvane::common
