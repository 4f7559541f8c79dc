#include "tools/headless-client/forward.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "src/client/connect_session.h"
#include "src/port_forward/listener.h"
#include "tools/headless-client/script_members.h"

namespace headless {
namespace {

namespace client = libquorvane::client;
namespace pf = libquorvane::port_forward;
namespace asio = boost::asio;

std::optional<std::int32_t> port_of(std::string_view text) {
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<ForwardRequest> parse_forward(std::string_view text) {
  const auto first = text.find(':');
  const auto last = text.rfind(':');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  auto local = port_of(text.substr(0, first));
  auto port = port_of(text.substr(last + 1));
  std::string host(text.substr(first + 1, last - first - 1));
  if (!local || !port || host.empty()) return std::nullopt;
  return ForwardRequest{*local, std::move(host), *port};
}

void run_forward(client::SessionStartOptions options, const ForwardRequest& request, bool multiplex,
                 std::uint64_t seconds, std::shared_ptr<SessionOutcome> outcome,
                 const std::function<void(const nlohmann::json&)>& print) {
  // Before the session: what the session holds runs on it.
  asio::thread_pool pool(4);
  client::SessionInit init;
  init.mode = "--port-forward";
  init.id = options.peer_id;
  init.password = options.password;
  init.args = {std::to_string(request.local_port), request.host, std::to_string(request.port)};
  client::Session session = client::session_login_init(init, options.ui);

  auto channel =
      vqz_common::runtime::make_unbounded_channel<client::SessionData>(pool.get_executor());
  session.sender->replace(channel.sender);
  channel.sender.reset();
  pf::RequestQueue requests = std::move(channel.receiver);

  pf::ListenArgs args;
  args.session = session;
  args.key = options.key;
  args.token = options.token;
  args.local_port = request.local_port;
  args.remote_host = request.host;
  args.remote_port = request.port;
  args.multiplex = multiplex;
  pf::ListenEnv env;
  env.login.hc.connector = options.env.connect.connector;
  env.login.hc.stream_threads = options.env.connect.stream_threads;
  env.login.connect = client::session_client_connect(std::move(options.env));
  env.on_listening = [print](const asio::ip::tcp::endpoint& e) {
    print({{"event", "listening"}, {"port", e.port()}});
  };
  env.on_tunnel_ended = [print](const std::string& ending) {
    print({{"event", "tunnel-ended"}, {"reason", ending}});
  };

  outcome->set_close([session] { session.send_data(client::SessionData::Close{}); });
  // The window's requests: "close" ends the forward, a login answers the password prompt.
  std::thread([session, password = options.password, outcome, print] {
    std::string text;
    while (std::getline(std::cin, text)) {
      auto item = nlohmann::json::parse(text, nullptr, false);
      if (!item.is_object()) continue;
      const std::string type = member<std::string>(item, "type", {}).value_or("");
      if (type == "close") {
        session.send_data(client::SessionData::Close{});
      } else if (type == "login") {
        const auto answer = member<std::string>(item, "password", password);
        if (!answer) {
          print({{"event", "script-error"}, {"line", text}});
          continue;
        }
        outcome->answered();
        client::SessionData::Login login;
        login.password = *answer;
        session.send_data(std::move(login));
      }
    }
    outcome->input_ended();
  }).detach();

  auto done = asio::co_spawn(
      asio::make_strand(pool),
      pf::session_port_forward_start(std::move(args), requests, std::move(env)), asio::use_future);
  if (seconds != 0 &&
      done.wait_until(deadline_after_seconds(seconds)) != std::future_status::ready) {
    print({{"event", "time-out"}});
    session.send_data(client::SessionData::Close{});
  }
  done.wait();
  print({{"event", "forward-end"}});
  session.sender->take();
  // Bridges and channels still running end with the process.
  pool.stop();
  pool.join();
}

}  // namespace headless
