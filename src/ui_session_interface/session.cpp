#include "src/ui_session_interface/session.h"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "libs/base/proto/registry.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/client/peer_support.h"
#include "src/common/api_request.h"
#include "src/keyboard/keyboard_modes.h"
#include "src/ui_session_interface/toggle_options.h"

namespace libquorvane::ui_session_interface {

namespace {

using client::SessionLoginConfig;
using vqz::ControlKey;
using vqz_common::config::PeerConfig;
using vqz_common::config::WindowGeometry;

constexpr std::string_view kWindowTarget = "libquorvane::ui::remote";
constexpr std::string_view kTarget = "libquorvane::ui_session_interface";

// Loads the peer's settings afresh, lets `change` alter them and stores them as the cached copy;
// all under the write lock, so two stores of one session never interleave.
template <class F>
void store_field(const client::Session& s, F&& change) {
  s.lc->write([&](SessionLoginConfig& c) { c.edit_config(change); });
}

ControlKey swapped(ControlKey key) {
  switch (key) {
    case ControlKey::Control:
    case ControlKey::RControl:
      return ControlKey::Meta;
    case ControlKey::Meta:
    case ControlKey::RWin:
      return ControlKey::Control;
    default:
      // A number the schema does not declare reaches the peer as Unknown.
      return vqz::control_key_from_i32(static_cast<std::int32_t>(key))
          .value_or(ControlKey::Unknown);
  }
}

void swap_all(std::vector<ControlKey>& keys) {
  for (auto& k : keys) k = swapped(k);
}

std::string compact_platform(std::string_view platform) {
  std::string out;
  for (unsigned char ch : platform)
    if (!std::isspace(ch)) out.push_back(base::ascii_lower(static_cast<char>(ch)));
  return out;
}

keyboard::HookKey swapped_key(keyboard::HookKey key) {
  namespace k = keyboard::keys;
  if (key.is(k::KEY_LEFTCTRL) || key.is(k::KEY_RIGHTCTRL))
    return keyboard::HookKey::named(k::KEY_LEFTMETA);
  if (key.is(k::KEY_LEFTMETA) || key.is(k::KEY_RIGHTMETA))
    return keyboard::HookKey::named(k::KEY_LEFTCTRL);
  return key;
}

}  // namespace

void PageSlot::attach(std::shared_ptr<client::interfaces::SessionUi> page) {
  std::lock_guard lock(mutex_);
  page_ = std::move(page);
}

void PageSlot::detach() {
  std::lock_guard lock(mutex_);
  page_.reset();
}

bool PageSlot::attached() const {
  std::lock_guard lock(mutex_);
  return page_ != nullptr;
}

void PageSlot::call(std::string_view name, const nlohmann::json& args) {
  std::lock_guard lock(mutex_);
  if (page_) page_->call(name, args);
}

void PageSlot::msgbox(std::string_view type, std::string_view title, std::string_view text,
                      std::string_view link) {
  std::lock_guard lock(mutex_);
  if (page_) session_classify_error(*lc_, page_.get(), option_, type, title, text, link);
}

bool PageSlot::login_prompt(std::string_view error) {
  std::lock_guard lock(mutex_);
  return page_ ? page_->login_prompt(error) : false;
}

AttemptThread::~AttemptThread() {
  if (thread_ && thread_->joinable()) thread_->detach();
}

void AttemptThread::replace(std::thread thread) {
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_ = std::move(thread);
}

Session Session::create(std::string_view mode, std::string_view id, std::string_view password,
                        std::vector<std::string> args, std::shared_ptr<const SessionDeps> deps) {
  if (!deps) deps = std::make_shared<SessionDeps>();
  Session s;
  s.deps = deps;
  client::SessionInit init{mode, id, password, std::move(args)};
  OptionReader option = deps->option;
  if (!option) option = [](std::string_view key) { return vqz_common::config::get_option(key); };
  s.core = client::session_login_init(init, nullptr, deps->random);
  s.page = std::make_shared<PageSlot>(s.core.lc, std::move(option));
  s.core.ui = s.page;
  s.core.last_display_change->value = {};
  s.core.last_display_change->value.time = deps->clock->now() - std::chrono::seconds(16);
  if (deps->keyboard) deps->keyboard->set_current_session(std::make_shared<Session>(s));
  return s;
}

void Session::reconnect(bool force_relay) const {
  std::uint32_t attempt = 0;
  {
    std::lock_guard attempt_lock(core.connection_attempt->mutex);
    bool close_running = false;
    {
      std::lock_guard thread_lock(thread->mutex);
      if (thread->stored()) {
        const auto status = core.connection_attempt->value.status;
        if (status == client::kAttemptConnecting) return;
        close_running = status == client::kAttemptRunning;
      }
    }
    if (close_running) send_data(client::SessionData::Close{});
    attempt = ++core.connection_attempt->value.attempt;
    core.connection_attempt->value.status = client::kAttemptConnecting;
  }
  Session copy = *this;
  if (force_relay) {
    core.lc->write([](SessionLoginConfig& c) {
      c.relay_only = true;
      c.webrtc_turn_only = true;
      c.force_always_relay = true;
    });
  }
  core.lc->write([](SessionLoginConfig& c) { c.peer_info.reset(); });
  core.reconnect_count->fetch_add(1);

  std::lock_guard thread_lock(thread->mutex);
  try {
    thread->replace(std::thread([copy = std::move(copy), attempt]() mutable {
      const SessionRunner& runner = copy.deps->runner;
      if (runner) runner(std::move(copy), attempt);
    }));
  } catch (const std::system_error&) {
    base::proto::fatal("failed to spawn thread");
  }
}

void Session::close() const {
  if (auto sender = core.sender->take()) sender->send(client::SessionData::Close{});
}

bool Session::is_keyboard_mode_supported(std::string_view mode) const {
  const auto parsed = keyboard::keyboard_mode_from_name(mode);
  if (!parsed) return false;
  return core.lc->read([&](const SessionLoginConfig& c) {
    return keyboard::is_keyboard_mode_supported(*parsed, c.version, c.peer_platform);
  });
}

std::string Session::get_keyboard_mode() const {
  const std::string saved =
      core.lc->read([](const SessionLoginConfig& c) { return c.config.keyboard_mode; });
  if (!is_keyboard_mode_supported(saved)) return "legacy";
  return saved;
}

void Session::save_keyboard_mode(std::string_view mode) const {
  store_field(core, [&](PeerConfig& c) { c.keyboard_mode = std::string(mode); });
}

bool Session::swap_keys() const { return get_toggle_option("allow_swap_key"); }

void Session::send_mouse(std::int32_t mask, std::int32_t x, std::int32_t y, bool alt, bool ctrl,
                         bool shift, bool command) const {
  vqz::Message msg;
  auto& event = msg.mut_mouse_event();
  event.mask = mask;
  event.x = x;
  event.y = y;
  if (alt) event.modifiers.push_back(ControlKey::Alt);
  if (shift) event.modifiers.push_back(ControlKey::Shift);
  if (ctrl) event.modifiers.push_back(ControlKey::Control);
  if (command) event.modifiers.push_back(ControlKey::Meta);
  if (swap_keys()) swap_all(event.modifiers);
  core.send_message(std::move(msg));
}

void Session::send_key_event(const vqz::KeyEvent& event) {
  vqz::Message msg;
  auto& out = msg.mut_key_event();
  out = event;
  if (swap_keys()) {
    if (out.has_control_key()) out.set_control_key(swapped(out.control_key()));
    swap_all(out.modifiers);
    if (out.has_chr() && out.chr() != 0)
      out.set_chr(swap_control_meta_code(peer_platform(), out.chr()));
  }
  core.send_message(std::move(msg));
}

std::string Session::peer_platform() {
  return core.lc->read([](const SessionLoginConfig& c) { return c.peer_platform; });
}

std::uint32_t swap_control_meta_code(std::string_view platform, std::uint32_t code) {
  const std::string p = compact_platform(platform);
  if (p == "windows") {
    auto key = keyboard::hook_key_from_windows_scan_code(code);
    if (!key) return 0;
    return keyboard::windows_scan_code(swapped_key(*key)).value_or(0);
  }
  if (p == "macos") {
    auto key = keyboard::hook_key_from_macos_key_code(code);
    if (!key) return 0;
    return keyboard::macos_key_code(swapped_key(*key)).value_or(0);
  }
  // The hook's own codes: X key codes, named keys at their Linux code plus 8.
  const keyboard::HookKey key = keyboard::hook_key_from_x_keycode(code);
  if (key.kind != keyboard::HookKey::Kind::Named) return 0;
  return swapped_key(key).code + 8u;
}

bool Session::get_toggle_option(std::string_view name) const {
  return core.lc->read([&](const SessionLoginConfig& c) {
    return ui_session_interface::get_toggle_option(c.config, name);
  });
}

void Session::toggle_option(std::string_view name) const {
  if (auto msg = core.lc->write(
          [&](SessionLoginConfig& c) { return ui_session_interface::toggle_option(c, name); }))
    core.send_message(std::move(*msg));
}

std::string Session::get_view_style() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.config.view_style; });
}

void Session::save_view_style(std::string_view style) const {
  store_field(core, [&](PeerConfig& c) { c.view_style = std::string(style); });
}

std::string Session::get_image_quality() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.config.image_quality; });
}

std::vector<std::int32_t> Session::get_custom_image_quality() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.config.custom_image_quality; });
}

void Session::save_size(std::int32_t x, std::int32_t y, std::int32_t width,
                        std::int32_t height) const {
  // The close state with "remote_dir" already turned into the updated folder object.
  auto [next, conn_type, close_state] = core.lc->read([&](const SessionLoginConfig& c) {
    auto state = core.close_state;
    if (c.conn_type == client::kConnFileTransfer)
      if (auto it = state.find("remote_dir"); it != state.end())
        it->second = update_remote_dir(c, it->second);
    return std::tuple(vqz_common::config::load_peer_config(c.id), c.conn_type, std::move(state));
  });
  bool options_changed = false;
  WindowGeometry PeerConfig::*target = &PeerConfig::size;
  if (conn_type == client::kConnFileTransfer) {
    target = &PeerConfig::size_ft;
    for (const auto& [key, value] : close_state) {
      auto it = next.options.find(key);
      if (value.empty()) {
        if (it != next.options.end()) {
          next.options.erase(it);
          options_changed = true;
        }
      } else if (it == next.options.end() || it->second != value) {
        next.options[key] = value;
        options_changed = true;
      }
    }
  } else if (conn_type == client::kConnPortForward || conn_type == client::kConnRdp) {
    target = &PeerConfig::size_pf;
  }
  const WindowGeometry geometry{x, y, width, height};
  if (next.*target == geometry && !options_changed) return;
  next.*target = geometry;
  core.lc->write([&](SessionLoginConfig& c) { c.save_config(std::move(next)); });
  LOG_INFO(kWindowTarget, "size saved");
}

void Session::add_port_forward(std::int32_t local_port, std::string_view remote_host,
                               std::int32_t remote_port) const {
  PeerConfig next = core.lc->read(
      [](const SessionLoginConfig& c) { return vqz_common::config::load_peer_config(c.id); });
  for (const auto& pf : next.port_forwards)
    if (pf.local_port == local_port) return;
  next.port_forwards.push_back({local_port, std::string(remote_host), remote_port});
  core.lc->write([&](SessionLoginConfig& c) { c.save_config(std::move(next)); });
  send_data(client::SessionData::AddPortForward{std::string(remote_host), local_port, remote_port});
}

std::string Session::remembered_remote_dir() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.remembered_remote_dir(); });
}

std::string Session::get_platform(bool is_remote) const {
  if (!is_remote) return std::string(kLocalPlatform);
  return core.lc->read([](const SessionLoginConfig& c) { return c.peer_platform; });
}

std::string Session::get_path_sep(bool is_remote) const {
  return get_platform(is_remote) == "Windows" ? "\\" : "/";
}

bool Session::get_remember() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.remember; });
}

bool Session::is_recording() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.record_wish; });
}

bool Session::is_screenshot_supported() const {
  return core.lc->read([](const SessionLoginConfig& c) {
    return c.version >= client::peer_version_number("1.4.0");
  });
}

bool Session::is_privacy_mode_supported() const {
  return core.lc->read([](const SessionLoginConfig& c) { return c.features.privacy_mode; });
}

void Session::upload_note(std::string url, std::string_view note) const {
  const auto [id, session_id] =
      core.lc->read([](const SessionLoginConfig& c) { return std::pair(c.id, c.session_id); });
  const nlohmann::json body = {{"id", id}, {"session_id", session_id}, {"note", note}};
  // A note the user typed may hold bytes that are not UTF-8: they go as replacement characters.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  vqz_common::transport::TlsMemory unshared;
  auto result = deps->post ? deps->post(std::move(url), std::move(text))
                           : common::http_post_blocking(
                                 deps->tls_memory ? *deps->tls_memory : unshared,
                                 deps->stream_threads, std::move(url), std::move(text), "");
  if (!result) LOG_ERROR(kTarget, "{}", result.error().message());
}

void Session::set_display(const vqz::DisplayInfo& d) {
  call("setDisplay",
       client::set_display_args(d.x, d.y, d.width, d.height, d.cursor_embedded, d.scale));
}

void Session::update_pi(const vqz::PeerInfo& info) {
  call("updatePi", nlohmann::json::array({client::peer_info_page_map(info)}));
}

void Session::set_last_display_change(const client::LastDisplayChange& change) {
  std::lock_guard lock(core.last_display_change->mutex);
  core.last_display_change->value = change;
}

void Session::clear_note() {
  {
    std::lock_guard lock(second_text->mutex);
    second_text->value.clear();
  }
  std::lock_guard lock(note->mutex);
  note->value.clear();
}

void Session::wait(std::chrono::milliseconds ms) const {
  if (deps->sleep) {
    deps->sleep(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

void Session::wake_screen(bool password_follows) const {
  using std::chrono::milliseconds;
  send_mouse(10, 0, 0, false, false, false, false);
  wait(milliseconds(50));
  send_mouse(0, 0, 0, false, false, false, false);
  wait(milliseconds(50));
  send_mouse(0, 3, 3, false, false, false, false);
  wait(milliseconds(50));
  const std::int32_t down = password_follows ? 9 : 17;
  send_mouse(down, 0, 0, false, false, false, false);
  send_mouse(down + 1, 0, 0, false, false, false, false);
  wait(milliseconds(200));
}

void Session::input_os_password(std::string password, bool activate) {
  auto body = [self = *this, password = std::move(password), activate] {
    if (activate) self.wake_screen(!password.empty());
    if (password.empty()) return;
    vqz::Message text;
    text.mut_key_event().press = true;
    text.mut_key_event().set_seq(password);
    self.core.send_message(std::move(text));
    vqz::Message enter;
    enter.mut_key_event().press = true;
    enter.mut_key_event().set_control_key(ControlKey::Return);
    self.core.send_message(std::move(enter));
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    base::proto::fatal("failed to spawn thread");
  }
}

void Session::select_windows_session(std::string sid) {
  std::string_view digits = sid;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    LOG_ERROR(kTarget, "selected invalid sid: {}", sid);
    return;
  }
  core.lc->write(
      [&](SessionLoginConfig& c) { c.selected_windows_session_id = std::to_string(number); });
  vqz::Message select;
  select.mut_misc().set_selected_sid(number);
  core.send_message(std::move(select));

  const auto [info, conn_type] = core.lc->read(
      [](const SessionLoginConfig& c) { return std::pair(c.peer_info, c.conn_type); });
  if (!info) return;
  const std::uint32_t current = info->windows_sessions ? info->windows_sessions->current_sid : 0;
  if (current != number) return;
  if (conn_type == client::kConnFileTransfer) {
    if (info->username.empty()) {
      msgbox("error", "Error", "No active console user logged on, please connect and logon first.",
             "");
      return;
    }
    const bool hidden = core.lc->read(
        [](const SessionLoginConfig& c) { return !c.peer_option("remote_show_hidden").empty(); });
    vqz::Message read;
    auto& dir = read.mut_file_action().mut_read_dir();
    dir.path = remembered_remote_dir();
    dir.include_hidden = hidden;
    core.send_message(std::move(read));
  } else if (conn_type != client::kConnTerminal) {
    msgbox("success", "Successful", "Connected, waiting for image...", "");
  }
}

void set_protocol_follow_actions(bool on) {
  vqz_common::config::set_local_option("internal-protocol-follow-actions", on ? "Y" : "");
}

}  // namespace libquorvane::ui_session_interface
