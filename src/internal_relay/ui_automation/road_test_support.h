#pragma once

// One request sent through the road as a connection sends it, and its answer as it reached the
// connection's queue (from the worker or a helper thread).

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::internal_relay::ui_automation::testing {

// None when no answer came within a minute.
inline std::optional<vqz::UiAutomationResponse> road_answer(
    AutomationRoad& road, const server::interfaces::AutomationContext& context,
    server::service::testing::RecordingSender& queue, std::uint64_t id,
    const nlohmann::json& command, std::uint32_t timeout_ms = 10'000) {
  vqz::UiAutomationRequest request;
  request.id = id;
  request.timeout_ms = timeout_ms;
  request.payload = command.dump();
  const std::size_t before = queue.messages().size();
  road.handle_request(request, context);
  for (int i = 0; i < 6000 && queue.messages().size() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto messages = queue.messages();
  if (messages.size() == before) return std::nullopt;
  return messages.back()->ui_automation_response();
}

// A road whose executors each talk to the accessibility bus at `a11y_address`; an executor that
// cannot reach it is not made.
inline RoadOptions accessibility_road_options(std::string a11y_address) {
  RoadOptions options;
  options.make_executor = [address =
                               std::move(a11y_address)]() -> std::unique_ptr<CommandExecutor> {
    auto bus = AtspiBus::connect(address);
    if (!bus) return nullptr;
    return std::make_unique<AutomationExecutor>(std::move(*bus));
  };
  return options;
}

}  // namespace libquorvane::internal_relay::ui_automation::testing
