// A 1 GiB file read by the connection manager's file serving and sent over a "_cm"-style IPC
// connection (each block a value frame and a raw frame, read on the far side as the server reads
// them), beside a raw copy of the same file into a Unix socket. The serving runs twice: paced by
// the IPC task's timer (one block per tick, ticks at most every 4.5 ms), and served back to back,
// which shows what the serving itself costs. Prints the ratios of the one run.
//
// The file holds bytes that do not compress (a 1 MiB random pattern repeated), so every block
// travels as read; it is written once into the temporary folder and removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_value_transfer.h"
#include "src/ui_cm_interface/cm_file_serving.h"

namespace {

namespace asio = boost::asio;
namespace ipc = libquorvane::ipc;
namespace cm = libquorvane::ui_cm_interface;
namespace stdfs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;
constexpr std::size_t kPattern = std::size_t{1} << 20;
constexpr std::size_t kCopyChunk = 131072;

// The file every benchmark reads, made on first use.
const std::string& big_file() {
  static const std::string path = [] {
    std::string dir = (stdfs::temp_directory_path() / "cm-read-bench-XXXXXX").string();
    ::mkdtemp(dir.data());
    const std::string file = dir + "/big.bin";
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> pattern(kPattern / 8);
    for (auto& word : pattern) word = random();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::size_t written = 0; written < kFileBytes; written += kPattern) {
      if (::write(fd, pattern.data(), kPattern) != static_cast<ssize_t>(kPattern)) break;
    }
    ::close(fd);
    return file;
  }();
  return path;
}

void remove_big_file() {
  std::error_code ec;
  stdfs::remove_all(stdfs::path(big_file()).parent_path(), ec);
}

// Reads every byte from `fd` until the end; the count read.
std::size_t drain(int fd) {
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

void BM_RawUnixCopy(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::size_t received = 0;
    std::thread reader([&] { received = drain(fds[1]); });
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
      const ssize_t n = ::read(in, chunk.data(), chunk.size());
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::write(fds[0], chunk.data() + sent, static_cast<std::size_t>(n - sent));
        if (w <= 0) break;
        sent += w;
      }
    }
    ::close(in);
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (received != kFileBytes) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The server's end: values with their blocks until the job's end; the block bytes received.
asio::awaitable<std::size_t> read_as_server(ipc::IpcConnection& connection) {
  std::size_t bytes = 0;
  for (;;) {
    auto value = co_await ipc::receive_with_block(connection.frames());
    if (!value || !*value) co_return bytes;
    if (const auto* block = (*value)->get<ipc::data::FileBlockFromCM>()) {
      bytes += block->data.bytes.size();
    } else if ((*value)->get<ipc::data::FileReadDone>() ||
               (*value)->get<ipc::data::FileReadError>()) {
      co_return bytes;
    }
  }
}

// Serves one read of the file through the connection manager's file serving and an IPC
// connection; `paced` waits for the task's timer between servings.
std::size_t serve_once(bool paced) {
  asio::io_context cm_io;
  asio::io_context server_io;
  ipc::UnixSocket cm_socket(cm_io), server_socket(server_io);
  asio::local::connect_pair(cm_socket, server_socket);
  ipc::IpcConnection cm_end(std::move(cm_socket)), server_end(std::move(server_socket));

  std::size_t received = 0;
  std::thread server([&] {
    auto done = asio::co_spawn(server_io, read_as_server(server_end), asio::use_future);
    server_io.run();
    received = done.get();
  });

  vqz_common::runtime::BlockingPool pool(1);
  auto channel = vqz_common::runtime::make_unbounded_channel<ipc::Data>(cm_io.get_executor());
  cm::ChannelCmFileSink sink(channel.sender);
  cm::CmFileServing serving(pool.lane(1), sink, 1, 10000);
  auto task = [&]() -> asio::awaitable<void> {
    cm::CmWriteJobs writes;
    auto request =
        serving.cm_handle_fs(ipc::FS{ipc::fs::ReadFile{big_file(), 1, 0, false, 1, false}}, writes);
    co_await std::move(request);
    asio::steady_timer timer(cm_io);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // What the serving put on the channel goes out before the next serving, as the task does.
      while (auto value = channel.receiver.try_receive()) {
        const bool end =
            value->get<ipc::data::FileReadDone>() || value->get<ipc::data::FileReadError>();
        auto sent = co_await ipc::send_with_block(cm_end.frames(), std::move(*value));
        if (!sent || end) co_return;
      }
      if (!serving.has_read_jobs()) co_return;
      if (paced) {
        next = std::max(next + std::chrono::microseconds(4500), std::chrono::steady_clock::now());
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto serve = serving.serve_read_jobs();
      co_await std::move(serve);
    }
  };
  auto done = asio::co_spawn(cm_io, task(), asio::use_future);
  cm_io.run();
  done.get();
  cm_end.close();
  server.join();
  return received;
}

void BM_CmServedRead(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  (void)big_file();
  for (auto _ : state) {
    if (serve_once(paced) != kFileBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_RawUnixCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CmServedRead)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({"bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_throughput_ratio("BM_CmServedRead/paced:1/iterations:1/real_time",
                                  "BM_RawUnixCopy/iterations:1/real_time");
  reporter.print_throughput_ratio("BM_CmServedRead/paced:0/iterations:1/real_time",
                                  "BM_RawUnixCopy/iterations:1/real_time");
  remove_big_file();
  benchmark::Shutdown();
  return 0;
}
