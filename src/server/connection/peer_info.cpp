#include "src/server/connection/peer_info.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/base/build_info.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/logon_response.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/session_scope.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;

namespace {

std::string encoding_text(const vqz::SupportedEncoding& e) {
  return fmt::format("SupportedEncoding {{ h264: {}, h265: {}, vp8: {}, av1: {} }}", e.h264, e.h265,
                     e.vp8, e.av1);
}

void update_codec_on_login(Connection& conn, interfaces::LogonHost& host) {
  std::optional<vqz::SupportedDecoding> decoding;
  if (conn.login_request && conn.login_request->option.has_value() &&
      conn.login_request->option->supported_decoding.has_value()) {
    decoding = conn.login_request->option->supported_decoding.get();
  }
  host.encoder_update_format(conn.id, std::move(decoding));
}

const char* type_name(std::uint8_t type) {
  switch (type) {
    case raii::kTypeRemoteDesktop:
      return "remote";
    case raii::kTypeFileTransfer:
      return "file_transfer";
    case raii::kTypePortForward:
      return "port_forward";
    case raii::kTypeViewCamera:
      return "view_camera";
    case raii::kTypeTerminal:
      return "terminal";
    default:
      return "unknown";
  }
}

bool any_field_set(const vqz::OptionMessage& options) { return !(options == vqz::OptionMessage{}); }

}  // namespace

std::string platform_additions(std::string_view display_server) {
  try {
    nlohmann::json object = nlohmann::json::object();
    if (display_server == "wayland") object["is_wayland"] = true;
    object["process_run"] = 1;
    object["quit_host"] = 1;
    object["support_view_camera"] = true;
    object["ui_automation"] = display_server == "wayland" ? 0 : 2;
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::optional<std::string> display_server_refusal(std::string_view display_server) {
  if (display_server == "x11" || display_server == "wayland") return std::nullopt;
  return fmt::format("Unsupported display server type \"{}\", x11 or wayland expected",
                     display_server);
}

std::string file_transfer_start_dir(const std::string& requested) {
  std::error_code ec;
  if (!requested.empty() && std::filesystem::is_directory(requested, ec)) return requested;
  return {};
}

asio::awaitable<PeerInfoAnswer> build_peer_info(Connection& conn, interfaces::LogonHost& host) {
  PeerInfoAnswer out;
  const std::string server = host.display_server();
  vqz::PeerInfo info;
  // Text fields must be UTF-8 or the peer refuses the whole answer; the account database and the
  // host name are only bytes.
  info.username = base::utf8_lossy(host.active_username());
  info.version = base::kVersion;
  info.hostname = base::ascii_lower(base::utf8_lossy(host.host_name().value_or("localhost")));
  info.platform = "Linux";
  info.platform_additions = platform_additions(server);

  // A port forward needs nothing of the desktop.
  if (conn.port_forward_stream || conn.port_forward_mux) {
    auto& features = info.features.mut();
    features.privacy_mode = false;
    features.terminal = false;
    features.port_forward_mux = conn.port_forward_mux != nullptr;
    out.response.set_peer_info(std::move(info));
    out.final = true;
    co_return out;
  }

  const bool remote = !conn.is_file_transfer && !conn.is_view_camera && !conn.is_terminal;
  if (remote) {
    std::optional<std::string> refusal;
    if (host.is_login_screen_wayland()) {
      refusal = std::string(kWaylandLoginScreen);
    } else {
      refusal = display_server_refusal(server);
    }
    if (refusal) {
      out.response.set_error(std::move(*refusal));
      out.final = true;
      co_return out;
    }
  }

  if (conn.is_file_transfer && host.is_nologin_shell_user()) info.username.clear();

  auto& features = info.features.mut();
  features.privacy_mode = conn.deps.privacy_mode && conn.deps.privacy_mode->supported();
  features.terminal = true;
  features.port_forward_mux = false;

  if (conn.is_file_transfer || conn.is_terminal) {
    out.response.set_peer_info(std::move(info));
    co_return out;
  }

  const bool agent = conn.login_request && conn.login_request->agent_connection;
  vqz::SupportedEncoding encoding = host.supported_encoding();
  LOG_INFO(kTarget, "peer info supported_encoding: {}", encoding_text(encoding));
  info.encoding = encoding;

  if (conn.is_view_camera) {
    info.displays = host.cameras();
    info.current_display = 0;
    if (!info.displays.empty()) {
      if (auto resolution = host.camera_resolution(0)) {
        info.resolutions.mut().resolutions.push_back(*resolution);
      }
    }
    out.response.set_peer_info(std::move(info));
    update_codec_on_login(conn, host);
    co_return out;
  }

  if (auto notice = host.wayland_screen_notice()) {
    vqz::Message message;
    message.set_message_box(std::move(*notice));
    co_await send_message(conn, message);
  }

  base::Result<std::vector<interfaces::DisplayEntry>> list;
  if (auto prepared = co_await host.capture_session_setup(); !prepared) {
    list = std::unexpected(prepared.error());
  } else {
    list = host.display_list();
  }
  if (!list) {
    out.response.set_error(list.error().message());
  } else {
    std::size_t primary = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].primary) {
        primary = i;
        break;
      }
    }
    auto displays = host.display_list_update(std::move(*list));
    const std::size_t index = primary < displays.size() ? primary : 0;
    conn.current_display = static_cast<std::int32_t>(index);
    if (index < displays.size()) {
      if (auto resolutions = host.resolutions(displays[index].name)) {
        info.resolutions.mut().resolutions = std::move(*resolutions);
      }
    }
    info.displays = std::move(displays);
    info.current_display = static_cast<std::int32_t>(index);
    out.response.set_peer_info(std::move(info));
    out.sub_service = true;
  }
  if (!agent) {
    update_codec_on_login(conn, host);
    if (conn.option("allow-remove-wallpaper") == "Y") host.remove_wallpaper();
  }
  co_return out;
}

asio::awaitable<void> apply_login_options(Connection& conn) {
  auto taken = std::exchange(conn.login.login_option, std::nullopt);
  if (!taken) co_return;
  vqz::OptionMessage reduced;
  bool has_content = false;
  std::optional<std::string> rejected;
  switch (conn.authorized_type) {
    case raii::kTypeRemoteDesktop:
      reduced = std::move(*taken);
      has_content = any_field_set(reduced);
      break;
    case raii::kTypeFileTransfer:
    case raii::kTypePortForward:
      if (any_field_set(*taken)) rejected = std::string(kRejectedLoginOption);
      break;
    case raii::kTypeViewCamera:
    case raii::kTypeTerminal: {
      OptionFilter filter = conn.authorized_type == raii::kTypeViewCamera
                                ? filter_view_camera_options(*taken)
                                : filter_terminal_options(*taken);
      reduced = std::move(filter.filtered);
      has_content = filter.has_content;
      rejected = std::move(filter.rejected);
      break;
    }
    default:
      LOG_WARN(kTarget,
               "Dropping scoped login options because authorized connection type is unknown");
      co_return;
  }
  if (rejected) {
    LOG_DEBUG(kTarget, "Filtering {} session login options outside scope: {}",
              type_name(conn.authorized_type), *rejected);
  }
  if (has_content) co_await conn.deps.logon->update_options(conn, std::move(reduced));
}

asio::awaitable<void> start_session(Connection& conn, bool sub_service) {
  if (conn.is_file_transfer) {
    conn.keyboard = false;
  } else if (conn.is_view_camera) {
    conn.keyboard = false;
  } else if (!conn.is_terminal && !sub_service) {
    co_return;
  }
  co_await conn.deps.logon->start_services(conn, sub_service);
}

}  // namespace libquorvane::server::connection
