#include "src/kcp_stream/kcp_endpoint.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::kcp_stream {
namespace {

constexpr const char* kTarget = "libquorvane::kcp_stream";
// How often the connecting side repeats its window ask while the peer has not answered.
constexpr auto kAskInterval = std::chrono::milliseconds(100);
constexpr auto kOpenPoll = std::chrono::milliseconds(5);
// A flush waits for a writer that keeps adding bytes at most this many turns of the event loop,
// and only while fewer than this many segments are queued: eight full segmented sends.
constexpr int kMaxFlushDeferrals = 16;
constexpr std::size_t kFlushGatherSegments = 8 * 54;

std::uint32_t random_conv() {
  std::random_device rd;
  std::uint32_t conv = 0;
  while (conv == 0) conv = rd();
  return conv;
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

KcpOutput::KcpOutput(const asio::any_io_executor& executor) : doorbell_(executor, 1) {}

asio::awaitable<bool> KcpOutput::next(DatagramBatch& batch) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
      // Whatever made the direct sender stop, the socket side has dealt with it by now.
      direct_paused_ = false;
      if (closed_) co_return false;
      if (!queued_.empty()) {
        // The taker's spent buffers become the next queue; every buffer passes here in turn.
        batch.clear_and_trim(kKeepBytes);
        batch.swap(queued_);
        taken_ = true;
        co_return true;
      }
    }
    // A ring may be stale (its datagrams taken by the previous call): then the queue is empty
    // again and the loop waits once more.
    auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

void KcpOutput::publish(DatagramBatch& batch) {
  bool ring = false;
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && !batch.empty()) {
      ring = queued_.empty();
      if (ring) {
        queued_.swap(batch);
      } else {
        // A full queue means the socket cannot keep up: the rest is lost, and KCP treats it as
        // any other loss.
        (void)queued_.append(batch, kCapacity);
      }
    }
    batch.clear();
  }
  if (ring) (void)doorbell_.try_send(error_code{});
}

void KcpOutput::hand_over(Datagrams datagrams) {
  if (datagrams.empty()) return;
  bool ring = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::size_t sent = 0;
    if (direct_ && !direct_paused_ && queued_.empty() && !taken_ &&
        datagrams.size() >= kDirectMin) {
      bool stop = false;
      sent = std::min(direct_(datagrams, stop), datagrams.size());
      direct_paused_ = stop;
    }
    if (sent == datagrams.size()) return;
    ring = queued_.empty();
    // Beyond the capacity the rest is lost, as with publish().
    for (std::size_t i = sent; i < datagrams.size() && queued_.size() < kCapacity; ++i) {
      queued_.push(datagrams[i]);
    }
  }
  if (ring) (void)doorbell_.try_send(error_code{});
}

void KcpOutput::set_direct_send(DirectSend send) {
  std::lock_guard lock(mutex_);
  direct_ = closed_ ? nullptr : std::move(send);
}

void KcpOutput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued_.clear();
    direct_ = nullptr;
  }
  doorbell_.close();
}

bool KcpInputSender::send(std::span<const std::uint8_t> datagram) const {
  auto endpoint = endpoint_.lock();
  return endpoint && endpoint->input(datagram);
}

bool KcpInputSender::send(std::span<const std::span<const std::uint8_t>> datagrams) const {
  auto endpoint = endpoint_.lock();
  return endpoint && endpoint->input(datagrams);
}

std::shared_ptr<KcpEndpoint> KcpEndpoint::create(asio::any_io_executor executor,
                                                 const KcpConfig& config, KcpRole role) {
  std::shared_ptr<KcpEndpoint> endpoint(new KcpEndpoint(std::move(executor), config, role));
  std::lock_guard lock(endpoint->mutex_);
  endpoint->start_timer_locked();
  return endpoint;
}

KcpEndpoint::KcpEndpoint(asio::any_io_executor executor, const KcpConfig& config, KcpRole role)
    : executor_(executor),
      role_(role),
      engine_(role == KcpRole::kConnect ? random_conv() : 0, config,
              [this](std::span<const std::uint8_t> datagram) {
                // Always called under the mutex (by a flush); published when the flush is done.
                // Beyond the output's capacity the datagram is lost, as when the socket's queue
                // is full.
                if (kept_.size() < kOutputCapacity) {
                  kept_.push_back({nullptr, staged_.size()});
                  staged_.push(datagram);
                }
              }),
      timer_(executor),
      output_(std::make_shared<KcpOutput>(executor)) {
  engine_.set_kept_output([this](std::span<const std::uint8_t> datagram) {
    // Under the mutex too; valid until the engine is used again, so hand_over_locked() follows
    // every flush.
    if (kept_.size() < kOutputCapacity) {
      kept_.push_back({datagram.data(), datagram.size()});
    }
  });
  engine_.update(now());
  hand_over_locked();
}

KcpEndpoint::~KcpEndpoint() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  output_->close();
  fail_pending_locked(asio::error::operation_aborted);
}

std::shared_ptr<KcpOutput> KcpEndpoint::take_output_receiver() {
  std::lock_guard lock(mutex_);
  if (output_taken_) return nullptr;
  output_taken_ = true;
  return output_;
}

bool KcpEndpoint::is_open() const {
  std::lock_guard lock(mutex_);
  return opened_ && !closed_;
}

bool KcpEndpoint::dead() const {
  std::lock_guard lock(mutex_);
  return engine_.dead();
}

std::uint32_t KcpEndpoint::conv() const {
  std::lock_guard lock(mutex_);
  return engine_.conv();
}

void KcpEndpoint::start_timer_locked() {
  const auto t = now();
  auto next = engine_.check(t);
  if (next < t + std::chrono::milliseconds(1)) next = t + std::chrono::milliseconds(1);
  timer_.expires_at(next);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void KcpEndpoint::on_timer(error_code /*ec*/) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  engine_.update(now());
  hand_over_locked();
  after_activity_locked();
  if (!engine_.dead()) start_timer_locked();
}

void KcpEndpoint::schedule_flush_locked() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  repost_flush_locked();
}

void KcpEndpoint::wrote_locked() {
  if (flush_posted_) written_while_posted_ = true;
  schedule_flush_locked();
}

void KcpEndpoint::repost_flush_locked() {
  // Posted rather than done at once, so that the datagrams and writes of one turn of the event
  // loop share one flush (their acks share datagrams).
  asio::post(executor_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->closed_) {
      self->flush_posted_ = false;
      return;
    }
    if (self->written_while_posted_ && self->flush_deferrals_ < kMaxFlushDeferrals &&
        self->engine_.queued_send() < kFlushGatherSegments && !self->engine_.control_due()) {
      // A writer is adding more while the flush waits: let it, for a few turns, so that the
      // flush goes out in full segmented sends rather than a full one and a short one per write.
      // Acks, window tells and fast resends do not wait for it.
      self->written_while_posted_ = false;
      ++self->flush_deferrals_;
      self->repost_flush_locked();
      return;
    }
    self->flush_posted_ = false;
    self->written_while_posted_ = false;
    self->flush_deferrals_ = 0;
    self->engine_.flush_at(now());
    self->hand_over_locked();
    self->after_activity_locked();
  });
}

void KcpEndpoint::hand_over_locked() {
  if (kept_.empty()) return;
  // In the order the engine made them: a flush's short segments and acks among its full ones.
  outgoing_.clear();
  for (const auto& d : kept_) {
    outgoing_.push_back(d.data ? std::span<const std::uint8_t>(d.data, d.size) : staged_[d.size]);
  }
  output_->hand_over(outgoing_);
  outgoing_.clear();
  kept_.clear();
  staged_.clear();
}

void KcpEndpoint::after_activity_locked() {
  hand_over_locked();
  if (!opened_ && engine_.heard_from_peer()) opened_ = true;
  service_read_locked();
  service_write_locked();
  if (engine_.dead() && !dead_logged_) {
    dead_logged_ = true;
    LOG_DEBUG(kTarget, "KCP conversation {} lost its peer", engine_.conv());
    fail_pending_locked(asio::error::timed_out);
  }
}

void KcpEndpoint::input_locked(std::span<const std::uint8_t> datagram) {
  if (role_ == KcpRole::kAccept && !opened_) {
    // The accepting side learns the conversation from the first valid segment; until then
    // anything else on the socket is ignored.
    const auto conv = kcp::datagram_conv(datagram);
    if (!conv) return;
    engine_.set_conv(*conv);
    opened_ = true;
  }
  const kcp::InputResult result = engine_.input(datagram);
  if (result != kcp::InputResult::kOk) {
    LOG_TRACE(kTarget, "KCP input refused ({}), {} bytes", static_cast<int>(result),
              datagram.size());
  }
}

bool KcpEndpoint::input(std::span<const std::uint8_t> datagram) {
  return input(std::span<const std::span<const std::uint8_t>>(&datagram, 1));
}

bool KcpEndpoint::input(std::span<const std::span<const std::uint8_t>> datagrams) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // A waiting read takes what arrives in order straight into its first buffer: one copy of the
  // bytes fewer than through the engine's queue.
  const bool direct = read_ && read_->count > 0 && !engine_.readable();
  if (direct) {
    const auto& b = read_->buffers[0];
    engine_.set_read_target({static_cast<std::uint8_t*>(b.data()), b.size()});
  }
  for (const auto& datagram : datagrams) {
    input_locked(datagram);
    // While a segment is missing, every datagram behind it is acknowledged at once, as a
    // datagram at a time would be: the sender resends a skipped segment after a few acks of later
    // ones, counting ack datagrams, and acks of a whole batch packed into one or two would leave a
    // loss near the end of a burst to the retransmission time-out.
    if (engine_.receive_gap()) {
      engine_.flush_at(now());
      hand_over_locked();
    }
  }
  if (direct) {
    if (const std::size_t n = engine_.take_read_target(); n > 0) {
      auto p = std::move(*read_);
      read_.reset();
      complete(std::move(p.handler), std::move(p.work), {}, n);
    }
  }
  // Otherwise one flush and one look at the pending operations for the whole batch: its acks
  // share datagrams.
  schedule_flush_locked();
  after_activity_locked();
  return true;
}

asio::awaitable<base::Result<void>> KcpEndpoint::open() {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> last_ask;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (opened_ && !closed_) co_return base::Result<void>{};
      if (closed_ || engine_.dead()) co_return base::make_error(kCreateFailed);
      const auto t = now();
      if (role_ == KcpRole::kConnect && (!last_ask || t - *last_ask >= kAskInterval)) {
        engine_.ask_window();
        engine_.flush_at(t);
        hand_over_locked();
        last_ask = t;
      }
    }
    wait.expires_after(kOpenPoll);
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::make_error(kCreateFailed, base::ErrorKind::kCancelled);
  }
}

std::size_t KcpEndpoint::read_into_locked(const Pending<asio::mutable_buffer>& read) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < read.count; ++i) {
    const auto& b = read.buffers[i];
    const std::size_t n = engine_.recv({static_cast<std::uint8_t*>(b.data()), b.size()});
    total += n;
    if (n < b.size()) break;
  }
  return total;
}

std::size_t KcpEndpoint::write_from_locked(const Pending<asio::const_buffer>& write) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < write.count; ++i) {
    const auto& b = write.buffers[i];
    const std::size_t n = engine_.send({static_cast<const std::uint8_t*>(b.data()), b.size()});
    total += n;
    if (n < b.size()) break;
  }
  return total;
}

void KcpEndpoint::complete(IoHandler handler, asio::any_io_executor work, error_code ec,
                           std::size_t n) {
  // post() runs the handler on its own associated executor and keeps that one busy meanwhile.
  asio::post(executor_, asio::append(std::move(handler), ec, n));
  (void)work;
}

namespace {

template <class Buffer, class Pending, class Span>
bool fill_pending(Pending& p, Span buffers) {
  std::size_t total = 0;
  for (const auto& b : buffers) {
    if (b.size() == 0 || p.count == p.buffers.size()) continue;
    p.buffers[p.count++] = b;
    total += b.size();
  }
  return total > 0;
}

}  // namespace

void KcpEndpoint::start_read(std::span<const asio::mutable_buffer> buffers, IoHandler handler) {
  std::lock_guard lock(mutex_);
  Pending<asio::mutable_buffer> p(std::move(handler));
  const bool any = fill_pending<asio::mutable_buffer>(p, buffers);
  p.work = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  if (!any) return complete(std::move(p.handler), std::move(p.work), {}, 0);
  if (read_) return complete(std::move(p.handler), std::move(p.work), asio::error::in_progress, 0);
  if (closed_) {
    return complete(std::move(p.handler), std::move(p.work), asio::error::operation_aborted, 0);
  }
  if (engine_.readable()) {
    const std::size_t n = read_into_locked(p);
    schedule_flush_locked();  // reading may have reopened the receive window
    return complete(std::move(p.handler), std::move(p.work), {}, n);
  }
  if (engine_.dead()) {
    return complete(std::move(p.handler), std::move(p.work), asio::error::timed_out, 0);
  }
  p.id = next_id_++;
  // The slot belongs to the waiting operation and is only touched where that operation runs
  // (its strand): it is set here and never cleared by a completion, which may happen on any
  // thread that drives the engine. A cancellation that comes after the read completed finds no
  // read with its id and does nothing.
  auto slot = asio::get_associated_cancellation_slot(p.handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id = p.id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel_read(id);
    });
  }
  read_.emplace(std::move(p));
}

void KcpEndpoint::start_write(std::span<const asio::const_buffer> buffers, IoHandler handler) {
  std::lock_guard lock(mutex_);
  Pending<asio::const_buffer> p(std::move(handler));
  const bool any = fill_pending<asio::const_buffer>(p, buffers);
  p.work = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  if (!any) return complete(std::move(p.handler), std::move(p.work), {}, 0);
  if (write_) return complete(std::move(p.handler), std::move(p.work), asio::error::in_progress, 0);
  if (closed_) {
    return complete(std::move(p.handler), std::move(p.work), asio::error::operation_aborted, 0);
  }
  if (engine_.dead()) {
    return complete(std::move(p.handler), std::move(p.work), asio::error::timed_out, 0);
  }
  if (const std::size_t n = write_from_locked(p); n > 0) {
    // The writer's completion goes first, so that a writer with more to say adds it before the
    // flush: the flush then carries full datagrams rather than one short one per write.
    complete(std::move(p.handler), std::move(p.work), {}, n);
    wrote_locked();
    return;
  }
  // The send queue is full: wait until acknowledgements make room.
  p.id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(p.handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id = p.id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel_write(id);
    });
  }
  write_.emplace(std::move(p));
}

void KcpEndpoint::service_read_locked() {
  if (!read_) return;
  if (engine_.readable()) {
    const std::size_t n = read_into_locked(*read_);
    auto p = std::move(*read_);
    read_.reset();
    schedule_flush_locked();
    complete(std::move(p.handler), std::move(p.work), {}, n);
  }
}

void KcpEndpoint::service_write_locked() {
  if (!write_ || engine_.dead() || engine_.send_capacity() == 0) return;
  const std::size_t n = write_from_locked(*write_);
  if (n == 0) return;
  auto p = std::move(*write_);
  write_.reset();
  complete(std::move(p.handler), std::move(p.work), {}, n);
  wrote_locked();
}

void KcpEndpoint::fail_pending_locked(error_code ec) {
  if (read_) {
    auto p = std::move(*read_);
    read_.reset();
    complete(std::move(p.handler), std::move(p.work), ec, 0);
  }
  if (write_) {
    auto p = std::move(*write_);
    write_.reset();
    complete(std::move(p.handler), std::move(p.work), ec, 0);
  }
}

void KcpEndpoint::cancel_read(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (!read_ || read_->id != id) return;
  auto p = std::move(*read_);
  read_.reset();
  // Called from inside the slot's own handler: the slot is left as it is.
  complete(std::move(p.handler), std::move(p.work), asio::error::operation_aborted, 0);
}

void KcpEndpoint::cancel_write(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (!write_ || write_->id != id) return;
  auto p = std::move(*write_);
  write_.reset();
  complete(std::move(p.handler), std::move(p.work), asio::error::operation_aborted, 0);
}

void KcpEndpoint::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  output_->close();
  fail_pending_locked(asio::error::operation_aborted);
}

}  // namespace libquorvane::kcp_stream
