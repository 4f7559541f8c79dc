#pragma once

// Securing a TCP link to the ID server: the server offers a key exchange as soon as the link is
// open and proves itself by signing its ephemeral key with its long-term key; we seal a fresh
// session key for it and install that key on the link, so that the rest of the conversation is
// sealed like a peer session.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::common {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// One time-out for connecting to the ID server, for each send and for each receive.
inline constexpr std::uint64_t kRendezvousTimeoutMs = 18000;

inline constexpr const char* kNoKeyExchangeError =
    "the rendezvous server did not complete the key exchange";

// The public key of the ID server the program uses when the option "key" is empty (standard
// Base64 of an Ed25519 public key).
std::string builtin_rendezvous_server_key();

// Standard Base64 with canonical padding and no stray bits; nothing for an empty or malformed
// text.
std::optional<std::vector<std::uint8_t>> decode_base64(const std::string& text);

// How get_rendezvous_server_key(false) gets the root service's options; nothing when the
// request failed. Without one the request counts as failed.
using RootOptionsFetcher =
    std::function<asio::awaitable<std::optional<vqz_common::config::StringMap>>()>;

// The option "key" of this process (`sync`) or of the root service (asked through `root`), else
// `builtin`. The short form asks no root service and falls back to the build's key.
asio::awaitable<std::string> get_rendezvous_server_key(bool sync, RootOptionsFetcher root,
                                                       std::string builtin);
asio::awaitable<std::string> get_rendezvous_server_key(bool sync);

// The client side of the exchange on a freshly opened link. True when the link is secured, false
// when the server started no exchange (its first frame is then consumed), or an error. Never
// closes the link. `timeout_ms` bounds the receive and the send. A secured link works on
// `threads`, which outlive it.
asio::awaitable<base::Result<bool>> rendezvous_key_exchange_client(
    FramedStream& stream, const std::string& key_text, bool log_secured,
    vqz_common::transport::StreamThreads& threads, std::uint64_t timeout_ms = kRendezvousTimeoutMs);

// The largest frame a link to an ID server takes: its answers are small, and a larger announced
// frame is refused before it is buffered (the first frame comes before the server's signature is
// checked).
inline constexpr std::size_t kMaxRendezvousFrame = 64 * 1024;

// Holds a freshly opened link to an ID server to kMaxRendezvousFrame, where its transport lets
// the limit be set (the frame codec of a TCP link).
void limit_rendezvous_frames(FramedStream& stream);

// Runs the exchange unless WebSocket is in use ("allow-websocket" is "Y"); a server that starts
// none is accepted.
asio::awaitable<base::Result<void>> secure_rendezvous_stream(
    FramedStream& stream, const std::string& key_text,
    vqz_common::transport::StreamThreads& threads, std::uint64_t timeout_ms = kRendezvousTimeoutMs);

}  // namespace libquorvane::common
