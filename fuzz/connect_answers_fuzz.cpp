// Runs one connect of the controlling side against an ID server that speaks the fuzzer's frames.
// The first input byte chooses the run (bit 0: a token, so the first frame is taken for the
// server's key exchange; bit 1: the peer NAT question answers 1 instead of 0; bit 2: a WebRTC
// offer from the recording transport, so candidates and answers are taken); the rest is a
// sequence of frames, each a 24-bit little-endian length and that many bytes, so a frame may be
// as large as 16 MiB. Every link the run opens (the ID server, the relay requests, the relay)
// is a socket pair behind the connector's "webrtc://" hook whose other end sends all the frames
// and then hangs up, so no network is used. Waits run on a virtual clock: a wait that gets no
// frame within a few milliseconds has used its whole time-out.

#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "fuzz/private_home_fuzz.h"
#include "fuzz/socket_pair_link_fuzz.h"
#include "libs/base/clock.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/connect.h"
#include "src/client/interfaces/fake_webrtc.h"
#include "src/common/nat_test_probe.h"

namespace {

namespace asio = boost::asio;
namespace client = libquorvane::client;
using vqz_common::transport::FramedStream;

using Frames = std::vector<std::vector<std::uint8_t>>;

asio::awaitable<void> serve(FramedStream stream, std::shared_ptr<const Frames> frames) {
  for (const auto& frame : *frames) {
    if (!co_await stream.send_bytes(std::span<const std::uint8_t>(frame))) break;
  }
  // Take what the client sends a moment longer, then hang up.
  (void)co_await stream.recv_timeout(5);
  stream.close();
}

asio::awaitable<std::optional<vqz::RendezvousMessage>> virtual_reply(base::FakeClock* clock,
                                                                     FramedStream& stream,
                                                                     std::uint64_t ms) {
  auto msg = co_await libquorvane::common::next_non_key_exchange_message(
      stream, std::min<std::uint64_t>(ms, 5));
  if (!msg) clock->advance(std::chrono::milliseconds(ms));
  co_return msg;
}

// The answers on the fake clock, the build's key exchange with the ID server, and a peer whose
// key is the identity the answer named (none: the handshake fails).
class FuzzSecurity final : public client::KeyExchangeSecurity {
 public:
  explicit FuzzSecurity(base::FakeClock& clock)
      : KeyExchangeSecurity(vqz_common::transport::test_stream_threads()), clock_(clock) {}
  asio::awaitable<std::optional<vqz::RendezvousMessage>> next_reply(FramedStream& stream,
                                                                    std::uint64_t ms) override {
    co_return co_await virtual_reply(&clock_, stream, ms);
  }
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> handshake(
      std::string, std::vector<std::uint8_t> identity, std::string, FramedStream&) override {
    if (identity.empty()) co_return base::make_error("Handshake failed: no identity");
    co_return identity;
  }

 private:
  base::FakeClock& clock_;
};

class FuzzLocalServer final : public client::LocalServer {
 public:
  explicit FuzzLocalServer(std::int32_t nat) : nat_(nat) {}
  asio::awaitable<std::int32_t> nat_type() override { co_return nat_; }
  void test_servers() override {}

 private:
  std::int32_t nat_;
};

// No option set: every punch switch off, no proxy.
class FuzzOptions final : public client::ConnectOptions {
 public:
  std::string option(std::string_view) override { return {}; }
  std::string normalized_option(std::string_view) override { return "N"; }
  std::string local_option(std::string_view) override { return {}; }
  bool has_proxy() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The configuration store writes under the home folder: give it a private one.
  if (!fuzz_support::use_private_home("connect-fuzz-")) return 0;
  if (sodium_init() < 0) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  auto frames = std::make_shared<const Frames>(fuzz_support::split_frames({data + 1, size - 1}));
  asio::io_context io;
  vqz_common::transport::Connector connector(vqz_common::transport::ConnectTransports{
      .webrtc = [&](std::string, std::uint64_t) -> asio::awaitable<base::Result<FramedStream>> {
        co_return fuzz_support::socket_pair_link(
            io, [&](FramedStream theirs) { return serve(std::move(theirs), frames); });
      }});
  base::FakeClock clock;
  client::ConnectEnv env;
  env.clock = &clock;
  env.connector = &connector;
  env.security = std::make_shared<FuzzSecurity>(clock);
  env.local_server = std::make_shared<FuzzLocalServer>((flags & 2) ? 1 : 0);
  env.options = std::make_shared<FuzzOptions>();
  env.relay_server = "webrtc://relay";

  client::ConnectRequest request;
  request.peer_id = "123456789";
  request.server = "webrtc://fuzz";
  // A key of zeros: any signed offer the input holds is checked against it and refused.
  request.licence_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  if (flags & 1) request.token = "token";
  if (flags & 4) {
    auto webrtc = std::make_shared<libquorvane::client::interfaces::FakeWebRtc>();
    request.webrtc = std::make_shared<client::WebRtcState>();
    request.webrtc->port = webrtc;
    request.webrtc->offer =
        std::make_unique<libquorvane::client::interfaces::FakeWebRtc::Offer>(*webrtc);
  }
  auto lc = std::make_shared<client::LoginConfigCell>();
  asio::co_spawn(
      io,
      [](client::ConnectRequest request, client::SharedLoginConfig lc,
         client::ConnectEnv env) -> asio::awaitable<void> {
        auto result =
            co_await client::client_connect(std::move(request), std::move(lc), std::move(env));
        if (result) result->stream.close();
      }(std::move(request), lc, env),
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  return 0;
}
