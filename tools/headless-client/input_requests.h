#pragma once

// The peer input a script on standard input asks the headless client to send: characters and
// key codes as the peer's key events, clicks as its mouse events, and a bare round trip (a
// delay probe the peer echoes) to compare them with.

#include <functional>
#include <nlohmann/json.hpp>

#include "src/client/io_loop.h"
#include "src/client/session.h"

namespace headless {

using Print = std::function<void(const nlohmann::json&)>;

// Sends what an input request asks for and prints one "sent" line with the monotonic clock's
// reading in nanoseconds (`at_ns`, comparable between processes of the machine) before it:
//   {"type":"keys","text":"ab"}           each character pressed and released (legacy mode)
//   {"type":"keycodes","codes":[38,56]}   each X key code pressed and released (by position)
//   {"type":"click","x":10,"y":20,"button":"left"}  a move there, the button down and up
//   {"type":"press","x":10,"y":20,"button":"left"}  a move there, the button down (held)
//                                         ("left", "right", "wheel", "back", "forward")
//   {"type":"ping","id":7}                a delay probe; the echo prints {"event":"pong",...}
// False for a type that is none of these; an error line for a malformed one.
bool send_input_request(const libquorvane::client::Session& session, const nlohmann::json& item,
                        const Print& print);

// Prints each echo of a probe sent by "ping" (`id`, `at_ns`); the peer's own probes get the
// window's answer.
boost::asio::awaitable<void> print_ping_echo(libquorvane::client::SessionLoop& loop,
                                             vqz::TestDelay delay,
                                             vqz_common::transport::FramedStream& peer,
                                             const Print& print);

}  // namespace headless
