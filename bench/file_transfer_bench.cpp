// A tree sent over a loopback session by the program's transfer engine (an upload job's blocks
// on a sealed framed stream over loopback TCP, a download job writing them below another folder)
// beside `cp -r` of the same tree and the sealed framed stream alone moving the same bytes in
// 128 KiB frames, in one run. The run ends by printing the engine's rate over the sealed
// stream's (the goal is 0.8 or more) and over `cp -r`'s; with --benchmark_repetitions (and
// --benchmark_enable_random_interleaving) the n-th runs make one ratio each, of which the median
// and the lowest are printed. The tree's size in MiB is the argument (FILE_TRANSFER_BENCH_DIR
// names the folder it is made in, the system's temporary folder by default). The counter
// "receiver_cpu_ms" is the receiving thread's own CPU time per run: the side that opens every
// frame also writes the tree, and on cores it shares with other work its CPU time bounds the run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/interfaces/transfer_jobs.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using libquorvane::client::interfaces::engine_transfer_engine;
using libquorvane::client::interfaces::TransferJobOrder;
using libquorvane::client::interfaces::TransferJobs;
using vqz_common::transport::AnyStream;
using vqz_common::transport::FramedStream;
using vqz_common::transport::Key;
using vqz_common::transport::make_tcp_framed_stream;
using vqz_common::transport::SessionEncryption;

constexpr std::size_t kBlock = 131072;

fs::path bench_root() {
  const char* dir = std::getenv("FILE_TRANSFER_BENCH_DIR");
  return fs::path(dir && *dir ? dir : fs::temp_directory_path().string()) /
         ("file-transfer-bench-" + std::to_string(::getpid()));
}

// A tree of `mib` MiB: a quarter in 256 files of 1 KiB to 64 KiB in nested folders, the rest in
// files of 16 MiB at most; random bytes (they do not compress).
std::uint64_t make_tree(const fs::path& root, std::uint64_t mib) {
  static fs::path made;
  static std::uint64_t made_bytes = 0;
  if (made == root) return made_bytes;
  fs::remove_all(root);
  std::mt19937_64 gen(7);
  auto write = [&](const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::vector<std::uint64_t> data((size + 7) / 8);
    for (auto& v : data) v = gen();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    made_bytes += size;
  };
  const std::uint64_t total = mib << 20;
  std::uint64_t small = 0;
  for (int i = 0; i < 256 && small < total / 4; ++i) {
    const std::uint64_t size = 1024u << (i % 7);
    write(root / ("d" + std::to_string(i % 8)) / ("e" + std::to_string(i % 3)) /
              ("f" + std::to_string(i) + ".bin"),
          size);
    small += size;
  }
  for (std::uint64_t left = total - small, n = 0; left > 0; ++n) {
    const std::uint64_t size = std::min<std::uint64_t>(left, 16u << 20);
    write(root / "big" / ("b" + std::to_string(n) + ".bin"), size);
    left -= size;
  }
  made = root;
  return made_bytes;
}

using bench::Loopback;

// The calling thread's CPU time in milliseconds.
double thread_cpu_ms() { return static_cast<double>(bench::thread_cpu_ns()) / 1e6; }

// The receiving thread's CPU time over the runs, per run.
void report_receiver_cpu(benchmark::State& state, double cpu_ms) {
  if (state.iterations() > 0) {
    state.counters["receiver_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  }
}

// Of the bytes sent on `stream`, the share its sending thread wrote itself (its writer thread
// lagged, or a run of inline writes followed a lag) instead of leaving them to the writer.
void report_caller_writes(benchmark::State& state, FramedStream& stream, std::uint64_t bytes) {
  auto* tcp = stream.get_if<vqz_common::transport::TcpFramedStream>();
  if (tcp == nullptr || state.iterations() == 0 || bytes == 0) return;
  state.counters["caller_write_share"] =
      static_cast<double>(tcp->connection().write_behind_counts().caller_bytes) /
      (static_cast<double>(state.iterations()) * static_cast<double>(bytes));
}

// A sealed pair over loopback TCP.
struct SealedPair {
  Loopback link;
  FramedStream sender = make_tcp_framed_stream(AnyStream(std::move(link.client)), {});
  FramedStream receiver = make_tcp_framed_stream(AnyStream(std::move(link.server)), {});
  SealedPair() {
    Key key;
    key.fill(0x42);
    sender.set_encryption(SessionEncryption::shared_key(key),
                          vqz_common::transport::test_stream_threads());
    receiver.set_encryption(SessionEncryption::shared_key(key),
                            vqz_common::transport::test_stream_threads());
  }
};

void BM_CpTree(benchmark::State& state) {
  const fs::path root = bench_root();
  const std::uint64_t bytes = make_tree(root / "src", static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "dst");
    state.ResumeTiming();
    const std::string from = (root / "src").string(), to = (root / "dst").string();
    char cp[] = "cp", r[] = "-r";
    std::vector<char*> argv{cp, r, const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()),
                            nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot run cp");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The yardstick: the tree's bytes in 128 KiB sealed frames, received whole by the other side.
void BM_SealedStream(benchmark::State& state) {
  const std::uint64_t bytes =
      make_tree(bench_root() / "src", static_cast<std::uint64_t>(state.range(0)));
  SealedPair pair;
  std::atomic<std::uint64_t> received{0};
  double receiver_cpu_ms = 0;
  std::thread reader([&] {
    auto read = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto payload = co_await pair.receiver.next();
        if (!payload || !*payload) co_return;
        received.fetch_add((*payload)->size());
        received.notify_one();
      }
    };
    asio::co_spawn(pair.link.recv_ctx, read(), asio::detached);
    pair.link.recv_ctx.run();
    receiver_cpu_ms = thread_cpu_ms();
  });
  const std::vector<std::uint8_t> block(kBlock, 0x5A);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    auto write = [&]() -> asio::awaitable<void> {
      for (std::uint64_t sent = 0; sent < bytes; sent += kBlock) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - sent));
        (void)co_await pair.sender.send(std::span<const std::uint8_t>(block.data(), n));
      }
    };
    asio::co_spawn(pair.link.send_ctx, write(), asio::detached);
    pair.link.send_ctx.restart();
    pair.link.send_ctx.run();
    expected += bytes;
    for (auto seen = received.load(); seen < expected; seen = received.load()) received.wait(seen);
  }
  report_caller_writes(state, pair.sender, bytes);
  pair.sender.close();
  reader.join();
  report_receiver_cpu(state, receiver_cpu_ms);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The engine: an upload job of the tree sends its blocks on the sealed stream; the other side
// parses each message and writes it with a download job below another folder, finishing each
// file, until the job's done.
void BM_TreeOverSession(benchmark::State& state) {
  const fs::path root = bench_root();
  const std::uint64_t bytes = make_tree(root / "src", static_cast<std::uint64_t>(state.range(0)));
  auto engine = engine_transfer_engine();
  SealedPair pair;
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::unique_ptr<libquorvane::client::interfaces::TransferJob> download;
  std::mutex download_mutex;
  double receiver_cpu_ms = 0;
  std::thread reader([&] {
    auto read = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto payload = co_await pair.receiver.next();
        if (!payload || !*payload) co_return;
        auto message = base::proto::parse_message_from_bytes(std::move(**payload));
        if (!message || !message->has_file_response()) continue;
        auto& response = message->mut_file_response();
        std::lock_guard lock(download_mutex);
        if (response.has_block()) {
          if (!(co_await download->write_block(std::move(response.mut_block())))) failed = true;
        } else if (response.has_done()) {
          if (!download->finish_file(response.done().file_num)) failed = true;
          done.fetch_add(1);
          done.notify_one();
        } else if (response.has_error()) {
          failed = true;
          done.fetch_add(1);
          done.notify_one();
        }
      }
    };
    asio::co_spawn(pair.link.recv_ctx, read(), asio::detached);
    pair.link.recv_ctx.run();
    receiver_cpu_ms = thread_cpu_ms();
  });
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "dst");
    fs::create_directories(root / "dst");
    state.ResumeTiming();
    TransferJobOrder order;
    order.id = ++rounds;
    order.local = (root / "src").string();
    order.remote = "/peer";
    auto upload = engine->new_read(order);
    order.local = (root / "dst").string();
    order.is_remote = true;
    auto made = engine->new_write(order);
    if (!upload || !made) {
      state.SkipWithError("no job");
      break;
    }
    {
      std::lock_guard lock(download_mutex);
      download = std::move(*made);
      (void)download->set_files((*upload)->files);
    }
    TransferJobs uploads;
    uploads.push_back(std::move(*upload));
    auto pump = [&]() -> asio::awaitable<void> {
      while (!uploads.empty()) co_await engine->handle_read_jobs(uploads, pair.sender);
    };
    asio::co_spawn(pair.link.send_ctx, pump(), asio::detached);
    pair.link.send_ctx.restart();
    pair.link.send_ctx.run();
    for (auto seen = done.load(); seen < rounds; seen = done.load()) done.wait(seen);
    if (failed) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  report_caller_writes(state, pair.sender, bytes);
  pair.sender.close();
  reader.join();
  // The last copy is the tree, byte count for byte count.
  std::uint64_t arrived = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "dst"))
    if (e.is_regular_file()) arrived += e.file_size();
  if (arrived != bytes) state.SkipWithError("the tree did not arrive whole");
  report_receiver_cpu(state, receiver_cpu_ms);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The tree's size in MiB.
constexpr int kTreeMiB = 1024;
BENCHMARK(BM_CpTree)->Arg(kTreeMiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedStream)->Arg(kTreeMiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeOverSession)->Arg(kTreeMiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv, {"bytes_per_second"}, [](bench::RatioReporter& reporter) {
        const std::string size = "/" + std::to_string(kTreeMiB) + "/real_time";
        reporter.print_throughput_ratio("BM_TreeOverSession" + size, "BM_SealedStream" + size);
        reporter.print_throughput_ratio("BM_TreeOverSession" + size, "BM_CpTree" + size);
        fs::remove_all(bench_root());
      });
}
