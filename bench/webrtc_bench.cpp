// The WebRTC stream between two webrtcbin peers of ours beside the sealed TCP stream, in the same
// run: data-channel throughput of 64 KiB and 1 MiB frames against the sealed framed stream on
// loopback, and the set-up from the hand-over to a finished key exchange against a TCP connect
// plus the same key exchange. The program runs in a network namespace of its own (the peers'
// test support makes it before the first thread, with a veth pair: libnice ignores loopback), so
// it needs root; without it the WebRTC runs are skipped with the reason.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"

namespace {

namespace asio = boost::asio;
namespace webrtc = vqz_common::webrtc;
namespace transport = vqz_common::transport;
using base::proto::Bytes;
using Clock = std::chrono::steady_clock;
using vqz_common::runtime::block_on;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Bytes filled(std::size_t size) { return Bytes::from_vector(std::vector<std::uint8_t>(size, 0x5A)); }

// Carries one side's local candidates to the other peer until gathering ends.
std::thread forward_candidates(const webrtc::WebRtcStream& from,
                               std::shared_ptr<webrtc::WebRtcPeer> to) {
  return std::thread([from, to] {
    for (;;) {
      auto text = block_on(webrtc::next_local_candidate(from));
      if (!text || !*text) return;
      auto candidate = webrtc::read_remote_candidate(**text);
      if (!candidate || !*candidate || !(*candidate)->attribute) continue;
      (void)to->add_remote_candidate(webrtc::IceCandidate{
          (*candidate)->init.candidate, (*candidate)->init.sdp_mline_index.value_or(0)});
    }
  });
}

// The phases of one set-up, in microseconds.
struct SetupPhases {
  double offer = 0;      // hand-over of the offering stream (local description set)
  double answer = 0;     // hand-over of the answering stream from the offer's endpoint
  double remote = 0;     // the answer set as the offer's remote description
  double connected = 0;  // ICE, DTLS with the certificate check, SCTP, both channels open
  double key_exchange = 0;
};

// An offering and an answering stream set up as the program does, both open.
struct Pair {
  std::optional<webrtc::WebRtcStream> offer;
  std::optional<webrtc::WebRtcStream> answer;
  std::vector<std::thread> forwarders;
  ~Pair() {
    if (offer) webrtc::spawn_peer_close(offer->peer_connection);
    if (answer) webrtc::spawn_peer_close(answer->peer_connection);
    for (auto& thread : forwarders) thread.join();
  }

  bool connect(SetupPhases& phases) {
    auto start = Clock::now();
    auto offered = block_on(webrtc::webrtc_setup_handoff("", 18000, false));
    if (!offered) return false;
    offer = *offered;
    auto now = Clock::now();
    phases.offer += micros(now - start);
    start = now;
    auto answered = block_on(webrtc::webrtc_setup_handoff(*offer->local_endpoint, 18000, false));
    if (!answered) return false;
    answer = *answered;
    now = Clock::now();
    phases.answer += micros(now - start);
    start = now;
    auto json = webrtc::parse_webrtc_endpoint(*answer->local_endpoint);
    if (!json) return false;
    auto description = webrtc::parse_session_description(*json);
    if (!description || !block_on(offer->peer_connection->set_remote_answer(description->sdp)))
      return false;
    now = Clock::now();
    phases.remote += micros(now - start);
    start = now;
    forwarders.push_back(forward_candidates(*offer, answer->peer_connection));
    forwarders.push_back(forward_candidates(*answer, offer->peer_connection));
    if (!block_on(webrtc::wait_webrtc_connected(*offer, 60000)) ||
        !block_on(webrtc::wait_webrtc_connected(*answer, 60000)))
      return false;
    phases.connected += micros(Clock::now() - start);
    webrtc::set_webrtc_max_message_size(*answer, webrtc::kMaxWebRtcMessage);
    webrtc::set_webrtc_max_message_size(*offer, webrtc::kMaxWebRtcMessage);
    return true;
  }
};

bool skip_without_network(benchmark::State& state) {
  if (webrtc::network_ready() && webrtc::webrtc_io_executor()) return false;
  state.SkipWithError("needs root to make a network namespace with a veth pair");
  return true;
}

std::size_t frames_per_iteration(std::size_t size) {
  return std::max<std::size_t>(1, (8u << 20) / size);
}

void BM_WebRtcChannel(benchmark::State& state) {
  if (skip_without_network(state)) return;
  webrtc::set_test_setup_environment();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = frames_per_iteration(size);
  Pair pair;
  SetupPhases phases;
  if (!pair.connect(phases)) {
    state.SkipWithError("the peers did not connect");
    return;
  }
  const Bytes payload = filled(size);
  for (auto _ : state) {
    std::thread reader([&] {
      for (std::size_t i = 0; i < count; ++i) {
        auto got = block_on(webrtc::read_webrtc_message(*pair.answer));
        if (!got || !*got) return;
      }
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (!block_on(webrtc::webrtc_send(*pair.offer, payload))) break;
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(BM_WebRtcChannel)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// The yardstick: the sealed framed stream over loopback TCP, the same frames.
void BM_SealedTcp(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = frames_per_iteration(size);
  bench::Loopback link;
  transport::Key key;
  key.fill(0x42);
  auto sender = transport::make_tcp_framed_stream(transport::AnyStream(std::move(link.client)), {});
  auto receiving =
      transport::make_tcp_framed_stream(transport::AnyStream(std::move(link.server)), {});
  sender.set_encryption(transport::SessionEncryption::shared_key(key),
                        transport::test_stream_threads());
  receiving.set_encryption(transport::SessionEncryption::shared_key(key),
                           transport::test_stream_threads());
  const std::vector<std::uint8_t> payload(size, 0x5A);
  for (auto _ : state) {
    std::thread reader([&] {
      auto read = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
          auto got = co_await receiving.next();
          if (!got || !*got) co_return;
        }
      };
      asio::co_spawn(link.recv_ctx, read(), asio::detached);
      link.recv_ctx.restart();
      link.recv_ctx.run();
    });
    auto write = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) (void)co_await sender.send(payload);
    };
    asio::co_spawn(link.send_ctx, write(), asio::detached);
    link.send_ctx.restart();
    link.send_ctx.run();
    reader.join();
  }
  sender.close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(BM_SealedTcp)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// One key exchange over a stream, the same on both transports: each side sends its X25519
// public key as one frame, computes the shared secret and derives the direction keys.
struct KeyPair {
  std::array<std::uint8_t, crypto_scalarmult_BYTES> secret{};
  std::array<std::uint8_t, crypto_scalarmult_BYTES> public_key{};
  KeyPair() {
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(public_key.data(), secret.data());
  }
};

bool finish_exchange(const KeyPair& ours, std::span<const std::uint8_t> theirs, bool connecting) {
  if (theirs.size() != crypto_scalarmult_BYTES) return false;
  transport::Key shared{};
  if (crypto_scalarmult(shared.data(), ours.secret.data(), theirs.data()) != 0) return false;
  transport::KeyTranscript transcript;
  const std::vector<std::uint8_t> mine(ours.public_key.begin(), ours.public_key.end());
  const std::vector<std::uint8_t> other(theirs.begin(), theirs.end());
  transcript.first_public_key = connecting ? mine : other;
  transcript.second_public_key = connecting ? other : mine;
  transcript.announced_version = transcript.version = 1;
  return transport::derive_direction_keys(shared, connecting, transcript).has_value();
}

bool webrtc_key_exchange(const webrtc::WebRtcStream& connecting,
                         const webrtc::WebRtcStream& accepting) {
  KeyPair first, second;
  bool accepted = false;
  std::thread other([&] {
    auto got = block_on(webrtc::read_webrtc_message(accepting));
    if (!got || !*got) return;
    if (!block_on(webrtc::webrtc_send(
            accepting, Bytes::from_vector({second.public_key.begin(), second.public_key.end()}))))
      return;
    accepted = finish_exchange(second, (**got).span(), false);
  });
  const bool sent =
      block_on(webrtc::webrtc_send(connecting, Bytes::from_vector({first.public_key.begin(),
                                                                   first.public_key.end()})))
          .has_value();
  auto got = sent ? block_on(webrtc::read_webrtc_message(connecting))
                  : base::Result<std::optional<Bytes>>(std::nullopt);
  other.join();
  return got && *got && finish_exchange(first, (**got).span(), true) && accepted;
}

void BM_WebRtcSetup(benchmark::State& state) {
  if (skip_without_network(state)) return;
  webrtc::set_test_setup_environment();
  SetupPhases phases;
  for (auto _ : state) {
    std::optional<Pair> pair(std::in_place);
    if (!pair->connect(phases)) {
      state.SkipWithError("the peers did not connect");
      return;
    }
    const auto start = Clock::now();
    if (!webrtc_key_exchange(*pair->offer, *pair->answer)) {
      state.SkipWithError("the key exchange failed");
      return;
    }
    phases.key_exchange += micros(Clock::now() - start);
    // Closing the pair is not part of the set-up.
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  const double n = static_cast<double>(state.iterations());
  state.counters["offer_us"] = phases.offer / n;
  state.counters["answer_us"] = phases.answer / n;
  state.counters["remote_us"] = phases.remote / n;
  state.counters["connected_us"] = phases.connected / n;
  state.counters["key_exchange_us"] = phases.key_exchange / n;
}
BENCHMARK(BM_WebRtcSetup)->UseRealTime()->Unit(benchmark::kMillisecond);

// The yardstick: a TCP connect on loopback and the same key exchange over the framed stream.
void BM_TcpSetup(benchmark::State& state) {
  for (auto _ : state) {
    bench::Loopback link;
    auto connecting =
        transport::make_tcp_framed_stream(transport::AnyStream(std::move(link.client)), {});
    auto accepting =
        transport::make_tcp_framed_stream(transport::AnyStream(std::move(link.server)), {});
    KeyPair first, second;
    bool accepted = false;
    std::thread other([&] {
      auto run = [&]() -> asio::awaitable<void> {
        auto got = co_await accepting.next();
        if (!got || !*got) co_return;
        if (!co_await accepting.send(std::span<const std::uint8_t>(second.public_key))) co_return;
        accepted = finish_exchange(second, (**got).span(), false);
      };
      asio::co_spawn(link.recv_ctx, run(), asio::detached);
      link.recv_ctx.run();
    });
    bool done = false;
    auto run = [&]() -> asio::awaitable<void> {
      if (!co_await connecting.send(std::span<const std::uint8_t>(first.public_key))) co_return;
      auto got = co_await connecting.next();
      if (!got || !*got) co_return;
      done = finish_exchange(first, (**got).span(), true);
    };
    asio::co_spawn(link.send_ctx, run(), asio::detached);
    link.send_ctx.run();
    other.join();
    if (!done || !accepted) {
      state.SkipWithError("the key exchange failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TcpSetup)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv, {"bytes_per_second", "items_per_second"}, [](bench::RatioReporter& reporter) {
        reporter.print_throughput_ratio("BM_WebRtcChannel/65536/real_time",
                                        "BM_SealedTcp/65536/real_time");
        reporter.print_throughput_ratio("BM_WebRtcChannel/1048576/real_time",
                                        "BM_SealedTcp/1048576/real_time");
        reporter.print_time_ratio(
            "WebRTC set-up vs TCP connect, both with a key exchange (goal <= 50)",
            "BM_TcpSetup/real_time", "BM_WebRtcSetup/real_time");
      });
}
