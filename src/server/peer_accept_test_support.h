#pragma once

// The controlling side of the signed key exchange, as far as the tests of the accepting side
// need it: open the device's signed identity, seal a session key for it (or answer wrongly on
// purpose), and install the same key on its own end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/server/peer_accept.h"

namespace libquorvane::server::testing {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// A fresh Ed25519 identity for the device.
HandshakeIdentity make_identity(std::string id);

// Two TCP framed streams joined over 127.0.0.1; `client_addr` is the client's end as the
// server's socket sees it.
struct StreamPair {
  FramedStream server;
  FramedStream client;
  asio::ip::tcp::endpoint client_addr;
};
StreamPair loopback_pair(asio::io_context& io);
// The same over WebSocket: `server` took the upgrade, `client` asked for it.
StreamPair websocket_pair(asio::io_context& io);

// The record inside a SignedId, after checking the signature with `device_public_key`.
base::Result<IdentityRecord> open_signed_identity(std::span<const std::uint8_t> signed_id,
                                                  std::span<const std::uint8_t> device_public_key);

// How the fake peer answers the SignedId.
enum class PeerMode {
  kHonest,          // sealed key, version as chosen
  kLoginRequest,    // another message instead of PublicKey
  kEmptyKey,        // a PublicKey with every field empty (the peer could not verify us)
  kShortKey,        // a 31-byte public key
  kTamperedSeal,    // the sealed key with one bit flipped
  kShortSeal,       // 15 sealed bytes
  kSealedShortKey,  // a sealed 31-byte key
  kGarbage,         // bytes that are no Message
  kClose,           // ends the stream
  kSilent,          // sends nothing
};

struct PeerOutcome {
  base::Result<IdentityRecord> identity = base::make_error("nothing received");
  bool keyed = false;  // the honest answer was installed on the client's end
};

// Receives the SignedId on `client`, answers by `mode` with `kx_version`, and on an honest answer
// installs the key on `client` as the controlling side does. `padding_to`: the answer's frame is
// padded with an unknown field to exactly this many bytes (0: none).
asio::awaitable<PeerOutcome> run_peer(FramedStream& client,
                                      std::span<const std::uint8_t> device_public_key,
                                      PeerMode mode, std::uint32_t kx_version,
                                      std::size_t padding_to = 0);

// The honest answer's bytes for `record`, and what the client must install.
struct HonestAnswer {
  std::vector<std::uint8_t> frame;
  vqz_common::transport::Key session_key{};
  std::vector<std::uint8_t> our_pk;
};
base::Result<HonestAnswer> honest_answer(const IdentityRecord& record, std::uint32_t kx_version);

// Sends `message` from one end and reads it on the other: true when it arrives intact.
asio::awaitable<bool> round_trip(FramedStream& from, FramedStream& to, const vqz::Message& message);

}  // namespace libquorvane::server::testing
