// IPC channel costs beside a raw Unix-socket echo in the same run: a request/reply round trip
// through the real main-channel server (JSON codec and handler included), the same on a fresh
// connection per request (what the request functions do), and a 1 MiB file block (its value
// followed by a raw frame) answered by a one-byte acknowledgement. Prints the ratios.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ipc/ipc_value_transfer.h"

namespace {

namespace asio = boost::asio;
using namespace libquorvane::ipc;

constexpr std::size_t kBlock = 1 << 20;

// A private application name for the run: its endpoint directory and the configuration folder
// the server's handler makes under it are removed afterwards.
struct BenchApp {
  BenchApp() { vqz_common::config::set_app_name(fmt::format("PvIpcBench{}", ::getpid())); }
  ~BenchApp() {
    std::error_code ec;
    std::filesystem::remove_all(vqz_common::config::ipc_dir(::geteuid(), ""), ec);
    if (const auto dir = vqz_common::config::config_dir(); !dir.empty())
      std::filesystem::remove_all(dir, ec);
  }
};

// Serves a postfix on its own thread: the real request handler, or a file-block sink.
class ServerThread {
 public:
  ServerThread(std::string postfix, bool file_sink)
      : endpoint_(
            std::move(postfix), file_sink
                                    ? libquorvane::ipc::testing::InProcessEndpoint::Serve(sink)
                                    : [this](IpcConnection connection) {
                                        return handle(handler_, std::move(connection));
                                      }) {}
  bool ok() const { return endpoint_.ready(); }

 private:
  static asio::awaitable<void> handle(IpcHandler& handler, IpcConnection connection) {
    for (;;) {
      auto value = co_await ipc_next(connection);
      if (!value) co_return;
      if (*value) co_await handler.handle_ipc_request(connection, std::move(**value));
    }
  }
  static asio::awaitable<void> sink(IpcConnection connection) {
    const ByteVector ack{1};
    for (;;) {
      auto value = co_await ipc_next(connection);
      if (!value || !*value) co_return;
      auto block = co_await ipc_next_raw(connection);
      if (!block || block->size() != kBlock) co_return;
      if (!co_await ipc_send_raw(connection, ack)) co_return;
    }
  }

  vqz_common::runtime::BlockingPool pool_{1};
  IpcHandler handler_{{}, pool_.lane(1)};
  // Last, so that it stops before the handler goes.
  libquorvane::ipc::testing::InProcessEndpoint endpoint_;
};

// A raw Unix socket pair whose far end echoes `reply` bytes for every `request` bytes read.
class RawEcho {
 public:
  RawEcho(std::size_t request, std::size_t reply) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    thread_ = std::thread([this, request, reply] {
      std::vector<char> in(request), out(reply, 'r');
      for (;;) {
        std::size_t got = 0;
        while (got < request) {
          const ssize_t n = ::read(fds_[1], in.data() + got, request - got);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        if (::write(fds_[1], out.data(), reply) != static_cast<ssize_t>(reply)) return;
      }
    });
  }
  ~RawEcho() {
    ::shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool round_trip(const std::vector<char>& request, std::vector<char>& reply) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::write(fds_[0], request.data() + sent, request.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = ::read(fds_[0], reply.data() + got, reply.size() - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fds_[2];
  std::thread thread_;
};

template <class F>
void drive(asio::io_context& io, F body) {
  auto f = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  f.get();
}

// Runs `body` on a loop of its own against a server of `postfix` (a file-block sink when
// `file_sink`) in an endpoint directory of the run's own; fails the benchmark when the server did
// not start.
template <class F>
void against_server(benchmark::State& state, std::string postfix, bool file_sink, F body) {
  BenchApp app;
  ServerThread server(std::move(postfix), file_sink);
  if (!server.ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  asio::io_context io;
  drive(io, std::move(body));
}

// The timed loop of a raw echo: `out` written, `in` read back, once per iteration.
void raw_round_trips(benchmark::State& state, RawEcho& echo, const std::vector<char>& out,
                     std::vector<char>& in) {
  for (auto _ : state) {
    if (!echo.round_trip(out, in)) {
      state.SkipWithError("raw echo failed");
      break;
    }
  }
}

void BM_RawUnixEcho(benchmark::State& state) {
  // Sizes of the NatType request and reply frames.
  const std::size_t request = encode_data(Data{data::NatType{}}).size() + 1;
  const std::size_t reply = encode_data(Data{data::NatType{0}}).size() + 1;
  RawEcho echo(request, reply);
  std::vector<char> out(request, 'q'), in(reply);
  raw_round_trips(state, echo, out, in);
}

void BM_IpcRequestReply(benchmark::State& state) {
  against_server(state, "", false, [&]() -> asio::awaitable<void> {
    auto connection = co_await ipc_connect(1000, "");
    if (!connection) {
      state.SkipWithError(connection.error().message().c_str());
      co_return;
    }
    const Data request{data::NatType{}};
    for (auto _ : state) {
      if (!co_await ipc_send(*connection, request)) break;
      auto reply = co_await ipc_next(*connection);
      if (!reply || !*reply) {
        state.SkipWithError("no reply");
        break;
      }
    }
  });
}

void BM_IpcRequestFreshConnection(benchmark::State& state) {
  against_server(state, "", false, [&]() -> asio::awaitable<void> {
    const Data request{data::NatType{}};
    for (auto _ : state) {
      auto connection = co_await ipc_connect(1000, "");
      if (!connection || !co_await ipc_send(*connection, request)) {
        state.SkipWithError("request failed");
        break;
      }
      auto reply = co_await next_timeout(*connection, 1000);
      if (!reply || !*reply) {
        state.SkipWithError("no reply");
        break;
      }
    }
  });
}

void BM_RawUnixBlock1MiB(benchmark::State& state) {
  RawEcho echo(kBlock, 1);
  std::vector<char> out(kBlock, 'b'), in(1);
  raw_round_trips(state, echo, out, in);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_IpcFileBlock1MiB(benchmark::State& state) {
  against_server(state, "_bench_files", true, [&]() -> asio::awaitable<void> {
    auto connection = co_await ipc_connect(1000, "_bench_files");
    if (!connection) {
      state.SkipWithError(connection.error().message().c_str());
      co_return;
    }
    data::FileBlockFromCM header{};
    header.id = 1;
    header.file_num = 0;
    header.conn_id = 3;
    const Data value{header};
    const ByteVector block(kBlock, 0x5a);
    for (auto _ : state) {
      if (!co_await send_value_and_raw(connection->frames(), value, block)) {
        state.SkipWithError("send failed");
        break;
      }
      auto ack = co_await ipc_next_raw(*connection);
      if (!ack) {
        state.SkipWithError("no acknowledgement");
        break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

BENCHMARK(BM_RawUnixEcho)->UseRealTime();
BENCHMARK(BM_IpcRequestReply)->UseRealTime();
BENCHMARK(BM_IpcRequestFreshConnection)->UseRealTime();
BENCHMARK(BM_RawUnixBlock1MiB)->UseRealTime();
BENCHMARK(BM_IpcFileBlock1MiB)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* label, const std::string& ours, const std::string& yardstick) const {
    auto a = times_.find(ours + "/real_time");
    auto b = times_.find(yardstick + "/real_time");
    if (a != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("%s: %.2f x the raw Unix-socket time\n", label, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("request/reply round trip", "BM_IpcRequestReply", "BM_RawUnixEcho");
  reporter.ratio("request on a fresh connection", "BM_IpcRequestFreshConnection", "BM_RawUnixEcho");
  reporter.ratio("1 MiB file block", "BM_IpcFileBlock1MiB", "BM_RawUnixBlock1MiB");
  benchmark::Shutdown();
  return 0;
}
