/*
 * Supplies the non-template parts of the time-out race. detail::bounded asks is_strand whether the
 * race needs a strand of its own, and the race takes its expiry from deadline_after and its
 * failure from timeout_error. No state is kept between calls.
 */
#include "libs/vqz_common/runtime/timeout.h"

namespace vqz_common::runtime {

namespace {

constexpr auto kFarFuture = std::chrono::seconds(946'080'000);

}  // namespace

base::Error timeout_error() { return base::Error(kDeadlineElapsed, base::ErrorKind::kTimeout); }

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Checked before the cast below: 2^64 - 1 would become -1 ms, a deadline already past.
  if (ms >= static_cast<std::uint64_t>(headroom.count())) return now + kFarFuture;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool detail::is_strand(const asio::any_io_executor& ex) {
  // target matches the exact stored type, so a strand over another executor type counts as none.
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
  if (detail::is_strand(ex)) return ex;
  return asio::make_strand(ex);
}

asio::awaitable<base::Result<void>> timeout_future(std::uint64_t ms, asio::awaitable<void> op) {
  // An exception from inner skips the success value and reaches run_into, which stores it.
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<base::Result<void>> {
    co_await std::move(inner);
    co_return base::Result<void>();
  };
  co_return co_await detail::bounded<void>(ms, wrapped(std::move(op)), true);
}

asio::awaitable<void> sleep_secs(float secs) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(secs)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vqz_common::runtime
