#pragma once

// The headless client's port-forward session: a listener on 127.0.0.1 whose connections reach
// HOST:PORT as seen from the peer, until "close" on standard input or the time limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/client/session_start.h"
#include "tools/headless-client/outcome.h"

namespace headless {

struct ForwardRequest {
  std::int32_t local_port = 0;
  std::string host;
  std::int32_t port = 0;
};

// "LOCAL_PORT:HOST:PORT" (HOST may hold colons); none when it is not of that form.
std::optional<ForwardRequest> parse_forward(std::string_view text);

// Runs the forward with the peer and connect surroundings of `options`; prints
// {"event":"listening","port":N} once it listens, {"event":"tunnel-ended","reason":...} for each
// multiplexed tunnel that ends, and {"event":"forward-end"} at the end. `seconds` 0: no limit.
// `outcome` learns how to close the forward and when standard input ends.
void run_forward(libquorvane::client::SessionStartOptions options, const ForwardRequest& request,
                 bool multiplex, std::uint64_t seconds, std::shared_ptr<SessionOutcome> outcome,
                 const std::function<void(const nlohmann::json&)>& print);

}  // namespace headless
