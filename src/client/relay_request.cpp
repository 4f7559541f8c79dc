#include "src/client/relay_request.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "libs/base/uuid_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/relay_connection.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::client {
namespace {

constexpr const char* kTarget = "libquorvane::client";

// An answer (or its absence) of the ID server to the relay request, which the caller reports as
// a relay failure: the text says the relay was never reached, and which ID server was asked.
std::string at_id_server(std::string_view text, std::string_view server) {
  return std::string(text) + " (relay request to the ID server " + std::string(server) + ")";
}

}  // namespace

asio::awaitable<base::Result<FramedStream>> open_relay_request_link(const RelayRequestInputs& in,
                                                                    const ConnectEnv& env) {
  auto stream = co_await env.connect().connect_tcp(in.rendezvous_server, kRelayAnswerTimeoutMs);
  if (!stream) {
    co_return std::unexpected(naming_server(stream.error(), in.rendezvous_server)
                                  .context("Failed to connect to rendezvous server: "));
  }
  common::limit_rendezvous_frames(*stream);
  auto secured = co_await secure_link_for_request(env, *stream, in.rendezvous_server,
                                                  in.licence_key, in.token, in.switch_code);
  if (!secured) {
    stream->close();
    co_return std::unexpected(secured.error());
  }
  co_return std::move(*stream);
}

asio::awaitable<base::Result<FramedStream>> request_relay(RelayRequestInputs in,
                                                          const ConnectEnv& env,
                                                          HeadStart<FramedStream>* first_link,
                                                          FramedStream* spent_link) {
  const auto executor = co_await asio::this_coro::executor;
  std::string uuid;
  bool ipv4 = false;
  bool accepted = false;
  // The relay connection made while the accepted attempt was being answered, if any, and the
  // accepted attempt's link, closed once the relay is joined.
  std::optional<base::Result<FramedStream>> relay_made;
  std::optional<FramedStream> answered;
  for (int attempt = 1; attempt <= kRelayRequestAttempts && !accepted; ++attempt) {
    base::Result<FramedStream> stream = std::unexpected(base::Error());
    if (attempt == 1 && first_link && first_link->pending() &&
        first_link->idle_ms() <= kLinkAheadMaxIdleMs) {
      stream = co_await first_link->take();
    } else {
      if (first_link) first_link->abandon();
      stream = co_await open_relay_request_link(in, env);
    }
    if (!stream) co_return std::unexpected(stream.error());
    ipv4 = stream->local_addr().address().is_v4();
    uuid = base::random_uuid_text();
    LOG_INFO(kTarget, "#{} request relay attempt, id: {}, uuid: {}, relay_server: {}, secure: {}",
             attempt, in.peer_id, uuid, env.relay(), in.secure);
    vqz::RendezvousMessage msg;
    auto& relay = msg.mut_request_relay();
    relay.id = in.peer_id;
    relay.uuid = uuid;
    relay.relay_server = env.relay();
    relay.secure = in.secure;
    relay.licence_key = in.licence_key;
    relay.conn_type = in.conn_type;
    relay.token = in.token;
    relay.switch_code = in.switch_code;
    if (auto sent = co_await send_rendezvous(*stream, msg); !sent) {
      stream->close();
      co_return std::unexpected(sent.error());
    }
    // The relay is connected while the ID server and the peer answer; the uuid goes to it only
    // once the request was accepted.
    HeadStart<FramedStream> relay_ahead;
    relay_ahead.start(
        executor, [keep = ipv4, own_env = env] { return open_relay_connection(keep, own_env); },
        [](FramedStream& unused) { unused.close(); }, *env.clock);
    if (spent_link) std::exchange(spent_link, nullptr)->close();
    auto reply = co_await env.security->next_reply(*stream, kRelayAnswerTimeoutMs);
    if (!reply || !reply->has_relay_response()) {
      stream->close();
      relay_ahead.abandon();
      continue;
    }
    const auto& response = reply->relay_response();
    if (!response.refuse_reason.empty()) {
      stream->close();
      relay_ahead.abandon();
      co_return base::make_error(at_id_server(response.refuse_reason, in.rendezvous_server));
    }
    accepted = true;
    answered = std::move(*stream);
    // A connection that waited long for the answer is not trusted to be open still.
    if (relay_ahead.idle_ms() <= kLinkAheadMaxIdleMs) {
      relay_made = co_await relay_ahead.take();
    } else {
      relay_ahead.abandon();
    }
  }
  if (!accepted)
    co_return base::make_error(at_id_server("Timeout", in.rendezvous_server),
                               base::ErrorKind::kTimeout);
  base::Result<FramedStream> joined = std::unexpected(base::Error());
  if (!relay_made) {
    joined = co_await create_relay_connection(std::move(uuid), std::move(in.proposed_relay),
                                              std::move(in.peer_id), std::move(in.licence_key),
                                              ipv4, in.conn_type, env);
  } else if (!*relay_made) {
    joined = std::unexpected(relay_made->error());
  } else {
    joined = co_await join_relay(std::move(**relay_made), relay_target(env, ipv4), std::move(uuid),
                                 std::move(in.peer_id), std::move(in.licence_key), in.conn_type);
  }
  answered->close();
  co_return joined;
}

}  // namespace libquorvane::client
