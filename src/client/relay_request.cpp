#include "src/client/relay_request.h"

#include <sodium.h>

#include <array>
#include <utility>

#include "libs/vqz_common/log/log.h"
#include "src/client/relay_connection.h"

namespace libquorvane::client {
namespace {

constexpr const char* kTarget = "libquorvane::client";

}  // namespace

std::string fresh_uuid() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

asio::awaitable<base::Result<FramedStream>> request_relay(RelayRequestInputs in,
                                                          const ConnectEnv& env) {
  std::string uuid;
  bool ipv4 = false;
  bool accepted = false;
  for (int attempt = 1; attempt <= kRelayRequestAttempts && !accepted; ++attempt) {
    auto stream = co_await env.connect().connect_tcp(in.rendezvous_server, kRelayAnswerTimeoutMs);
    if (!stream) {
      co_return std::unexpected(stream.error().context("Failed to connect to rendezvous server: "));
    }
    auto secured = co_await secure_link_for_request(env, *stream, in.rendezvous_server,
                                                    in.licence_key, in.token, in.switch_code);
    if (!secured) {
      stream->close();
      co_return std::unexpected(secured.error());
    }
    ipv4 = stream->local_addr().address().is_v4();
    uuid = fresh_uuid();
    LOG_INFO(kTarget, "#{} request relay attempt, id: {}, uuid: {}, relay_server: {}, secure: {}",
             attempt, in.peer_id, uuid, env.relay_server, in.secure);
    vqz::RendezvousMessage msg;
    auto& relay = msg.mut_request_relay();
    relay.id = in.peer_id;
    relay.uuid = uuid;
    relay.relay_server = env.relay_server;
    relay.secure = in.secure;
    relay.licence_key = in.licence_key;
    relay.conn_type = in.conn_type;
    relay.token = in.token;
    relay.switch_code = in.switch_code;
    if (auto sent = co_await send_rendezvous(*stream, msg); !sent) {
      stream->close();
      co_return std::unexpected(sent.error());
    }
    auto reply = co_await env.next_reply(*stream, kRelayAnswerTimeoutMs);
    stream->close();
    if (!reply || !reply->has_relay_response()) continue;
    const auto& response = reply->relay_response();
    if (!response.refuse_reason.empty()) co_return base::make_error(response.refuse_reason);
    accepted = true;
  }
  if (!accepted) co_return base::make_error("Timeout", base::ErrorKind::kTimeout);
  co_return co_await create_relay_connection(std::move(uuid), std::move(in.proposed_relay),
                                             std::move(in.peer_id), std::move(in.licence_key), ipv4,
                                             in.conn_type, env);
}

}  // namespace libquorvane::client
