#include "src/ui/remote/session_handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/fs/transfer_job.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/base/proto/registry.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/file_jobs.h"
#include "src/client/io_loop.h"
#include "src/common/api_server.h"
#include "src/common/startup/startup_helpers.h"
#include "src/keyboard/keyboard.h"
#include "src/ui/main_window_handler.h"
#include "src/ui/remote/page_callbacks.h"
#include "src/ui_session_interface/toggle_options.h"

namespace libquorvane::ui::remote {

const std::string_view kIconDataUrl =
    "data:image/"
    "png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAhElEQVR42u2X7Q2AIAxEmcQVnddpdALDXSn0GWnCP9p7QO"
    "hHa1+y47xuZZWIToEZFR+CyBIPQfSCvVkKhCvqwiwRD0E44hl7JQD3jR2/LkBUXPW3Th/"
    "9evIt4AAyxJVYG2ADcAH+lwfKUzGyGC0vx+UNCaIlQzSliLYcMZggRjPEcDrbHtlQBD1NXIvjAAAAAElFTkSuQmCC";

namespace {

namespace usi = ui_session_interface;
using client::SessionData;
using client::SessionLoginConfig;
using nlohmann::json;

constexpr const char* kTarget = "libquorvane::ui::remote";
constexpr const char* kBridgeTarget = "libquorvane::ui_session_interface";

constexpr ArgKind S = ArgKind::kString;
constexpr ArgKind B = ArgKind::kBool;
constexpr ArgKind I = ArgKind::kI32;

const std::string& str(const std::vector<Arg>& a, std::size_t i) {
  return std::get<std::string>(a[i]);
}
bool flag(const std::vector<Arg>& a, std::size_t i) { return std::get<bool>(a[i]); }
std::int32_t num(const std::vector<Arg>& a, std::size_t i) { return std::get<std::int32_t>(a[i]); }

// The character of the same US-keyboard key without Shift, for the characters of such keys.
std::optional<char> unshifted(std::int32_t code) {
  switch (code) {
    case '!':
      return '1';
    case '@':
      return '2';
    case '#':
      return '3';
    case '$':
      return '4';
    case '%':
      return '5';
    case '^':
      return '6';
    case '&':
      return '7';
    case '*':
      return '8';
    case '(':
      return '9';
    case ')':
      return '0';
    case '_':
      return '-';
    case '+':
      return '=';
    case '{':
      return '[';
    case '}':
      return ']';
    case '|':
      return '\\';
    case ':':
      return ';';
    case '"':
      return '\'';
    case '<':
      return ',';
    case '>':
      return '.';
    case '?':
      return '/';
    case '~':
      return '`';
    case '.':
      return '.';
    case '`':
      return '`';
    default:
      return std::nullopt;
  }
}

std::optional<std::string> system_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string home_dir(const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto home = env("HOME"); home && !home->empty()) return base::utf8_lossy(*home);
  if (auto user = base::platform::user_by_uid(static_cast<std::uint32_t>(::getuid()));
      user && !user->home.empty())
    return base::utf8_lossy(user->home);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) return base::utf8_lossy(cwd.native());
  return "";
}

bool plain_name(std::string_view ext) {
  return !ext.empty() && ext != "." && ext != ".." && ext.find('/') == std::string_view::npos &&
         ext.find('\0') == std::string_view::npos;
}

void log_creation(const std::error_code& ec) {
  if (ec) LOG_DEBUG(kBridgeTarget, "{}", ec.message());
}

bool missing(const std::filesystem::path& p) {
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

void make_file(const std::filesystem::path& p) {
  if (!missing(p)) return;
  std::FILE* f = std::fopen(p.c_str(), "wx");
  if (!f) {
    log_creation(std::error_code(errno, std::generic_category()));
    return;
  }
  std::fclose(f);
}

// The window's page as the video its attempts draw on, held weakly: an attempt may outlive the
// window by the short while its loop takes to end.
struct PageVideo final : usi::SessionWindow {
  std::weak_ptr<SessionPage> page;
  void show_image(std::size_t display, const pixora::common::ImageRgb& image) override {
    if (auto shown = page.lock()) shown->show_image(display, image);
  }
};

class SessionHandler final : public Handler {
 public:
  SessionHandler(const qv_engine_api* api, const SessionRecord& record, SessionHandlerDeps deps)
      : api_(api), deps_(std::move(deps)) {
    if (!deps_.env) deps_.env = system_env;
    if (!deps_.next_job_id) deps_.next_job_id = std::make_shared<std::atomic<std::int32_t>>(1);
    // The attempts draw on this window's page, made below; they start only once the page has
    // bound its video, so the page is there by then.
    auto video = std::make_shared<PageVideo>();
    std::shared_ptr<const usi::SessionDeps> session_deps = deps_.session;
    if (deps_.runner) {
      auto own =
          std::make_shared<usi::SessionDeps>(session_deps ? *session_deps : usi::SessionDeps{});
      own->runner = deps_.runner(video);
      session_deps = std::move(own);
    }
    session_ = usi::Session::create(record.command, record.peer_id, record.password, record.rest,
                                    session_deps);
    usi::OptionReader option = deps_.option;
    if (!option) option = [](std::string_view key) { return vqz_common::config::get_option(key); };
    // The login prompt shows its boxes on this page. The session loop may ask after the handler
    // is gone, so the prompt holds the page only weakly.
    auto self = std::make_shared<std::weak_ptr<SessionPage>>();
    page_ = std::make_shared<SessionPage>(api_, std::move(option), [self](std::string_view error) {
      auto page = self->lock();
      return page ? client::login_prompt_boxes(*page, error) : false;
    });
    *self = page_;
    video->page = page_;
    page_->set_login_config(session_.core.lc);
    dispatcher_.emplace(api_, methods());
  }

  ~SessionHandler() override {
    page_->detach();
    session_.page->detach();
  }

  uint32_t subscription() const override { return QV_EVENTS_BEHAVIOR; }

  void attached(qv_element* root) override {
    page_->attach(root);
    session_.page->attach(page_);
  }

  void detached(qv_element*) override {
    page_->detach();
    session_.close();
  }

  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    return dispatcher_->call(name, argc, argv, result);
  }

  int behavior_event(qv_element* source, int phase, int code, qv_video* video) override {
    if (phase != 0) return QV_NOT_HANDLED;
    switch (code) {
      case QV_VIDEO_INITIALIZED:
      case QV_VIDEO_STOPPED:
        LOG_DEBUG(kTarget, "[video] {}", code);
        return QV_HANDLED;
      case QV_VIDEO_STARTED: {
        LOG_DEBUG(kTarget, "[video] {}", code);
        qv_element* element = source ? api_->element_ref(source) : nullptr;
        int width = 0;
        int height = 0;
        if (element && api_->element_size(element, &width, &height) != 0) width = height = 0;
        LOG_DEBUG(kTarget, "[video] start video thread on <{}> which is about {} pixels",
                  describe(element), static_cast<long long>(width) * height);
        if (element) api_->element_release(element);
        return QV_HANDLED;
      }
      case QV_VIDEO_BIND_RQ:
        if (!video) return QV_HANDLED;
        LOG_DEBUG(kTarget, "[video] {} {} ({})", code, describe(source), fmt::ptr(video));
        page_->set_video(video);
        session_.reconnect(false);
        return QV_HANDLED;
      default:
        return QV_NOT_HANDLED;
    }
  }

 private:
  std::string describe(qv_element* e) const {
    if (!e) return "";
    char* text = api_->element_describe(e);
    std::string out = text ? text : "";
    api_->text_free(text);
    return out;
  }

  Value none() const { return {}; }
  Value text(std::string_view s) const { return Value::text(api_, base::utf8_lossy(s)); }
  Value boolean(bool b) const { return Value::boolean(api_, b); }
  Value integer(std::int32_t i) const { return Value::i32(api_, i); }
  Value data(const json& j) const { return json_to_value(api_, j); }

  void send(SessionData item) const { session_.send_data(std::move(item)); }
  void send(vqz::Message msg) const { session_.core.send_message(std::move(msg)); }

  template <class F>
  decltype(auto) read(F&& f) const {
    return session_.core.lc->read(std::forward<F>(f));
  }

  std::string local_option(std::string_view key) const {
    return deps_.local_option ? deps_.local_option(key) : vqz_common::config::get_local_option(key);
  }
  std::string option(std::string_view key) const {
    return deps_.option ? deps_.option(key) : vqz_common::config::get_option(key);
  }

  std::string audit_server(std::string_view kind) const {
    if (local_option("access_token").empty()) return "";
    return fmt::format(
        "{}/api/audit/{}",
        common::api_server_address(option("api-server"), option("custom-rendezvous-server")), kind);
  }

  std::filesystem::path icons_dir() const {
    if (!deps_.icons_dir.empty()) return deps_.icons_dir;
    return vqz_common::config::config_dir() / "icons";
  }

  std::vector<std::uint8_t> device_id() const {
    if (deps_.device_id) return deps_.device_id();
    const auto pair = vqz_common::config::get_key_pair();
    return client::sha256_concat(pair.secret_key, pair.public_key);
  }

  void open_sibling(std::string_view command, std::string_view failure) const {
    const std::vector<std::string> args = {std::string(command),
                                           read([](const SessionLoginConfig& c) { return c.id; }),
                                           session_.core.password};
    base::Result<void> started;
    if (deps_.spawn) {
      started = deps_.spawn(args);
    } else if (auto pid = common::spawn_self_process(args); !pid) {
      started = std::unexpected(pid.error());
    } else {
      // The sibling outlives no wait of this window.
      base::reap_when_ended(*pid);
    }
    if (!started) LOG_ERROR(kTarget, "{}{}", failure, started.error().message());
  }

  template <class F>
  static void spawn_detached(F&& body) {
    try {
      std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
      base::proto::fatal("failed to spawn thread");
    }
  }

  std::uint64_t session_id() const {
    return read([](const SessionLoginConfig& c) { return c.session_id; });
  }

  void grab(keyboard::GrabRequest request, const std::string& mode) const {
    if (auto* kb = session_.deps->keyboard)
      kb->client_keyboard_grab(request, mode, keyboard::GrabOwner::of_session(session_id()));
  }

  void send_mouse(std::int32_t mask, std::int32_t x, std::int32_t y, bool alt, bool ctrl,
                  bool shift, bool command) const {
    const std::int32_t type = mask & 7;
    const auto [reverse, swap] = read([](const SessionLoginConfig& c) {
      return std::pair(c.config.reverse_mouse_wheel == "Y",
                       usi::get_toggle_option(c.config, "swap-left-right-mouse"));
    });
    if ((type == 3 || type == 4) && reverse) {
      // The negation of the smallest integer stays where it is rather than overflowing.
      if (x != INT32_MIN) x = -x;
      if (y != INT32_MIN) y = -y;
    }
    if (auto* kb = session_.deps->keyboard) {
      const auto held = kb->merge_modifier_states(alt, ctrl, shift, command);
      alt = held[0];
      ctrl = held[1];
      shift = held[2];
      command = held[3];
    }
    session_.send_mouse(swap_mouse_buttons(mask, swap), x, y, alt, ctrl, shift, command);
  }

  void switch_display(std::int32_t display) const {
    const auto resolution = read([&](const SessionLoginConfig& c) {
      auto it = c.config.custom_resolutions.find(std::to_string(display));
      return it == c.config.custom_resolutions.end()
                 ? std::optional<vqz_common::config::Resolution>()
                 : std::optional(it->second);
    });
    vqz::Message sw;
    auto& target = sw.mut_misc().mut_switch_display();
    target.display = display;
    if (resolution) {
      target.width = resolution->w;
      target.height = resolution->h;
    }
    send(std::move(sw));
    vqz::Message capture;
    capture.mut_misc().mut_capture_displays().set.push_back(display);
    send(std::move(capture));
  }

  Value read_dir(const std::string& path, bool include_hidden) const {
    auto listing = base::fs::read_dir_listing(path, include_hidden);
    if (!listing) return Value(api_, api_->value_null());
    json value = client::folder_files_value(0, listing->entries, false);
    value["path"] = path;
    return data(value);
  }

  void remove_port_forward(std::int32_t port) const {
    auto next = read(
        [](const SessionLoginConfig& c) { return vqz_common::config::load_peer_config(c.id); });
    std::erase_if(next.port_forwards, [&](const auto& pf) { return pf.local_port == port; });
    session_.core.lc->write([&](SessionLoginConfig& c) { c.save_config(std::move(next)); });
    send(SessionData::RemovePortForward{port});
  }

  Value get_size() const {
    const auto g = read([](const SessionLoginConfig& c) {
      if (c.conn_type == client::kConnFileTransfer) return c.config.size_ft;
      if (c.conn_type == client::kConnPortForward || c.conn_type == client::kConnRdp)
        return c.config.size_pf;
      return c.config.size;
    });
    return data(json::array({g.a, g.b, g.c, g.d}));
  }

  Value chatbox() const {
    const std::string page =
        deps_.embedded ? deps_.embedded("chatbox.html").value_or("") : std::string();
    return text_value(compose_page_parts(page, deps_.embedded));
  }
  Value text_value(std::string_view s) const { return text(s); }

  std::vector<Method> methods();

  const qv_engine_api* api_;
  SessionHandlerDeps deps_;
  usi::Session session_;
  std::shared_ptr<SessionPage> page_;
  std::optional<Dispatcher> dispatcher_;
};

std::vector<Method> SessionHandler::methods() {
  using A = const std::vector<Arg>&;
  auto& s = session_;
  const auto& control = deps_.control;
  auto file_item = [](A a, auto& item) {
    item.id = num(a, 0);
    item.file_type = num(a, 1) == 1 ? 1 : 0;
    item.path = str(a, 2);
    item.to = str(a, 3);
    item.file_num = num(a, 4);
    item.include_hidden = flag(a, 5);
    item.is_remote = flag(a, 6);
  };
  return {
      // Connection and session control.
      {"reconnect",
       {B},
       [&](A a) {
         s.reconnect(flag(a, 0));
         return none();
       }},
      {"login",
       {S, S, S, B},
       [&](A a) {
         send(SessionData::Login{str(a, 0), str(a, 1), str(a, 2), flag(a, 3)});
         return none();
       }},
      {"send2fa",
       {S, B},
       [&](A a) {
         const bool trust = flag(a, 1);
         std::vector<std::uint8_t> hwid = trust ? device_id() : std::vector<std::uint8_t>();
         s.core.lc->write([&](SessionLoginConfig& c) {
           usi::peer_config_set_option(c, "trust-this-device", trust ? "Y" : "");
         });
         vqz::Message msg;
         msg.mut_auth_2fa().code = str(a, 0);
         msg.mut_auth_2fa().hwid = base::proto::Bytes::from_vector(std::move(hwid));
         send(std::move(msg));
         return none();
       }},
      {"continue_insecure_connection",
       {B},
       [&](A a) {
         if (flag(a, 0))
           send(SessionData::InsecureContinue{});
         else
           send(SessionData::InsecureAbort{});
         return none();
       }},
      {"new_rdp",
       {},
       [&](A) {
         send(SessionData::NewRdp{});
         return none();
       }},
      {"tunnel",
       {},
       [&](A) {
         open_sibling("--port-forward", "Failed to spawn IP tunneling: ");
         return none();
       }},
      {"transfer_file",
       {},
       [&](A) {
         open_sibling("--file-transfer", "Failed to spawn file transfer: ");
         return none();
       }},
      {"restart_remote_device",
       {},
       [&](A) {
         usi::restart_remote_device(s);
         return none();
       }},
      {"lock_screen",
       {},
       [&](A) {
         s.send_key_event(keyboard::lock_screen_key_event());
         return none();
       }},
      {"ctrl_alt_del",
       {},
       [&](A) {
         s.send_key_event(keyboard::ctrl_alt_del_key_event(s.peer_platform()));
         return none();
       }},
      {"input_os_password",
       {S, B},
       [&](A a) {
         s.input_os_password(str(a, 0), flag(a, 1));
         return none();
       }},
      {"set_selected_windows_session_id",
       {S},
       [&](A a) {
         s.select_windows_session(str(a, 0));
         return none();
       }},
      {"send_chat",
       {S},
       [&](A a) {
         vqz::Message msg;
         msg.mut_misc().mut_chat_message().text = str(a, 0);
         send(std::move(msg));
         return none();
       }},
      {"send_note",
       {S},
       [&](A a) {
         {
           std::lock_guard lock(s.note->mutex);
           s.note->value = str(a, 0);
         }
         spawn_detached([copy = s, url = audit_server("conn"), note = str(a, 0)]() mutable {
           copy.upload_note(std::move(url), note);
         });
         return none();
       }},
      {"request_voice_call",
       {},
       [&](A) {
         usi::request_voice_call(s, control);
         return none();
       }},
      {"close_voice_call",
       {},
       [&](A) {
         send(SessionData::CloseVoiceCall{});
         return none();
       }},
      {"record_screen",
       {B},
       [&](A a) {
         send(SessionData::RecordScreen{flag(a, 0)});
         return none();
       }},
      {"is_recording", {}, [&](A) { return boolean(s.is_recording()); }},
      {"take_screenshot",
       {I, S},
       [&](A a) {
         send(SessionData::TakeScreenshot{num(a, 0), str(a, 1)});
         return none();
       }},
      {"handle_screenshot",
       {S},
       [&](A a) { return text(usi::handle_screenshot(control, str(a, 0))); }},
      {"is_screenshot_supported", {}, [&](A) { return boolean(s.is_screenshot_supported()); }},
      {"get_enable_trusted_devices",
       {},
       [&](A) {
         return boolean(read([](const SessionLoginConfig& c) { return c.enable_trusted_devices; }));
       }},

      // Display, view and input.
      {"switch_display",
       {I},
       [&](A a) {
         switch_display(num(a, 0));
         return none();
       }},
      {"refresh_video",
       {I},
       [&](A) {
         usi::refresh_video(s);
         return none();
       }},
      {"get_size", {}, [&](A) { return get_size(); }},
      {"save_size",
       {I, I, I, I},
       [&](A a) {
         s.save_size(num(a, 0), num(a, 1), num(a, 2), num(a, 3));
         return none();
       }},
      {"get_view_style", {}, [&](A) { return text(s.get_view_style()); }},
      {"save_view_style",
       {S},
       [&](A a) {
         s.save_view_style(str(a, 0));
         return none();
       }},
      {"get_image_quality", {}, [&](A) { return text(s.get_image_quality()); }},
      {"save_image_quality",
       {S},
       [&](A a) {
         s.save_image_quality(str(a, 0));
         return none();
       }},
      {"get_custom_image_quality", {}, [&](A) { return data(json(s.get_custom_image_quality())); }},
      {"save_custom_image_quality",
       {I},
       [&](A a) {
         s.save_custom_image_quality(num(a, 0));
         return none();
       }},
      {"get_keyboard_mode", {}, [&](A) { return text(s.get_keyboard_mode()); }},
      {"save_keyboard_mode",
       {S},
       [&](A a) {
         s.save_keyboard_mode(str(a, 0));
         return none();
       }},
      {"is_keyboard_mode_supported",
       {S},
       [&](A a) { return boolean(s.is_keyboard_mode_supported(str(a, 0))); }},
      {"send_mouse",
       {I, I, I, B, B, B, B},
       [&](A a) {
         send_mouse(num(a, 0), num(a, 1), num(a, 2), flag(a, 3), flag(a, 4), flag(a, 5),
                    flag(a, 6));
         return none();
       }},
      {"enter",
       {S},
       [&](A a) {
         grab(keyboard::GrabRequest::Run, str(a, 0));
         return none();
       }},
      {"leave",
       {S},
       [&](A a) {
         grab(keyboard::GrabRequest::Wait, str(a, 0));
         return none();
       }},
      {"get_char", {S, I}, [&](A a) { return text(get_char(str(a, 0), num(a, 1))); }},
      {"toggle_privacy_mode",
       {S, B},
       [&](A a) {
         usi::toggle_privacy_mode(s, str(a, 0), flag(a, 1));
         return none();
       }},
      {"is_privacy_mode_supported", {}, [&](A) { return boolean(s.is_privacy_mode_supported()); }},
      {"update_supported_decodings",
       {},
       [&](A) {
         usi::update_supported_decodings(s);
         return none();
       }},
      {"alternative_codecs", {}, [&](A) { return data(json(usi::alternative_codecs(s))); }},

      // Options and information.
      {"get_id",
       {},
       [&](A) { return text(read([](const SessionLoginConfig& c) { return c.id; })); }},
      {"get_args", {}, [&](A) { return data(json(s.get_args())); }},
      {"is_rdp",
       {},
       [&](A) {
         return boolean(
             read([](const SessionLoginConfig& c) { return c.conn_type == client::kConnRdp; }));
       }},
      {"is_port_forward",
       {},
       [&](A) {
         return boolean(read([](const SessionLoginConfig& c) {
           return c.conn_type == client::kConnPortForward || c.conn_type == client::kConnRdp;
         }));
       }},
      {"is_file_transfer", {}, [&](A) { return boolean(s.is_file_transfer()); }},
      {"peer_platform", {}, [&](A) { return text(s.peer_platform()); }},
      {"get_platform", {B}, [&](A a) { return text(s.get_platform(flag(a, 0))); }},
      {"get_path_sep", {B}, [&](A a) { return text(s.get_path_sep(flag(a, 0))); }},
      {"get_home_dir", {}, [&](A) { return text(home_dir(deps_.env)); }},
      // Where the screenshot's "Save as" chooser starts.
      {"documents_dir",
       {},
       [&](A) { return text(common::documents_directory(home_dir(deps_.env))); }},
      {"get_default_pi",
       {},
       [&](A) {
         // Built in place: the page reads the keys in this order.
         qv_value* raw = api_->value_map();
         Value map(api_, raw);
         read([&](const SessionLoginConfig& c) {
           for (const auto& [key, value] : {std::pair("username", &c.config.info.username),
                                            std::pair("hostname", &c.config.info.hostname),
                                            std::pair("platform", &c.config.info.platform)})
             api_->value_set_key(raw, key, text(*value).get());
         });
         return map;
       }},
      {"get_option",
       {S},
       [&](A a) {
         if (str(a, 0) == "remote_dir") return text(s.remembered_remote_dir());
         return text(read([&](const SessionLoginConfig& c) { return c.peer_option(str(a, 0)); }));
       }},
      {"set_option",
       {S, S},
       [&](A a) {
         s.core.lc->write([&](SessionLoginConfig& c) { usi::set_option(c, str(a, 0), str(a, 1)); });
         return none();
       }},
      {"get_toggle_option", {S}, [&](A a) { return boolean(s.get_toggle_option(str(a, 0))); }},
      {"toggle_option",
       {S},
       [&](A a) {
         s.toggle_option(str(a, 0));
         return none();
       }},
      {"get_local_option", {S}, [&](A a) { return text(local_option(str(a, 0))); }},
      {"get_remember", {}, [&](A) { return boolean(s.get_remember()); }},
      {"save_close_state",
       {S, S},
       [&](A a) {
         s.core.close_state[str(a, 0)] = str(a, 1);
         return none();
       }},
      {"version_cmp", {S, S}, [&](A a) { return integer(usi::version_cmp(str(a, 0), str(a, 1))); }},
      {"t",
       {S},
       [&](A a) { return text(deps_.translate ? deps_.translate(str(a, 0)) : str(a, 0)); }},
      {"get_icon", {}, [&](A) { return text(kIconDataUrl); }},
      {"get_icon_path",
       {I, S},
       [&](A a) { return text(icon_path(icons_dir(), num(a, 0), str(a, 1))); }},
      {"get_chatbox", {}, [&](A) { return chatbox(); }},
      {"get_audit_server", {S}, [&](A a) { return text(audit_server(str(a, 0))); }},
      // The "JumpLink" button of a box that carries a link.
      {"open_url",
       {S},
       [&](A a) {
         open_web_url(
             str(a, 0), [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; },
             [&](const std::vector<std::string>& args) -> base::Result<void> {
               if (deps_.start_detached) return deps_.start_detached(args);
               auto pid = base::spawn_process(args);
               if (!pid) return std::unexpected(pid.error());
               base::reap_when_ended(*pid);
               return {};
             });
         return none();
       }},
      {"is_xfce", {}, [&](A) { return boolean(deps_.env("XDG_CURRENT_DESKTOP") == "XFCE"); }},
      {"get_printer_names", {}, [&](A) { return data(json::array()); }},
      {"has_file_clipboard", {}, [&](A) { return boolean(false); }},
      {"on_printer_selected",
       {I, S, S},
       [&](A a) {
         usi::on_printer_selected(s, control, num(a, 0), str(a, 1), str(a, 2));
         return none();
       }},

      // File transfer.
      {"get_next_job_id", {}, [&](A) { return integer(deps_.next_job_id->fetch_add(1)); }},
      {"update_next_job_id",
       {I},
       [&](A a) {
         deps_.next_job_id->store(num(a, 0));
         return none();
       }},
      {"read_dir", {S, B}, [&](A a) { return read_dir(str(a, 0), flag(a, 1)); }},
      {"read_remote_dir",
       {S, B},
       [&](A a) {
         vqz::Message msg;
         auto& dir = msg.mut_file_action().mut_read_dir();
         dir.path = str(a, 0);
         dir.include_hidden = flag(a, 1);
         send(std::move(msg));
         return none();
       }},
      {"send_files",
       {I, I, S, S, I, B, B},
       [&, file_item](A a) {
         SessionData::SendFiles item;
         file_item(a, item);
         send(std::move(item));
         return none();
       }},
      {"add_job",
       {I, I, S, S, I, B, B},
       [&, file_item](A a) {
         SessionData::AddJob item;
         file_item(a, item);
         send(std::move(item));
         return none();
       }},
      {"resume_job",
       {I, B},
       [&](A a) {
         send(SessionData::ResumeJob{num(a, 0), flag(a, 1)});
         return none();
       }},
      {"cancel_job",
       {I},
       [&](A a) {
         send(SessionData::CancelJob{num(a, 0)});
         return none();
       }},
      {"remove_file",
       {I, S, I, B},
       [&](A a) {
         send(SessionData::RemoveFile{str(a, 1), num(a, 0), num(a, 2), flag(a, 3)});
         return none();
       }},
      {"remove_dir_all",
       {I, S, B, B},
       [&](A a) {
         send(SessionData::RemoveDirAll{str(a, 1), num(a, 0), flag(a, 2), flag(a, 3)});
         return none();
       }},
      {"remove_dir",
       {I, S, B},
       [&](A a) {
         if (flag(a, 2))
           send(SessionData::RemoveDir{num(a, 0), str(a, 1)});
         else
           (void)::rmdir(str(a, 1).c_str());
         return none();
       }},
      {"create_dir",
       {I, S, B},
       [&](A a) {
         send(SessionData::CreateDir{str(a, 1), num(a, 0), flag(a, 2)});
         return none();
       }},
      {"confirm_delete_files",
       {I, I},
       [&](A a) {
         send(SessionData::ConfirmDeleteFiles{num(a, 0), num(a, 1)});
         return none();
       }},
      {"set_no_confirm",
       {I},
       [&](A a) {
         send(SessionData::SetNoConfirm{num(a, 0)});
         return none();
       }},
      {"set_write_override",
       {I, I, B, B, B},
       [&](A a) {
         send(SessionData::SetWriteOverride{num(a, 0), num(a, 1), flag(a, 2), flag(a, 3),
                                            flag(a, 4)});
         return boolean(true);
       }},

      // Port forwarding.
      {"get_port_forwards",
       {},
       [&](A) {
         return data(read([](const SessionLoginConfig& c) {
           json out = json::array();
           for (const auto& pf : c.config.port_forwards)
             out.push_back(
                 json::array({pf.local_port, base::utf8_lossy(pf.remote_host), pf.remote_port}));
           return out;
         }));
       }},
      {"add_port_forward",
       {I, S, I},
       [&](A a) {
         s.add_port_forward(num(a, 0), str(a, 1), num(a, 2));
         return none();
       }},
      {"remove_port_forward",
       {I},
       [&](A a) {
         remove_port_forward(num(a, 0));
         return none();
       }},
  };
}

}  // namespace

std::string get_char(std::string_view name, std::int32_t code) {
  const auto& table = keyboard::key_name_map();
  if (auto it = table.find(std::string(name)); it != table.end()) {
    if (const auto* ch = std::get_if<char32_t>(&it->second))
      return std::string(1, static_cast<char>(*ch));
    return "";
  }
  if (auto ch = unshifted(code)) return std::string(1, *ch);
  switch (code) {
    case 65300:
    case 65407:
    case 65421:
    case 65506:
    case 65508:
    case 65513:
    case 65514:
    case 65515:
    case 65516:
      return "";
    default:
      LOG_ERROR(kTarget, "Unknown key code {}", code);
      return "";
  }
}

std::int32_t swap_mouse_buttons(std::int32_t mask, bool swap) {
  constexpr std::int32_t kLeft = 0x08;
  constexpr std::int32_t kRight = 0x10;
  const bool left = mask & kLeft;
  const bool right = mask & kRight;
  if (!swap || left == right) return mask;
  return (mask & ~(kLeft | kRight)) | (left ? kRight : kLeft);
}

std::string icon_path(const std::filesystem::path& icons_dir, std::int32_t file_type,
                      std::string_view ext) {
  namespace fs = std::filesystem;
  if (common::ensure_directory(icons_dir).empty())
    LOG_DEBUG(kBridgeTarget, "{}", "the icons folder cannot be made");
  fs::path target = icons_dir;
  std::error_code ec;
  switch (file_type) {
    case 2:
      target = icons_dir / "dir_link";
      if (missing(target)) {
        fs::create_directory_symlink(icons_dir, target, ec);
        log_creation(ec);
      }
      break;
    case 4:
      target = icons_dir / (plain_name(ext) ? fmt::format("file.{}", ext) : std::string("file"));
      make_file(target);
      break;
    case 5:
      target = icons_dir / "file_link";
      if (missing(target)) {
        make_file(icons_dir / "file");
        fs::create_symlink(icons_dir / "file", target, ec);
        log_creation(ec);
      }
      break;
    default:
      break;
  }
  return base::utf8_lossy(target.native());
}

std::unique_ptr<Handler> make_session_handler(const qv_engine_api* api, const SessionRecord& record,
                                              SessionHandlerDeps deps) {
  return std::make_unique<SessionHandler>(api, record, std::move(deps));
}

}  // namespace libquorvane::ui::remote
