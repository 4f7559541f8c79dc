// Every message a peer can send, in every kind of authorised session, through the scope test
// and the dispatcher: the hand-offs and services are recording fakes. A message outside the
// session's scope must reach no handler (only the alarm, the close and an automation request's
// refusal may follow), and the gates of the routing must hold whatever the message holds.
//
// Input: one byte for the session type (% 6: 0 to 4, then "unknown"), one byte of switches
// (permissions, session options, the alarm and close options), then the message's bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/proto/message_codec.h"
#include "src/server/connection/dispatch_fixture.h"
#include "src/server/connection/scope_check.h"

namespace {

namespace conn = libquorvane::server::connection;

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t types[] = {0, 1, 2, 3, 4, 255};
  const std::uint8_t type = types[data[0] % 6];
  const std::uint8_t switches = data[1];
  auto message =
      ::base::proto::parse_message_from_bytes(std::span<const std::uint8_t>(data + 2, size - 2));
  if (!message) return 0;

  conn::testing::DispatchRig rig(type);
  auto& c = *rig.conn;
  c.keyboard = switches & 1;
  c.clipboard = switches & 2;
  c.disable_clipboard = switches & 4;
  c.disable_audio = switches & 8;
  c.restart = switches & 16;
  c.show_remote_cursor = switches & 32;
  if (switches & 64) rig.options["allow-scope-violation-alarm"] = "Y";
  if (switches & 128) rig.options["allow-scope-violation-close"] = "Y";

  const auto violation = conn::out_of_scope_message_name(type, *message);
  const bool stays = rig.dispatch(std::move(*message));
  const auto calls = rig.take();
  for (const auto& call : calls) {
    // An out-of-scope automation request is answered "denied" once as part of the handling.
    const bool scope_action = starts_with(call, "alarm ") || starts_with(call, "close ") ||
                              starts_with(call, "automation refused ");
    if (violation ? !scope_action : scope_action) std::abort();
    // A camera view never takes input; only a remote desktop writes the clipboard.
    if (type == 3 && (call == "mouse" || call == "key" || call == "pointer")) std::abort();
    if (type != 0 && starts_with(call, "clipboards")) std::abort();
  }
  // Only a violation with the close option ends the connection.
  if (!stays && !(violation && (switches & 128))) std::abort();
  return 0;
}
