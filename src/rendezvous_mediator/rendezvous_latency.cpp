#include "src/rendezvous_mediator/rendezvous_latency.h"

#include <cstdlib>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::rendezvous_mediator {

namespace {
constexpr const char* kLogTarget = "libquorvane::rendezvous_mediator";
}  // namespace

void record_server_answer(ServerLatency& record, const base::Clock& clock,
                          const LatencyReporter& report) {
  const auto now = clock.now();
  record.last_answer = now;
  record.failures = 0;
  record.request_timeout_ms = kRequestTimeoutMs;

  std::uint64_t sample = 0;
  if (record.send_time) {
    if (now > *record.send_time) {
      sample = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - *record.send_time).count());
    }
    record.send_time.reset();
  }
  if (sample > static_cast<std::uint64_t>(kMaxSampleUs)) return;

  if (record.smoothed_latency_us == 0) {
    record.smoothed_latency_us = static_cast<std::int64_t>(sample);
  } else {
    record.smoothed_latency_us =
        static_cast<std::int64_t>(sample / 30) + (29 * record.smoothed_latency_us) / 30;
  }
  const std::int64_t smoothed = record.smoothed_latency_us;
  const std::int64_t threshold = smoothed / 5 >= 3001 ? smoothed / 5 : kMinThresholdUs;
  if (record.reported_latency_us > 0 &&
      std::llabs(smoothed - record.reported_latency_us) <= threshold) {
    return;
  }
  if (report) {
    report(record.server, smoothed);
  } else {
    vqz_common::config::set_rendezvous_server(record.server, smoothed);
  }
  LOG_DEBUG(kLogTarget, "Latency of {}: {}ms", record.server,
            static_cast<double>(smoothed) / 1000.0);
  record.reported_latency_us = smoothed;
}

}  // namespace libquorvane::rendezvous_mediator
