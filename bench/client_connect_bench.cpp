// The controlling side's connect by ID over loopback: from the punch-hole request to a secured
// stream (ID server, the host's answers, relay request, relay link, signed key exchange), beside
// a bare TCP connect to the same host plus the same key exchange, in one run.
//
// The ID server and relay are test-rendezvous (its own process); the host is a small controlled
// side on a thread of its own that registers its ID and answers on fresh links, as a real host
// does. The connect run uses the program's own surroundings (streams, ID-server exchange,
// handshake, local server question, options) except for the relay address, which names the test
// relay. Every step answers an event: a step that waited on a timer would show as milliseconds.
// Where it may, the run takes a network namespace of its own (loopback only).
// "--steps=N" runs no benchmark: it prints where the time of a connect goes, step by step.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sched.h>
#include <sodium.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "libs/base/build_info.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/transport/websocket_url.h"
#include "src/client/connect.h"
#include "src/client/key_exchange_client.h"
#include "src/common/key_exchange.h"
#include "src/common/rendezvous_link.h"
#include "tests/support/rendezvous_frames.h"
#include "tests/support/run_task.h"
#include "tools/test-rendezvous/identity_record.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace {

namespace asio = boost::asio;
namespace client = libquorvane::client;
namespace transport = vqz_common::transport;
using asio::ip::tcp;
using transport::FramedStream;

constexpr const char* kHostId = "246813579";
constexpr std::uint64_t kStepMs = 5000;

// The per-step timing of "--steps=N": the marks of one connect (the run's own log lines and the
// host's points), each with the time it was made.
class StepTrace {
 public:
  using Clock = std::chrono::steady_clock;
  static StepTrace& get() {
    static StepTrace trace;
    return trace;
  }
  // Off unless the step timing runs: the benchmarks then pay nothing for the marks.
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void switch_on() { on_ = true; }
  void mark(std::string what) {
    if (!on()) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    marks_.emplace_back(now, std::move(what));
  }
  std::vector<std::pair<Clock::time_point, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(marks_, {});
  }

 private:
  std::atomic<bool> on_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> marks_;
};

void mark(std::string what) { StepTrace::get().mark(std::move(what)); }

// The run's log lines that end a step, under a short name.
struct LogMark : spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    static const std::pair<std::string_view, const char*> kSteps[] = {
        {"TCP connection establishment", "ID server connected"},
        {"Connection secured", "ID-server link secured"},
        {"punch attempt", "punch request sent"},
        {"Hole Punched", "punch answer read"},
        {"request relay attempt", "relay request sent (link open)"},
        {"used to establish Relay", "relay joined, RequestRelay sent"},
        {"secure_connection ok", "peer handshake done"},
    };
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (const auto& [part, name] : kSteps) {
      if (text.find(part) != std::string_view::npos) {
        mark(std::string("client: ") + name);
        return;
      }
    }
  }
  void flush_() override {}
};

using test_support::next_rendezvous;
using test_support::send_rendezvous;

// The controlled side, on its own thread: a registered ID, answers to punch-hole and relay
// requests on fresh secured links, the host half of the key exchange on each peer stream, and an
// acceptor for the yardstick's bare connects.
class Host {
 public:
  Host(std::string server, std::string server_key)
      : server_(std::move(server)),
        server_key_(std::move(server_key)),
        guard_(asio::make_work_guard(io_)),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    crypto_sign_keypair(pk_.data(), sk_.data());
  }
  ~Host() {
    asio::post(io_, [this] {
      acceptor_.close();
      if (link_) link_.close();
    });
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Registers the ID and starts serving; false when the ID server did not take it.
  bool start() {
    auto registered = asio::co_spawn(io_, register_id(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    if (!registered.get()) return false;
    asio::co_spawn(io_, serve(), asio::detached);
    asio::co_spawn(io_, accept(), asio::detached);
    return true;
  }

  std::string accept_address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // The identity the ID server would vouch for, for the yardstick (signed with `server_sk`).
  std::vector<std::uint8_t> vouched(std::span<const std::uint8_t> server_sk) const {
    test_rendezvous::IdentityRecord record{
        kHostId, std::vector<std::uint8_t>(pk_.begin(), pk_.end()), "", 0};
    return test_rendezvous::sign_combined(test_rendezvous::encode_identity_record(record),
                                          server_sk);
  }
  std::size_t sealed() const { return sealed_.load(); }

 private:
  asio::awaitable<base::Result<FramedStream>> open_link() {
    auto stream = co_await transport::connect_tcp(server_, kStepMs);
    if (!stream) co_return std::unexpected(stream.error());
    auto secured = co_await libquorvane::common::rendezvous_key_exchange_client(
        *stream, server_key_, false, vqz_common::transport::test_stream_threads(), kStepMs);
    if (!secured) co_return std::unexpected(secured.error());
    co_return std::move(*stream);
  }

  asio::awaitable<bool> register_id() {
    auto stream = co_await open_link();
    if (!stream) co_return false;
    link_ = std::move(*stream);
    vqz::RendezvousMessage peer;
    peer.mut_register_peer().id = kHostId;
    if (!co_await send_rendezvous(link_, peer)) co_return false;
    auto answer = co_await next_rendezvous(link_, kStepMs);
    if (!answer || !answer->has_register_peer_response()) co_return false;
    if (!answer->register_peer_response().request_pk) co_return true;
    vqz::RendezvousMessage key;
    auto& register_pk = key.mut_register_pk();
    register_pk.id = kHostId;
    register_pk.uuid = base::proto::Bytes(std::string_view("bench-host-uuid"));
    register_pk.pk = base::proto::Bytes(std::span<const std::uint8_t>(pk_));
    if (!co_await send_rendezvous(link_, key)) co_return false;
    auto result = co_await next_rendezvous(link_, kStepMs);
    co_return result && result->has_register_pk_response() &&
        result->register_pk_response().result == vqz::RegisterPkResponse_Result::OK;
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto frame = co_await link_.next();
      if (!frame || !*frame) co_return;
      auto msg = base::proto::rendezvous_message_parse(**frame);
      if (!msg) continue;
      if (msg->has_punch_hole()) {
        asio::co_spawn(io_, punched(msg->punch_hole()), asio::detached);
      } else if (msg->has_request_relay()) {
        asio::co_spawn(io_, relayed(msg->request_relay()), asio::detached);
      }
    }
  }

  asio::awaitable<void> punched(vqz::PunchHole punch) {
    mark("host: PunchHole read");
    vqz::RendezvousMessage sent;
    sent.mut_punch_hole_sent().socket_addr = punch.socket_addr;
    sent.mut_punch_hole_sent().id = kHostId;
    sent.mut_punch_hole_sent().relay_server = punch.relay_server;
    sent.mut_punch_hole_sent().version = base::kVersion;
    auto fresh = co_await open_link();
    if (fresh) {
      mark("host: fresh link secured");
      (void)co_await send_rendezvous(*fresh, sent);
      mark("host: PunchHoleSent sent");
      // Held until the server is done with it.
      (void)co_await fresh->next();
    }
  }

  asio::awaitable<void> relayed(vqz::RequestRelay request) {
    mark("host: RequestRelay read");
    auto fresh = co_await open_link();
    if (!fresh) co_return;
    mark("host: fresh link secured");
    vqz::RendezvousMessage response;
    response.mut_relay_response().socket_addr = request.socket_addr;
    response.mut_relay_response().version = base::kVersion;
    if (!co_await send_rendezvous(*fresh, response)) co_return;
    mark("host: RelayResponse sent");
    auto stream = co_await transport::connect_tcp(request.relay_server, kStepMs);
    if (!stream) co_return;
    vqz::RendezvousMessage join;
    join.mut_request_relay().uuid = request.uuid;
    if (!co_await send_rendezvous(*stream, join)) co_return;
    mark("host: relay joined");
    co_await handshake_and_hold(std::move(*stream));
    fresh->close();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket(io_);
      auto [error] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      auto local = socket.local_endpoint();
      asio::co_spawn(io_,
                     handshake_and_hold(transport::make_tcp_framed_stream(
                         transport::AnyStream(std::move(socket)), local)),
                     asio::detached);
    }
  }

  // The host half of the exchange: its identity signed with the long-term key, then the peer's
  // sealed key; then the stream is held until the peer closes it.
  asio::awaitable<void> handshake_and_hold(FramedStream stream) {
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> box_pk{};
    std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> box_sk{};
    crypto_box_keypair(box_pk.data(), box_sk.data());
    test_rendezvous::IdentityRecord record{
        kHostId, std::vector<std::uint8_t>(box_pk.begin(), box_pk.end()), "", 1};
    vqz::Message signed_id;
    const auto signed_bytes =
        test_rendezvous::sign_combined(test_rendezvous::encode_identity_record(record), sk_);
    signed_id.mut_signed_id().id = base::proto::Bytes(std::span<const std::uint8_t>(signed_bytes));
    if (!co_await test_rendezvous::send_message(stream, signed_id)) co_return;
    mark("host: signed identity sent");
    auto answer = co_await test_rendezvous::receive_message(stream, kStepMs);
    mark("host: peer key read");
    if (answer && answer->has_public_key() && answer->public_key().asymmetric_value.size() == 32) {
      const auto& key = answer->public_key();
      auto opened = transport::open_key_box(
          std::span<const std::uint8_t>(key.symmetric_value.data(), key.symmetric_value.size()),
          std::span<const std::uint8_t, 32>(key.asymmetric_value.data(), 32),
          std::span<const std::uint8_t, 32>(box_sk));
      if (opened && key.kx_version <= 1) {
        libquorvane::common::KeyExchangeTranscript transcript{
            std::vector<std::uint8_t>(key.asymmetric_value.data(),
                                      key.asymmetric_value.data() + 32),
            std::vector<std::uint8_t>(box_pk.begin(), box_pk.end()), 1, key.kx_version};
        if (libquorvane::common::check_key_exchange_version(
                stream, *opened, false, transcript, vqz_common::transport::test_stream_threads())) {
          ++sealed_;
        }
      }
    }
    sodium_memzero(box_sk.data(), box_sk.size());
    for (;;) {
      auto frame = co_await stream.next();
      if (!frame || !*frame) break;
    }
    stream.close();
  }

  std::string server_;
  std::string server_key_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  FramedStream link_;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  std::atomic<std::size_t> sealed_{0};
};

// The ID server, the relay and the host for the whole run; their lines are read on a thread of
// their own so that the server's output never fills.
struct World {
  test_rendezvous::TestRendezvousProcess server;
  std::unique_ptr<Host> host;
  std::atomic<bool> stopping{false};
  std::thread drain;
  // The yardstick's vouched identity: the host's key signed by a key of our own (the ID server's
  // secret stays in its process).
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> vouch_pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> vouch_sk{};
  std::string vouch_key;

  static World& get() {
    static World* world = [] {
      auto* w = new World;
      auto started = test_rendezvous::TestRendezvousProcess::start({"--max-seconds=3600"});
      if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        std::abort();
      }
      w->server = std::move(*started);
      w->host = std::make_unique<Host>(w->server.address("rendezvous"), w->server.key());
      if (!w->host->start()) {
        std::fprintf(stderr, "the host did not register\n");
        std::abort();
      }
      w->drain = std::thread([w] {
        while (!w->stopping) (void)w->server.events(std::chrono::milliseconds(100));
      });
      crypto_sign_keypair(w->vouch_pk.data(), w->vouch_sk.data());
      w->vouch_key.assign(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(w->vouch_key.data(), w->vouch_key.size(), w->vouch_pk.data(), 32,
                        sodium_base64_VARIANT_ORIGINAL);
      w->vouch_key.resize(std::char_traits<char>::length(w->vouch_key.c_str()));
      return w;
    }();
    return *world;
  }
  void stop() {
    host.reset();
    stopping = true;
    if (drain.joinable()) drain.join();
    server.stop();
  }
};

using test_support::run;

// The run's stream closes while its runtime still exists.
// The connect's surroundings as the client wiring builds them.
client::ConnectEnv program_like_env() {
  client::ConnectEnv env;
  env.connector = &transport::test_connector();
  env.security =
      std::make_shared<client::KeyExchangeSecurity>(vqz_common::transport::test_stream_threads());
  env.local_server = std::make_shared<client::IpcLocalServer>();
  env.options = std::make_shared<client::ConfiguredConnectOptions>();
  return env;
}

asio::awaitable<bool> connect_and_close(client::ConnectRequest request, client::ConnectEnv env) {
  auto lc = std::make_shared<client::LoginConfigCell>();
  auto result = co_await client::client_connect(std::move(request), lc, std::move(env));
  if (!result) {
    std::fprintf(stderr, "connect: %s\n", result.error().message().c_str());
    co_return false;
  }
  mark("client: connect returned");
  result->stream.close();
  mark("client: stream closed");
  co_return true;
}

void BM_PunchToSecuredStream(benchmark::State& state) {
  auto& world = World::get();
  client::ConnectRequest request;
  request.peer_id = kHostId;
  request.server = world.server.address("rendezvous");
  request.licence_key = world.server.key();
  // With a token both ID-server links run their key exchange first (the relay request's while
  // the punch request is answered).
  if (state.range(0) != 0) request.token = "bench-token";
  request.suppress_server_test = true;
  client::ConnectEnv env = program_like_env();
  env.relay_server = world.server.address("relay");
  const std::size_t sealed_before = world.host->sealed();
  for (auto _ : state) {
    if (!run(connect_and_close(request, env))) {
      state.SkipWithError("the connect failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["host_sealed"] =
      static_cast<double>(world.host->sealed() - sealed_before) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

asio::awaitable<bool> bare_connect_and_exchange(std::string address,
                                                std::vector<std::uint8_t> vouched,
                                                std::string key) {
  auto stream = co_await transport::connect_tcp(address, kStepMs);
  if (!stream) co_return false;
  auto secured = co_await client::key_exchange_client(kHostId, vouched, key, *stream,
                                                      vqz_common::transport::test_stream_threads());
  stream->close();
  if (!secured) std::fprintf(stderr, "handshake: %s\n", secured.error().message().c_str());
  co_return secured.has_value();
}

void BM_TcpConnectAndKeyExchange(benchmark::State& state) {
  auto& world = World::get();
  const auto vouched = world.host->vouched(world.vouch_sk);
  const std::string address = world.host->accept_address();
  for (auto _ : state) {
    if (!run(bare_connect_and_exchange(address, vouched, world.vouch_key))) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Pinned iteration counts and interleaved repetitions: the n-th runs of the benchmarks make one
// ratio each, over the same number of connects.
constexpr int kConnectsPerRun = 200;
constexpr int kRepetitions = 9;
BENCHMARK(BM_TcpConnectAndKeyExchange)
    ->UseRealTime()
    ->Iterations(kConnectsPerRun)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_PunchToSecuredStream)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("token")
    ->UseRealTime()
    ->Iterations(kConnectsPerRun)
    ->Repetitions(kRepetitions);

// "--steps=N": N connects with and N without a token under the step marks, then for each step
// the median time since the connect began and since the step before (the marks themselves cost
// a few microseconds each).
void print_steps(int connects) {
  auto& world = World::get();
  auto filter = vqz_common::log::TargetFilter::parse("error,libquorvane=debug");
  auto logger = std::make_shared<spdlog::logger>("steps", std::make_shared<LogMark>());
  logger->set_level(spdlog::level::trace);
  if (!filter || !vqz_common::log::detail::install(logger, *filter)) {
    std::printf("the step marks cannot be installed\n");
    return;
  }
  StepTrace::get().switch_on();
  for (const bool token : {false, true}) {
    client::ConnectRequest request;
    request.peer_id = kHostId;
    request.server = world.server.address("rendezvous");
    request.licence_key = world.server.key();
    if (token) request.token = "bench-token";
    request.suppress_server_test = true;
    client::ConnectEnv env = program_like_env();
    env.relay_server = world.server.address("relay");
    // The program's transports, with a mark where each connect begins.
    transport::ConnectTransports marked;
    marked.websocket_url = [](std::string_view target) {
      mark("client: TCP connect begins");
      return transport::websocket_url(target);
    };
    const transport::Connector connector(std::move(marked));
    env.connector = &connector;
    // Per step (named with its occurrence in the connect): offsets from the start and from the
    // step before, in microseconds, and where it came first.
    struct Step {
      std::vector<double> at;
      std::vector<double> after;
      double order = 0;
    };
    std::map<std::string, Step> steps;
    std::vector<double> totals;
    for (int i = 0; i < connects; ++i) {
      (void)StepTrace::get().take();
      const auto began = StepTrace::Clock::now();
      if (!run(connect_and_close(request, env))) return;
      const auto ended = StepTrace::Clock::now();
      auto marks = StepTrace::get().take();
      std::map<std::string, int> seen;
      auto previous = began;
      for (auto& [when, what] : marks) {
        const int n = ++seen[what];
        Step& step = steps[n == 1 ? what : what + " #" + std::to_string(n)];
        step.at.push_back(std::chrono::duration<double, std::micro>(when - began).count());
        step.after.push_back(std::chrono::duration<double, std::micro>(when - previous).count());
        previous = when;
      }
      totals.push_back(std::chrono::duration<double, std::micro>(ended - began).count());
    }
    const auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    std::vector<std::pair<double, std::string>> order;
    for (auto& [name, step] : steps) order.emplace_back(median(step.at), name);
    std::sort(order.begin(), order.end());
    std::printf("%s token, median of %d connects (us since start, since the mark before):\n",
                token ? "with" : "without", connects);
    for (const auto& [at, name] : order) {
      const Step& step = steps[name];
      std::printf("  %8.0f %8.0f  %s%s\n", at, median(step.after), name.c_str(),
                  step.at.size() == static_cast<std::size_t>(connects) ? "" : " (not every time)");
    }
    std::printf("  %8.0f           whole connect\n", median(totals));
  }
}

// A network namespace of its own with only loopback up, so that the machine's other
// connections do not weigh on the figures: every connect binds port 0 first, and the kernel's
// search for a free port walks past each port still in TIME_WAIT. The namespace also keeps few
// of its own (thousands of closed connects a second would otherwise pile up, and the figures
// would drift up as the run goes on). False where the namespace cannot be made; the run then
// stays on the machine's loopback.
bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (std::FILE* tw = std::fopen("/proc/sys/net/ipv4/tcp_max_tw_buckets", "w")) {
    std::fputs("256\n", tw);
    std::fclose(tw);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (!own_network()) {
    std::printf("no network namespace of its own: the machine's loopback is shared\n");
  }
  // The program's configuration store and local-server socket under a home of its own.
  char home_template[] = "/tmp/client-connect-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  // The repetitions interleaved unless the command line says otherwise.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--steps=")) {
      print_steps(std::max(1, std::atoi(argv[i] + 8)));
      World::get().stop();
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
      return 0;
    }
  }
  const bench::InterleavedArgs interleaved(argc, argv);
  return bench::run_with_ratios(
      argc, argv, {"items_per_second"}, [&](bench::RatioReporter& reporter) {
        World::get().stop();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        std::printf(
            "punch-hole request to secured stream over bare TCP connect + key exchange (time per "
            "connect, median x lowest):\n");
        const std::string pinned = "/iterations:" + std::to_string(kConnectsPerRun) +
                                   "/repeats:" + std::to_string(kRepetitions) + "/real_time";
        reporter.print_time_ratio("without token", "BM_TcpConnectAndKeyExchange" + pinned,
                                  "BM_PunchToSecuredStream/token:0" + pinned);
        reporter.print_time_ratio("with token (both ID-server links secured)",
                                  "BM_TcpConnectAndKeyExchange" + pinned,
                                  "BM_PunchToSecuredStream/token:1" + pinned);
      });
}
