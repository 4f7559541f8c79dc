// A peer that floods a file-transfer session and reads nothing: it asks for `--count` recursive
// listings (`--mode=listings`, the default) or folder sends (`--mode=sends`) of `--path`
// (/usr by default) at once, then reads nothing for `--hold` seconds (5 by default). The session
// is a real controlled-side connection of this process (the program's dispatch, file requests
// and transfer engine) on a sealed loopback stream; a second session beside it answers the
// `TestDelay` echo every 100 ms meanwhile, and the flooding peer measures its own echo once it
// reads again. Printed: the process's memory (RSS) at idle, its peak above idle while the peer
// holds, and above idle 5 s after the peer left; the echo times; the answers the flood got.
//
// This is a measurement, not a test: the figures depend on the machine and its load.

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/fake_connection_deps.h"
#include "bench/keyed_loopback.h"
#include "libs/base/freed_memory.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "src/ipc/ipc_auth.h"
#include "src/main/server_connection_wiring.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/engine_file_jobs.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/login_handlers.h"

namespace {

namespace asio = boost::asio;
namespace conn = libquorvane::server::connection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vqz_common::transport::FramedStream;
using vqz_common::transport::SessionEncryption;

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The program's handlers, with the session made an authorised file-transfer session at the
// peer's first message (the login itself is not what is measured).
class FloodHandlers final : public conn::ConnectionHandlers {
 public:
  asio::awaitable<bool> dispatch_message(conn::Connection& c, vqz::Message message) override {
    setup(c);
    co_return co_await real_->dispatch_message(c, std::move(message));
  }
  std::optional<bool> dispatch_message_at_once(conn::Connection& c,
                                               vqz::Message& message) override {
    setup(c);
    return real_->dispatch_message_at_once(c, message);
  }
  asio::awaitable<bool> send_logon_response(conn::Connection&) override { co_return true; }
  asio::awaitable<void> read_job_result(conn::Connection& c,
                                        libquorvane::ipc::Data result) override {
    co_await real_->read_job_result(c, std::move(result));
  }
  bool has_read_jobs(conn::Connection& c) override { return real_->has_read_jobs(c); }
  asio::awaitable<base::Result<void>> step_read_jobs(conn::Connection& c) override {
    co_return co_await real_->step_read_jobs(c);
  }

 private:
  void setup(conn::Connection& c) {
    if (ready_) return;
    ready_ = true;
    c.authorized = true;
    c.authorized_type = conn::raii::kTypeFileTransfer;
    c.is_file_transfer = true;
    c.login.file_transfer = conn::FileTransferRequest{"/", false};
    vqz::LoginRequest request;
    request.my_id = "123456789";
    request.my_name = "flood";
    request.version = "1.4.0";
    c.login_request = request;
  }

  quorvane::ServerLoginRecords records_;
  libquorvane::ipc::SystemDesktopSessionSource desktop_;
  std::shared_ptr<conn::ConnectionHandlers> real_ =
      std::make_shared<conn::LoginHandlers>(quorvane::server_login_deps(records_, desktop_));
  bool ready_ = false;
};

conn::ConnectionDeps flood_deps() {
  conn::ConnectionDeps d = bench::fake_connection_deps(std::make_shared<FloodHandlers>());
  // The program's transfer engine as a desktop user's server runs it (run as root, the reads
  // and listings would go to the connection manager instead).
  d.file_jobs =
      conn::engine_file_jobs([] { return false; }, [] { return conn::parse_file_count_limit(""); });
  return d;
}

// One session: the connection on a strand of `io`, its peer's stream used on `peer_strand`.
struct Session {
  Session(asio::io_context& io, std::int32_t id) : peer_strand(asio::make_strand(io)) {
    auto pair = bench::keyed_loopback(io);
    peer = std::move(pair.peer);
    conn::ConnectionArgs args;
    args.peer_addr = pair.peer_addr;
    args.stream = std::move(pair.host);
    args.id = id;
    done = asio::co_spawn(asio::make_strand(io),
                          conn::run_connection(std::move(args), flood_deps()), asio::use_future);
  }
  template <class Body>
  auto on_peer(Body body) {
    return asio::co_spawn(peer_strand, std::move(body), asio::use_future).get();
  }
  void send(const vqz::Message& m) {
    on_peer([&]() -> asio::awaitable<void> {
      co_await peer.send(base::proto::message_write_to_bytes(m));
    });
  }
  // Sends a TestDelay and reads until it comes back: the echo time in ms (-1 when none came) and
  // the messages read before it.
  std::pair<double, std::size_t> echo(std::map<std::string, std::size_t>* answers = nullptr) {
    return on_peer([&]() -> asio::awaitable<std::pair<double, std::size_t>> {
      vqz::Message probe;
      probe.mut_test_delay().from_client = true;
      probe.mut_test_delay().time = ++probes;
      const auto sent = Clock::now();
      co_await peer.send(base::proto::message_write_to_bytes(probe));
      std::size_t before = 0;
      for (;;) {
        auto frame = co_await peer.recv_timeout(60000);
        if (!frame || !*frame) co_return std::pair{-1.0, before};
        auto m = base::proto::parse_message_from_bytes(**frame);
        if (!m) continue;
        if (m->has_test_delay() && m->test_delay().from_client && m->test_delay().time == probes) {
          const std::chrono::duration<double, std::milli> took = Clock::now() - sent;
          co_return std::pair{took.count(), before};
        }
        ++before;
        if (answers && m->has_file_response()) {
          const auto& r = m->file_response();
          if (r.has_dir()) {
            ++(*answers)["listing of " + std::to_string(r.dir().entries.size()) + " files"];
          } else if (r.has_error()) {
            ++(*answers)["error: " + r.error().error];
          } else {
            ++(*answers)["other file answer"];
          }
        }
      }
    });
  }
  // Closes the peer's end and waits for the connection to end; the bench then holds nothing of
  // the peer's stream either, so what stays is the server's.
  void close() {
    on_peer([&]() -> asio::awaitable<void> {
      peer.close();
      co_return;
    });
    done.wait();
    on_peer([&]() -> asio::awaitable<void> {
      peer = FramedStream();
      co_return;
    });
  }

  asio::strand<asio::io_context::executor_type> peer_strand;
  FramedStream peer;
  std::future<void> done;
  std::int64_t probes = 0;
};

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = arg(argc, argv, "mode", "listings");
  const int count = std::stoi(arg(argc, argv, "count", mode == "sends" ? "64" : "400"));
  const std::string path = arg(argc, argv, "path", "/usr");
  const int hold = std::stoi(arg(argc, argv, "hold", "5"));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 4; ++i) runtime.emplace_back([&] { io.run(); });

  Session flood(io, 7);
  Session probe(io, 8);
  // Both sessions are up and have answered once before idle is measured.
  flood.echo();
  probe.echo();
  std::this_thread::sleep_for(500ms);
  base::release_freed_memory();
  const double idle = rss_mib();

  for (int i = 1; i <= count; ++i) {
    vqz::Message m;
    if (mode == "sends") {
      auto& send = m.mut_file_action().mut_send();
      send.id = i;
      send.path = path;
    } else {
      auto& all = m.mut_file_action().mut_all_files();
      all.id = i;
      all.path = path;
    }
    flood.send(m);
  }

  // The flooding peer reads nothing; the other session's echo is timed meanwhile.
  std::vector<double> echoes;
  double peak = idle;
  const auto until = Clock::now() + std::chrono::seconds(hold);
  while (Clock::now() < until) {
    echoes.push_back(probe.echo().first);
    peak = std::max(peak, rss_mib());
    std::this_thread::sleep_for(100ms);
  }
  std::map<std::string, std::size_t> answers;
  const auto [own_echo, drained] = flood.echo(&answers);
  peak = std::max(peak, rss_mib());
  flood.close();
  std::this_thread::sleep_for(5s);
  const double after = rss_mib();
  probe.close();
  work.reset();
  io.stop();
  for (auto& t : runtime) t.join();

  std::printf("peer asked %d %s of %s at once and read nothing for %d s\n", count,
              mode == "sends" ? "folder sends" : "recursive listings", path.c_str(), hold);
  std::printf(
      "memory: idle %.1f MiB, peak %.1f MiB above idle while the peer held, %.1f MiB above "
      "idle 5 s after it left (%.1f %% of idle)\n",
      idle, peak - idle, after - idle, 100.0 * (after - idle) / idle);
  std::printf(
      "TestDelay echo of a second session meanwhile: %zu probes, p50 %.1f ms, max %.1f ms\n",
      echoes.size(), percentile(echoes, 0.5), percentile(echoes, 1.0));
  std::printf("the flooding peer's own echo once it read again: %.1f ms, behind %zu messages\n",
              own_echo, drained);
  for (const auto& [what, n] : answers) std::printf("  %zu x %s\n", n, what.c_str());
  return 0;
}
