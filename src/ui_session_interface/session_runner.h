#pragma once

// The session runner: the body of each connection attempt's thread. On a single-threaded runtime
// of its own it runs, for the whole attempt, either the session loop (desktop, file transfer,
// camera view, terminal) or the port forwards of a port-forward or RDP window. Whichever way it
// ends, the attempt ends with it, so that the window can always reconnect. The attempt's loop is
// the one `client::session_start` runs for the headless client: both start it from
// `client::session_attempt_loop`.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pixora/src/common/decoder.h"
#include "src/client/io_loop.h"
#include "src/client/login_config.h"
#include "src/client/session.h"
#include "src/client/session_start.h"
#include "src/port_forward/listener.h"
#include "src/ui_session_interface/message_box.h"
#include "src/ui_session_interface/session.h"

namespace libquorvane::ui_session_interface {

// What an attempt reaches of its session's window beyond the page (the session's page slot):
// the window's video destination. The window (src/ui/remote) answers it; src/main connects the
// two.
class SessionWindow {
 public:
  virtual ~SessionWindow() = default;
  // A decoded image of the peer's display `display`, on that display's handler thread.
  virtual void show_image(std::size_t display, const pixora::common::ImageRgb& image) = 0;
};

// One forward through the peer: listens on `local_port` and carries each connection to
// `remote_host`:`remote_port` as seen from the peer until `requests` says close.
using ForwardRunner = std::function<boost::asio::awaitable<void>(
    client::Session session, std::int32_t local_port, std::string remote_host,
    std::int32_t remote_port, port_forward::RequestQueue requests, std::string key,
    std::string token)>;

// What the runner gets from the program, made once by the composition root.
struct RunnerDeps {
  // The surroundings of every attempt's session loop: the window's ports, the connect's
  // surroundings, the clock, the end notice (its peer, password, mode, arguments, key, token and
  // images are not read).
  client::SessionStartOptions attempt;
  // Replaces the connect of `attempt.env` for the session loop and the forwards (tests).
  client::ClientConnect connect;
  // The forwards' surroundings; its login's connect is the attempt's when empty.
  port_forward::ListenEnv forward;
  // Runs one forward; empty: `run_one_port_forward` on `forward`.
  ForwardRunner run_forward;
  // The local options ("access_token", "enable-port-forward-mux"); empty: the configuration
  // store's.
  OptionReader local_option;
  // The rendezvous server's public key; empty: `common::get_rendezvous_server_key`.
  std::function<boost::asio::awaitable<std::string>()> server_key;
};

// The per-peer option "rdp_port" as the RDP forward's remote port: a 32-bit signed decimal number
// with an optional sign, used as it is (zero and negative values too); 3389 for anything else.
std::int32_t rdp_port_of(std::string_view option);

// The forward of a window opened with forward arguments (listen port, remote host, remote port):
// exactly three, both ports 32-bit signed decimal numbers of at least 1; none otherwise.
std::optional<client::PortForwardTarget> forward_of_args(const std::vector<std::string>& args);

// A port-forward window's forward arguments: its argument list without the relay request
// "--relay", which the session reads as a flag wherever it stands (the main window puts it
// right after the peer ID).
std::vector<std::string> forward_arguments(const std::vector<std::string>& args);

// The session loop's handling of the peer's information in a session window: the session
// object's own (`session_handle_peer_info` of the session window), on copies of `session`. The
// keyboard grab is not started there: the window starts it as it opens.
std::function<void(vqz::PeerInfo)> window_peer_info(const Session& session);

// One forward with its failure box ("Failed to listen on {}: {}") and its exit line.
boost::asio::awaitable<void> run_one_port_forward(client::Session session, std::int32_t local_port,
                                                  std::string remote_host, std::int32_t remote_port,
                                                  port_forward::RequestQueue requests,
                                                  std::string key, std::string token,
                                                  std::shared_ptr<const RunnerDeps> deps);

// One attempt of `session`: a fresh channel into the session, the token and key, then the port
// forwards (connection kinds 2 and 3) or the session loop.
boost::asio::awaitable<void> session_runner(Session session, std::uint32_t attempt,
                                            std::shared_ptr<const RunnerDeps> deps,
                                            std::shared_ptr<SessionWindow> window);

// The thread body: `session_runner` on a single-threaded runtime to its end; then the attempt is
// ended (status 2) unless a newer one has started, also when the runner failed.
void run_session_thread(Session session, std::uint32_t attempt,
                        std::shared_ptr<const RunnerDeps> deps,
                        std::shared_ptr<SessionWindow> window);

// The runner of one session window's attempts (what its `SessionDeps::runner` is set to).
SessionRunner window_session_runner(std::shared_ptr<const RunnerDeps> deps,
                                    std::shared_ptr<SessionWindow> window);

}  // namespace libquorvane::ui_session_interface
