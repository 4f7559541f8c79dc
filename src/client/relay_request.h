#pragma once

// The relay request: asks the ID server (on a fresh link per attempt, with a fresh uuid) to
// bring the peer to the build's relay, then joins the relay under the accepted uuid.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/rendezvous.pb.h"
#include "src/client/connect_env.h"
#include "src/client/head_start.h"

namespace libquorvane::client {

inline constexpr int kRelayRequestAttempts = 3;
inline constexpr std::uint64_t kRelayAnswerTimeoutMs = 18000;
// The longest a link made ahead (the first attempt's ID-server link, the relay connection) may
// have waited ready for its use; an older one is closed and made again, as a server may have
// given up on a connection that stayed silent.
inline constexpr std::uint64_t kLinkAheadMaxIdleMs = 3000;

struct RelayRequestInputs {
  // Proposed by the caller (the ID server's answer); the build's relay is named whatever it is.
  std::string proposed_relay;
  std::string peer_id;
  std::string rendezvous_server;
  bool secure = false;
  vqz::ConnType conn_type = vqz::ConnType::DEFAULT_CONN;
  std::string licence_key;
  std::string token;
  std::string switch_code;
};

// The link of one attempt: a new connection to the ID server, secured when the request carries
// a token or a switch code. Errors: "Failed to connect to rendezvous server: <server>: <cause>"
// (the server left out where the cause names it), or the securing error (the connection is
// closed).
asio::awaitable<base::Result<FramedStream>> open_relay_request_link(const RelayRequestInputs& in,
                                                                    const ConnectEnv& env);

// Up to three attempts. A refusal ends at once with its reason; three attempts without an
// accepting answer give "Timeout"; both followed by " (relay request to the ID server
// <server>)". An unreachable ID server gives the error above; a link that must be secured and
// is not, the securing error.
// `first_link`, when pending, is the first attempt's link (open_relay_request_link started
// earlier): its result, link or error, stands for what the attempt would have made. Each
// attempt connects to the relay while its request is being answered. `spent_link`, a link of the
// caller's that is done with, is closed once the first request is out; an attempt's own link once
// its answer was taken, the accepted one after the relay was joined: the closes then cost no time
// on the way.
asio::awaitable<base::Result<FramedStream>> request_relay(
    RelayRequestInputs in, const ConnectEnv& env, HeadStart<FramedStream>* first_link = nullptr,
    FramedStream* spent_link = nullptr);

}  // namespace libquorvane::client
