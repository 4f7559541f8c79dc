// Runs one incoming stream through the server's acceptance (admission, frame limit, signed key
// exchange, connection hand-over) with a peer that speaks the fuzzer's bytes. The peer's end is
// a socket pair, so no network is used. The first input byte picks how the peer speaks:
//   mode 0: the rest goes out as it stands, a raw byte stream (frame headers included);
//   mode 1: the rest is a sequence of up to 64 frames, each a 3-byte little-endian length and
//           that many bytes (up to 8 MiB, so beyond the 131072-byte limit), the first answering
//           the signed identity;
//   mode 2: the peer checks the signed identity and answers it honestly with the key-exchange
//           version of the next byte (255: 0xFFFFFFFF), then sends the frames that follow,
//           sealed with the agreed key unless the top bit of their length is set.
// The top bit of the first byte hands the accepted stream to the program's default connection
// entry; otherwise a stand-in connection parses every frame it receives, as the connection does.

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/private_home_fuzz.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/common/key_exchange.h"
#include "src/server/connection_entry.h"
#include "src/server/peer_accept.h"
#include "src/server/server.h"
#include "src/server/unauthenticated.h"

namespace {

namespace asio = boost::asio;
namespace server = libquorvane::server;
namespace se = vqz_common::transport;
using local_socket = asio::local::stream_protocol::socket;
using se::FramedStream;

constexpr std::uint64_t kPeerWaitMs = 2000;
constexpr std::size_t kMaxFrames = 64;

std::vector<std::uint8_t> g_device_pk;

// What one run must show. An honest peer choosing version 0 or 1 always gets a keyed
// connection, and the connection receives its sealed frames intact and in order.
struct Expectations {
  bool keyed_peer = false;
  bool connection_keyed = false;
  std::vector<std::vector<std::uint8_t>> sealed;  // until the first plain frame
  bool all_arrive = false;  // no plain frame and none near the limit: nothing may be lost
  std::vector<std::vector<std::uint8_t>> received;
};
Expectations g_run;

struct Frame {
  std::span<const std::uint8_t> bytes;
  bool plain = false;  // mode 2: sent without sealing
};

std::vector<Frame> split_frames(std::span<const std::uint8_t> data) {
  std::vector<Frame> frames;
  // Enough frames to cross the key's sequence numbers and the limit, few enough to keep runs
  // short.
  while (data.size() >= 3 && frames.size() < kMaxFrames) {
    const std::uint32_t header =
        data[0] | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16);
    data = data.subspan(3);
    const std::size_t n = std::min<std::size_t>(header & 0x7FFFFF, data.size());
    frames.push_back({data.first(n), (header & 0x800000) != 0});
    data = data.subspan(n);
  }
  return frames;
}

asio::awaitable<void> raw_peer(local_socket socket, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(local_socket::shutdown_send, ec);
  // Take whatever the server says until it hangs up.
  std::vector<std::uint8_t> sink(4096);
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> framed_peer(local_socket socket, std::span<const std::uint8_t> data) {
  FramedStream client = se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), {});
  for (const Frame& frame : split_frames(data)) {
    if (!co_await client.send_bytes(frame.bytes)) break;
  }
  client.close();
}

// The controlling side as far as the exchange goes: opens the signed identity, seals a fresh
// session key for it, installs the key on its own end when the version allows.
asio::awaitable<bool> answer_honestly(FramedStream& client, std::uint32_t version) {
  auto frame =
      co_await se::timeout_future<std::optional<base::proto::Bytes>>(kPeerWaitMs, client.next());
  if (!frame || !*frame) co_return false;
  auto message = base::proto::parse_message_from_bytes(**frame);
  if (!message || !message->has_signed_id()) co_return false;
  const base::proto::Bytes& signed_id = message->signed_id().id;
  if (signed_id.size() < crypto_sign_BYTES) co_return false;
  std::vector<std::uint8_t> opened(signed_id.size());
  unsigned long long opened_length = 0;
  if (crypto_sign_open(opened.data(), &opened_length, signed_id.data(), signed_id.size(),
                       g_device_pk.data()) != 0) {
    co_return false;
  }
  opened.resize(static_cast<std::size_t>(opened_length));
  auto record = server::decode_identity_record(opened);
  if (!record || record->pk.size() != 32) co_return false;
  auto crypto = libquorvane::common::key_exchange_crypto(
      std::span<const std::uint8_t, 32>(record->pk.data(), 32));
  if (!crypto) co_return false;

  vqz::Message reply;
  auto& key = reply.mut_public_key();
  key.asymmetric_value = base::proto::Bytes(std::span<const std::uint8_t>(crypto->our_public_key));
  key.symmetric_value = base::proto::Bytes(std::span<const std::uint8_t>(crypto->sealed_key));
  key.kx_version = version;
  if (!co_await client.send(base::proto::message_write_to_bytes(reply))) co_return false;
  libquorvane::common::KeyExchangeTranscript transcript{crypto->our_public_key, record->pk,
                                                        record->kx_version, version};
  co_return libquorvane::common::check_key_exchange_version(
      client, crypto->session_key, true, transcript, vqz_common::transport::test_stream_threads())
      .has_value();
}

asio::awaitable<void> honest_peer(local_socket socket, std::span<const std::uint8_t> data) {
  FramedStream client = se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), {});
  std::uint32_t version = 0;
  if (!data.empty()) {
    version = data[0] == 0xFF ? 0xFFFFFFFFu : data[0];
    data = data.subspan(1);
  }
  const bool keyed = co_await answer_honestly(client, version);
  if (version <= 1 && !keyed) std::abort();  // our own peer failed to install its key
  g_run.keyed_peer = keyed;
  g_run.all_arrive = keyed;
  bool sealing = keyed;
  for (const Frame& frame : split_frames(data)) {
    // A frame of one byte or none carries nothing under a key and is skipped; any other plain
    // frame ends a keyed stream.
    if (frame.plain && frame.bytes.size() > 1) sealing = false;
    if (sealing && !frame.plain) {
      g_run.sealed.emplace_back(frame.bytes.begin(), frame.bytes.end());
      if (frame.bytes.size() > server::HANDSHAKE_MAX_FRAME / 2) g_run.all_arrive = false;
    } else if (frame.bytes.size() > 1) {
      g_run.all_arrive = false;
    }
    // A keyed stream seals everything it sends: a plain frame goes out beneath it, after the
    // sealed ones before it.
    bool sent = false;
    if (keyed && frame.plain) {
      auto& connection = client.get_if<se::TcpFramedStream>()->connection();
      sent = (co_await client.flush()).has_value() &&
             (co_await connection.send(frame.bytes)).has_value();
    } else {
      sent = (co_await client.send(frame.bytes)).has_value();
    }
    if (!sent) {
      // A failed write leaves its unwritten rest queued, and the socket may never report
      // writable again: nothing more is written, the stream is closed as it is.
      client.close();
      co_return;
    }
  }
  (void)co_await client.flush();
  client.close();
}

// What the connection does with every frame before login: parse it.
asio::awaitable<void> parsing_connection(server::ConnectionStart start) {
  g_run.connection_keyed = start.stream.encryption() != nullptr;
  for (;;) {
    auto frame = co_await se::timeout_future<std::optional<base::proto::Bytes>>(
        kPeerWaitMs, start.stream.next());
    if (!frame || !*frame) co_return;
    g_run.received.emplace_back((*frame)->data(), (*frame)->data() + (*frame)->size());
    (void)base::proto::parse_message_from_bytes(**frame);
  }
}

void check_run(bool parsing) {
  if (g_run.keyed_peer && parsing && !g_run.connection_keyed) std::abort();
  if (!g_run.keyed_peer) return;
  if (g_run.received.size() > g_run.sealed.size()) std::abort();
  for (std::size_t i = 0; i < g_run.received.size(); ++i) {
    if (g_run.received[i] != g_run.sealed[i]) std::abort();
  }
  if (parsing && g_run.all_arrive && g_run.received.size() != g_run.sealed.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The configuration store keeps the signing key pair under the home folder: a private one.
  if (!fuzz_support::use_private_home("server-handshake-fuzz-")) return 0;
  if (sodium_init() < 0) return 0;
  vqz_common::config::set_id("123456789");
  g_device_pk = vqz_common::config::get_key_pair().public_key;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || g_device_pk.size() != crypto_sign_PUBLICKEYBYTES) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  // A server of the run's own, with its own table of streams not logged in yet.
  auto accepting = std::make_shared<server::Server>();
  accepting->stream_threads = &vqz_common::transport::test_stream_threads();
  if ((mode & 0x80) == 0) accepting->connection_entry = parsing_connection;
  g_run = Expectations{};

  asio::io_context io;
  local_socket ours(io);
  local_socket theirs(io);
  asio::local::connect_pair(ours, theirs);
  switch ((mode & 0x7F) % 3) {
    case 0:
      asio::co_spawn(io, raw_peer(std::move(theirs), rest), asio::detached);
      break;
    case 1:
      asio::co_spawn(io, framed_peer(std::move(theirs), rest), asio::detached);
      break;
    default:
      asio::co_spawn(io, honest_peer(std::move(theirs), rest), asio::detached);
      break;
  }
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("198.51.100.7"), 40000);
  bool accepted = false;
  asio::co_spawn(
      io,
      server::accept_peer_connection(std::nullopt, std::nullopt,
                                     se::make_tcp_framed_stream(se::AnyStream(std::move(ours)), {}),
                                     peer, std::move(accepting), true),
      [&](std::exception_ptr, base::Result<void>) { accepted = true; });
  io.run_for(std::chrono::seconds(5));
  // The peer always hangs up in the end: the acceptance must end with it.
  if (!accepted) std::abort();
  check_run((mode & 0x80) == 0);
  return 0;
}
