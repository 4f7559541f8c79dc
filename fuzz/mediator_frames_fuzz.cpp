// Runs one mediator session against an ID server that speaks the fuzzer's frames. The input is
// a sequence of frames, each a 24-bit little-endian length and that many bytes, so a frame may be
// as large as the link's limit (kMaxServerFrame) and beyond it. The link is a socket pair behind
// the connector, so no network is used; it stays in the clear (the server starts no key
// exchange), so every frame reaches the mediator's parser and dispatch. Requests the frames make
// (punch holes, local addresses) open further links, which the server reads and closes; relays go
// to a sink. UDP punching is off: the peer address of a punch comes from the input, and a fuzzer
// sends nothing to the network.

#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "fuzz/private_home_fuzz.h"
#include "fuzz/socket_pair_link_fuzz.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"

namespace {

namespace asio = boost::asio;
namespace mediator = libquorvane::rendezvous_mediator;
using vqz_common::transport::FramedStream;

class SinkRequests final : public mediator::MediatorRequests {
 public:
  asio::awaitable<base::Result<void>> relay(mediator::RelayRequest,
                                            mediator::RendezvousServerInfo) override {
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<void>> peer_stream(std::optional<vqz::ControlPermissions>,
                                                  FramedStream, asio::ip::tcp::endpoint,
                                                  bool) override {
    co_return base::Result<void>{};
  }
};

asio::awaitable<void> serve(FramedStream stream, std::vector<std::vector<std::uint8_t>> frames) {
  vqz::RendezvousMessage hello;
  hello.mut_health_check().token = "no key exchange";
  auto bytes = base::proto::rendezvous_message_write_to_bytes(hello);
  if (!bytes || !co_await stream.send(std::span<const std::uint8_t>(*bytes))) co_return;
  for (const auto& frame : frames) {
    if (!co_await stream.send(std::span<const std::uint8_t>(frame))) co_return;
  }
  if (frames.empty()) {
    // A request link: take what the mediator answers, then hang up.
    co_await stream.recv_timeout(50);
  }
  stream.close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The configuration store writes under the home folder: give it a private one.
  if (!fuzz_support::use_private_home("mediator-fuzz-")) return 0;
  if (sodium_init() < 0) return 0;
  vqz_common::config::set_id("123456789");
  const std::uint8_t key[32] = {};
  vqz_common::config::set_option("key", vqz_common::config::base64_encode(key, sizeof key));
  vqz_common::config::set_local_option("enable-udp-punch", "N");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Before the runtime, so that request tasks still parked in it never outlive it.
  mediator::MediatorState state;
  asio::io_context io;
  auto frames = fuzz_support::split_frames({data, size});
  bool first = true;
  vqz_common::transport::Connector connector(vqz_common::transport::ConnectTransports{
      .webrtc = [&](std::string, std::uint64_t) -> asio::awaitable<base::Result<FramedStream>> {
        auto link = fuzz_support::socket_pair_link(io, [&](FramedStream theirs) {
          return serve(std::move(theirs), first ? std::move(frames) : decltype(frames){});
        });
        first = false;
        co_return link;
      }});
  static base::FakeClock clock;
  mediator::MediatorSettings settings;
  settings.clock = &clock;
  settings.stop_check_ms = 1;
  settings.timeout_ms = 200;
  settings.connector = &connector;
  settings.stream_threads = &vqz_common::transport::test_stream_threads();
  asio::co_spawn(io,
                 mediator::rendezvous_mediator_session(
                     "webrtc://fuzz", std::make_shared<SinkRequests>(), state, settings),
                 [](std::exception_ptr, base::Result<void>) {});
  io.run_for(std::chrono::seconds(2));
  // Request tasks that still run end with the runtime.
  state.set_stop(true);
  io.run_for(std::chrono::milliseconds(300));
  return 0;
}
