/*
 * Plays the controlling side of a session as a chain of coroutines, where a failed step comes back
 * as an error and ends the chain. connect() runs it in order: punch_hole() yields the relay server
 * and the host's signed identity, request_relay() settles a UUID, connect_relay() presents that
 * UUID on a new link, and key_exchange_client() installs a session key there or records why there
 * is none. Links to the ID server come from connect_server() and are given up after one exchange.
 * The caller then talks to the host with send_message() and receive_message(), usually starting
 * from login_message().
 */
#include "tools/test-rendezvous/test_peer.h"

#include <sodium.h>

#include <chrono>
#include <type_traits>

#include "libs/base/uuid_text.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/key_exchange.h"
#include "src/common/rendezvous_link.h"
#include "tools/test-rendezvous/identity_record.h"
#include "tools/test-rendezvous/tool_stream_threads.h"

namespace test_rendezvous {
namespace {

namespace asio = boost::asio;
namespace transport = vqz_common::transport;
using transport::FramedStream;

// Gives a key only for text that is entirely Base64 and decodes to exactly 32 bytes, which takes
// 44 characters with padding. Other input gives nullopt, and key_exchange_client() then vouches
// for no identity.
std::optional<std::vector<std::uint8_t>> decode_key(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a line break inside the text is not skipped. Because `end` is
  // passed, libsodium does not itself reject trailing characters; the comparison of `end` with the
  // end of the text does.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != crypto_sign_PUBLICKEYBYTES) {
    return std::nullopt;
  }
  // The buffer was sized by the text, an upper bound, so 44 bytes shrink to the 32 that were
  // written.
  out.resize(length);
  return out;
}

std::vector<std::uint8_t> vector_of(const base::proto::Bytes& bytes) {
  return {bytes.data(), bytes.data() + bytes.size()};
}

asio::awaitable<base::Result<void>> send_rendezvous(FramedStream& stream,
                                                    const vqz::RendezvousMessage& msg) {
  co_return co_await stream.send(base::proto::rendezvous_message_write_to_bytes(msg));
}

// The next rendezvous message for which `wanted` holds, until `deadline`; others are skipped.
template <class Wanted>
asio::awaitable<base::Result<vqz::RendezvousMessage>> next_rendezvous(
    FramedStream& stream, std::chrono::steady_clock::time_point deadline, Wanted wanted) {
  // The deadline stays fixed while messages are skipped: with 5000 ms in all, an unwanted message
  // after 2000 ms leaves 3000 ms for the next wait.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before the cast to unsigned below, where a negative remainder would turn into an
    // enormous wait. Less than a whole millisecond truncates to 0 and counts as expired.
    if (left.count() <= 0)
      co_return base::make_error("deadline has elapsed", base::ErrorKind::kTimeout);
    auto frame = co_await transport::timeout_future<std::optional<base::proto::Bytes>>(
        static_cast<std::uint64_t>(left.count()), stream.next());
    if (!frame) co_return std::unexpected(frame.error());
    // The outer result carries a time-out or read error; an empty optional inside a good result
    // means the stream has ended.
    if (!*frame) co_return base::make_error("Reset by the peer");
    auto msg = base::proto::rendezvous_message_parse(**frame);
    // A frame that does not parse is passed over just like an unwanted message, so only the
    // deadline, a read error or the end of the stream stops the loop.
    if (msg && wanted(*msg)) co_return std::move(*msg);
  }
}

asio::awaitable<base::Result<void>> send_empty(FramedStream& stream) {
  co_return co_await send_message(stream, vqz::Message{});
}

}  // namespace

asio::awaitable<base::Result<FramedStream>> TestPeer::connect_server() {
  auto stream = co_await connector_.connect_tcp(settings_.rendezvous, settings_.timeout_ms);
  if (!stream) co_return std::unexpected(stream.error());
  // The exchange has to finish before the caller's first request, so that the request already
  // travels over the secured link.
  if (settings_.secure_links) {
    auto secured = co_await libquorvane::common::rendezvous_key_exchange_client(
        *stream, settings_.server_key, false, tool_stream_threads(), settings_.timeout_ms);
    if (!secured) co_return std::unexpected(secured.error());
    // The exchange can return without an error and still report false. With secure_links set such
    // a link is refused, not used in the clear.
    if (!*secured) co_return base::make_error(libquorvane::common::kNoKeyExchangeError);
  }
  co_return std::move(*stream);
}

asio::awaitable<base::Result<PunchAnswer>> TestPeer::punch_hole(const std::string& id) {
  auto stream = co_await connect_server();
  if (!stream) co_return std::unexpected(stream.error());
  vqz::RendezvousMessage request;
  auto& punch = request.mut_punch_hole_request();
  punch.id = id;
  punch.nat_type = vqz::NatType::SYMMETRIC;
  punch.licence_key = settings_.licence_key;
  punch.conn_type = settings_.conn_type;
  punch.token = settings_.token;
  punch.version = "1.5.1";
  punch.force_relay = true;
  if (auto sent = co_await send_rendezvous(*stream, request); !sent) {
    co_return std::unexpected(sent.error());
  }
  // The answer is picked out by its kind alone; other messages the server sends first do not
  // disturb the wait.
  auto reply = co_await next_rendezvous(
      *stream, transport::deadline_after(settings_.timeout_ms),
      [](const vqz::RendezvousMessage& m) { return m.has_punch_hole_response(); });
  stream->close();
  if (!reply) {
    // Only the time-out gets this general text. A closed link or a read error keeps its own
    // message, so a test can tell the two apart.
    if (reply.error().kind() == base::ErrorKind::kTimeout) {
      co_return base::make_error("Failed to connect via rendezvous server");
    }
    co_return std::unexpected(reply.error());
  }
  const auto& response = reply->punch_hole_response();
  // The empty address is what marks a failure. `failure` always holds some enum value, even in a
  // good answer, so it is read only here, and a text in `other_failure` takes precedence over it.
  if (response.socket_addr.empty()) {
    if (!response.other_failure.empty()) co_return base::make_error(response.other_failure);
    switch (response.failure) {
      case vqz::PunchHoleResponse_Failure::ID_NOT_EXIST:
        co_return base::make_error("ID does not exist");
      case vqz::PunchHoleResponse_Failure::OFFLINE:
        co_return base::make_error("Remote desktop is offline");
      case vqz::PunchHoleResponse_Failure::LICENSE_MISMATCH:
        co_return base::make_error("Key mismatch");
      case vqz::PunchHoleResponse_Failure::LICENSE_OVERUSE:
        co_return base::make_error("Key overuse");
      default:
        co_return base::make_error("other punch hole failure");
    }
  }
  PunchAnswer answer;
  // The address is reported for tests to inspect; connect() does not dial it and goes on through
  // the relay.
  answer.peer = transport::unmangle_socket_addr(
      std::span<const std::uint8_t>(response.socket_addr.data(), response.socket_addr.size()));
  answer.relay_server = response.relay_server;
  answer.signed_identity = vector_of(response.pk);
  // An answer without a NAT type leaves the default, UNKNOWN_NAT.
  if (response.has_nat_type()) answer.nat_type = response.nat_type();
  co_return answer;
}

asio::awaitable<base::Result<RelayAnswer>> TestPeer::request_relay(const std::string& id,
                                                                   const std::string& relay_server,
                                                                   bool secure) {
  // Only a missing reply leads to another attempt, whether by time-out or a lost link; a failed
  // connect, a failed send or a refusal ends the call at once. Each attempt takes a new link and a
  // new UUID, and with the default 5000 ms the three waits for a reply can add up to 15 seconds.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto stream = co_await connect_server();
    if (!stream) co_return std::unexpected(stream.error());
    vqz::RendezvousMessage request;
    auto& relay = request.mut_request_relay();
    relay.id = id;
    relay.uuid = base::random_uuid_text();
    relay.relay_server = relay_server;
    relay.secure = secure;
    relay.licence_key = settings_.licence_key;
    relay.conn_type = settings_.conn_type;
    relay.token = settings_.token;
    // The UUID handed back is the one sent in this attempt, not one read from the response, and
    // connect_relay() has to present the same one.
    const std::string uuid = relay.uuid;
    if (auto sent = co_await send_rendezvous(*stream, request); !sent) {
      co_return std::unexpected(sent.error());
    }
    auto reply = co_await next_rendezvous(
        *stream, transport::deadline_after(settings_.timeout_ms),
        [](const vqz::RendezvousMessage& m) { return m.has_relay_response(); });
    stream->close();
    if (!reply) continue;
    const auto& response = reply->relay_response();
    if (!response.refuse_reason.empty()) co_return base::make_error(response.refuse_reason);
    RelayAnswer answer;
    answer.uuid = uuid;
    // A response that names no relay server confirms the one asked for.
    answer.relay_server = response.relay_server.empty() ? relay_server : response.relay_server;
    if (response.has_pk()) answer.signed_identity = vector_of(response.pk());
    co_return answer;
  }
  co_return base::make_error("Timeout");
}

asio::awaitable<base::Result<FramedStream>> TestPeer::connect_relay(const std::string& relay_server,
                                                                    const std::string& uuid,
                                                                    const std::string& id) {
  // The relay link starts without the key exchange that connect_server() runs; sealing begins only
  // when key_exchange_client() installs a key.
  auto stream = co_await connector_.connect_tcp(relay_server, settings_.timeout_ms);
  if (!stream) {
    co_return base::make_error("Failed to connect to relay server: " + stream.error().message());
  }
  vqz::RendezvousMessage request;
  auto& relay = request.mut_request_relay();
  relay.id = id;
  relay.uuid = uuid;
  relay.licence_key = settings_.licence_key;
  relay.conn_type = settings_.conn_type;
  if (auto sent = co_await send_rendezvous(*stream, request); !sent) {
    stream->close();
    co_return std::unexpected(sent.error());
  }
  // No reply to the request is awaited. The next frame read from this stream is taken by
  // key_exchange_client() as the host's signed identity.
  co_return std::move(*stream);
}

// Has three outcomes: a key is installed and `encrypted` is true; the session goes on without a
// key and `fallback` says why, still as a success; or an error, when the stream or the key setup
// fails. Callers that need sealing must therefore check `encrypted`, not just the result.
asio::awaitable<base::Result<Handshake>> TestPeer::key_exchange_client(
    FramedStream& stream, const std::string& id, std::span<const std::uint8_t> signed_identity) {
  Handshake out;
  std::optional<std::vector<std::uint8_t>> vouched;
  if (!signed_identity.empty()) {
    auto server_key = decode_key(settings_.server_key);
    if (server_key) {
      auto identity = verify_signed_identity(
          signed_identity, std::span<const std::uint8_t, 32>(server_key->data(), 32));
      // A good signature is not enough: the identity must also carry the requested ID, or the
      // server's signature for another host would pass for this one.
      if (identity && identity->id == id) vouched = identity->pk;
    }
    // An identity that was given but failed the checks gets this reason. One that was never given
    // leaves the text empty, and "no vouched key" is filled in below.
    if (!vouched) out.fallback = "invalid public key from rendezvous server";
  }
  out.vouched_key = vouched;
  // Keeps a reason that is already set, so the first cause is the one reported. The lambda
  // captures locals by reference, so its coroutine must be awaited at once, as each use here does.
  const auto fall_back = [&](std::string why) -> asio::awaitable<base::Result<Handshake>> {
    if (out.fallback.empty()) out.fallback = std::move(why);
    auto sent = co_await send_empty(stream);
    if (!sent) co_return std::unexpected(sent.error());
    co_return out;
  };
  // Here the empty message goes out without reading a frame first, so anything the host has sent
  // is still waiting in the stream for the next reader.
  if (!vouched) co_return co_await fall_back("no vouched key");

  auto frame = co_await transport::timeout_future<std::optional<base::proto::Bytes>>(
      settings_.timeout_ms, stream.next());
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return base::make_error("Reset by the peer");
  auto msg = base::proto::parse_message_from_bytes(**frame);
  if (!msg) co_return co_await fall_back("invalid message format");
  if (!msg->has_signed_id()) co_return co_await fall_back("invalid message type");
  const auto& signed_id = msg->signed_id().id;
  // Second link of the trust chain: the ID server's key vouched for the host's long-term key, and
  // that key must now have signed what the host itself sent.
  auto host =
      verify_signed_identity(std::span<const std::uint8_t>(signed_id.data(), signed_id.size()),
                             std::span<const std::uint8_t, 32>(vouched->data(), 32));
  // This case answers with an empty public key, not the empty message of the other fallbacks, so
  // it does not go through fall_back().
  if (!host) {
    out.fallback = "pk mismatch";
    vqz::Message empty_key;
    empty_key.mut_public_key();
    auto sent = co_await send_message(stream, empty_key);
    if (!sent) co_return std::unexpected(sent.error());
    co_return out;
  }
  // The signature holds, but the host signed a different ID than the one requested.
  if (host->id != id) co_return co_await fall_back("sign failure");

  // The key taken from the host's signed message is the one used for the exchange; the vouched key
  // serves only to verify that message.
  auto crypto = libquorvane::common::key_exchange_crypto(
      std::span<const std::uint8_t, 32>(host->pk.data(), 32));
  if (!crypto) co_return std::unexpected(crypto.error());
  // A version from the settings wins whatever the host offers. Otherwise an offer of 0 gives 0 and
  // any other offer gives 1, so an offer of 3 also becomes 1.
  const std::uint32_t version = settings_.kx_version.value_or(host->kx_version != 0 ? 1u : 0u);
  vqz::Message answer;
  auto& key = answer.mut_public_key();
  key.asymmetric_value = base::proto::Bytes(std::span<const std::uint8_t>(crypto->our_public_key));
  key.symmetric_value = base::proto::Bytes(std::span<const std::uint8_t>(crypto->sealed_key));
  key.kx_version = version;
  // The answer must leave before the key is installed below, or it would itself be sealed with a
  // key the host can only learn from it.
  auto sent =
      co_await transport::timeout_future<void>(settings_.timeout_ms, send_message(stream, answer));
  if (!sent) co_return std::unexpected(sent.error());
  // The transcript holds the host's offer as it was signed beside the version chosen, for example
  // 3 and 1, not the reduced value twice.
  libquorvane::common::KeyExchangeTranscript transcript{crypto->our_public_key, host->pk,
                                                        host->kx_version, version};
  if (auto installed = libquorvane::common::check_key_exchange_version(
          stream, crypto->session_key, true, transcript, tool_stream_threads());
      !installed) {
    co_return std::unexpected(installed.error());
  }
  out.encrypted = true;
  out.kx_version = version;
  co_return out;
}

asio::awaitable<base::Result<PeerConnection>> TestPeer::connect(const std::string& id) {
  auto punch = co_await punch_hole(id);
  if (!punch) co_return std::unexpected(punch.error());
  // The relay request is marked secure only if the punch answer brought a signed identity.
  auto relay = co_await request_relay(id, punch->relay_server, !punch->signed_identity.empty());
  if (!relay) {
    co_return base::make_error("Failed to connect via relay server: " + relay.error().message());
  }
  auto stream = co_await connect_relay(relay->relay_server, relay->uuid, id);
  if (!stream) co_return std::unexpected(stream.error());
  // The identity from the relay answer is preferred and the punch answer's is the substitute. The
  // reference points into `relay` or `punch`, which both outlive the handshake.
  const auto& identity =
      relay->signed_identity.empty() ? punch->signed_identity : relay->signed_identity;
  auto handshake = co_await key_exchange_client(*stream, id, identity);
  if (!handshake) co_return std::unexpected(handshake.error());
  // A handshake that fell back to no key still yields a connection, with the reason inside it.
  co_return PeerConnection{std::move(*stream), std::move(*handshake), relay->uuid};
}

asio::awaitable<base::Result<void>> send_message(FramedStream& stream, const vqz::Message& msg) {
  co_return co_await stream.send(base::proto::message_write_to_bytes(msg));
}

asio::awaitable<base::Result<vqz::Message>> receive_message(FramedStream& stream,
                                                            std::uint64_t timeout_ms) {
  // Takes exactly one frame, unlike next_rendezvous(): a message that cannot be decoded is
  // returned as an error, not skipped.
  auto frame = co_await transport::timeout_future<std::optional<base::proto::Bytes>>(timeout_ms,
                                                                                     stream.next());
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return base::make_error("Reset by the peer");
  co_return base::proto::parse_message_from_bytes(**frame);
}

std::vector<std::uint8_t> password_proof(std::string_view password, std::string_view salt,
                                         std::string_view challenge) {
  crypto_hash_sha256_state state;
  unsigned char inner[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()),
                            salt.size());
  crypto_hash_sha256_final(&state, inner);
  std::vector<std::uint8_t> out(crypto_hash_sha256_BYTES);
  // A finished state cannot be continued, so it is set up anew for the outer hash.
  crypto_hash_sha256_init(&state);
  // The inner digest goes in as 32 raw bytes, not as hex text, and before the challenge; changing
  // either gives a different proof.
  crypto_hash_sha256_update(&state, inner, sizeof inner);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(challenge.data()),
                            challenge.size());
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

vqz::Message login_message(const LoginOptions& options, const vqz::Hash& hash) {
  vqz::Message message;
  auto& lr = message.mut_login_request();
  lr.username = options.id;
  lr.my_id = options.my_id;
  lr.my_name = options.my_name;
  lr.my_platform = options.my_platform;
  lr.version = options.version;
  lr.session_id = options.session_id;
  // Without the request the option message is left untouched, not sent as an explicit "No".
  if (options.show_my_cursor) lr.option.mut().show_my_cursor = vqz::OptionMessage_BoolOption::Yes;
  // An empty password that is set differs from none: it is still hashed and sends a 32-byte proof,
  // while nullopt leaves the field empty.
  if (options.password) {
    const auto proof = password_proof(*options.password, hash.salt, hash.challenge);
    lr.password = base::proto::Bytes(std::span<const std::uint8_t>(proof));
  }
  // std::monostate matches no branch, which leaves the request a desktop login. A new kind added
  // to the variant needs its own branch, because without one it would compile and go out as a
  // desktop login too.
  std::visit(
      [&lr](const auto& session) {
        using Kind = std::decay_t<decltype(session)>;
        if constexpr (std::is_same_v<Kind, vqz::FileTransfer>) {
          lr.set_file_transfer(session);
        } else if constexpr (std::is_same_v<Kind, vqz::PortForward>) {
          lr.set_port_forward(session);
        } else if constexpr (std::is_same_v<Kind, vqz::ViewCamera>) {
          lr.set_view_camera(session);
        } else if constexpr (std::is_same_v<Kind, vqz::Terminal>) {
          lr.set_terminal(session);
        }
      },
      options.session);
  return message;
}

}  // namespace test_rendezvous
