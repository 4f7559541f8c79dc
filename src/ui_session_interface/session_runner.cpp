#include "src/ui_session_interface/session_runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <map>
#include <utility>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/connect_session.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::ui_session_interface {

namespace asio = boost::asio;
using client::SessionData;

namespace {

constexpr const char* kTarget = "libquorvane::ui_session_interface";
constexpr std::int32_t kRdpDefaultPort = 3389;
constexpr std::string_view kInvalidForwardArgs =
    "Invalid arguments, usage:<br><br> quorvane --port-forward remote-id listen-port remote-host "
    "remote-port";

// A 32-bit signed decimal number with at most one sign ("+" or "-") and nothing around it.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string local_option(const RunnerDeps& deps, std::string_view key) {
  return deps.local_option ? deps.local_option(key) : vqz_common::config::get_local_option(key);
}

client::ClientConnect attempt_connect(const RunnerDeps& deps) {
  return deps.connect ? deps.connect : client::session_client_connect(deps.attempt.env);
}

class WindowImages final : public client::ImageSink {
 public:
  explicit WindowImages(std::shared_ptr<SessionWindow> window) : window_(std::move(window)) {}
  void on_image(std::size_t display, const pixora::common::ImageRgb& image) override {
    window_->show_image(display, image);
  }

 private:
  std::shared_ptr<SessionWindow> window_;
};

// A forward started by the manager: it owns its request queue, and its failure is its own.
asio::awaitable<void> forward_task(client::Session session, std::int32_t local_port,
                                   std::string remote_host, std::int32_t remote_port,
                                   port_forward::RequestQueue requests, std::string key,
                                   std::string token, std::shared_ptr<const RunnerDeps> deps) {
  try {
    if (deps->run_forward) {
      co_await deps->run_forward(std::move(session), local_port, std::move(remote_host),
                                 remote_port, std::move(requests), std::move(key),
                                 std::move(token));
    } else {
      co_await run_one_port_forward(std::move(session), local_port, std::move(remote_host),
                                    remote_port, std::move(requests), std::move(key),
                                    std::move(token), deps);
    }
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "port forward (:{}) failed: {}", local_port, e.what());
  }
}

// A window without forward arguments manages a set of forwards: the configured ones, then those
// the window adds and removes, until it closes.
asio::awaitable<void> forward_manager(const Session& session,
                                      vqz_common::runtime::ChannelReceiver<SessionData>& requests,
                                      vqz_common::runtime::ChannelSender<SessionData> own,
                                      const std::string& key, const std::string& token,
                                      const std::shared_ptr<const RunnerDeps>& deps) {
  const auto ex = co_await asio::this_coro::executor;
  const auto configured =
      session.core.lc->read([](const client::SessionLoginConfig& c) { return c.port_forwards; });
  for (const auto& f : configured) {
    own.send(SessionData{SessionData::AddPortForward{f.remote_host, f.local_port, f.remote_port}});
  }
  // The window's sending end alone keeps the channel open from here on.
  own.reset();

  std::map<std::int32_t, vqz_common::runtime::ChannelSender<SessionData>> forwards;
  while (auto data = co_await requests.receive()) {
    if (auto* add = std::get_if<SessionData::AddPortForward>(&data->item)) {
      if (add->local_port < 1 || add->remote_port < 1) continue;
      auto channel = vqz_common::runtime::make_unbounded_channel<SessionData>(ex);
      // A forward already on that port loses its way in: its queue closes.
      forwards.insert_or_assign(add->local_port, std::move(channel.sender));
      asio::co_spawn(ex,
                     forward_task(session.core, add->local_port, std::move(add->remote_host),
                                  add->remote_port, std::move(channel.receiver), key, token, deps),
                     asio::detached);
    } else if (auto* remove = std::get_if<SessionData::RemovePortForward>(&data->item)) {
      auto it = forwards.find(remove->port);
      if (it == forwards.end()) continue;
      auto sender = std::move(it->second);
      forwards.erase(it);
      sender.send(SessionData{SessionData::Close{}});
    } else if (std::holds_alternative<SessionData::Close>(data->item)) {
      break;
    } else {
      for (auto& [port, sender] : forwards) sender.send(*data);
    }
  }
}

asio::awaitable<void> port_forward_mode(const Session& session, std::int32_t conn_type,
                                        vqz_common::runtime::ChannelReceiver<SessionData> requests,
                                        vqz_common::runtime::ChannelSender<SessionData> own,
                                        std::string key, std::string token,
                                        std::shared_ptr<const RunnerDeps> deps) {
  const bool multiplex =
      port_forward::port_forward_mux_enabled(local_option(*deps, "enable-port-forward-mux"));
  session.core.lc->write(
      [&](client::SessionLoginConfig& c) { c.port_forward_multiplex = multiplex; });

  const auto one = [&](std::int32_t local_port, std::string host,
                       std::int32_t remote_port) -> asio::awaitable<void> {
    co_await forward_task(session.core, local_port, std::move(host), remote_port,
                          std::move(requests), key, token, deps);
  };
  if (conn_type == client::kConnRdp) {
    // The RDP credentials stay in the session: the RDP client's start takes them from there,
    // never from the process environment, which every child would inherit.
    const std::int32_t port = rdp_port_of(session.core.lc->read(
        [](const client::SessionLoginConfig& c) { return c.peer_option("rdp_port"); }));
    LOG_INFO(kTarget, "Remote rdp port: {}", port);
    co_await one(0, std::string(), port);
    co_return;
  }
  const std::vector<std::string> args = forward_arguments(session.core.args);
  if (args.empty()) {
    co_await forward_manager(session, requests, std::move(own), key, token, deps);
    co_return;
  }
  const auto target = forward_of_args(args);
  if (!target) {
    session.page->msgbox("error", "Error", kInvalidForwardArgs, "");
    co_return;
  }
  co_await one(target->local_port, target->remote_host, target->remote_port);
}

}  // namespace

std::int32_t rdp_port_of(std::string_view option) {
  return parse_i32(option).value_or(kRdpDefaultPort);
}

std::optional<client::PortForwardTarget> forward_of_args(const std::vector<std::string>& args) {
  if (args.size() != 3) return std::nullopt;
  const auto local = parse_i32(args[0]);
  const auto remote = parse_i32(args[2]);
  if (!local || *local < 1 || !remote || *remote < 1) return std::nullopt;
  return client::PortForwardTarget{*local, args[1], *remote};
}

std::vector<std::string> forward_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args)
    if (a != "--relay") out.push_back(a);
  return out;
}

asio::awaitable<void> run_one_port_forward(client::Session session, std::int32_t local_port,
                                           std::string remote_host, std::int32_t remote_port,
                                           port_forward::RequestQueue requests, std::string key,
                                           std::string token,
                                           std::shared_ptr<const RunnerDeps> deps) {
  port_forward::ListenArgs args;
  args.multiplex = session.lc->read(
      [](const client::SessionLoginConfig& c) { return c.port_forward_multiplex; });
  args.session = std::move(session);
  args.key = std::move(key);
  args.token = std::move(token);
  args.local_port = local_port;
  args.remote_host = std::move(remote_host);
  args.remote_port = remote_port;
  port_forward::ListenEnv env = deps->forward;
  if (!env.login.connect) env.login.connect = attempt_connect(*deps);
  if (!env.login.hc.connector) env.login.hc.connector = deps->attempt.env.connect.connector;
  if (!env.login.hc.stream_threads)
    env.login.hc.stream_threads = deps->attempt.env.connect.stream_threads;
  co_await port_forward::session_port_forward_start(std::move(args), requests, std::move(env));
}

std::function<void(vqz::PeerInfo)> window_peer_info(const Session& session) {
  PeerInfoDeps deps;
  deps.lc = session.core.lc;
  deps.session = std::make_shared<Session>(session);
  return [deps = std::move(deps)](vqz::PeerInfo info) {
    session_handle_peer_info(deps, std::move(info));
  };
}

asio::awaitable<void> session_runner(Session session, std::uint32_t attempt,
                                     std::shared_ptr<const RunnerDeps> deps,
                                     std::shared_ptr<SessionWindow> window) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string token = local_option(*deps, "access_token");
  std::string key;
  if (deps->server_key) {
    key = co_await deps->server_key();
  } else {
    key = co_await common::get_rendezvous_server_key(false);
  }
  const auto conn_type =
      session.core.lc->read([](const client::SessionLoginConfig& c) { return c.conn_type; });

  if (conn_type == client::kConnPortForward || conn_type == client::kConnRdp) {
    // The window's handlers reach this attempt through the session's sender from now on.
    auto channel = vqz_common::runtime::make_unbounded_channel<SessionData>(ex);
    session.core.sender->replace(channel.sender);
    co_await port_forward_mode(session, conn_type, std::move(channel.receiver),
                               std::move(channel.sender), key, token, deps);
    co_return;
  }

  // The session loop makes the attempt's channel and stores its sender itself.
  client::AttemptLoop loop_parts = client::session_attempt_loop(session.core, deps->attempt);
  if (deps->connect) loop_parts.options.connect = deps->connect;
  if (window) loop_parts.hooks.images = std::make_shared<WindowImages>(std::move(window));
  loop_parts.hooks.peer_info = window_peer_info(session);
  client::SessionLoop loop(session.core, std::move(loop_parts.hooks));
  co_await client::io_loop_run(loop, key, token, attempt, std::move(loop_parts.options));
}

void run_session_thread(Session session, std::uint32_t attempt,
                        std::shared_ptr<const RunnerDeps> deps,
                        std::shared_ptr<SessionWindow> window) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "Failed building the Runtime");
    LOG_DEBUG(kTarget, "{}", e.what());
  }
  if (io) {
    try {
      // The runner's end ends the attempt: forwards the manager started and left running are
      // dropped with the runtime.
      asio::co_spawn(*io, session_runner(session, attempt, std::move(deps), std::move(window)),
                     [&io](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                       io->stop();
                     });
      io->run();
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Session runner failed: {}", e.what());
    }
    io.reset();
  }
  // A port-forward window's runner, or one that failed, leaves its attempt "connecting" or
  // "running", and the window could never reconnect.
  client::set_attempt_status(session.core, attempt, client::kAttemptEnded);
}

SessionRunner window_session_runner(std::shared_ptr<const RunnerDeps> deps,
                                    std::shared_ptr<SessionWindow> window) {
  return
      [deps = std::move(deps), window = std::move(window)](Session session, std::uint32_t attempt) {
        run_session_thread(std::move(session), attempt, deps, window);
      };
}

}  // namespace libquorvane::ui_session_interface
