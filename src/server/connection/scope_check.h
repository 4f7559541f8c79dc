#pragma once

// The session scope of an authorised connection: which messages a session of each kind may
// send, as two constant tables (by `Message` kind and by `Misc` variant), and what happens to a
// message outside its scope (a warning once per name, the alarm report, and the close when the
// host asks for it).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "proto/message.pb.h"
#include "src/server/connection/close.h"
#include "src/server/connection/cm_notices.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

// The alarm type of a message outside the session's scope.
inline constexpr std::uint8_t kAlarmScopeViolation = 9;
inline constexpr std::string_view kScopeViolationPeerReason = "Connection not allowed";
inline constexpr std::string_view kScopeViolationClose = "Session scope violation";
inline constexpr std::string_view kAllowScopeAlarmOption = "allow-scope-violation-alarm";
inline constexpr std::string_view kAllowScopeCloseOption = "allow-scope-violation-close";

// `Message` kinds in schema order, 0 (`signed_id`) to 37 (`window_visibility_response`), and the
// `Misc` variants, 0 (`chat_message`) to 34 (`quit_host`).
inline constexpr std::size_t kMessageKinds = 38;
inline constexpr std::size_t kMiscKinds = 35;
// The rows of the tables: the types 0 to 4, then every other value ("unknown").
inline constexpr std::size_t kScopeRows = 6;

// The schema names, by kind index.
extern const std::array<std::string_view, kMessageKinds> kMessageKindNames;
extern const std::array<std::string_view, kMiscKinds> kMiscKindNames;

// The kind index of a message or `Misc` variant; none for an empty union or a case this build
// does not know.
std::optional<std::size_t> message_kind_index(vqz::Message::UnionCase kind);
std::optional<std::size_t> misc_kind_index(vqz::Misc::UnionCase kind);

// What a table cell says before any handler runs.
enum class Scope : std::uint8_t {
  kIn,
  kOut,
  // Top-level `misc`: the `Misc` table decides.
  kMisc,
  // `Misc` `option`: in scope only as an always-allowed message (supported decodings alone).
  kOptionAlwaysAllowed,
  // `Misc` `option`: in scope when the camera-view filter rejects nothing.
  kOptionCameraFilter,
  // `Misc` `option`: always-allowed, or the terminal filter rejects nothing.
  kOptionTerminalFilter,
};

// The row of an authorised connection type (types beyond 4 share the "unknown" row).
constexpr std::size_t scope_row(std::uint8_t type) { return type <= 4 ? type : 5; }

// "remote", "file_transfer", "port_forward", "view_camera", "terminal", else "unknown".
std::string_view auth_type_name(std::uint8_t type);

// The cells of the two tables.
Scope message_scope(std::uint8_t type, std::size_t kind);
Scope misc_scope(std::uint8_t type, std::size_t kind);

// The `Misc` messages every restricted kind but the camera view accepts: a video refresh (all
// displays or one), and an option message whose only field is the supported decodings.
bool is_always_allowed_misc(const vqz::Message& message);

// None when the message is in scope for the type, else its violation name.
std::optional<std::string_view> out_of_scope_message_name(std::uint8_t type,
                                                          const vqz::Message& message);

// The alarm's information object: {"id", "name", "ip", "conn_type", "message"}.
nlohmann::json scope_alarm_info(const Connection& conn, std::string_view violation);
// Posts the alarm report of a violation (type 9 with that object).
void alarm_scope_violation(Connection& conn, std::string_view violation);

// What a violation leads to beyond the log: the alarm report and the close (tests record them).
struct ScopeActions {
  void (*alarm)(Connection&, std::string_view violation) = alarm_scope_violation;
  // An automation request outside the scope is refused to the agent, once, and goes no further.
  void (*refuse_automation)(Connection&,
                            const vqz::UiAutomationRequest&) = refuse_automation_request;
  asio::awaitable<void> (*close)(Connection&, std::string_view reason, bool lock) = on_close;
};

// Logs a violation (warn the first time per name, debug after), raises the alarm the first
// time when the host allows it, and with the close option tells the peer "Connection not
// allowed" and closes with "Session scope violation". False when the connection was closed.
asio::awaitable<bool> handle_scope_violation(Connection& conn, std::string_view violation,
                                             const ScopeActions& actions = {});

}  // namespace libquorvane::server::connection
