#pragma once

// Pieces several benches share: a loopback TCP pair, a count of received bytes to wait on, the
// command-line defaults, the usual main of a bench that prints ratios after its table, and the
// quantiles of timed rounds.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"

namespace bench {

// A CPU clock (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID) in nanoseconds.
inline std::uint64_t cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The calling thread's CPU time in nanoseconds.
inline std::uint64_t thread_cpu_ns() { return cpu_ns(CLOCK_THREAD_CPUTIME_ID); }

// A connected TCP pair on 127.0.0.1 with Nagle off; each end runs on a context of its own.
struct Loopback {
  boost::asio::io_context send_ctx;
  boost::asio::io_context recv_ctx;
  boost::asio::ip::tcp::socket client{send_ctx};
  boost::asio::ip::tcp::socket server{recv_ctx};

  Loopback() {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(recv_ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
  }
};

// What a receiving thread has taken, and a wait for it that sleeps instead of spinning: a
// spinning waiter would take a core from the threads it waits for on a busy machine.
class ReceivedCount {
 public:
  void add(std::size_t n) {
    const std::size_t now = count_.fetch_add(n) + n;
    if (now >= target_.load()) count_.notify_all();
  }
  void wait_for(std::size_t target) {
    target_.store(target);
    for (std::size_t seen = count_.load(); seen < target; seen = count_.load()) count_.wait(seen);
  }
  std::size_t count() const { return count_.load(); }

 private:
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> target_{0};
};

// The command line with random interleaving of repetitions switched on unless it says otherwise.
// Rewrites argc and argv; the arguments live as long as this object.
class InterleavedArgs {
 public:
  InterleavedArgs(int& argc, char**& argv) : args_(argv, argv + argc) {
    bool given = false;
    for (char* arg : args_) {
      given |= std::string_view(arg).starts_with("--benchmark_enable_random_interleaving");
    }
    if (!given) args_.push_back(interleave_.data());
    args_.push_back(nullptr);
    argc = static_cast<int>(args_.size()) - 1;
    argv = args_.data();
  }
  InterleavedArgs(const InterleavedArgs&) = delete;
  InterleavedArgs& operator=(const InterleavedArgs&) = delete;

 private:
  std::string interleave_ = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args_;
};

// Runs the benchmarks the command line selects with a ratio reporter keeping the given counters,
// then hands the reporter to `print` for the ratios. Returns main's exit code.
template <class Print>
int run_with_ratios(int argc, char** argv, std::vector<std::string> counters, Print print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(counters));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  print(reporter);
  return 0;
}

// The times of a bench's rounds in milliseconds; at(q) is the q-quantile (0.5, 0.99, 1 for the
// longest) by nearest rank, -1 when there are none.
struct Figures {
  std::vector<double> ms;
  double at(double q) const {
    if (ms.empty()) return -1;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
  }
};

// For the benches that run as a test program against the real server: takes "--rounds=N" into
// `rounds` (at least 1) and lets the stand-in connection manager be found in the build tree.
inline void take_rounds_and_build_dir(int argc, char** argv, int& rounds, const char* build_dir) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  ::setenv("PELVANTOR_BINARY_DIR", build_dir, 0);
}

}  // namespace bench
