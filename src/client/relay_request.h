#pragma once

// The relay request: asks the ID server (on a fresh link per attempt, with a fresh uuid) to
// bring the peer to the build's relay, then joins the relay under the accepted uuid.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/rendezvous.pb.h"
#include "src/client/connect_env.h"

namespace libquorvane::client {

inline constexpr int kRelayRequestAttempts = 3;
inline constexpr std::uint64_t kRelayAnswerTimeoutMs = 18000;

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

// Up to three attempts. A refusal ends at once with its reason; three attempts without an
// accepting answer give "Timeout"; an unreachable ID server "Failed to connect to rendezvous
// server: <cause>"; a link that must be secured and is not, the securing error.
asio::awaitable<base::Result<FramedStream>> request_relay(RelayRequestInputs in,
                                                          const ConnectEnv& env);

// A fresh random uuid in its hyphenated form (version 4).
std::string fresh_uuid();

}  // namespace libquorvane::client
