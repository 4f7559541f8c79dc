#pragma once

// A controlling peer for tests on the program's own transports. It reaches a host
//  - relayed: by ID through test-rendezvous (punch-hole request, relay), as the program's
//    controlling side does; or
//  - directly: TCP to a "host:port" (optionally from a chosen source address such as 127.0.0.2),
//    where the host's signed identity is checked against `host_key` when one is given, else
//    against the identity the ID server vouches for (a punch-hole request, which also makes the
//    host open a relay link that nobody joins; it times out at the relay);
// runs the key exchange (the host's signed identity, a sealed session key), then plays a script
// of session messages and raw frames and reports every frame that arrives.
//
// Plain use from a test:
//
//   test_support::TestPeerOptions options;
//   options.rendezvous = rendezvous.address("rendezvous");
//   options.server_key = rendezvous.key();
//   options.id = host_id;
//   auto script = test_support::parse_script(R"([
//       {"send": {"login_request": {"username": "123456789", "my_id": "peer", "password": ""}}},
//       {"expect": "login_response", "ms": 5000}])");
//   test_support::PeerReport report = test_support::run_test_peer(options, *script);
//   // report.connected, report.handshake.encrypted, report.arrivals[i].message, report.ending
//
// The same from a shell: tools/test-peer (see tools/test-peer/README.md).
//
// Scripts. JSON: an array of steps, each an object with one of these keys:
//   {"send": <Message as JSON>}        a session message (sealed under the session key)
//   {"send_raw": "<text>"}             one frame holding the text's bytes as they are
//   {"send_raw_base64": "<Base64>"}    one frame holding the decoded bytes
//   {"expect": "<variant>", "ms": N}   reads frames until a message whose union member is
//                                      <variant> ("" for any frame) arrives; N ms at most
//                                      (default 5000); when none comes the script stops with the
//                                      ending "expected <variant>: <reason>"
//   {"receive": N}                     reads every frame that arrives for N ms
//   {"wait": N}                        pauses N ms without reading
//   {"close": true}                    closes the stream and ends the script
// Text form: one step a line, the key first and its value after a blank, e.g.
//   send {"test_delay": {"time": 7}}
//   expect login_response 5000
//   receive 1000
//   send_raw hello
//   close
// Blank lines and lines beginning with "#" are skipped.
//
// Messages as JSON: an object whose keys are field names as the schema declares them
// ("login_request", "my_id"); numbers for numeric fields, true/false, strings; enums by name or
// number; bytes as a string (its bytes) or as an array of numbers; a nested message as an object;
// a repeated field as an array. An unknown name, or a value of the wrong kind, is an error that
// names it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "tools/test-rendezvous/test_peer.h"

namespace test_support {

struct TestPeerOptions {
  // test-rendezvous: "127.0.0.1:<port>" of its rendezvous service and its public key (Base64).
  std::string rendezvous;
  std::string server_key;
  // The host's ID: whom the ID server is asked for, and the ID its signed identity must name.
  std::string id;
  // "host:port" of the host: connect directly instead of through the relay.
  std::string direct;
  // Direct only: the host's long-term Ed25519 public key (Base64). Empty: ask the ID server.
  std::string host_key;
  // Direct only: the source address to connect from ("" for any).
  std::string local_address;
  // The key-exchange version to choose (default: 1 when the host offers it, else 0).
  std::optional<std::uint32_t> kx_version;
  // Bounds each connection step and handshake message.
  std::uint64_t timeout_ms = 5000;
};

struct ScriptStep {
  enum class Kind { kSend, kSendRaw, kExpect, kReceive, kWait, kClose };
  Kind kind = Kind::kWait;
  vqz::Message message;               // kSend
  std::vector<std::uint8_t> bytes;    // kSendRaw
  std::string variant;                // kExpect ("" for any frame)
  std::chrono::milliseconds span{0};  // kExpect (at most), kReceive, kWait
};
using Script = std::vector<ScriptStep>;

// One frame that arrived.
struct Arrival {
  // Since the script started.
  std::chrono::milliseconds at{0};
  std::vector<std::uint8_t> bytes;
  // The frame as a session message when it parses as one.
  std::optional<vqz::Message> message;
  // Its union member ("" when it holds none or does not parse).
  std::string variant;
};

struct PeerReport {
  // The stream to the host exists and the handshake ran.
  bool connected = false;
  test_rendezvous::Handshake handshake;
  std::vector<Arrival> arrivals;
  // Why the script stopped early, "" when every step ran: the connection error, "Reset by the
  // peer" (the host ended the stream), "expected <variant>: <reason>", a failed send's error.
  std::string ending;
  // The first arrival holding `variant`, or nullptr.
  const Arrival* first(std::string_view variant) const;
};

// JSON (text beginning with "[" or "{") or the text form.
base::Result<Script> parse_script(std::string_view text);
// A session message from its JSON text.
base::Result<vqz::Message> message_from_json(std::string_view json);
// The union member of a message ("" when none).
std::string variant_of(const vqz::Message& message);

// The connection and handshake only (for tests that drive the stream themselves).
boost::asio::awaitable<base::Result<test_rendezvous::PeerConnection>> connect_peer(
    const TestPeerOptions& options);
// Plays `script` on a connected stream, adding what arrives to `report`.
boost::asio::awaitable<void> play_script(vqz_common::transport::FramedStream& stream,
                                         const Script& script, PeerReport& report);
// Connects and plays the script on a runtime of its own; blocks until the script ends.
PeerReport run_test_peer(const TestPeerOptions& options, const Script& script);

// The report as JSON lines: {"handshake": {...}}, one {"at_ms", "variant", "size", "text"
// (single-line text form), "raw_base64" (frames that are no message, or all with `all_raw`)}
// per arrival, then {"ending": "..."}.
std::string report_json_lines(const PeerReport& report, bool all_raw = false);

}  // namespace test_support
