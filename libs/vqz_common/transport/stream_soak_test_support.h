#pragma once

// Receive time-outs where they bite: a sender that leaves gaps of 0 to 2 ms between thousands of
// frames, and a receiver that waits for each with a 1 ms deadline, so that deadlines keep firing
// in the very turn a frame arrives. Every frame must arrive once and in order, on one thread and
// on a runtime of several threads.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/transport/framed_stream.h"

namespace vqz_common::transport::testing {

namespace asio = boost::asio;

inline constexpr std::uint32_t kSoakFrames = 2000;

// Frame i: its number (4 bytes, little-endian), then i % 211 bytes of filler.
inline Payload soak_payload(std::uint32_t i) {
  Payload p(4 + i % 211, static_cast<std::uint8_t>(i * 7));
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return p;
}

// 0, 1 or 2 ms, fixed per seed.
inline std::vector<int> soak_gaps(std::uint32_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> gaps(count);
  for (auto& g : gaps) g = static_cast<int>(rng() % 3);
  return gaps;
}

// Sends the frames with their gaps; empty, or what went wrong.
inline asio::awaitable<std::string> soak_send(FramedStream& from, std::uint32_t count,
                                              std::uint32_t seed) {
  const auto gaps = soak_gaps(count, seed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (gaps[i] > 0) {
      timer.expires_after(std::chrono::milliseconds(gaps[i]));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto sent = co_await from.send(soak_payload(i));
    if (!sent) co_return "send " + std::to_string(i) + ": " + sent.error().message();
  }
  co_return std::string();
}

struct SoakReport {
  std::uint32_t received = 0;
  std::uint32_t timeouts = 0;  // receives that ended at their deadline
  std::string failure;         // the first frame out of place, an error or the end
};

// Receives `count` frames, each with a 1 ms deadline; gives up after `limit`.
inline asio::awaitable<SoakReport> soak_receive(FramedStream& to, std::uint32_t count,
                                                std::chrono::seconds limit) {
  SoakReport report;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (report.received < count) {
    if (std::chrono::steady_clock::now() > give_up) {
      report.failure = "gave up waiting for frame " + std::to_string(report.received);
      break;
    }
    auto got = co_await to.recv_timeout(1);
    if (!got) {
      report.failure = "receive error: " + got.error().message();
      break;
    }
    if (!*got) {
      ++report.timeouts;
      continue;
    }
    if ((*got)->to_vector() != soak_payload(report.received)) {
      std::uint32_t number = 0;
      for (std::size_t b = 0; b < 4 && b < (*got)->size(); ++b) {
        number |= static_cast<std::uint32_t>((**got)[b]) << (8 * b);
      }
      report.failure = "expected frame " + std::to_string(report.received) + ", got frame " +
                       std::to_string(number) + " (" + std::to_string((*got)->size()) + " bytes)";
      break;
    }
    ++report.received;
  }
  co_return report;
}

// Runs `body` to its end on `io` driven by `threads` threads (the calling thread when 1), then
// stops `io`: tasks that never end by themselves (a KCP I/O loop) wait for the next run.
template <class T>
T run_on_threads(asio::io_context& io, asio::awaitable<T> body, int threads,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto runner = [](asio::awaitable<T> inner, std::optional<T>* out,
                   asio::io_context* ctx) -> asio::awaitable<void> {
    out->emplace(co_await std::move(inner));
    ctx->stop();
  };
  std::optional<T> out;
  asio::co_spawn(io, runner(std::move(body), &out, &io), asio::detached);
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : pool) t.join();
  return out ? std::move(*out) : T{};
}

// Sender and receiver as two tasks of their own (no strand between them), as the program runs
// its message loops.
inline asio::awaitable<SoakReport> soak(FramedStream& from, FramedStream& to, std::uint32_t count,
                                        std::uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  auto sent = asio::co_spawn(ex, soak_send(from, count, seed), asio::use_future);
  auto received =
      asio::co_spawn(ex, soak_receive(to, count, std::chrono::seconds(15)), asio::use_future);
  // Wait without holding a thread of the runtime.
  asio::steady_timer poll(ex);
  while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         received.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  SoakReport report = received.get();
  if (auto error = sent.get(); !error.empty() && report.failure.empty()) report.failure = error;
  co_return report;
}

}  // namespace vqz_common::transport::testing
