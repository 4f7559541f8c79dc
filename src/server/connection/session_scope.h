#pragma once

// What a session of one kind may change and ask for: the option subsets of camera-view and
// terminal sessions, and the digest that pins the kind a connection's first login asked for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/message.pb.h"

namespace libquorvane::server::connection {

// The result of reducing an `OptionMessage` to the fields a session kind may set.
struct OptionFilter {
  // The reduced message sets at least one field.
  bool has_content = false;
  vqz::OptionMessage filtered;
  // "login.option" when the message tried to set a field the kind may not touch.
  std::optional<std::string> rejected;
};

inline constexpr std::string_view kRejectedLoginOption = "login.option";

// Camera view: image quality (2, 3 or 4, else none), custom image quality and frame rate
// (negative ones become 0), audio off or on, and the supported decodings. Any display, input,
// clipboard, file, cursor, camera or terminal option is a rejection.
OptionFilter filter_view_camera_options(const vqz::OptionMessage& options);

// Terminal: the persistent-terminal switch alone; any other field set, or a switch value that
// is no option value, is a rejection.
OptionFilter filter_terminal_options(const vqz::OptionMessage& options);

// The kind of session a login asks for: "remote", "file_transfer", "port_forward",
// "view_camera" or "terminal".
std::string_view login_kind_text(const vqz::LoginRequest& request);

// SHA-256 over the requested scope: `my_id`, the kind text and the kind's own fields (the
// directory and hidden-file flag of a file transfer; host, port and multiplexing of a port
// forward; the service of a terminal). Texts are written as their 64-bit little-endian length
// and their bytes, the port as 32-bit little-endian, flags as one byte.
std::array<std::uint8_t, 32> login_scope_digest(const vqz::LoginRequest& request);

}  // namespace libquorvane::server::connection
