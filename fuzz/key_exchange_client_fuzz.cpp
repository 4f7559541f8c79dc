// Runs the controlling side's key exchange against a peer that speaks the fuzzer's bytes over a
// socket pair. The first input byte picks the road:
//   bit 0: the stream is of the WebRTC kind (its DTLS fingerprint is "sha-256 fuzz");
//   bit 1: the rest is a sequence of up to 16 frames, each a 3-byte little-endian length and
//          that many bytes (up to 8 MiB), the first answering in place of the signed identity;
//          otherwise the peer signs the next frame's bytes as its identity record with the key
//          the ID server vouched for, then sends the frames that follow.
// Whatever the bytes, a failed exchange leaves nothing sent to the peer and the stream closed,
// and a successful one sent exactly one well-formed key.

#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "proto/message.pb.h"
#include "src/client/key_exchange_client.h"
#include "src/common/identity_record.h"
#include "tests/support/webrtc_kind_stream.h"

namespace {

namespace asio = boost::asio;
namespace se = vqz_common::transport;
using local_socket = asio::local::stream_protocol::socket;
using se::FramedStream;

constexpr const char* kPeerId = "123456789";
constexpr std::size_t kMaxFrames = 16;

struct Keys {
  std::uint8_t server_pk[32], server_sk[64], device_pk[32], device_sk[64];
  std::string server_key;
  std::vector<std::uint8_t> vouched;  // the ID server's signature over the peer's identity
  Keys() {
    if (sodium_init() < 0) std::abort();
    std::uint8_t seed[32] = {1};
    crypto_sign_seed_keypair(server_pk, server_sk, seed);
    seed[0] = 2;
    crypto_sign_seed_keypair(device_pk, device_sk, seed);
    char text[64];
    sodium_bin2base64(text, sizeof text, server_pk, 32, sodium_base64_VARIANT_ORIGINAL);
    server_key = text;
    libquorvane::common::IdentityRecord record{
        kPeerId, std::vector<std::uint8_t>(device_pk, device_pk + 32), "", 0};
    vouched = sign(libquorvane::common::encode_identity_record(record), server_sk);
  }
  static std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message,
                                        const std::uint8_t* sk) {
    std::vector<std::uint8_t> out(message.size() + crypto_sign_BYTES);
    unsigned long long length = 0;
    crypto_sign(out.data(), &length, message.data(), message.size(), sk);
    out.resize(length);
    return out;
  }
};
const Keys& keys() {
  static const Keys k;
  return k;
}

std::vector<std::span<const std::uint8_t>> split_frames(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> frames;
  while (data.size() >= 3 && frames.size() < kMaxFrames) {
    const std::size_t n = std::min<std::size_t>(
        data[0] | (std::size_t{data[1]} << 8) | (std::size_t{data[2]} << 16), data.size() - 3);
    frames.push_back(data.subspan(3, n));
    data = data.subspan(3 + n);
  }
  return frames;
}

struct PeerSaw {
  std::vector<std::vector<std::uint8_t>> frames;
  bool ended = false;
};

asio::awaitable<void> peer(FramedStream stream, std::vector<std::vector<std::uint8_t>> frames,
                           PeerSaw& saw) {
  for (const auto& frame : frames) {
    if (!co_await stream.send_bytes(frame)) break;
  }
  for (;;) {
    auto frame = co_await stream.next();
    if (!frame || !*frame) break;
    saw.frames.emplace_back((*frame)->begin(), (*frame)->end());
  }
  saw.ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Keys& k = keys();
  const bool webrtc = data[0] & 1;
  const bool raw = data[0] & 2;
  auto frames_in = split_frames(std::span<const std::uint8_t>(data + 1, size - 1));

  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < frames_in.size(); ++i) {
    if (i == 0 && !raw) {
      // A signed identity whose record is the fuzzer's.
      vqz::Message message;
      const auto signed_record = Keys::sign(frames_in[0], k.device_sk);
      message.mut_signed_id().id = base::proto::Bytes(std::span<const std::uint8_t>(signed_record));
      auto bytes = base::proto::message_write_to_bytes(message);
      if (!bytes) return 0;
      frames.emplace_back(bytes->span().begin(), bytes->span().end());
    } else {
      frames.emplace_back(frames_in[i].begin(), frames_in[i].end());
    }
  }

  asio::io_context io;
  local_socket a(io), b(io);
  asio::local::connect_pair(a, b);
  FramedStream client = se::make_tcp_framed_stream(se::AnyStream(std::move(a)), {});
  FramedStream server = se::make_tcp_framed_stream(se::AnyStream(std::move(b)), {});
  if (webrtc) {
    client = FramedStream(std::make_unique<test_support::WebRtcKindStream>(std::move(client)));
    server = FramedStream(std::make_unique<test_support::WebRtcKindStream>(std::move(server)));
  }
  PeerSaw saw;
  asio::co_spawn(io, peer(std::move(server), std::move(frames), saw), asio::detached);

  libquorvane::client::SecureHandshakeOptions options;
  options.timeout_ms = 200;
  options.dtls_fingerprint = [](FramedStream&) -> asio::awaitable<std::optional<std::string>> {
    co_return std::string("sha-256 fuzz");
  };
  auto run = [&]() -> asio::awaitable<bool> {
    auto result = co_await libquorvane::client::key_exchange_client(
        kPeerId, k.vouched, k.server_key, client, vqz_common::transport::test_stream_threads(),
        options);
    const bool ok = static_cast<bool>(result);
    if (ok) client.close();
    co_return ok;
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  const bool ok = done.get();

  if (!saw.ended) std::abort();  // the stream was left open
  if (!ok) {
    if (!saw.frames.empty()) std::abort();  // something went out although the exchange failed
  } else {
    if (saw.frames.size() != 1) std::abort();
    auto message =
        base::proto::parse_message_from_bytes(std::span<const std::uint8_t>(saw.frames[0]));
    if (!message || !message->has_public_key() ||
        message->public_key().asymmetric_value.size() != 32 ||
        message->public_key().symmetric_value.size() != 48) {
      std::abort();
    }
  }
  return 0;
}
