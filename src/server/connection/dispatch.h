#pragma once

// The routing of an authorised connection's messages: the session-scope test first, then the
// handler of the message kind under its permission gates. The kinds acted on here are
// clipboards, screenshots, the restart, the remote quit, cursor data, chat, video refresh and
// acknowledgement, resolution changes, display information and privacy mode's switch-on; input,
// audio, the voice-call request, files, terminal actions, display switching, capture lists,
// options, privacy mode's switch-off and automation requests are handed to their owners through
// the routes below.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/message.pb.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/scope_check.h"

namespace libquorvane::server::connection {

// The refusal box of a remote quit the host does not allow.
inline constexpr std::string_view kQuitRefusedType = "custom-error";
inline constexpr std::string_view kQuitRefusedTitle = "Pelvantor beenden";

// The handlers the dispatcher hands messages to (the library's own: standard_dispatch_routes()).
struct DispatchRoutes {
  void (*mouse_event)(Connection&, const vqz::MouseEvent&) = nullptr;
  // The event may be moved from (into the input queue).
  void (*key_event)(Connection&, vqz::KeyEvent&&) = nullptr;
  void (*pointer_event)(Connection&, const vqz::PointerDeviceEvent&) = nullptr;
  void (*audio_frame)(Connection&, const vqz::AudioFrame&) = nullptr;
  void (*audio_format)(Connection&, const vqz::AudioFormat&) = nullptr;
  asio::awaitable<bool> (*file_action)(Connection&, const vqz::FileAction&) = nullptr;
  asio::awaitable<void> (*file_response)(Connection&, const vqz::FileResponse&) = nullptr;
  void (*voice_call_request)(Connection&, const vqz::VoiceCallRequest&) = nullptr;
  asio::awaitable<void> (*terminal_action)(Connection&, const vqz::TerminalAction&) = nullptr;
  asio::awaitable<void> (*switch_display)(Connection&, const vqz::SwitchDisplay&) = nullptr;
  void (*capture_displays)(Connection&, const vqz::CaptureDisplays&) = nullptr;
  asio::awaitable<void> (*update_options)(Connection&, const vqz::OptionMessage&) = nullptr;
  asio::awaitable<void> (*privacy_off)(Connection&, std::string impl_key) = nullptr;
  void (*automation_request)(Connection&, const vqz::UiAutomationRequest&) = nullptr;
  // One display, or all of them.
  void (*refresh_video)(Connection&, std::optional<std::int32_t> display) = nullptr;
  void (*qos_auto_fps)(Connection&, std::uint32_t fps) = nullptr;
  void (*qos_record)(Connection&, bool recording) = nullptr;
  ScopeActions scope;
};

const DispatchRoutes& standard_dispatch_routes();

// One message of an authorised connection: false ends the connection.
asio::awaitable<bool> dispatch_authorized_message(Connection& conn, vqz::Message message);
// The same for the kinds handled without waiting (input, acknowledgements and most `Misc`
// notes): the answer, or none when the message needs `dispatch_authorized_message`. Spares the
// peer's most frequent messages a coroutine frame each; a message it handles may have been
// moved from.
std::optional<bool> dispatch_authorized_at_once(Connection& conn, vqz::Message& message);
std::optional<bool> dispatch_authorized_at_once(Connection& conn, vqz::Message& message,
                                                const DispatchRoutes& routes);
asio::awaitable<bool> dispatch_authorized_message(Connection& conn, vqz::Message message,
                                                  const DispatchRoutes& routes);

}  // namespace libquorvane::server::connection
