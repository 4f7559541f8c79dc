// An agent's automation request payload comes from the network, up to the largest frame a
// logged-in peer may send. Reading and checking it never crashes; an accepted command holds
// only what the checks allow, and every answer the road would give is compact JSON whose text
// reads back (the reader's error texts quote the agent's bytes).
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "src/internal_relay/ui_automation/answers.h"
#include "src/internal_relay/ui_automation/request_road.h"

namespace {

namespace uia = libquorvane::internal_relay::ui_automation;

void require(bool condition) {
  if (!condition) std::abort();
}

bool short_text(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::size_t count = uia::scalar_count(*text);
  return count >= 1 && count <= 1024;
}

bool window_id(std::uint64_t id) {
  return id >= 1 && id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool criteria_ok(const uia::ElementCriteria& c) {
  return short_text(c.name) && short_text(c.automation_id) && short_text(c.class_name) &&
         (!c.control_type || !uia::control_type_name(*c.control_type).empty());
}

void check_command(const uia::AutomationCommand& command) {
  using namespace uia::command;
  if (const auto* c = std::get_if<ListProcesses>(&command)) {
    require(short_text(c->process) && short_text(c->title));
  } else if (const auto* c = std::get_if<GetTree>(&command)) {
    require(c->depth >= 1 && c->depth <= 10 && c->max_elements >= 1 && c->max_elements <= 2000);
    require(c->target.id != 0);
  } else if (const auto* c = std::get_if<FindElements>(&command)) {
    require(window_id(c->window) && criteria_ok(c->criteria) && short_text(c->text));
    require(c->max_results >= 1 && c->max_results <= 2000);
  } else if (const auto* c = std::get_if<ElementAction>(&command)) {
    require(c->element != 0);
    if (c->action == uia::ElementActionKind::kSetValue) {
      require(c->value && uia::scalar_count(*c->value) <= 65536);
    }
  } else if (const auto* c = std::get_if<WindowMouse>(&command)) {
    require(window_id(c->window));
    if (c->action == uia::MouseActionKind::kDrag) {
      require(c->end && c->duration_ms >= 100 && c->duration_ms <= 5000);
    }
    if (c->action == uia::MouseActionKind::kScroll) {
      require(c->horizontal_steps >= -100 && c->horizontal_steps <= 100);
      require(c->vertical_steps >= -100 && c->vertical_steps <= 100);
      require(c->horizontal_steps != 0 || c->vertical_steps != 0);
    }
  } else if (const auto* c = std::get_if<WaitFor>(&command)) {
    require(criteria_ok(c->criteria) && short_text(c->title) && short_text(c->process) &&
            short_text(c->value));
    require(!c->window || window_id(*c->window));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto command = uia::read_checked_command(payload);
  uia::JobResult answer;
  if (command) {
    check_command(*command);
    answer = nlohmann::json::object();
  } else {
    require(command.error().code == "invalid" && !command.error().message.empty());
    answer = std::unexpected(command.error());
  }
  const std::string text = uia::answer_envelope(answer);
  const auto back = nlohmann::json::parse(text, nullptr, false);
  require(!back.is_discarded() && back.at("version") == 1);
  require(back.at("ok") == command.has_value());
  return 0;
}
