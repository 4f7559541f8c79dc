#include "src/internal_relay/ui_automation/command_fields.h"

#include "src/ipc/data/ipc_value_tagged.h"

namespace libquorvane::internal_relay::ui_automation {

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
