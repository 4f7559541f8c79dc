#pragma once

// How every automation request is answered, by whichever thread finishes it: the envelope
// {"version":1,"ok":…} with the result or the code and message, written compact with the keys
// in ascending byte order at every level, inside a `UiAutomationResponse` on the connection's
// outgoing queue.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/server/service/service.h"

namespace libquorvane::internal_relay::ui_automation {

// A job's failure: a short fixed code ("failed", "stale", "denied", "invalid") and the German
// message the agent reads.
struct AutomationFailure {
  std::string code;
  std::string message;
  bool operator==(const AutomationFailure&) const = default;
};

using JobResult = std::expected<nlohmann::json, AutomationFailure>;

inline constexpr std::uint64_t kAnswerVersion = 1;

// An answer must fit the smallest frame a logged-in peer's transport takes (64 MiB, the
// WebSocket message limit); a larger one is replaced by this failure.
inline constexpr std::size_t kAnswerFrameLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLargeText =
    "Die Antwort ist zu groß für die Verbindung.";

// Compact, object keys in ascending byte order, floating-point numbers in their shortest form
// without exponent ("0.0001", "1e+20" as "100000000000000000000.0"); non-finite ones as null.
// Text that is not UTF-8 is written with each broken piece as U+FFFD.
std::string compact_json(const nlohmann::json& value);

// The serialised envelope of a result.
std::string answer_envelope(const JobResult& result);

// Builds the answer to request `request_id` and queues it with the current time. A closed queue
// (or none) drops it without a report. An answer over the frame limit is replaced by the
// "failed" answer with `kAnswerTooLargeText` and no image.
void send_automation_response(server::service::MessageSender* outgoing, std::uint64_t request_id,
                              const JobResult& result, std::vector<std::uint8_t> image = {});

}  // namespace libquorvane::internal_relay::ui_automation
