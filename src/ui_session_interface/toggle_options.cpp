#include "src/ui_session_interface/toggle_options.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/base/utf8_text.h"

namespace libquorvane::ui_session_interface {

namespace {

using vqz_common::config::PeerConfig;
using Bool = vqz::OptionMessage_BoolOption;

struct NamedFlag {
  std::string_view name;
  bool PeerConfig::*member;
};

// The page names of the switches that live in flags of their own, not in the options map.
constexpr std::array<NamedFlag, 13> kNamedFlags = {{
    {"view-only", &PeerConfig::view_only},
    {"privacy-mode", &PeerConfig::privacy_mode},
    {"disable-audio", &PeerConfig::disable_audio},
    {"allow_swap_key", &PeerConfig::allow_swap_key},
    {"show-my-cursor", &PeerConfig::show_my_cursor},
    {"disable-clipboard", &PeerConfig::disable_clipboard},
    {"show-remote-cursor", &PeerConfig::show_remote_cursor},
    {"terminal-persistent", &PeerConfig::terminal_persistent},
    {"show-quality-monitor", &PeerConfig::show_quality_monitor},
    {"follow-remote-cursor", &PeerConfig::follow_remote_cursor},
    {"follow-remote-window", &PeerConfig::follow_remote_window},
    {"lock-after-session-end", &PeerConfig::lock_after_session_end},
    {"enable-file-copy-paste", &PeerConfig::enable_file_copy_paste},
}};

bool PeerConfig::*named_flag(std::string_view name) {
  for (const auto& f : kNamedFlags)
    if (f.name == name) return f.member;
  return nullptr;
}

Bool yes_no(bool on) { return on ? Bool::Yes : Bool::No; }

// The flipped switches that tell the peer their new value in a field of the same meaning.
struct FlippedSwitch {
  std::string_view name;
  bool PeerConfig::*member;
  Bool vqz::OptionMessage::*field;  // null: the peer is not told
};
constexpr std::array<FlippedSwitch, 11> kFlippedSwitches = {{
    {"disable-audio", &PeerConfig::disable_audio, &vqz::OptionMessage::disable_audio},
    {"disable-clipboard", &PeerConfig::disable_clipboard, &vqz::OptionMessage::disable_clipboard},
    {"show-remote-cursor", &PeerConfig::show_remote_cursor,
     &vqz::OptionMessage::show_remote_cursor},
    {"show-my-cursor", &PeerConfig::show_my_cursor, &vqz::OptionMessage::show_my_cursor},
    {"allow_swap_key", &PeerConfig::allow_swap_key, nullptr},
    {"show-quality-monitor", &PeerConfig::show_quality_monitor, nullptr},
    {"terminal-persistent", &PeerConfig::terminal_persistent,
     &vqz::OptionMessage::terminal_persistent},
    {"follow-remote-cursor", &PeerConfig::follow_remote_cursor,
     &vqz::OptionMessage::follow_remote_cursor},
    {"follow-remote-window", &PeerConfig::follow_remote_window,
     &vqz::OptionMessage::follow_remote_window},
    {"lock-after-session-end", &PeerConfig::lock_after_session_end,
     &vqz::OptionMessage::lock_after_session_end},
    {"enable-file-copy-paste", &PeerConfig::enable_file_copy_paste,
     &vqz::OptionMessage::enable_file_transfer},
}};

// The view-only switch tells the peer more than its own value: on, the peer stops taking input,
// clipboard and files from this side; off, each of those returns as its own switch now reads.
void toggle_view_only(const client::SessionLoginConfig& lc, PeerConfig& copy,
                      vqz::OptionMessage& option) {
  const bool was_on = copy.view_only;
  copy.view_only = !was_on;
  if (!was_on) {
    option.disable_keyboard = Bool::Yes;
    option.disable_clipboard = Bool::Yes;
    option.show_remote_cursor = Bool::Yes;
    option.enable_file_transfer = Bool::No;
    option.lock_after_session_end = Bool::No;
    return;
  }
  option.disable_keyboard = Bool::No;
  option.disable_clipboard = yes_no(get_toggle_option(lc.config, "disable-clipboard"));
  option.show_remote_cursor = yes_no(get_toggle_option(lc.config, "show-remote-cursor"));
  option.enable_file_transfer = yes_no(lc.config.enable_file_copy_paste);
  option.lock_after_session_end = yes_no(lc.config.lock_after_session_end);
  if (copy.show_my_cursor) {
    copy.show_my_cursor = false;
    option.show_my_cursor = Bool::No;
  }
}

std::string option_of(const PeerConfig& config, std::string_view key) {
  auto it = config.options.find(std::string(key));
  return it == config.options.end() ? std::string() : it->second;
}

}  // namespace

bool get_toggle_option(const PeerConfig& config, std::string_view name) {
  if (auto member = named_flag(name)) return config.*member;
  return !option_of(config, name).empty();
}

std::optional<vqz::Message> toggle_option(client::SessionLoginConfig& lc, std::string_view name) {
  PeerConfig copy = vqz_common::config::load_peer_config(lc.id);
  vqz::Message msg;
  auto& option = msg.mut_misc().mut_option();
  bool store = true;
  if (name == "view-only") {
    toggle_view_only(lc, copy, option);
  } else if (name == "block-input") {
    option.block_input = Bool::Yes;
    store = false;
  } else if (name == "unblock-input") {
    option.block_input = Bool::No;
  } else if (name == "privacy-mode") {
    // The peer switches privacy mode and reports back; the stored flag follows that report.
    option.privacy_mode = copy.privacy_mode ? Bool::No : Bool::Yes;
  } else {
    const FlippedSwitch* found = nullptr;
    for (const auto& s : kFlippedSwitches)
      if (s.name == name) found = &s;
    if (!found) {
      // On or off as this session shows it, stored into the file as it is now.
      const bool on = !option_of(lc.config, name).empty();
      lc.edit_config([&](PeerConfig& next) {
        if (on) {
          next.options.erase(std::string(name));
        } else {
          next.options[std::string(name)] = "Y";
        }
      });
      return std::nullopt;
    }
    const bool now = !(copy.*(found->member));
    copy.*(found->member) = now;
    if (found->field) option.*(found->field) = yes_no(now);
  }
  if (store) lc.save_config(std::move(copy));
  return msg;
}

void peer_config_set_option(client::SessionLoginConfig& lc, std::string_view key,
                            std::string value) {
  PeerConfig next = vqz_common::config::load_peer_config(lc.id);
  if (value == lc.peer_option(key)) return;
  next.options[std::string(key)] = std::move(value);
  lc.save_config(std::move(next));
}

void set_option(client::SessionLoginConfig& lc, std::string_view key, std::string value) {
  if (key == "remote_dir") value = update_remote_dir(lc, value);
  peer_config_set_option(lc, key, std::move(value));
}

std::string update_remote_dir(const client::SessionLoginConfig& lc, std::string_view value) {
  auto folders = client::remembered_remote_dirs(lc);
  const std::string user = client::remote_dir_user(lc);
  if (value.empty()) {
    folders.erase(user);
  } else {
    folders[user] = base::utf8_lossy(value);
  }
  return folders.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace libquorvane::ui_session_interface
