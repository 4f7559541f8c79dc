// Multiplexed port forward channels over a sealed session stream on loopback, beside direct
// loopback TCP, the sealed framed stream and a forward through `ssh -L` (OpenSSH's client, a
// private dropbear server) moving the same bytes in the same run. A program writes into its
// channel on the opening side; the channel's reader sends `data` frames within its credit to the
// tunnel task, which sends them on the sealed stream; the accepting side's connection reader hands
// them to its multiplexer, whose channel writes them to the target, where a reader counts the
// bytes; credit returns the other way on the same stream. One channel is set beside both
// yardsticks, and the same channel between two hand-written session tasks (the model, with the
// round trip of its credit); 64 channels at once report their total and how the slowest fared
// against the mean.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/bench_support.h"
#include "libs/base/process.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/port_forward_mux/channel_session.h"
#include "src/port_forward_mux/channel_sink.h"
#include "src/port_forward_mux/channel_table_test_support.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/sync.h"
#include "src/port_forward_mux/tunnel/tunnel.h"
#include "src/server/port_forward_mux/multiplexer.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace asio = boost::asio;
namespace mux = libquorvane::port_forward_mux;
namespace server_mux = libquorvane::server::port_forward_mux;
using asio::ip::tcp;
using vqz_common::transport::AnyStream;
using vqz_common::transport::FramedStream;
using vqz_common::transport::Key;
using vqz_common::transport::make_tcp_framed_stream;
using vqz_common::transport::SessionEncryption;

constexpr std::size_t kChunk = 65'536;
constexpr std::size_t kBytesPerIteration = 16u << 20;

using bench::ReceivedCount;
using Clock = std::chrono::steady_clock;

// A connected pair on loopback: the first on `b` (served asynchronously there), the second on `a`.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& a, asio::any_io_executor b) {
  tcp::acceptor acceptor(a, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(b);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// Writes `total` bytes into `socket` in chunks, blocking.
void write_all(tcp::socket& socket, std::size_t total) {
  static const std::vector<std::uint8_t> chunk(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(kChunk, total - sent);
    asio::write(socket, asio::buffer(chunk.data(), n));
    sent += n;
  }
}

// The benchmark's bytes written into `app` and counted where they come out of `target`.
void write_through(benchmark::State& state, tcp::socket& app, tcp::socket& target) {
  ReceivedCount received;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(kChunk);
    boost::system::error_code ec;
    while (!ec) received.add(target.read_some(asio::buffer(buf), ec));
  });
  std::size_t expected = 0;
  for (auto _ : state) {
    write_all(app, kBytesPerIteration);
    expected += kBytesPerIteration;
    received.wait_for(expected);
  }
  app.shutdown(tcp::socket::shutdown_send);
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}

void BM_DirectTcp(benchmark::State& state) {
  asio::io_context io;
  auto [client, server] = socket_pair(io, io.get_executor());
  write_through(state, client, server);
}
BENCHMARK(BM_DirectTcp)->UseRealTime();

// A sealed framed stream pair on loopback, each end served by a thread of its own.
struct SealedLink {
  asio::io_context opener_io;
  asio::io_context acceptor_io;
  std::optional<FramedStream> opener;
  std::optional<FramedStream> acceptor;
  std::thread opener_thread;
  std::thread acceptor_thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> opener_work{
      opener_io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptor_work{
      acceptor_io.get_executor()};

  SealedLink() {
    auto [client, server] = socket_pair(acceptor_io, opener_io.get_executor());
    Key key;
    key.fill(0x42);
    opener.emplace(make_tcp_framed_stream(AnyStream(std::move(client)), {}));
    acceptor.emplace(make_tcp_framed_stream(AnyStream(std::move(server)), {}));
    opener->set_encryption(SessionEncryption::shared_key(key),
                           vqz_common::transport::test_stream_threads());
    acceptor->set_encryption(SessionEncryption::shared_key(key),
                             vqz_common::transport::test_stream_threads());
  }
  void run() {
    opener_thread = std::thread([this] { opener_io.run(); });
    acceptor_thread = std::thread([this] { acceptor_io.run(); });
  }
  void stop() {
    asio::post(opener_io, [this] {
      if (opener) opener->close();
    });
    asio::post(acceptor_io, [this] {
      if (acceptor) acceptor->close();
    });
    opener_work.reset();
    acceptor_work.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    opener_io.stop();
    acceptor_io.stop();
    if (opener_thread.joinable()) opener_thread.join();
    if (acceptor_thread.joinable()) acceptor_thread.join();
  }
};

void BM_SealedStream(benchmark::State& state) {
  SealedLink link;
  ReceivedCount received;
  asio::co_spawn(
      link.acceptor_io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto payload = co_await link.acceptor->next();
          if (!payload || !*payload) co_return;
          received.add((*payload)->size());
        }
      },
      asio::detached);
  link.run();
  const std::vector<std::uint8_t> payload(kChunk, 0x5A);
  std::size_t expected = 0;
  for (auto _ : state) {
    asio::co_spawn(
        link.opener_io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t sent = 0; sent < kBytesPerIteration; sent += kChunk)
            (void)co_await link.opener->send(payload);
        },
        asio::use_future)
        .wait();
    expected += kBytesPerIteration;
    received.wait_for(expected);
  }
  link.stop();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_SealedStream)->UseRealTime();

// Two distinct ports nobody listens on now (for programs that bind them themselves): both are
// held while the second is chosen, so that the kernel cannot hand out the same one twice.
std::pair<std::uint16_t, std::uint16_t> free_ports(asio::io_context& io) {
  tcp::acceptor first(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor second(io, {asio::ip::make_address("127.0.0.1"), 0});
  return {first.local_endpoint().port(), second.local_endpoint().port()};
}

// `ssh -N -L` through a private SSH server on 127.0.0.1: dropbear (its host key and the client's
// key made for this run in a folder of its own, the client's key its only login, password logins
// off) and OpenSSH's client with no configuration of the user's, checking the server against the
// host key made here. dropbear reads the logging-in user's authorized_keys under the home of the
// passwd entry, so it runs in a mount namespace of its own where that home is the run's folder.
// Its receive window is OpenSSH's default for a forwarded channel (2 MiB); dropbear's own
// (24 KiB) would hold the forward far below what OpenSSH's server gives.
class SshForward {
 public:
  // Forwards a local port to 127.0.0.1:`target_port`; `error()` says why when it cannot.
  SshForward(asio::io_context& io, std::uint16_t target_port) {
    const auto dropbear = ::base::find_executable("dropbear");
    const auto dropbearkey = ::base::find_executable("dropbearkey");
    const auto ssh = ::base::find_executable("ssh");
    const auto ssh_keygen = ::base::find_executable("ssh-keygen");
    if (!dropbear || !dropbearkey || !ssh || !ssh_keygen) {
      error_ = "needs dropbear, dropbearkey (dropbear-bin), ssh and ssh-keygen (openssh-client)";
      return;
    }
    const passwd* user = ::getpwuid(::getuid());
    if (!user || !user->pw_dir || !user->pw_name) {
      error_ = "no passwd entry for this user";
      return;
    }
    const std::filesystem::path dir = folder_.path();
    const auto home = dir / "home";
    std::filesystem::create_directories(home / ".ssh");
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::filesystem::permissions(home / ".ssh", std::filesystem::perms::owner_all);
    const auto host_key = (dir / "host_key").string();
    const auto client_key = (dir / "client_key").string();
    auto host = run({*dropbearkey, "-t", "ed25519", "-f", host_key});
    auto host_public = run({*dropbearkey, "-y", "-f", host_key});
    auto client_made = run({*ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-f", client_key});
    if (!host || !host_public || !client_made) return;
    std::string host_line;
    std::istringstream lines(*host_public);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("ssh-ed25519 ")) host_line = line;
    if (host_line.empty()) {
      error_ = "dropbearkey printed no public key";
      return;
    }
    std::filesystem::copy_file(client_key + ".pub", home / ".ssh" / "authorized_keys");
    std::filesystem::permissions(
        home / ".ssh" / "authorized_keys",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto [server_port, local_port] = free_ports(io);
    local_port_ = local_port;
    std::ofstream(dir / "known_hosts") << "[127.0.0.1]:" << server_port << " " << host_line << "\n";

    // The script is fixed; the folders and the program come as its arguments.
    auto server = ::base::spawn_process({"unshare",
                                         "-m",
                                         "--propagation",
                                         "private",
                                         "sh",
                                         "-c",
                                         "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                         "sh",
                                         home.string(),
                                         user->pw_dir,
                                         *dropbear,
                                         "-F",
                                         "-E",
                                         "-s",
                                         "-k",
                                         "-p",
                                         "127.0.0.1:" + std::to_string(server_port),
                                         "-r",
                                         host_key,
                                         "-P",
                                         (dir / "dropbear.pid").string(),
                                         "-W",
                                         "2097152"});
    if (!server) {
      error_ = "cannot start dropbear: " + server.error().message();
      return;
    }
    server_ = test_support::ChildProcess(*server);
    if (!wait_listening(io, server_port)) {
      error_ = "dropbear does not listen (a mount namespace needs root)";
      return;
    }
    ::base::ProcessOptions options;
    options.env["HOME"] = dir.string();
    auto client = ::base::spawn_process(
        {*ssh,
         "-F",
         "/dev/null",
         "-N",
         "-o",
         "BatchMode=yes",
         "-o",
         "StrictHostKeyChecking=yes",
         "-o",
         "UserKnownHostsFile=" + (dir / "known_hosts").string(),
         "-o",
         "ExitOnForwardFailure=yes",
         "-o",
         "IdentitiesOnly=yes",
         "-i",
         client_key,
         "-p",
         std::to_string(server_port),
         "-L",
         "127.0.0.1:" + std::to_string(local_port_) + ":127.0.0.1:" + std::to_string(target_port),
         std::string(user->pw_name) + "@127.0.0.1"},
        options);
    if (!client) {
      error_ = "cannot start ssh: " + client.error().message();
      return;
    }
    client_ = test_support::ChildProcess(*client);
  }

  // A connection through the forward, and the target's end of it: ssh's listener is tried until
  // it takes one (ssh opens it once logged in), then the target waits for the forwarded one.
  std::optional<std::pair<tcp::socket, tcp::socket>> connect(asio::io_context& io,
                                                             tcp::acceptor& target) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    tcp::socket app(io);
    for (;;) {
      boost::system::error_code ec;
      app.connect({asio::ip::make_address("127.0.0.1"), local_port_}, ec);
      if (!ec) break;
      app.close();
      if (Clock::now() > deadline || !client_.running()) {
        error_ = "ssh -L does not listen";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Bounded: a forward that never arrives fails the run instead of holding it.
    target.non_blocking(true);
    while (Clock::now() < deadline) {
      boost::system::error_code ec;
      tcp::socket accepted = target.accept(ec);
      if (!ec) {
        accepted.non_blocking(false);
        app.set_option(tcp::no_delay(true));
        return std::make_pair(std::move(app), std::move(accepted));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error_ = "the forwarded connection never reached the target";
    return std::nullopt;
  }

  ~SshForward() {
    client_.stop();
    server_.stop();
  }

  const std::string& error() const { return error_; }
  std::uint16_t local_port() const { return local_port_; }

 private:
  // Connecting is the only sign of readiness dropbear gives.
  static bool wait_listening(asio::io_context& io, std::uint16_t port) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::optional<std::string> run(const std::vector<std::string>& argv) {
    auto done = ::base::run_process(argv);
    if (!done || !done->success()) {
      error_ = fmt::format("{} failed: {}", argv[0], done ? done->err : done.error().message());
      return std::nullopt;
    }
    return done->out;
  }

  test_support::TempDir folder_;
  std::string error_;
  std::uint16_t local_port_ = 0;
  test_support::ChildProcess server_;
  test_support::ChildProcess client_;
};

// The same bytes through `ssh -L`: the program writes into ssh's forwarded port, the target
// behind dropbear counts what arrives.
void BM_SshForward(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor target_acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  SshForward forward(io, target_acceptor.local_endpoint().port());
  if (!forward.error().empty()) {
    state.SkipWithError(forward.error().c_str());
    return;
  }
  auto connected = forward.connect(io, target_acceptor);
  if (!connected) {
    state.SkipWithError(forward.error().c_str());
    return;
  }
  write_through(state, connected->first, connected->second);
}
BENCHMARK(BM_SshForward)->UseRealTime();

// One side's channel table and the frame rules for what the other side sends.
using Side = mux::testing::ChannelTable;

// The round trip of channel 1's credit as the two sides see it: from a data frame taken by the
// opener's session writer to the credit that covers it arriving at the opener (its way through
// both sessions and the accepting side's writer to the target), and the credit's own way, from
// the accepting side queueing it once written to the target. Credit always covers whole frames,
// so each batch ends on a frame the opener has recorded.
class RoundTrips {
 public:
  void data_taken(std::uint32_t charged) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    sent_ += charged;
    taken_.push_back({sent_, now});
    if (credit_at_) {
      credit_to_data_us_.push_back(micros(now - *credit_at_));
      credit_at_.reset();
    }
  }
  void credit_queued(std::uint32_t add, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    queued_total_ += add;
    queued_.push_back({queued_total_, at});
  }
  void credit_arrived(std::uint32_t add) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    credited_ += add;
    if (!credit_at_) credit_at_ = now;
    if (auto at = take(taken_, credited_)) round_trip_us_.push_back(micros(now - *at));
    if (auto at = take(queued_, credited_)) credit_way_us_.push_back(micros(now - *at));
  }
  double median_round_trip_us() { return median(round_trip_us_); }
  double median_credit_way_us() { return median(credit_way_us_); }
  double median_credit_to_data_us() { return median(credit_to_data_us_); }

 private:
  using Marks = std::deque<std::pair<std::uint64_t, Clock::time_point>>;
  static std::optional<Clock::time_point> take(Marks& marks, std::uint64_t total) {
    while (!marks.empty() && marks.front().first < total) marks.pop_front();
    if (marks.empty() || marks.front().first != total) return std::nullopt;
    const auto at = marks.front().second;
    marks.pop_front();
    return at;
  }
  static double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  }
  double median(std::vector<double>& values) {
    std::lock_guard lock(mutex_);
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  }

  std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::uint64_t queued_total_ = 0;
  std::uint64_t credited_ = 0;
  Marks taken_;
  Marks queued_;
  std::vector<double> round_trip_us_;
  std::vector<double> credit_way_us_;
  // From credit arriving at the opener to the next data frame its session writer takes: the
  // reader's wake-up, its read of the program's bytes and the frame's way to the writer.
  std::optional<Clock::time_point> credit_at_;
  std::vector<double> credit_to_data_us_;
};

// Both sides of a multiplexed session over one sealed link, channels opened on demand.
class MuxLink {
 public:
  MuxLink() {
    auto [sink, paths] = mux::make_tunnel_sink(pool_.get_executor());
    opener_sink_ = std::move(sink);
    paths_.emplace(std::move(paths));
    auto [sender, receiver] = mux::make_queue<mux::QueuedMessage>(link_.acceptor_io.get_executor());
    acceptor_queue_.emplace(std::move(receiver));
    acceptor_sink_ = mux::make_connection_sink(std::move(sender));
    // The opener's stream: data frames out, credit in.
    asio::co_spawn(link_.opener_io, opener_writer(), asio::detached);
    asio::co_spawn(link_.opener_io, reader(*link_.opener, opener_, &round_trips_), asio::detached);
    // The acceptor's stream: data frames in, credit out.
    asio::co_spawn(link_.acceptor_io, acceptor_writer(), asio::detached);
    asio::co_spawn(link_.acceptor_io, reader(*link_.acceptor, acceptor_, nullptr), asio::detached);
    link_.run();
  }
  ~MuxLink() {
    opener_shutdown_.reset();
    acceptor_shutdown_.reset();
    opener_.clear();
    acceptor_.clear();
    for (auto& s : sessions_) s.wait_for(std::chrono::seconds(10));
    join_targets();
    opener_sink_.reset();
    acceptor_sink_.reset();
    paths_->close();
    link_.stop();
    pool_.join();
  }

  // Opens channel `id`: the program's socket on the opening side, and a reader on the target's
  // side counting into `received`.
  tcp::socket open(std::int32_t id, ReceivedCount& received) {
    auto [opener_local, app] = socket_pair(app_io_, pool_.get_executor());
    auto [acceptor_local, target] = socket_pair(app_io_, pool_.get_executor());
    start(opener_, id, std::move(opener_local), mux::MAX_WINDOW, mux::MAX_WINDOW, opener_sink_,
          *opener_shutdown_);
    start(acceptor_, id, std::move(acceptor_local), mux::MAX_WINDOW, mux::MAX_WINDOW,
          acceptor_sink_, *acceptor_shutdown_);
    targets_.emplace_back([target = std::make_shared<tcp::socket>(std::move(target)), &received] {
      std::vector<std::uint8_t> buf(kChunk);
      boost::system::error_code ec;
      while (!ec) received.add(target->read_some(asio::buffer(buf), ec));
    });
    return std::move(app);
  }

  RoundTrips& round_trips() { return round_trips_; }

  void join_targets() {
    for (auto& t : targets_) t.join();
    targets_.clear();
  }

 private:
  void start(Side& side, std::int32_t id, tcp::socket local, std::uint32_t send,
             std::uint32_t receive, std::shared_ptr<mux::ChannelSink> sink,
             mux::WatchSender& shutdown) {
    auto [sender, receiver] = mux::make_queue<mux::ChannelCommand>(pool_.get_executor());
    auto send_window = std::make_shared<mux::SendWindow>(pool_.get_executor(), send);
    auto receive_window = std::make_shared<mux::ReceiveWindow>(receive);
    side.add(id, Side::Entry{sender, send_window, receive_window});
    sessions_.push_back(
        asio::co_spawn(pool_,
                       mux::mux_session_task({}, {}, std::move(local), send_window, receive_window,
                                             std::move(receiver), std::move(sink),
                                             shutdown.subscribe(pool_.get_executor()), id),
                       asio::use_future));
  }

  asio::awaitable<void> opener_writer() {
    auto data = paths_->data;
    for (;;) {
      auto [ec, outgoing] = co_await data->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& frame = outgoing.message.port_forward_channel();
      if (frame.has_data() && frame.data().channel_id == 1)
        round_trips_.data_taken(mux::charge(frame.data().data.size()));
      if (!outgoing.encoded.empty()) {
        if (!co_await link_.opener->send(outgoing.encoded.span())) co_return;
        continue;
      }
      auto bytes = ::base::proto::message_write_to_bytes(outgoing.message);
      if (!co_await link_.opener->send(std::move(bytes))) co_return;
    }
  }

  asio::awaitable<void> acceptor_writer() {
    while (auto item = co_await acceptor_queue_->next()) {
      const auto& frame = item->message->port_forward_channel();
      if (frame.has_window_update() && frame.window_update().channel_id == 1)
        round_trips_.credit_queued(frame.window_update().add, item->at);
      auto bytes = ::base::proto::message_write_to_bytes(*item->message);
      if (!co_await link_.acceptor->send(std::move(bytes))) co_return;
    }
  }

  static asio::awaitable<void> reader(FramedStream& stream, Side& side, RoundTrips* round_trips) {
    for (;;) {
      auto payload = co_await stream.next();
      if (!payload || !*payload) co_return;
      auto message = ::base::proto::parse_message_from_bytes(**payload);
      if (!message || !message->has_port_forward_channel()) continue;
      const auto& frame = message->port_forward_channel();
      if (round_trips && frame.has_window_update() && frame.window_update().channel_id == 1)
        round_trips->credit_arrived(frame.window_update().add);
      side.deliver(frame);
    }
  }

  asio::io_context app_io_;
  asio::thread_pool pool_{4};
  SealedLink link_;
  Side opener_;
  Side acceptor_;
  RoundTrips round_trips_;
  std::shared_ptr<mux::ChannelSink> opener_sink_;
  std::shared_ptr<mux::ChannelSink> acceptor_sink_;
  std::optional<mux::TunnelPaths> paths_;
  std::optional<mux::QueueReceiver<mux::QueuedMessage>> acceptor_queue_;
  std::optional<mux::WatchSender> opener_shutdown_{std::in_place};
  std::optional<mux::WatchSender> acceptor_shutdown_{std::in_place};
  std::vector<std::future<void>> sessions_;
  std::vector<std::thread> targets_;
};

// A forward as a user's takes it: on the opening side the tunnel task (`port_forward_mux_tunnel`)
// owns the sealed stream on a strand of its runtime and local connections become channels through
// `mux_open_channel`; on the accepting side a loop shaped as the connection's (a reader task
// handing frames to a main loop that takes one peer frame or one outgoing message a turn) hands
// every channel frame to `PortForwardMux`, which connects each channel to the target, and sends
// its outgoing queue. As in the program, where each side has one runtime, a side's channel
// sockets and tasks live on the context of its session (the tunnel's strand, the accepting loop's
// context), so that readiness of a socket resumes its task without a hop between contexts. Each
// side's context has one thread here; the program's runtime has several.
class RealForward {
 public:
  RealForward()
      : target_acceptor_(app_io_, {asio::ip::make_address("127.0.0.1"), 0}),
        target_port_(target_acceptor_.local_endpoint().port()) {
    auto tunnel_strand = asio::make_strand(link_.opener_io.get_executor());
    auto [tunnel, paths] = mux::tunnel::make_mux_tunnel(tunnel_strand);
    tunnel_ = std::move(tunnel);
    FramedStream opener = std::move(*link_.opener);
    link_.opener.reset();
    tunnel_done_ = asio::co_spawn(
        tunnel_strand,
        mux::tunnel::port_forward_mux_tunnel(std::move(opener), {}, tunnel_, std::move(paths),
                                             stop_->subscribe(tunnel_strand)),
        asio::use_future);
    auto [sender, receiver] = mux::make_queue<mux::QueuedMessage>(link_.acceptor_io.get_executor());
    const std::string authorized = fmt::format("127.0.0.1:{}", target_port_);
    auto frames = std::make_shared<PeerFrames>();
    frames->bell = receiver.wakeup();
    acceptor_done_ = asio::co_spawn(
        link_.acceptor_io,
        acceptor_loop(
            std::make_unique<server_mux::PortForwardMux>(
                link_.acceptor_io.get_executor(), authorized, std::move(sender),
                [] { return true; },
                [](const std::string& host, std::int32_t port) {
                  return server_mux::ForwardTarget{fmt::format("{}:{}", host, port), false};
                },
                link_.acceptor_io.get_executor()),
            std::move(receiver), frames),
        asio::use_future);
    reader_done_ = asio::co_spawn(link_.acceptor_io, acceptor_reader(frames), asio::use_future);
    link_.run();
  }
  ~RealForward() {
    stop_.reset();  // the tunnel ends ("window closed") and closes its stream
    tunnel_done_.wait_for(std::chrono::seconds(10));
    acceptor_done_.wait_for(std::chrono::seconds(10));
    reader_done_.wait_for(std::chrono::seconds(10));
    for (auto& t : targets_) t.join();
    link_.stop();
  }

  // A program's connection into the forward (as the listener accepts it) and a reader on the
  // target counting into `received`.
  tcp::socket open(std::int32_t, ReceivedCount& received) {
    auto [local, app] = socket_pair(app_io_, link_.opener_io.get_executor());
    auto opened =
        mux::tunnel::mux_open_channel(tunnel_, "127.0.0.1", target_port_, std::move(local), {});
    if (!opened) throw std::runtime_error(opened.error().message());
    auto target = std::make_shared<tcp::socket>(target_acceptor_.accept());
    target->set_option(tcp::no_delay(true));
    targets_.emplace_back([target, &received] {
      std::vector<std::uint8_t> buf(kChunk);
      boost::system::error_code ec;
      while (!ec) received.add(target->read_some(asio::buffer(buf), ec));
    });
    return std::move(app);
  }

 private:
  // Frames the connection's reader has taken from the stream; none: the stream ended. Touched
  // on the accepting side's thread only.
  struct PeerFrames {
    std::deque<std::optional<::base::proto::Bytes>> frames;
    std::shared_ptr<mux::Doorbell> bell;
  };

  // The connection's reader task: every frame to its main loop.
  asio::awaitable<void> acceptor_reader(std::shared_ptr<PeerFrames> peer) {
    for (;;) {
      auto payload = co_await link_.acceptor->next();
      const bool end = !payload || !*payload;
      peer->frames.push_back(end ? std::nullopt : std::optional(std::move(**payload)));
      peer->bell->ring();
      if (end) co_return;
    }
  }

  // The connection's main loop: each turn takes one peer frame (channel frames to the
  // multiplexer, which lives here) or one outgoing message, the source looked at first chosen at
  // random, gives way after a turn it handled, and waits on the bell both ring when neither has
  // anything. It runs on a context of one thread; the connection's runs on a strand of the shared
  // runtime, where giving way may move it to another thread.
  asio::awaitable<void> acceptor_loop(std::unique_ptr<server_mux::PortForwardMux> forward,
                                      mux::QueueReceiver<mux::QueuedMessage> outgoing,
                                      std::shared_ptr<PeerFrames> peer) {
    for (bool ended = false; !ended;) {
      bool served = false;
      const std::size_t start = mux::random_start(2);
      for (std::size_t k = 0; k < 2 && !served; ++k) {
        if ((start + k) % 2 == 0) {
          if (peer->frames.empty()) continue;
          served = true;
          auto frame = std::move(peer->frames.front());
          peer->frames.pop_front();
          if (!frame) {
            ended = true;
            break;
          }
          auto message = ::base::proto::parse_message_from_bytes(*frame);
          if (message && message->has_port_forward_channel())
            forward->handle(message->port_forward_channel());
        } else {
          std::optional<mux::QueuedMessage> item;
          if (outgoing.try_pop(item) != mux::QueueReceiver<mux::QueuedMessage>::Poll::kItem)
            continue;
          served = true;
          auto bytes = ::base::proto::message_write_to_bytes(*item->message);
          if (!co_await link_.acceptor->send(std::move(bytes))) ended = true;
        }
      }
      if (!served && !ended) co_await outgoing.wakeup()->wait();
      // As the connection's loop, which gives way after every turn it handled.
      if (served && !ended)
        co_await asio::post(link_.acceptor_io.get_executor(), asio::use_awaitable);
    }
    forward.reset();  // every channel stops
  }

  asio::io_context app_io_;
  SealedLink link_;
  tcp::acceptor target_acceptor_;
  std::uint16_t target_port_;
  std::shared_ptr<mux::tunnel::MuxTunnel> tunnel_;
  std::optional<mux::WatchSender> stop_{std::in_place};
  std::future<std::string> tunnel_done_;
  std::future<void> acceptor_done_;
  std::future<void> reader_done_;
  std::vector<std::thread> targets_;
};

// One channel through `Link`. The model also reports the median round trip of the channel's
// credit and the credit's own way back, in microseconds: at most 262,144 bytes are on their way at
// once, so that round trip bounds the rate.
template <class Link>
void one_channel(benchmark::State& state) {
  ReceivedCount received;
  std::optional<tcp::socket> app;
  {
    Link link;
    app.emplace(link.open(1, received));
    std::size_t expected = 0;
    for (auto _ : state) {
      write_all(*app, kBytesPerIteration);
      expected += kBytesPerIteration;
      received.wait_for(expected);
    }
    if constexpr (std::is_same_v<Link, MuxLink>) {
      state.counters["round_trip_us"] = link.round_trips().median_round_trip_us();
      state.counters["credit_way_us"] = link.round_trips().median_credit_way_us();
      state.counters["credit_to_data_us"] = link.round_trips().median_credit_to_data_us();
    }
    app->close();
    app.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}

// The forward a user's connection takes.
void BM_OneChannel(benchmark::State& state) { one_channel<RealForward>(state); }
BENCHMARK(BM_OneChannel)->UseRealTime();

// The channel sessions alone between two sealed streams whose tasks the bench writes itself.
void BM_OneChannelModel(benchmark::State& state) { one_channel<MuxLink>(state); }
BENCHMARK(BM_OneChannelModel)->UseRealTime();

void BM_SixtyFourChannels(benchmark::State& state) {
  constexpr int kChannels = 64;
  constexpr std::size_t kPerChannel = kBytesPerIteration / 16;  // 1 MiB each, 64 MiB in all
  std::vector<ReceivedCount> received(kChannels);
  double slowest_over_mean = 1.0;
  {
    RealForward link;
    std::vector<tcp::socket> apps;
    for (int i = 0; i < kChannels; ++i) apps.push_back(link.open(i + 1, received[i]));
    std::size_t expected = 0;
    for (auto _ : state) {
      expected += kPerChannel;
      const auto start = std::chrono::steady_clock::now();
      std::vector<double> seconds(kChannels);
      std::vector<std::thread> writers;
      for (int i = 0; i < kChannels; ++i)
        writers.emplace_back([&, i] {
          write_all(apps[i], kPerChannel);
          received[i].wait_for(expected);
          seconds[i] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
      for (auto& w : writers) w.join();
      double sum = 0;
      double longest = 0;
      for (double s : seconds) {
        sum += s;
        longest = std::max(longest, s);
      }
      // A channel's rate is its bytes over its time: the slowest rate over the mean rate.
      slowest_over_mean = std::min(slowest_over_mean, (sum / kChannels) / longest);
    }
    for (auto& a : apps) a.close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerChannel * kChannels));
  state.counters["slowest_over_mean"] = slowest_over_mean;
}
BENCHMARK(BM_SixtyFourChannels)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv, {"bytes_per_second"}, [](bench::RatioReporter& reporter) {
        reporter.print_throughput_ratio("BM_OneChannel/real_time", "BM_SealedStream/real_time");
        reporter.print_throughput_ratio("BM_OneChannel/real_time", "BM_DirectTcp/real_time");
        reporter.print_throughput_ratio("BM_SixtyFourChannels/real_time",
                                        "BM_SealedStream/real_time");
        reporter.print_throughput_ratio("BM_OneChannel/real_time", "BM_SshForward/real_time");
      });
}
