#pragma once

// A port forward of the controlling side: a listener on 127.0.0.1 whose every accepted connection
// goes to the peer either in a session of its own (classic) or as one channel of a multiplexed
// tunnel that the first connection sets up; a peer that does not multiplex gets the classic
// forward for every connection. Local port 0 is an RDP session: a free port is taken and the local
// RDP client started against it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/base/result.h"
#include "src/client/session.h"
#include "src/port_forward/login.h"
#include "src/port_forward/rdp.h"
#include "src/port_forward_mux/sync.h"
#include "src/port_forward_mux/tunnel/tunnel.h"

namespace libquorvane::port_forward {

inline constexpr int LISTEN_BACKLOG = 128;

// A TCP listener bound to `endpoint` with address and port reuse, listening with LISTEN_BACKLOG.
base::Result<boost::asio::ip::tcp::acceptor> bind_tcp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Whether the session multiplexes its forwards: unless "enable-port-forward-mux" is exactly "N".
bool port_forward_mux_enabled(const std::string& option);

// The multiplexing state of one listener.
class TunnelSlot {
 public:
  enum class State { NotTried, Ready, Legacy, Failed };

  State state() const;
  std::shared_ptr<port_forward_mux::tunnel::MuxTunnel> tunnel() const;
  void set(State state, std::shared_ptr<port_forward_mux::tunnel::MuxTunnel> tunnel = nullptr);
  // An ended tunnel makes the slot `Failed` (the next connection sets a new one up), when the
  // slot still holds that tunnel.
  void tunnel_ended(const port_forward_mux::tunnel::MuxTunnel* tunnel);

 private:
  mutable std::mutex mutex_;
  State state_ = State::NotTried;
  std::shared_ptr<port_forward_mux::tunnel::MuxTunnel> tunnel_;
};

struct ListenArgs {
  // The peer ID and password are the session's.
  client::Session session;
  std::string key;
  std::string token;
  std::int32_t local_port = 0;
  std::string remote_host;
  std::int32_t remote_port = 0;
  // The session multiplexes its forwards (port_forward_mux_enabled of the local option).
  bool multiplex = true;
};

struct ListenEnv {
  LoginEnv login;
  // The local RDP client's start; default launch_rdp_client with the session's RDP credentials.
  std::function<void(std::uint16_t port)> launch_rdp;
  // Told of the bound address once the listener listens (tests).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
  // The tunnel's notices and clock; unset members take the session's.
  port_forward_mux::tunnel::TunnelHooks tunnel;
  // Told of every tunnel's ending text (tests).
  std::function<void(const std::string&)> on_tunnel_ended;
  // The monotonic clock the restart request's time is read on.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The RDP credentials of the session: the peer's saved "rdp_username" and "rdp_password".
RdpCredentials session_rdp_credentials(const client::Session& session);

// Serves the forward until a close request or a refused insecure connection (success), or fails
// when the listener cannot be opened. Runs its connections' logins one after the other.
boost::asio::awaitable<base::Result<void>> port_forward_listen(ListenArgs args,
                                                               RequestQueue& requests,
                                                               ListenEnv env = {});

// The session window's start of one forward: runs the listener and shows its failure.
boost::asio::awaitable<void> session_port_forward_start(ListenArgs args, RequestQueue& requests,
                                                        ListenEnv env = {});

}  // namespace libquorvane::port_forward
