#include "src/client/connect_session.h"

#include <utility>

#include "src/client/session.h"

namespace libquorvane::client {
namespace {

vqz::ConnType conn_type_of(std::uint8_t kind) {
  switch (kind) {
    case kConnFileTransfer:
      return vqz::ConnType::FILE_TRANSFER;
    case kConnPortForward:
      return vqz::ConnType::PORT_FORWARD;
    case kConnRdp:
      return vqz::ConnType::RDP;
    case kConnViewCamera:
      return vqz::ConnType::VIEW_CAMERA;
    case kConnTerminal:
      return vqz::ConnType::TERMINAL;
    default:
      return vqz::ConnType::DEFAULT_CONN;
  }
}

}  // namespace

ConnectRequest session_connect_request(const SessionLoginConfig& lc, std::string key,
                                       std::string token) {
  ConnectRequest request;
  request.peer_id = lc.id;
  request.licence_key = std::move(key);
  request.token = std::move(token);
  request.conn_type = conn_type_of(lc.conn_type);
  return request;
}

ClientConnect session_client_connect(ServerChoiceEnv env) {
  return [env = std::move(env)](
             Session& session, std::string key,
             std::string token) -> asio::awaitable<base::Result<ClientConnection>> {
    ConnectRequest request = session.lc->read([&](const SessionLoginConfig& lc) {
      return session_connect_request(lc, std::move(key), std::move(token));
    });
    auto connected = co_await client_pick_rendezvous_transport(session.lc, std::move(request), env);
    if (!connected) co_return std::unexpected(connected.error());
    ClientConnection out;
    out.stream = std::move(connected->stream);
    out.direct = connected->direct;
    out.label = std::move(connected->label);
    out.rendezvous_server = std::move(connected->rendezvous_server);
    co_return out;
  };
}

}  // namespace libquorvane::client
