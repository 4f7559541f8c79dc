#include "src/internal_relay/protocol_window/protocol_window.h"

#include <fmt/format.h>
#include <glib.h>

#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/host_views/local_time.h"

namespace libquorvane::internal_relay {

namespace {

constexpr const char* kTarget = "libquorvane::internal_relay::protocol_window";
constexpr std::chrono::seconds kWarningInterval{60};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Bytes that are not UTF-8 as U+FFFD.
std::string valid_utf8(std::string_view text) {
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

ui::Value text_array(const qv_engine_api* api, const std::array<std::string, 5>& texts) {
  ui::Value array(api, api->value_array());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ui::Value item = ui::Value::text(api, texts[i]);
    api->value_set_at(const_cast<qv_value*>(array.get()), i, item.get());
  }
  return array;
}

void append(const qv_engine_api* api, ui::Value& array, const ui::Value& item) {
  api->value_set_at(const_cast<qv_value*>(array.get()), api->value_count(array.get()), item.get());
}

// The page's engine keeps numbers as 32-bit integers where they fit, else as doubles.
ui::Value number(const qv_engine_api* api, std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(INT32_MAX))
    return ui::Value::i32(api, static_cast<int32_t>(n));
  return ui::Value::f64(api, static_cast<double>(n));
}

ui::Value parts_value(const qv_engine_api* api, const ProtocolParts& parts) {
  ui::Value out(api, api->value_array());
  append(api, out, text_array(api, parts.parts));
  ui::Value flags(api, api->value_array());
  for (const bool busy : parts.busy) append(api, flags, ui::Value::boolean(api, busy));
  append(api, out, flags);
  ui::Value activity(api, api->value_array());
  append(api, activity, number(api, parts.activity.first));
  append(api, activity, number(api, parts.activity.second));
  append(api, out, activity);
  append(api, out, ui::Value::text(api, parts.legend));
  return out;
}

}  // namespace

void InProcessProtocol::set(ProtocolRenderer* renderer) {
  std::unique_lock lock(mutex_);
  renderer_ = renderer;
}

ProtocolRenderer* InProcessProtocol::get() const {
  std::shared_lock lock(mutex_);
  return renderer_;
}

std::optional<std::filesystem::path> xdg_documents_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

ProtocolWindowModel::ProtocolWindowModel(ProtocolWindowDeps deps) : deps_(std::move(deps)) {}

std::optional<std::string> ProtocolWindowModel::read_protocol_option(const std::string& key) {
  if (local_renderer()) return std::nullopt;
  return ask_server(key);
}

ProtocolRenderer* ProtocolWindowModel::local_renderer() const {
  return deps_.in_process ? deps_.in_process->get() : nullptr;
}

std::string ProtocolWindowModel::ask_server(const std::string& key) {
  auto answer = ask_server_for(key);
  return answer ? std::move(*answer) : std::string();
}

base::Result<std::string> ProtocolWindowModel::ask_server_for(const std::string& key) {
  auto answer = deps_.ask_server ? deps_.ask_server(key)
                                 : base::Result<std::optional<std::string>>(
                                       std::unexpected(base::Error("no IPC to the server")));
  if (answer) return answer->value_or(std::string());
  std::lock_guard lock(warning_mutex_);
  ++failures_since_warning_;
  const auto now = deps_.clock->now();
  if (!last_warning_ || now - *last_warning_ >= kWarningInterval) {
    if (failures_since_warning_ >= 2)
      LOG_WARN(kTarget, "Cannot read the protocol of the internal agent: {} (x{})",
               answer.error().message(), failures_since_warning_);
    else
      LOG_WARN(kTarget, "Cannot read the protocol of the internal agent: {}",
               answer.error().message());
    last_warning_ = now;
    failures_since_warning_ = 0;
  }
  return std::unexpected(answer.error());
}

// The server of this process is asked directly: taken once per call, so that it cannot go
// between the choice and the use.
std::string ProtocolWindowModel::protocol_version() {
  if (ProtocolRenderer* local = local_renderer()) return local->protocol_version();
  return ask_server("internal-protocol-version");
}

ProtocolParts ProtocolWindowModel::protocol_parts() {
  if (ProtocolRenderer* local = local_renderer()) return local->render_protocol_html();
  if (auto parts = parse_protocol_parts_json(ask_server("internal-protocol-parts")))
    return std::move(*parts);
  return unreachable_protocol_parts();
}

bool ProtocolWindowModel::protocol_follow() {
  return deps_.get_local_option && deps_.get_local_option(kProtocolFollowOption) == "Y";
}

void ProtocolWindowModel::set_protocol_follow(bool on) {
  if (!deps_.set_local_option) return;
  std::thread([set = deps_.set_local_option, on] {
    set(kProtocolFollowOption, on ? "Y" : "");
  }).detach();
}

std::string ProtocolWindowModel::protocol_file_name() {
  const std::string name = fmt::format(
      "Pelvantorprotokoll {}.txt", format_local_time(deps_.clock->wall_now(), "%Y-%m-%d %H-%M"));
  const auto dir = deps_.documents_dir ? deps_.documents_dir() : std::nullopt;
  return valid_utf8(dir ? (*dir / name).string() : name);
}

std::string ProtocolWindowModel::save_protocol(const std::string& path) {
  ProtocolRenderer* local = local_renderer();
  // Without the server's protocol there is nothing to save: the file keeps what it holds.
  const auto text = local ? base::Result<std::string>(local->ir_protocol_log())
                          : ask_server_for("internal-protocol-text");
  if (!text)
    return fmt::format("Das Protokoll konnte nicht gespeichert werden. Ursache: {}",
                       text.error().message());
  if (text->empty())
    return "Das Protokoll konnte nicht gespeichert werden. Ursache: Das Protokoll des "
           "Pelvantordienstes ist nicht erreichbar.";
  // The writer would make a missing folder; the user chose one that should exist, so its absence
  // is the failure to report.
  const std::filesystem::path file(path);
  std::error_code ec;
  const auto parent = file.parent_path();
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
    return fmt::format("Das Protokoll konnte nicht gespeichert werden. Ursache: {}",
                       std::make_error_code(std::errc::no_such_file_or_directory).message());
  std::string contents(kByteOrderMark);
  contents += *text;
  if (auto written = base::write_file_atomic(file, contents); !written)
    return fmt::format("Das Protokoll konnte nicht gespeichert werden. Ursache: {}",
                       written.error().message());
  return {};
}

std::vector<ui::Method> protocol_window_methods(const qv_engine_api* api,
                                                std::shared_ptr<ProtocolWindowModel> model) {
  using ui::Arg;
  using ui::ArgKind;
  using ui::Value;
  using Args = std::vector<Arg>;
  std::vector<ui::Method> methods;
  methods.push_back({"protocol_version", {}, [api, model](const Args&) {
                       return Value::text(api, model->protocol_version());
                     }});
  methods.push_back({"protocol_parts", {}, [api, model](const Args&) {
                       return parts_value(api, model->protocol_parts());
                     }});
  methods.push_back({"protocol_follow", {}, [api, model](const Args&) {
                       return Value::boolean(api, model->protocol_follow());
                     }});
  methods.push_back({"set_protocol_follow", {ArgKind::kBool}, [model](const Args& args) {
                       model->set_protocol_follow(std::get<bool>(args[0]));
                       return Value();
                     }});
  methods.push_back({"protocol_file_name", {}, [api, model](const Args&) {
                       return Value::text(api, model->protocol_file_name());
                     }});
  methods.push_back({"save_protocol", {ArgKind::kString}, [api, model](const Args& args) {
                       return Value::text(api,
                                          model->save_protocol(std::get<std::string>(args[0])));
                     }});
  return methods;
}

std::unique_ptr<ui::Handler> new_protocol_window_handler(
    const qv_engine_api* api, std::shared_ptr<ProtocolWindowModel> model) {
  return std::make_unique<ui::DispatchHandler>(
      QV_EVENTS_BEHAVIOR | QV_EVENTS_METHOD_CALL,
      ui::Dispatcher(api, protocol_window_methods(api, std::move(model))));
}

namespace {

// The window's handler, which the engine lets go of when the window closes: it then marks the
// window closed for the next show.
class OpenWindowHandler final : public ui::DispatchHandler {
 public:
  OpenWindowHandler(const qv_engine_api* api, std::shared_ptr<ProtocolWindowModel> model,
                    std::shared_ptr<std::atomic<bool>> open)
      : ui::DispatchHandler(QV_EVENTS_BEHAVIOR | QV_EVENTS_METHOD_CALL,
                            ui::Dispatcher(api, protocol_window_methods(api, std::move(model)))),
        open_(std::move(open)) {}
  ~OpenWindowHandler() override { open_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace

ProtocolWindow::ProtocolWindow(const qv_engine_api* api, std::shared_ptr<ProtocolWindowModel> model,
                               std::string page)
    : api_(api), model_(std::move(model)), page_(std::move(page)) {}

ProtocolWindow::~ProtocolWindow() {
  if (window_) api_->window_destroy(window_);
}

void ProtocolWindow::show_internal_terminal() {
  // A window the user closed is gone: only the engine's record of it is left, and showing that
  // shows nothing. The record goes, and a new window is made.
  if (window_ && !open_->load()) api_->window_destroy(std::exchange(window_, nullptr));
  if (window_) {
    api_->window_show(window_);
    return;
  }
  qv_window* window =
      api_->window_create(QV_WINDOW_TITLEBAR | QV_WINDOW_RESIZEABLE | QV_WINDOW_CONTROLS);
  if (!window) {
    LOG_ERROR(kTarget, "Cannot create the protocol window");
    return;
  }
  open_ = std::make_shared<std::atomic<bool>>(true);
  qv_handler handler = ui::to_engine(std::make_unique<OpenWindowHandler>(api_, model_, open_));
  api_->window_attach_handler(window, &handler);
  api_->window_set_title(window, kProtocolWindowTitle);
  api_->window_show(window);
  api_->window_load_html(window, page_.data(), page_.size(), "protocol.html");
  api_->window_show(window);
  window_ = window;
}

}  // namespace libquorvane::internal_relay
