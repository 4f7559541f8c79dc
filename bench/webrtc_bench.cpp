// The WebRTC stream between two webrtcbin peers of ours beside the sealed TCP stream, in the same
// run: data-channel throughput of 64 KiB and 1 MiB frames against the sealed framed stream on
// loopback, and the set-up from the hand-over to a finished key exchange (the session's signed
// exchange, both halves) against a TCP connect plus the same exchange, with the set-up's phases.
// The program runs in a network namespace of its own (the peers' test support makes it before
// the first thread, with a veth pair: libnice ignores loopback), so it needs root; without it
// the WebRTC runs are skipped with the reason.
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
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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
#include "libs/vqz_common/webrtc/sdp.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"
#include "src/client/key_exchange_client.h"
#include "src/common/identity_record.h"
#include "src/server/peer_accept.h"

namespace {

namespace asio = boost::asio;
namespace webrtc = vqz_common::webrtc;
namespace transport = vqz_common::transport;
using base::proto::Bytes;
using Clock = std::chrono::steady_clock;
using vqz_common::runtime::block_on;
namespace client = libquorvane::client;
namespace common = libquorvane::common;
namespace server = libquorvane::server;

constexpr const char* kHostId = "123456789";
// Each step of a key exchange; the set-ups never come near it.
constexpr std::uint64_t kStepMs = 18000;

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

// When each step of one peer's set-up finished (clock ticks; 0 while not reached).
struct StepTimes {
  std::atomic<Clock::rep> first_candidate{0};
  std::atomic<Clock::rep> ice{0};
  std::atomic<Clock::rep> dtls{0};
  std::atomic<Clock::rep> sctp{0};
  void reset() {
    for (auto* step : {&first_candidate, &ice, &dtls, &sctp}) step->store(0);
  }
  static void mark(std::atomic<Clock::rep>& step) {
    Clock::rep none = 0;
    step.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
};

struct Timeline {
  StepTimes offer;
  StepTimes answer;
};

Timeline& timeline() {
  static Timeline times;
  return times;
}

// The set-up's own observer, with the time of each step noted on the way.
class TimingObserver final : public webrtc::WebRtcPeerObserver {
 public:
  TimingObserver(std::shared_ptr<webrtc::WebRtcPeerObserver> inner, StepTimes& times)
      : inner_(std::move(inner)), times_(times) {}
  void on_local_candidate(webrtc::IceCandidate candidate) override {
    StepTimes::mark(times_.first_candidate);
    inner_->on_local_candidate(std::move(candidate));
  }
  void on_gathering_complete() override { inner_->on_gathering_complete(); }
  void on_state(webrtc::PeerConnectionState state) override { inner_->on_state(state); }
  bool on_incoming_channel(const webrtc::IncomingChannel& channel) override {
    return inner_->on_incoming_channel(channel);
  }
  void on_channel_open() override { inner_->on_channel_open(); }
  void on_channel_close() override { inner_->on_channel_close(); }
  void on_transport_step(webrtc::TransportStep step) override {
    switch (step) {
      case webrtc::TransportStep::kIceConnected:
        StepTimes::mark(times_.ice);
        break;
      case webrtc::TransportStep::kDtlsConnected:
        StepTimes::mark(times_.dtls);
        break;
      case webrtc::TransportStep::kSctpConnected:
        StepTimes::mark(times_.sctp);
        break;
    }
    inner_->on_transport_step(step);
  }

 private:
  std::shared_ptr<webrtc::WebRtcPeerObserver> inner_;
  StepTimes& times_;
};

// The test peers' environment with each peer's steps timed.
void set_timed_setup_environment() {
  webrtc::set_webrtc_setup_environment(webrtc::WebRtcSetupEnvironment{
      [](const webrtc::WebRtcPeerConfig& config,
         std::shared_ptr<webrtc::WebRtcPeerObserver> observer, asio::any_io_executor executor) {
        auto& times = config.offerer ? timeline().offer : timeline().answer;
        return webrtc::create_gst_webrtc_peer(
            config, std::make_shared<TimingObserver>(std::move(observer), times),
            std::move(executor));
      },
      [](std::string_view name) {
        return name == "ice-servers" ? std::string(webrtc::kTestIceServers) : std::string();
      }});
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

  Clock::time_point offer_start;
  Clock::time_point connect_start;

  bool connect(SetupPhases& phases) {
    auto start = Clock::now();
    offer_start = start;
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
    connect_start = now;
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
  auto transfer = [&] {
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
  };
  // A fresh association starts slowly (SCTP's slow start, and stalls of 100 ms to 1 s while
  // it finds its pace): the first 16 MiB are not measured, else a run of the default length
  // measures mostly them.
  transfer();
  transfer();
  for (auto _ : state) transfer();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(BM_WebRtcChannel)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->MinTime(2);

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
BENCHMARK(BM_SealedTcp)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->MinTime(2);

// The session's own signed key exchange, both halves, the same on both transports: the
// controlled side (here the answering stream) signs its identity with its long-term key, the
// controlling side (the offering stream) checks it against the key the ID server vouched for
// (and on WebRTC the DTLS fingerprint it carries), seals a session key for it and both install
// it by the agreed version.
struct Identities {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> vouch_pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> vouch_sk{};
  std::string vouch_key;
  std::vector<std::uint8_t> host_pk = std::vector<std::uint8_t>(crypto_sign_PUBLICKEYBYTES);
  std::vector<std::uint8_t> host_sk = std::vector<std::uint8_t>(crypto_sign_SECRETKEYBYTES);
  std::vector<std::uint8_t> vouched;

  static const Identities& get() {
    static const Identities* identities = [] {
      if (sodium_init() < 0) std::abort();
      auto* made = new Identities;
      crypto_sign_keypair(made->vouch_pk.data(), made->vouch_sk.data());
      made->vouch_key.assign(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(made->vouch_key.data(), made->vouch_key.size(), made->vouch_pk.data(), 32,
                        sodium_base64_VARIANT_ORIGINAL);
      made->vouch_key.resize(std::char_traits<char>::length(made->vouch_key.c_str()));
      crypto_sign_keypair(made->host_pk.data(), made->host_sk.data());
      const auto record =
          common::encode_identity_record(common::IdentityRecord{kHostId, made->host_pk, "", 0});
      made->vouched.resize(crypto_sign_BYTES + record.size());
      unsigned long long length = 0;
      crypto_sign(made->vouched.data(), &length, record.data(), record.size(),
                  made->vouch_sk.data());
      made->vouched.resize(static_cast<std::size_t>(length));
      return made;
    }();
    return *identities;
  }
};

asio::awaitable<bool> accepting_half(transport::FramedStream& stream) {
  const auto& ids = Identities::get();
  // Wiped by the exchange: a copy each time.
  server::HandshakeIdentity identity{kHostId, ids.host_sk, ids.host_pk};
  auto done = co_await server::key_exchange_server(stream, identity,
                                                   transport::test_stream_threads(), kStepMs);
  if (!done) std::fprintf(stderr, "accepting side: %s\n", done.error().message().c_str());
  co_return done.has_value();
}

asio::awaitable<bool> connecting_half(transport::FramedStream& stream,
                                      std::optional<std::string> peer_fingerprint) {
  const auto& ids = Identities::get();
  client::SecureHandshakeOptions options;
  options.timeout_ms = kStepMs;
  if (peer_fingerprint) {
    // The peer's certificate was held against this fingerprint before the channel opened.
    options.dtls_fingerprint = [peer_fingerprint](transport::FramedStream&)
        -> asio::awaitable<std::optional<std::string>> { co_return peer_fingerprint; };
  }
  auto done = co_await client::key_exchange_client(kHostId, ids.vouched, ids.vouch_key, stream,
                                                   transport::test_stream_threads(), options);
  if (!done) std::fprintf(stderr, "connecting side: %s\n", done.error().message().c_str());
  co_return done.has_value();
}

bool webrtc_key_exchange(Pair& pair) {
  auto json = webrtc::parse_webrtc_endpoint(*pair.answer->local_endpoint);
  if (!json) return false;
  auto description = webrtc::parse_session_description(*json);
  if (!description) return false;
  auto fingerprint = webrtc::sdp_fingerprint(description->sdp);
  if (!fingerprint) return false;
  auto connecting = webrtc::make_webrtc_framed_stream(*pair.offer);
  auto accepting = webrtc::make_webrtc_framed_stream(*pair.answer);
  bool accepted = false;
  std::thread other([&] { accepted = block_on(accepting_half(accepting)).value_or(false); });
  const bool secured =
      block_on(connecting_half(connecting, std::string(*fingerprint))).value_or(false);
  other.join();
  return secured && accepted;
}

// Times since the connect began, in microseconds, of the later of the two peers reaching `step`.
double both_reached(Clock::time_point since, const StepTimes& a, const StepTimes& b,
                    std::atomic<Clock::rep> StepTimes::*step) {
  const auto later = std::max((a.*step).load(), (b.*step).load());
  return micros(Clock::time_point(Clock::duration(later)) - since);
}

void BM_WebRtcSetup(benchmark::State& state) {
  if (skip_without_network(state)) return;
  set_timed_setup_environment();
  SetupPhases phases;
  double ice = 0, dtls = 0, sctp = 0, gather = 0;
  for (auto _ : state) {
    timeline().offer.reset();
    timeline().answer.reset();
    std::optional<Pair> pair(std::in_place);
    if (!pair->connect(phases)) {
      state.SkipWithError("the peers did not connect");
      return;
    }
    const auto start = Clock::now();
    if (!webrtc_key_exchange(*pair)) {
      state.SkipWithError("the key exchange failed");
      return;
    }
    phases.key_exchange += micros(Clock::now() - start);
    // Split from the connect's own start: the later of the two peers at each step.
    const auto& offer = timeline().offer;
    const auto& answer = timeline().answer;
    const double at_ice = both_reached(pair->connect_start, offer, answer, &StepTimes::ice);
    const double at_dtls = both_reached(pair->connect_start, offer, answer, &StepTimes::dtls);
    const double at_sctp = both_reached(pair->connect_start, offer, answer, &StepTimes::sctp);
    ice += at_ice;
    dtls += at_dtls - at_ice;
    sctp += at_sctp - at_dtls;
    gather += micros(Clock::time_point(Clock::duration(offer.first_candidate.load())) -
                     pair->offer_start);
    // Closing the pair is not part of the set-up.
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  const double n = static_cast<double>(state.iterations());
  state.counters["offer_us"] = phases.offer / n;
  state.counters["first_candidate_us"] = gather / n;
  state.counters["answer_us"] = phases.answer / n;
  state.counters["remote_us"] = phases.remote / n;
  state.counters["ice_us"] = ice / n;
  state.counters["dtls_us"] = dtls / n;
  state.counters["sctp_us"] = sctp / n;
  state.counters["channel_us"] = (phases.connected - ice - dtls - sctp) / n;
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
    bool accepted = false;
    std::thread other([&] {
      asio::co_spawn(
          link.recv_ctx,
          [&]() -> asio::awaitable<void> { accepted = co_await accepting_half(accepting); },
          asio::detached);
      link.recv_ctx.run();
    });
    bool secured = false;
    asio::co_spawn(
        link.send_ctx,
        [&]() -> asio::awaitable<void> {
          secured = co_await connecting_half(connecting, std::nullopt);
        },
        asio::detached);
    link.send_ctx.run();
    other.join();
    if (!secured || !accepted) {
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
        reporter.print_throughput_ratio("BM_WebRtcChannel/65536/min_time:2.000/real_time",
                                        "BM_SealedTcp/65536/min_time:2.000/real_time");
        reporter.print_throughput_ratio("BM_WebRtcChannel/1048576/min_time:2.000/real_time",
                                        "BM_SealedTcp/1048576/min_time:2.000/real_time");
        reporter.print_time_ratio(
            "WebRTC set-up vs TCP connect, both with a key exchange (goal <= 50)",
            "BM_TcpSetup/real_time", "BM_WebRtcSetup/real_time");
      });
}
