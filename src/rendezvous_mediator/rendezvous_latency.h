#pragma once

// The ID server's answer time as the rendezvous mediator measures it: smoothed, with samples over
// one second dropped, reported to the latency table only when it moved noticeably.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/base/clock.h"

namespace libquorvane::rendezvous_mediator {

inline constexpr std::uint64_t kRequestTimeoutMs = 3000;
inline constexpr std::int64_t kMaxSampleUs = 1'000'000;
inline constexpr std::int64_t kMinThresholdUs = 3000;

// Owned by one mediator connection to one ID server.
struct ServerLatency {
  std::chrono::steady_clock::time_point last_answer{};
  std::uint32_t failures = 0;
  std::uint64_t request_timeout_ms = kRequestTimeoutMs;
  // When the request now being answered was sent; none when no measurement is pending.
  std::optional<std::chrono::steady_clock::time_point> send_time{};
  std::int64_t smoothed_latency_us = 0;
  std::int64_t reported_latency_us = 0;
  std::string server{};
};

// Where a new smoothed latency goes; the configuration store's latency table by default.
using LatencyReporter = std::function<void(const std::string& server, std::int64_t latency_us)>;

// Called by the mediator's session loop for each answer that counts the server as alive.
void record_server_answer(ServerLatency& record, const base::Clock& clock = base::system_clock(),
                          const LatencyReporter& report = {});

}  // namespace libquorvane::rendezvous_mediator
