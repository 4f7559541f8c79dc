#include "src/internal_relay/ui_automation/command_fields.h"

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "src/ipc/data/ipc_value_tagged.h"

namespace libquorvane::internal_relay::ui_automation {

bool Raw::is_field_key(std::string_view key) {
  static const auto* const names = [] {
    auto* out = new std::set<std::string, std::less<>>;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (std::apply([&](const auto&... field) { (out->emplace(field.name), ...); },
                  std::variant_alternative_t<I, Variant>::fields()),
       ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return out;
  }();
  return names->contains(key);
}

std::expected<Envelope, std::string> read_envelope(std::string_view payload) {
  auto envelope = ipc::decode_json<Envelope>(payload);
  if (!envelope) return std::unexpected(envelope.error().to_string());
  return *envelope;
}

std::expected<Raw, std::string> read_raw_command(std::string_view payload) {
  auto command = ipc::decode_json<Raw>(payload);
  if (!command) return std::unexpected(command.error().to_string());
  return std::move(*command);
}

}  // namespace libquorvane::internal_relay::ui_automation
