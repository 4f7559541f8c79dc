#include "src/server/connection/logon_services.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "libs/vqz_common/log/log.h"
#include "src/server/connection/audit.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/main_loop.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;

namespace {

// The services a remote-desktop session may receive besides the video of its display: the five
// that its permissions and options may exclude, and the display list's changes. Any other entry
// of the server's table (another display or camera, the terminal services of other sessions) is
// never subscribed here.
constexpr std::array<std::string_view, 6> kDesktopServices = {
    "mouse_cursor", "mouse_pos", "window_focus", "clipboard", "audio", "display"};

constexpr unsigned kDefaultAutoDisconnectMinutes = 10;

// An unsigned decimal with an optional leading "+"; anything else, an overflow or 0 give the
// default.
unsigned auto_disconnect_minutes_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultAutoDisconnectMinutes;
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) return kDefaultAutoDisconnectMinutes;
  return value;
}

bool is_remote_desktop(const Connection& conn) {
  return !conn.is_file_transfer && !conn.port_forward_stream && !conn.port_forward &&
         !conn.is_view_camera && !conn.is_terminal;
}

bool is_agent(const Connection& conn) {
  return conn.login_request && conn.login_request->agent_connection;
}

std::vector<std::string_view> excluded_services(const Connection& conn) {
  std::vector<std::string_view> excluded;
  const bool input_allowed = conn.keyboard && !conn.disable_keyboard;
  if (!input_allowed && !conn.show_remote_cursor) excluded.push_back("mouse_cursor");
  if (!conn.show_remote_cursor) excluded.push_back("mouse_pos");
  if (!conn.follow_remote_window) excluded.push_back("window_focus");
  if (!conn.keyboard || !conn.clipboard || conn.disable_keyboard || conn.disable_clipboard) {
    excluded.push_back("clipboard");
  } else if (conn.deps.read_builtin_setting &&
             conn.deps.read_builtin_setting("one-way-clipboard-redirection") == "Y") {
    excluded.push_back("clipboard");
  }
  if (!conn.audio || conn.disable_audio) excluded.push_back("audio");
  return excluded;
}

bool contains(const auto& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The service id of the login, made ("ts_" and a new UUID) and kept in the login copy when the
// login named none.
std::string terminal_service_id(Connection& conn) {
  if (!conn.login_request) conn.login_request.emplace();
  std::string& id = conn.login_request->mut_terminal().service_id;
  if (id.empty()) id = "ts_" + audit_nonce();
  conn.login.terminal_service_id = id;
  return id;
}

// Takes out of the server's table the terminal services that nobody is subscribed to and whose
// terminals the host no longer holds (the loop removed a non-persistent service when its
// connection went, the clean-up thread an idle one), with their session records. Without this
// every terminal login under a new id would leave a service with a sleeping thread behind for
// good, and the records of expired services would fill the session table. The caller stops them
// once the server's lock is released.
void take_out_ended_terminal_services(interfaces::ServiceMap& services,
                                      interfaces::TerminalServices& terminals,
                                      std::vector<std::shared_ptr<service::Service>>& ended) {
  for (auto it = services.begin(); it != services.end();) {
    const std::shared_ptr<service::Service>& service = it->second;
    if (service && !service->is_ready() && terminals.is_terminal_service(*service) &&
        !terminals.has_terminals(it->first)) {
      terminals.sessions().remove(it->first);
      ended.push_back(service);
      it = services.erase(it);
    } else {
      ++it;
    }
  }
}

vqz::Message terminal_error_message(std::string text) {
  vqz::Message message;
  message.mut_terminal_response().mut_error().message =
      fmt::format("Failed to handle action: {}", text);
  return message;
}

}  // namespace

void subscribe_desktop_services(Connection& conn) {
  if (!is_remote_desktop(conn) || conn.services.services_subscribed || is_agent(conn)) return;
  conn.services.services_subscribed = true;
  if (!conn.server) return;
  const std::vector<std::string_view> excluded = excluded_services(conn);
  const std::string primary = "monitor" + std::to_string(conn.current_display);
  const bool subscribed = conn.server->with_services(
      interfaces::ServerLock::kWrite, [&](interfaces::ServiceMap& services) {
        if (conn.deps.input) conn.deps.input->start_cursor_recorder();
        if (conn.option("allow-auto-disconnect") == "Y") {
          conn.auto_disconnect_minutes =
              auto_disconnect_minutes_of(conn.option("auto-disconnect-timeout"));
          conn.auto_disconnect_since = conn.time().now();
        } else {
          conn.auto_disconnect_since.reset();
        }
        if (!services.contains(primary) && conn.deps.video && conn.current_display >= 0) {
          auto made = conn.deps.video->video_service_new(
              interfaces::VideoSource::kMonitor, static_cast<std::size_t>(conn.current_display));
          if (made) services[primary] = std::move(made);
        }
        for (const auto& [name, service] : services) {
          const bool wanted = name == primary || contains(kDesktopServices, name);
          if (!wanted || contains(excluded, name)) continue;
          service->subscribe(conn.subscriber);
        }
      });
  // The server's table of live connections takes its own lock: entered right after.
  if (subscribed) conn.server->add_connection(conn.subscriber);
}

void subscribe_camera_service(Connection& conn) {
  if (!conn.server || !conn.deps.video) return;
  static constexpr const char* kCamera = "camera0";
  conn.server->with_services(interfaces::ServerLock::kWrite, [&](interfaces::ServiceMap& services) {
    interfaces::Video& video = *conn.deps.video;
    if (video.camera_count() > 0 && !services.contains(kCamera)) {
      if (auto made = video.video_service_new(interfaces::VideoSource::kCamera, 0)) {
        services[kCamera] = std::move(made);
      }
    }
    if (video.camera_count() > 0) {
      if (auto found = services.find(kCamera); found != services.end()) {
        found->second->subscribe(conn.subscriber);
      }
    }
  });
}

asio::awaitable<void> start_terminal_session(Connection& conn) {
  conn.keyboard = false;
  if (!conn.login.terminal_user_token) {
    LOG_ERROR(kTarget, "Terminal user token is not set.");
    co_return;
  }
  // A connection built without terminal services has no terminals to start.
  if (!conn.deps.terminal_services) {
    LOG_ERROR(kTarget, "{}", interfaces::kTerminalsNotBuilt);
    co_return;
  }
  const std::string id = terminal_service_id(conn);
  interfaces::TerminalServices& terminals = *conn.deps.terminal_services;
  if (is_agent(conn)) {
    std::string name = conn.deps.agent_activity.peer_name(conn.id);
    if (!name.empty()) terminals.set_agent_terminal(id, std::move(name));
  }
  // The services that ended go first, so that their records make room for this one.
  if (conn.server) {
    std::vector<std::shared_ptr<service::Service>> ended;
    conn.server->with_services(interfaces::ServerLock::kWrite,
                               [&](interfaces::ServiceMap& services) {
                                 take_out_ended_terminal_services(services, terminals, ended);
                               });
    for (const auto& service : ended) service->join();
  }
  auto added = terminals.sessions().add(id, conn.terminal_persistent, conn.time().wall_now());
  if (!added) {
    LOG_DEBUG(kTarget, "{}", added.error().message());
    conn.services.terminal_service_refused = id;
  } else if (*added == interfaces::TerminalSessionTable::Added::kCreated) {
    LOG_INFO(kTarget, "Creating new terminal service: {} (persistent: {})", id,
             conn.terminal_persistent);
  }
  if (added) {
    terminals.attach(id, conn.terminal_persistent,
                     conn.login_request ? conn.login_request->my_id : std::string());
  }
  if (!conn.server) co_return;
  std::shared_ptr<service::Service> attached;
  bool taken = false;
  conn.server->with_services(interfaces::ServerLock::kWrite, [&](interfaces::ServiceMap& services) {
    if (auto found = services.find(id); found != services.end()) {
      // The id of a terminal login never reaches a service of another kind.
      if (!found->second || !terminals.is_terminal_service(*found->second)) {
        taken = true;
        return;
      }
      attached = found->second;
    } else if (added) {
      // Only an id with a session record gets a service (and its thread) of its own, so the
      // peers' logins never start more services than the table holds records.
      attached = terminals.new_service(id, conn.terminal_persistent);
      if (attached) services[id] = attached;
    }
    if (attached && !attached->is_subscribed(conn.id)) attached->subscribe(conn.subscriber);
  });
  if (taken) {
    LOG_ERROR(kTarget, "Terminal service id {} names a service that is not a terminal service", id);
    if (added && *added == interfaces::TerminalSessionTable::Added::kCreated) {
      terminals.sessions().remove(id);
    }
    co_return;
  }
  if (attached) conn.services.terminal_service = std::move(attached);
}

asio::awaitable<void> handle_terminal_action(Connection& conn, const vqz::TerminalAction& action) {
  if (!conn.login.terminal_user_token) {
    LOG_DEBUG(kTarget, "Terminal user token is not set.");
    co_return;
  }
  interfaces::TerminalServices* terminals = conn.deps.terminal_services.get();
  if (!terminals) {
    co_await send_message(conn,
                          terminal_error_message(std::string(interfaces::kTerminalsNotBuilt)));
    co_return;
  }
  std::string service_id;
  if (conn.services.terminal_service) {
    service_id = conn.services.terminal_service->name();
  } else if (!conn.services.terminal_service_refused.empty()) {
    // The table was full when this session started: it has no terminal service, and every
    // action is answered in the action handler's words for an id it does not know. The handler
    // is not asked: a service that another login made under that id since then never had this
    // session pass its owner check.
    vqz::Message message;
    message.mut_terminal_response().mut_error().message =
        fmt::format("Terminal service {} not found", conn.services.terminal_service_refused);
    co_await send_message(conn, message);
    co_return;
  } else {
    co_await send_message(conn, terminal_error_message(std::string(kNoTerminalService)));
    co_return;
  }
  // Opening a terminal and a full input channel block: off the connection's strand.
  auto acting = conn.deps.lanes.value().terminal_actions.run(
      [terminals, &service_id, &action] { return terminals->handle_action(service_id, action); });
  auto answer = co_await std::move(acting);
  if (!answer) {
    co_await send_message(conn, terminal_error_message(answer.error().message()));
  } else if (*answer) {
    // The terminal's output that its service queued before the close goes out first: a
    // TerminalClosed sent at once would overtake it, and the peer would then read output of a
    // terminal it was told is closed. An opened answer (and an error) goes at once, ahead of the
    // output its terminal queues from then on.
    const bool closed = (*answer)->has_closed();
    vqz::Message message;
    message.set_terminal_response(std::move(**answer));
    if (!closed || !conn.subscriber.main) {
      co_await send_message(conn, message);
    } else {
      (void)queue_for_peer(conn, std::move(message));
    }
  }
}

asio::awaitable<void> start_services(Connection& conn, bool sub_service) {
  if (conn.is_file_transfer) {
    std::string dir;
    bool show_hidden = false;
    if (const auto& request = conn.login.file_transfer) {
      show_hidden = request->show_hidden;
      std::error_code error;
      if (!request->dir.empty() && std::filesystem::is_directory(request->dir, error)) {
        dir = request->dir;
      }
    }
    send_to_cm(conn.to_cm_tx,
               ipc::Data{ipc::data::FS{ipc::FS{ipc::fs::ReadDir{std::move(dir), show_hidden}}}});
  } else if (conn.is_terminal) {
    co_await start_terminal_session(conn);
  } else if (conn.is_view_camera) {
    subscribe_camera_service(conn);
    conn.keyboard = false;
  } else if (sub_service) {
    subscribe_desktop_services(conn);
  }
}

}  // namespace libquorvane::server::connection
