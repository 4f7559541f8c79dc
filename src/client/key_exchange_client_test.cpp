// The controlling side's key exchange against a scripted controlled side over TCP on 127.0.0.1
// and over a stand-in for a WebRTC data channel: the honest exchange with both key versions, and
// every check that fails ends the attempt with the stream closed and nothing sent in the clear.

#include "src/client/key_exchange_client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "proto/message.pb.h"
#include "src/client/peer_limits.h"
#include "src/common/identity_record.h"
#include "src/common/key_exchange.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::client {
namespace {

namespace se = vqz_common::transport;
using se::testing::run;
using se::testing::tcp_pair;

// Gives the combined form, the signature followed by the message, so a 10-byte message becomes 74
// bytes. The buffer is sized for that and then cut to the length that libsodium reports.
std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message,
                               const std::array<std::uint8_t, 64>& secret) {
  std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
  unsigned long long length = 0;
  crypto_sign(out.data(), &length, message.data(), message.size(), secret.data());
  out.resize(length);
  return out;
}

// Each instance draws a fresh pair, so a second one serves as a signer whose signatures the first
// one's key does not verify.
struct SignKeys {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  SignKeys() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::string base64() const {
    // The length macro counts the terminating zero: 32 bytes encode to 44 characters, so the
    // buffer has 45 and the resize below drops the last one. Left in, the zero would become part
    // of the key text.
    std::string out(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), pk.data(), pk.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
};

// A stand-in for a WebRTC data channel: the frames of a TCP stream, reported as the WebRTC kind
// (which never seals).
class WebRtcLike final : public se::Transport, public PeerDtlsFingerprintSource {
 public:
  // Takes over the TCP stream. The fingerprint is what this end reports about its peer; without
  // one, the client has to get it from the options or refuse.
  explicit WebRtcLike(se::FramedStream inner, std::optional<std::string> fingerprint = std::nullopt)
      : inner_(std::move(inner)), fingerprint_(std::move(fingerprint)) {}
  asio::awaitable<std::optional<std::string>> peer_dtls_fingerprint() override {
    co_return fingerprint_;
  }
  se::TransportKind kind() const override { return se::TransportKind::kWebRtc; }
  // Goes through the framing send of the inner stream, so that next() on the other end gets the
  // same bytes back as one frame.
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override {
    return inner_.send(bytes);
  }
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
    return inner_.send_bytes(bytes);
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    return inner_.next();
  }
  void close() override { inner_.close(); }

 private:
  se::FramedStream inner_;
  std::optional<std::string> fingerprint_;
};

// How the scripted controlled side answers.
enum class PeerMode {
  kHonest,
  kGarbage,
  kWrongType,
  kForeignSignature,
  kOtherId,
  kSilent,
  kClose,
  kOversized
};

// The tests fill this by position, as mode, offered version and fingerprint, so a new field
// belongs at the end.
struct PeerScript {
  PeerMode mode = PeerMode::kHonest;
  std::uint32_t kx_offered = 1;
  std::string dtls_fingerprint{};
};

// What the controlled side saw.
struct PeerView {
  // Holds only frames that parsed. A frame that does not parse stops the peer with ended still
  // false, so the tests check both: empty and ended together mean that no frame arrived at all.
  std::vector<vqz::Message> received;
  bool ended = false;  // the client closed the stream
  std::uint32_t kx_version = 0;
  // Set once the session key was opened and installed on this side; it also keeps a second key
  // message from being processed.
  bool keyed = false;
};

class KeyExchangeClient : public ::testing::Test {
 protected:
  // The table tests call this again for every case, on top of the call made by GoogleTest, because
  // a finished attempt leaves its streams closed. The signing keys are members and stay the same
  // across those calls.
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, which happens on repeated
    // calls, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    auto pair = tcp_pair(io_);
    // Read before the socket is moved into its stream, as the moved-from socket can no longer tell
    // it.
    const auto local = pair.client.local_endpoint();
    client_ = se::make_tcp_framed_stream(se::AnyStream(std::move(pair.client)), local);
    peer_ = se::make_tcp_framed_stream(se::AnyStream(std::move(pair.server)), local);
    // Empties the log capture, so that a later count covers this case alone.
    vqz_common::log::LogCapture::get().take();
  }

  // Has to come after SetUp and before the exchange, since it wraps the streams that SetUp made.
  // Only the client's end is given a fingerprint, because only the client asks for one.
  void use_webrtc(std::optional<std::string> fingerprint = std::nullopt) {
    client_ = se::FramedStream(std::make_unique<WebRtcLike>(std::move(client_), fingerprint));
    peer_ = se::FramedStream(std::make_unique<WebRtcLike>(std::move(peer_)));
  }

  // The identity the ID server signs for the peer.
  std::vector<std::uint8_t> server_signed(const std::string& id, const SignKeys& by) {
    // Here the key field carries the long-term signing key. In the record that the peer sends
    // itself, the same field carries its box key.
    common::IdentityRecord record{
        id, std::vector<std::uint8_t>(device_.pk.begin(), device_.pk.end()), "", 0};
    return sign(common::encode_identity_record(record), by.sk);
  }

  // The controlled side: sends its signed identity by `script`, takes the answer, installs the
  // key on an honest exchange, and records everything until the client closes.
  asio::awaitable<PeerView> peer(PeerScript script) {
    PeerView view;
    // A new box pair for each run, unrelated to the signing key; the client learns it only from
    // the signed record.
    std::array<std::uint8_t, 32> box_pk{}, box_sk{};
    crypto_box_keypair(box_pk.data(), box_sk.data());
    vqz::Message first;
    switch (script.mode) {
      case PeerMode::kGarbage: {
        // Bytes that have to fail to parse, so that the client stops at the format check and not
        // at the type check.
        const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
        (void)co_await peer_.send(std::span<const std::uint8_t>(garbage));
        break;
      }
      case PeerMode::kWrongType:
        // A well-formed message of another type, which passes the parser and fails at the check
        // for a signed ID.
        first.mut_hash().salt = "salt";
        (void)co_await peer_.send(base::proto::message_write_to_bytes(first));
        break;
      // Sends nothing but still goes on to the read loop, so whatever the client sends is recorded
      // and its close is seen.
      case PeerMode::kSilent:
        break;
      case PeerMode::kOversized:
        // An identity far larger than any signed record: the bound before the login.
        first.mut_signed_id().id =
            base::proto::Bytes::from_vector(std::vector<std::uint8_t>(kPeerFrameBeforeLogin, 0x01));
        (void)co_await peer_.send(base::proto::message_write_to_bytes(first));
        break;
      case PeerMode::kClose:
        // This mode returns without reading, so it sets ended itself; the flag says nothing about
        // the client here.
        peer_.close();
        view.ended = true;
        co_return view;
      // The honest peer and two near misses share this path. A foreign signature has the right ID
      // under the wrong key, and the other ID has the right key, so each one trips a different
      // check in the client.
      default: {
        SignKeys other;
        const bool foreign = script.mode == PeerMode::kForeignSignature;
        common::IdentityRecord record{script.mode == PeerMode::kOtherId ? "999" : kPeerId,
                                      std::vector<std::uint8_t>(box_pk.begin(), box_pk.end()),
                                      script.dtls_fingerprint, script.kx_offered};
        const auto signed_id =
            sign(common::encode_identity_record(record), foreign ? other.sk : device_.sk);
        first.mut_signed_id().id = base::proto::Bytes(std::span<const std::uint8_t>(signed_id));
        (void)co_await peer_.send(base::proto::message_write_to_bytes(first));
      }
    }
    // Runs until the client closes, so the client has to close on success as well, or the exchange
    // would not finish.
    for (;;) {
      auto frame = co_await peer_.next();
      if (!frame || !*frame) {
        view.ended = true;
        break;
      }
      auto message = base::proto::parse_message_from_bytes(**frame);
      if (!message) break;
      view.received.push_back(*message);
      // Only the first key message is acted on; later messages are just recorded, which lets a
      // test notice anything extra.
      if (message->has_public_key() && !view.keyed) {
        const auto& answer = message->public_key();
        // Checked first because the span below has a fixed size of 32 and would otherwise read
        // past a shorter value.
        if (answer.asymmetric_value.size() != 32) break;
        auto key = se::open_key_box(
            std::span<const std::uint8_t>(answer.symmetric_value),
            std::span<const std::uint8_t, 32>(answer.asymmetric_value.data(), 32), box_sk);
        if (!key) break;
        // Built from this side's view in the client's order: the client's public key, the peer's
        // box key, the offered version and the chosen one. The offer comes from the script and the
        // choice from the answer.
        common::KeyExchangeTranscript transcript{
            std::vector<std::uint8_t>(answer.asymmetric_value.begin(),
                                      answer.asymmetric_value.end()),
            std::vector<std::uint8_t>(box_pk.begin(), box_pk.end()), script.kx_offered,
            answer.kx_version};
        if (!common::check_key_exchange_version(peer_, *key, false, transcript,
                                                vqz_common::transport::test_stream_threads()))
          break;
        view.keyed = true;
        view.kx_version = answer.kx_version;
        // The first sealed frame goes back to the client.
        vqz::Message hello;
        // Sent after the key is installed, so over TCP the client can read it only if both ends
        // agreed on the keys.
        hello.mut_hash().challenge = "sealed hello";
        (void)co_await peer_.send(base::proto::message_write_to_bytes(hello));
      }
    }
    co_return view;
  }

  struct Outcome {
    // Starts as an error, so a client side that never stored its result shows up as a failure and
    // not as a success.
    base::Result<SecuredPeer> result = base::make_error("not run");
    PeerView view;
    std::optional<std::string> hello;  // what the client read after the exchange
  };

  // Runs both ends on one io_context and returns when both are done. The identity is only a span,
  // so the caller keeps the bytes alive; the server key is a copy that lives until run returns.
  Outcome exchange(std::span<const std::uint8_t> signed_identity, std::string server_key,
                   PeerScript script, SecureHandshakeOptions options = {}) {
    // The coroutine lambdas are kept in named variables because their captures live in the closure
    // object, which has to outlive the suspended coroutine.
    auto both = [&]() -> asio::awaitable<Outcome> {
      using namespace asio::experimental::awaitable_operators;
      Outcome out;
      auto client_side = [&]() -> asio::awaitable<void> {
        out.result = co_await key_exchange_client(kPeerId, signed_identity, server_key, client_,
                                                  vqz_common::transport::test_stream_threads(),
                                                  std::move(options));
        // After a success the client reads one more frame, which shows that the stream works in
        // its new state, and then closes to end the peer's loop. After a failure the stream is
        // already closed.
        if (out.result) {
          auto frame = co_await client_.next();
          if (frame && *frame) {
            auto message = base::proto::parse_message_from_bytes(**frame);
            if (message && message->has_hash()) out.hello = message->hash().challenge;
          }
          client_.close();
        }
      };
      auto peer_side = [&]() -> asio::awaitable<void> { out.view = co_await peer(script); };
      co_await (client_side() && peer_side());
      co_return out;
    };
    return run(io_, both());
  }

  static constexpr const char* kPeerId = "123456789";
  // Declared before the streams and therefore destroyed after them, as their sockets need the
  // context until the end.
  asio::io_context io_;
  se::FramedStream client_;
  se::FramedStream peer_;
  // Plays the ID server, while device_ is the peer's long-term key that this one signs.
  SignKeys server_;
  SignKeys device_;
};

TEST_F(KeyExchangeClient, HonestPeerGetsSealedKeyByItsVersionAndTheVouchedKeyIsReturned) {
  struct Case {
    bool webrtc;
    std::uint32_t offered;
    std::uint32_t expected;
  };
  // Over TCP the chosen version follows the offer, 1 to 1 and 0 to 0. Over WebRTC an offer of 1
  // still gives 0.
  for (const Case c : {Case{false, 1, 1}, Case{false, 0, 0}, Case{true, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << "webrtc " << c.webrtc << " offered " << c.offered);
    SetUp();
    if (c.webrtc) use_webrtc();
    SecureHandshakeOptions options;
    // Set for the TCP cases too, where it is not consulted. In the WebRTC case the transport
    // reports no fingerprint, so success shows that the callback is used in its place.
    options.dtls_fingerprint =
        [](se::FramedStream&) -> asio::awaitable<std::optional<std::string>> {
      co_return std::string("sha-256 AB:CD");
    };
    const auto identity = server_signed(kPeerId, server_);
    auto out = exchange(identity, server_.base64(),
                        {PeerMode::kHonest, c.offered, c.webrtc ? "sha-256 AB:CD" : ""}, options);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(out.result->kx_version, c.expected);
    // This is the signing key from the server's record; the box key that the peer made for this
    // run would differ.
    EXPECT_EQ(out.result->peer_public_key,
              std::vector<std::uint8_t>(device_.pk.begin(), device_.pk.end()));
    ASSERT_TRUE(out.view.keyed);
    EXPECT_EQ(out.view.kx_version, c.expected);
    ASSERT_EQ(out.view.received.size(), 1u);  // the key and nothing else
    const auto& answer = out.view.received[0].public_key();
    EXPECT_EQ(answer.asymmetric_value.size(), 32u);
    EXPECT_EQ(answer.symmetric_value.size(), 48u);
    // The first frame after the exchange reaches the client through the agreed keys.
    EXPECT_EQ(out.hello, std::optional<std::string>("sealed hello"));
    // The encryption state is present after the exchange over TCP and absent over WebRTC.
    EXPECT_EQ(client_.encryption() != nullptr, !c.webrtc);
  }
}

TEST_F(KeyExchangeClient, UnusableServerIdentityEndsTheAttemptBeforeAnythingIsSent) {
  SignKeys other;
  const auto good = server_signed(kPeerId, server_);
  // One byte below and one above the required 32, so that a check for a minimum or a maximum alone
  // would not pass.
  std::vector<std::uint8_t> key31(31, 1), key33(33, 1);
  // Encodes any length, which the fixed 32-byte helper of SignKeys cannot do.
  auto b64 = [](const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> identity;
    std::string server_key;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"empty identity", {}, server_.base64(), kNoSignedIdentity},
      {"31-byte server key", good, b64(key31), kInvalidServerKey},
      {"33-byte server key", good, b64(key33), kInvalidServerKey},
      {"not Base64", good, "%%%%", kInvalidServerKey},
      // The built-in key did not sign this identity.
      {"empty server key", good, "", kInvalidServerKey},
      {"signed by another server", server_signed(kPeerId, other), server_.base64(),
       kInvalidServerKey},
      {"identity of another ID", server_signed("987654321", server_), server_.base64(),
       kInvalidServerKey},
      {"garbage identity", std::vector<std::uint8_t>(80, 0x55), server_.base64(),
       kInvalidServerKey},
  };
  // Both transports expect the same text, because these checks come before the client treats
  // WebRTC differently.
  for (bool webrtc : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (webrtc ? " over WebRTC" : " over TCP"));
      SetUp();
      if (webrtc) use_webrtc();
      // The client has to fail before it waits for a frame. If it got as far as waiting, the
      // silent peer would turn the expected reason into a timeout.
      auto out = exchange(c.identity, c.server_key, {PeerMode::kSilent});
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().message(),
                std::string(kHandshakeFailed) + std::string(c.reason));
      EXPECT_TRUE(out.view.received.empty());
      EXPECT_TRUE(out.view.ended);
      // The capture was emptied in SetUp, so the count of one means that this failure was logged
      // exactly once.
      EXPECT_EQ(
          vqz_common::log::LogCapture::count(vqz_common::log::LogCapture::get().take(), c.reason),
          1u);
    }
  }
}

TEST_F(KeyExchangeClient, EmptyServerKeyMeansTheBuiltInKey) {
  SignKeys builtin;
  const auto identity = server_signed(kPeerId, builtin);
  // Kept in a named string because the options hold only a view of it.
  const std::string builtin_key = builtin.base64();
  SecureHandshakeOptions options;
  options.builtin_server_key = builtin_key;
  // The empty server key selects the key in the options. The identity is signed by that pair and
  // not by server_, so success depends on the right choice.
  auto out = exchange(identity, "", {PeerMode::kHonest, 1}, options);
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.hello, std::optional<std::string>("sealed hello"));
}

TEST_F(KeyExchangeClient, BadPeerAnswersEndTheAttemptWithoutAFallBack) {
  struct Case {
    PeerMode mode;
    std::string tcp_error;
    std::string webrtc_error;
  };
  const std::string failed(kHandshakeFailed);
  // The same fault is reported in different words on the two transports, except for a close by the
  // peer, which is handled before they part.
  const std::vector<Case> cases = {
      {PeerMode::kGarbage, failed + "invalid message format",
       "WebRTC handshake received a malformed message"},
      {PeerMode::kWrongType, failed + "invalid message type",
       "WebRTC handshake received an unexpected message type"},
      {PeerMode::kForeignSignature, failed + "pk mismatch",
       "WebRTC peer identity could not be verified (refusing unbound channel)"},
      {PeerMode::kOtherId, failed + "sign failure", "WebRTC handshake id mismatch (possible MITM)"},
      {PeerMode::kClose, "Reset by the peer", "Reset by the peer"},
  };
  for (bool webrtc : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << (webrtc ? " webrtc" : " tcp"));
      SetUp();
      if (webrtc) use_webrtc();
      const auto identity = server_signed(kPeerId, server_);
      // The fingerprint has no effect in these cases, since each one fails before the client asks
      // for it.
      auto out = exchange(identity, server_.base64(), {c.mode, 1, "fp"});
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().message(), webrtc ? c.webrtc_error : c.tcp_error);
      // Neither an empty message nor an empty key: nothing at all goes back, and the stream ends.
      EXPECT_TRUE(out.view.received.empty());
      EXPECT_TRUE(out.view.ended);
    }
  }
}

TEST_F(KeyExchangeClient, WebRtcFingerprintMustBeBoundIntoTheIdentity) {
  struct Case {
    std::optional<std::string> channel;  // what the data channel reports
    std::string signed_fp;
    std::string error;
  };
  // The cases are a channel that reports nothing, an identity signed without a fingerprint, a
  // difference in the last character and an extra trailing space. The last one would pass if the
  // comparison trimmed or matched prefixes.
  const std::vector<Case> cases = {
      {std::nullopt, "sha-256 AB", "WebRTC DTLS fingerprint unavailable"},
      {"sha-256 AB", "", "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)"},
      {"sha-256 AB", "sha-256 AC",
       "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)"},
      {"sha-256 AB", "sha-256 AB ",
       "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signed_fp);
    SetUp();
    // The data channel itself tells its peer's fingerprint.
    use_webrtc(c.channel);
    const auto identity = server_signed(kPeerId, server_);
    // No callback is passed, so the client has to take the fingerprint from the transport.
    auto out = exchange(identity, server_.base64(), {PeerMode::kHonest, 0, c.signed_fp});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), c.error);
    EXPECT_TRUE(out.view.received.empty());
  }
}

// The peer's first frame is held to the bound a peer has until its login, from the frame's header:
// a stream fresh from the relay buffers no more of an unverified peer than the session loop would.
TEST_F(KeyExchangeClient, AFirstFrameOverTheBoundBeforeTheLoginIsRefusedFromItsHeader) {
  const auto identity = server_signed(kPeerId, server_);
  // The identity alone is as long as the bound, and the message encoding around it adds some
  // bytes, so the frame is just over the limit.
  auto out = exchange(identity, server_.base64(), {PeerMode::kOversized});
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(),
            "The peer sent a message larger than 131072 bytes before the login");
  EXPECT_TRUE(out.view.received.empty());
  EXPECT_TRUE(out.view.ended);
}

TEST_F(KeyExchangeClient, SilentPeerTimesOut) {
  SecureHandshakeOptions options;
  // Short, so that the test does not wait for the default of 18 seconds.
  options.timeout_ms = 150;
  const auto identity = server_signed(kPeerId, server_);
  // The peer keeps its end open, so only the timeout can end the wait; the client's close then
  // ends the peer's loop.
  auto out = exchange(identity, server_.base64(), {PeerMode::kSilent}, options);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_TRUE(out.view.received.empty());
  EXPECT_TRUE(out.view.ended);
}

// The controlled side's honest answer, for the load test: its identity, then the key it gets
// installed; true when the sealed hello that follows came through.
asio::awaitable<bool> honest_peer(se::FramedStream& stream, const SignKeys& device,
                                  std::uint32_t kx) {
  // Uses only its arguments and locals, so many instances can run at the same time on different
  // threads.
  std::array<std::uint8_t, 32> box_pk{}, box_sk{};
  crypto_box_keypair(box_pk.data(), box_sk.data());
  common::IdentityRecord record{"123456789",
                                std::vector<std::uint8_t>(box_pk.begin(), box_pk.end()), "", kx};
  const auto signed_id = sign(common::encode_identity_record(record), device.sk);
  vqz::Message first;
  first.mut_signed_id().id = base::proto::Bytes(std::span<const std::uint8_t>(signed_id));
  // Failures are returned and not asserted here; the load test counts the successes and compares
  // the total at the end.
  if (!co_await stream.send(base::proto::message_write_to_bytes(first))) co_return false;
  auto frame = co_await stream.next();
  if (!frame || !*frame) co_return false;
  auto message = base::proto::parse_message_from_bytes(**frame);
  if (!message || !message->has_public_key()) co_return false;
  const auto& answer = message->public_key();
  if (answer.asymmetric_value.size() != 32) co_return false;
  auto key = se::open_key_box(std::span<const std::uint8_t>(answer.symmetric_value),
                              std::span<const std::uint8_t, 32>(answer.asymmetric_value.data(), 32),
                              box_sk);
  if (!key) co_return false;
  common::KeyExchangeTranscript transcript{
      std::vector<std::uint8_t>(answer.asymmetric_value.begin(), answer.asymmetric_value.end()),
      std::vector<std::uint8_t>(box_pk.begin(), box_pk.end()), kx, answer.kx_version};
  if (!common::check_key_exchange_version(stream, *key, false, transcript,
                                          vqz_common::transport::test_stream_threads()))
    co_return false;
  vqz::Message hello;
  hello.mut_hash().challenge = "sealed hello";
  // True means that the send succeeded. Whether the hello arrived and could be read is counted on
  // the client's side.
  co_return static_cast<bool>(co_await stream.send(base::proto::message_write_to_bytes(hello)));
}

// Hundreds of exchanges at once on a runtime of four threads: every one agrees its own key.
TEST(KeyExchangeClientLoad, ManyExchangesOnSeveralThreadsEachAgreeTheirKey) {
  ASSERT_GE(sodium_init(), 0);
  constexpr int kPairs = 256;
  asio::io_context io(4);
  SignKeys server, device;
  common::IdentityRecord vouched_record{
      "123456789", std::vector<std::uint8_t>(device.pk.begin(), device.pk.end()), "", 0};
  const auto vouched = sign(common::encode_identity_record(vouched_record), server.sk);
  const std::string server_key = server.base64();

  struct Pair {
    se::FramedStream client, peer;
  };
  // Filled completely before the first coroutine starts, because the coroutines keep references to
  // the elements and a growing vector would move them.
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto sockets = tcp_pair(io);
    const auto local = sockets.client.local_endpoint();
    pairs.push_back({se::make_tcp_framed_stream(se::AnyStream(std::move(sockets.client)), local),
                     se::make_tcp_framed_stream(se::AnyStream(std::move(sockets.server)), local)});
  }
  // Atomic because coroutines on different threads increase them.
  std::atomic<int> secured{0}, peers_ok{0}, hellos{0};
  for (int i = 0; i < kPairs; ++i) {
    // Alternates between 0 and 1, so 128 exchanges use each version. Over TCP the client chooses
    // what was offered, so kx is also the expected result.
    const std::uint32_t kx = i % 2;
    // Each coroutine gets a strand of its own: its steps do not overlap, while different
    // coroutines run in parallel. The locals captured by reference stay valid because the threads
    // are joined before the test ends.
    asio::co_spawn(
        asio::make_strand(io),
        [&, i, kx]() -> asio::awaitable<void> {
          auto& stream = pairs[i].client;
          auto result = co_await key_exchange_client("123456789", vouched, server_key, stream,
                                                     vqz_common::transport::test_stream_threads());
          if (!result || result->kx_version != kx) co_return;
          ++secured;
          auto frame = co_await stream.next();
          if (!frame || !*frame) co_return;
          auto message = base::proto::parse_message_from_bytes(**frame);
          if (message && message->has_hash() && message->hash().challenge == "sealed hello") {
            ++hellos;
          }
        },
        asio::detached);
    asio::co_spawn(
        asio::make_strand(io),
        [&, i, kx]() -> asio::awaitable<void> {
          if (co_await honest_peer(pairs[i].peer, device, kx)) ++peers_ok;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // run_for returns early once no work is left. The 60 seconds only bound a stuck exchange, which
  // then shows up as a low count and not as a test that hangs.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
  for (auto& t : threads) t.join();
  // Read after the join, when no thread changes the counters any more. A single failed exchange
  // leaves at least one of the three below 256.
  EXPECT_EQ(secured.load(), kPairs);
  EXPECT_EQ(peers_ok.load(), kPairs);
  EXPECT_EQ(hellos.load(), kPairs);
}

}  // namespace
}  // namespace libquorvane::client
