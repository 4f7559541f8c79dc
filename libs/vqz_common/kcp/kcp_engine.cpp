#include "libs/vqz_common/kcp/kcp_engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace vqz_common::kcp {
namespace {

// Sequence numbers and time stamps wrap around; their order is the sign of the difference.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

constexpr std::uint32_t kMinMtu = 50;
constexpr std::uint32_t kMaxFragments = 255;  // frg is one byte
// The 16-bit window field bounds what a peer lets us keep in flight.
constexpr std::uint32_t kMaxSendWindow = 0xffff;
// Bounds the send ring; far beyond any queue a stream needs.
constexpr std::uint32_t kMaxSendQueue = 1u << 20;

}  // namespace

KcpConfig session_config(bool congestion_control) {
  KcpConfig config;
  config.no_congestion_window = !congestion_control;
  return config;
}

KcpEngine::KcpEngine(std::uint32_t conv, const KcpConfig& config, Output output)
    : config_(config),
      output_(std::move(output)),
      conv_(conv),
      mss_(std::max(config.mtu, kMinMtu) - static_cast<std::uint32_t>(kHeaderSize)),
      rx_minrto_(config.nodelay ? kRtoNoDelayMin : kRtoMin),
      rmt_wnd_(config.receive_window) {
  config_.mtu = std::max(config_.mtu, kMinMtu);
  config_.send_window = std::clamp<std::uint32_t>(config_.send_window, 1, kMaxSendWindow);
  config_.receive_window = std::clamp<std::uint32_t>(config_.receive_window, 1, 0xffff);
  config_.interval_ms = std::clamp<std::uint32_t>(config_.interval_ms, 1, 5000);
  config_.max_send_queue = std::clamp<std::uint32_t>(config_.max_send_queue, 1, kMaxSendQueue);
  const auto dead_ms = std::max<std::int64_t>(config_.dead_link_timeout.count(), 0);
  idle_probe_ms_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      std::min<std::int64_t>(config_.idle_probe_interval.count(), dead_ms / 8), config_.interval_ms,
      0x7fffffff));
  out_.reserve(config_.mtu);
  spare_limit_ = 2 * static_cast<std::size_t>(config_.receive_window);
}

std::uint32_t KcpEngine::to_ms(TimePoint t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::uint16_t KcpEngine::window_unused() const {
  if (rcv_queue_.size() >= config_.receive_window) return 0;
  return static_cast<std::uint16_t>(config_.receive_window - rcv_queue_.size());
}

std::optional<std::int32_t> KcpEngine::rtt_sample(std::uint32_t sn, std::uint32_t ts) const {
  // Only the ack of a segment still in flight, echoing the stamp of one of its transmissions,
  // measures a round trip: a stamp from before the segment was first sent, or an ack of one long
  // acknowledged, is stale or forged.
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return std::nullopt;
  const SendSegment& seg = snd_segs_[sn & (snd_cap_ - 1)];
  if (seg.acked || seg.xmit == 0) return std::nullopt;
  if (diff(ts, seg.first_ts) < 0 || diff(seg.h.ts, ts) < 0 || diff(current_, ts) < 0) {
    return std::nullopt;
  }
  return diff(current_, ts);
}

void KcpEngine::update_rtt(std::int32_t measured) {
  // One measurement counts for at most twice the current time-out: a single stale or forged
  // stamp (a segment held up for a minute, say) cannot lift the time-out from tens of
  // milliseconds to a minute, while a round trip that really grew is reached within a few acks,
  // each at most doubling what a measurement may count for.
  const std::int64_t ceiling =
      std::min<std::int64_t>(2 * static_cast<std::int64_t>(rx_rto_), kRtoMax);
  const std::int64_t rtt = std::clamp<std::int64_t>(measured, 0, ceiling);
  if (rx_srtt_ == 0) {
    rx_srtt_ = static_cast<std::int32_t>(rtt);
    rx_rttval_ = static_cast<std::int32_t>(rtt / 2);
  } else {
    const std::int64_t delta = rtt > rx_srtt_ ? rtt - rx_srtt_ : rx_srtt_ - rtt;
    rx_rttval_ = static_cast<std::int32_t>((3 * static_cast<std::int64_t>(rx_rttval_) + delta) / 4);
    rx_srtt_ = static_cast<std::int32_t>((7 * static_cast<std::int64_t>(rx_srtt_) + rtt) / 8);
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  const std::int64_t rto =
      rx_srtt_ +
      std::max<std::int64_t>(config_.interval_ms, 4 * static_cast<std::int64_t>(rx_rttval_));
  rx_rto_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, rx_minrto_, kRtoMax));
}

std::vector<std::uint8_t> KcpEngine::take_buffer() {
  if (spare_.empty()) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(config_.mtu);  // a send segment's header room and payload
    return buffer;
  }
  std::vector<std::uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  buffer.clear();
  return buffer;
}

void KcpEngine::recycle(Segment& seg) {
  if (spare_.size() < spare_limit_ && seg.data.capacity() != 0) {
    spare_.push_back(std::move(seg.data));
  }
}

void KcpEngine::reserve_send_ring() {
  if (snd_cap_ != 0) return;
  // A whole window in flight and a full queue behind it.
  snd_cap_ = std::bit_ceil(config_.send_window + config_.max_send_queue);
  snd_segs_.reset(new SendSegment[snd_cap_]);
  snd_bytes_.reset(new std::uint8_t[static_cast<std::size_t>(snd_cap_) * config_.mtu]);
}

void KcpEngine::release(SendSegment& seg) {
  if (seg.acked) return;
  seg.acked = true;
  --snd_in_flight_;
}

void KcpEngine::shrink_buf() {
  while (snd_una_ != snd_nxt_ && send_segment(snd_una_).acked) ++snd_una_;
}

void KcpEngine::parse_ack(std::uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  release(send_segment(sn));
}

void KcpEngine::parse_una(std::uint32_t una) {
  // An una beyond what was sent cannot come from a sound peer; acknowledging unsent data would
  // only corrupt our own bookkeeping.
  if (diff(una, snd_nxt_) > 0) return;
  for (; snd_una_ != snd_nxt_ && diff(snd_una_, una) < 0; ++snd_una_) {
    release(send_segment(snd_una_));
  }
}

void KcpEngine::parse_fast_ack(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (std::uint32_t at = snd_una_; at != snd_nxt_; ++at) {
    SendSegment& seg = send_segment(at);
    if (diff(sn, seg.h.sn) < 0) break;
    if (seg.acked) continue;
    // Only an ack of a segment sent no earlier than this one's last transmission says it was
    // skipped; older acks overtaking a resend would trigger it again and again.
    if (sn == seg.h.sn || diff(ts, seg.h.ts) < 0) continue;
    if (++seg.fast_ack >= config_.fast_resend && config_.fast_resend > 0) {
      fast_resend_due_ = true;
    }
  }
}

void KcpEngine::move_ready_to_queue() {
  while (!rcv_buf_.empty()) {
    Segment& seg = rcv_buf_.front();
    if (seg.h.sn != rcv_nxt_ || rcv_queue_.size() >= config_.receive_window) break;
    rcv_queue_.push_back(std::move(seg));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void KcpEngine::parse_data(Segment seg) {
  const std::uint32_t sn = seg.h.sn;
  if (diff(sn, rcv_nxt_ + config_.receive_window) >= 0 || diff(sn, rcv_nxt_) < 0) {
    recycle(seg);
    return;
  }
  // The next one in order with nothing held back: straight to the reader's queue.
  if (sn == rcv_nxt_ && rcv_buf_.empty() && rcv_queue_.size() < config_.receive_window) {
    rcv_queue_.push_back(std::move(seg));
    ++rcv_nxt_;
    return;
  }
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->h.sn == sn) {  // a duplicate
      recycle(seg);
      return;
    }
    if (diff(sn, prev->h.sn) > 0) break;
    it = prev;
  }
  rcv_buf_.insert(it, std::move(seg));
  move_ready_to_queue();
}

bool KcpEngine::deliver_direct(std::span<const std::uint8_t> payload) {
  // Only what comes next in the stream with nothing waiting before it, and only whole.
  if (!config_.stream || read_target_.empty() || !rcv_queue_.empty() || !rcv_buf_.empty() ||
      payload.size() > read_target_.size() - read_target_used_) {
    return false;
  }
  if (!payload.empty()) {
    std::memcpy(read_target_.data() + read_target_used_, payload.data(), payload.size());
  }
  read_target_used_ += payload.size();
  return true;
}

void KcpEngine::set_read_target(std::span<std::uint8_t> target) {
  read_target_ = target;
  read_target_used_ = 0;
}

std::size_t KcpEngine::take_read_target() {
  const std::size_t n = read_target_used_;
  read_target_ = {};
  read_target_used_ = 0;
  return n;
}

InputResult KcpEngine::input(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return InputResult::kTooShort;
  const std::uint32_t prev_una = snd_una_;
  bool ack_seen = false;
  std::uint32_t max_ack = 0;
  std::uint32_t latest_ts = 0;
  InputResult result = InputResult::kOk;
  // Acks queued per flush; a flood of duplicates beyond this is dropped (the peer resends).
  const std::size_t ack_limit = 2 * static_cast<std::size_t>(config_.receive_window) + 64;

  while (datagram.size() >= kHeaderSize) {
    const auto header = decode_header(datagram);
    if (!header) {
      result = InputResult::kBadCommand;
      break;
    }
    const SegmentHeader& h = *header;
    if (h.conv != conv_) {
      result = InputResult::kWrongConv;
      break;
    }
    datagram = datagram.subspan(kHeaderSize);
    if (h.len > datagram.size()) {
      result = InputResult::kBadLength;
      break;
    }
    const auto payload = datagram.first(h.len);
    datagram = datagram.subspan(h.len);
    if (!config_.stream && h.cmd == Command::kPush &&
        (h.frg >= config_.receive_window || h.frg >= kMaxFragments)) {
      result = InputResult::kBadFragment;
      break;
    }

    heard_from_peer_ = true;
    last_heard_ = current_;
    rmt_wnd_ = h.wnd;
    // Measured before the una below drops the segment the ack names.
    const auto rtt = h.cmd == Command::kAck ? rtt_sample(h.sn, h.ts) : std::nullopt;
    parse_una(h.una);
    shrink_buf();

    switch (h.cmd) {
      case Command::kAck:
        if (rtt) update_rtt(*rtt);
        parse_ack(h.sn);
        shrink_buf();
        if (!ack_seen) {
          ack_seen = true;
          max_ack = h.sn;
          latest_ts = h.ts;
        } else if (diff(h.sn, max_ack) > 0 && diff(h.ts, latest_ts) > 0) {
          max_ack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case Command::kPush:
        if (diff(h.sn, rcv_nxt_ + config_.receive_window) < 0) {
          if (acks_.size() < ack_limit) acks_.emplace_back(h.sn, h.ts);
          if (h.sn == rcv_nxt_ && deliver_direct(payload)) {
            ++rcv_nxt_;
          } else if (diff(h.sn, rcv_nxt_) >= 0) {
            Segment seg;
            seg.h = h;
            seg.data = take_buffer();
            seg.data.assign(payload.begin(), payload.end());
            parse_data(std::move(seg));
          }
        }
        break;
      case Command::kWindowAsk:
        probe_ |= kAskTell;
        break;
      case Command::kWindowTell:
        break;
    }
  }

  if (ack_seen) parse_fast_ack(max_ack, latest_ts);

  if (diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      if (incr_ < mss_) incr_ = mss_;
      incr_ += (mss_ * mss_) / incr_ + (mss_ / 16);
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / mss_;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  return result;
}

std::size_t KcpEngine::send_capacity() const {
  std::size_t room = 0;
  if (config_.stream && snd_end_ != snd_nxt_) {
    const SendSegment& tail = snd_segs_[(snd_end_ - 1) & (snd_cap_ - 1)];
    if (tail.h.len < mss_) room += mss_ - tail.h.len;
  }
  if (waiting_send() < config_.max_send_queue) {
    room += (config_.max_send_queue - waiting_send()) * static_cast<std::size_t>(mss_);
  }
  return room;
}

void KcpEngine::queue_send_segment(std::span<const std::uint8_t> payload, std::uint8_t frg) {
  const std::uint32_t sn = snd_end_++;
  SendSegment& seg = send_segment(sn);
  // Field by field: a fresh segment built on the stack and copied over stalls the store of every
  // segment of a bulk write.
  seg.h.conv = 0;
  seg.h.cmd = Command::kPush;
  seg.h.frg = frg;
  seg.h.wnd = 0;
  seg.h.ts = 0;
  seg.h.sn = sn;
  seg.h.una = 0;
  seg.h.len = static_cast<std::uint32_t>(payload.size());
  seg.resend_ts = 0;
  seg.rto = 0;
  seg.fast_ack = 0;
  seg.xmit = 0;
  seg.first_ts = 0;
  seg.acked = false;
  if (!payload.empty()) std::memcpy(send_slot(sn) + kHeaderSize, payload.data(), payload.size());
}

std::size_t KcpEngine::send(std::span<const std::uint8_t> data) {
  reserve_send_ring();
  if (config_.stream) {
    std::size_t taken = 0;
    if (snd_end_ != snd_nxt_ && send_segment(snd_end_ - 1).h.len < mss_) {
      // The last queued segment is short: fill it up first, in place.
      SendSegment& tail = send_segment(snd_end_ - 1);
      const std::size_t n = std::min<std::size_t>(data.size(), mss_ - tail.h.len);
      if (n > 0) std::memcpy(send_slot(snd_end_ - 1) + kHeaderSize + tail.h.len, data.data(), n);
      tail.h.len += static_cast<std::uint32_t>(n);
      taken = n;
    }
    while (taken < data.size() && waiting_send() < config_.max_send_queue) {
      const std::size_t n = std::min<std::size_t>(data.size() - taken, mss_);
      queue_send_segment(data.subspan(taken, n), 0);
      taken += n;
    }
    return taken;
  }

  // Message mode: the peer reassembles a message from its fragments inside its receive window.
  const std::size_t count = data.empty() ? 1 : (data.size() + mss_ - 1) / mss_;
  if (count > kMaxFragments || count >= config_.receive_window) return 0;
  if (waiting_send() + count > config_.max_send_queue) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * mss_;
    const std::size_t n = std::min<std::size_t>(data.size() - begin, mss_);
    queue_send_segment(data.subspan(begin, n), static_cast<std::uint8_t>(count - i - 1));
  }
  return data.size();
}

std::optional<std::size_t> KcpEngine::peek_size() const {
  if (rcv_queue_.empty()) return std::nullopt;
  if (config_.stream) {
    std::size_t total = 0;
    for (const auto& seg : rcv_queue_) total += seg.data.size();
    total -= rcv_queue_offset_;
    if (total == 0) return std::nullopt;
    return total;
  }
  const Segment& front = rcv_queue_.front();
  if (front.h.frg == 0) return front.data.size();
  if (rcv_queue_.size() < static_cast<std::size_t>(front.h.frg) + 1) return std::nullopt;
  std::size_t total = 0;
  for (const auto& seg : rcv_queue_) {
    total += seg.data.size();
    if (seg.h.frg == 0) break;
  }
  return total;
}

bool KcpEngine::readable() const {
  if (!config_.stream) return peek_size().has_value();
  for (const auto& seg : rcv_queue_) {
    if (seg.data.size() > (&seg == &rcv_queue_.front() ? rcv_queue_offset_ : 0)) return true;
  }
  return false;
}

std::size_t KcpEngine::recv(std::span<std::uint8_t> out) {
  const bool recover = rcv_queue_.size() >= config_.receive_window;
  std::size_t copied = 0;
  if (config_.stream) {
    while (!rcv_queue_.empty()) {
      Segment& seg = rcv_queue_.front();
      const std::size_t n = std::min(seg.data.size() - rcv_queue_offset_, out.size() - copied);
      if (n > 0) {
        std::memcpy(out.data() + copied, seg.data.data() + rcv_queue_offset_, n);
        copied += n;
        rcv_queue_offset_ += n;
      }
      if (rcv_queue_offset_ < seg.data.size()) break;
      recycle(seg);
      rcv_queue_.pop_front();
      rcv_queue_offset_ = 0;
    }
  } else {
    const auto size = peek_size();
    if (!size || *size > out.size()) return 0;
    while (!rcv_queue_.empty()) {
      Segment seg = std::move(rcv_queue_.front());
      rcv_queue_.pop_front();
      if (!seg.data.empty()) std::memcpy(out.data() + copied, seg.data.data(), seg.data.size());
      copied += seg.data.size();
      recycle(seg);
      if (seg.h.frg == 0) break;
    }
  }
  move_ready_to_queue();
  // The window reopened: tell the peer at once rather than waiting for its probe.
  if (recover && rcv_queue_.size() < config_.receive_window) probe_ |= kAskTell;
  return copied;
}

void KcpEngine::update(TimePoint now) {
  current_ = to_ms(now);
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
    last_heard_ = current_;
    ts_idle_probe_ = current_;
  }
  std::int32_t slap = diff(current_, ts_flush_);
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += config_.interval_ms;
    if (diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + config_.interval_ms;
    flush();
  }
}

KcpEngine::TimePoint KcpEngine::check(TimePoint now) const {
  if (!updated_) return now;
  const std::uint32_t cur = to_ms(now);
  std::uint32_t ts_flush = ts_flush_;
  if (diff(cur, ts_flush) >= 10000 || diff(cur, ts_flush) < -10000) ts_flush = cur;
  if (diff(cur, ts_flush) >= 0) return now;
  std::int32_t minimal = diff(ts_flush, cur);
  for (std::uint32_t sn = snd_una_; sn != snd_nxt_; ++sn) {
    const SendSegment& seg = snd_segs_[sn & (snd_cap_ - 1)];
    if (seg.acked) continue;
    const std::int32_t d = diff(seg.resend_ts, cur);
    if (d <= 0) return now;
    minimal = std::min(minimal, d);
  }
  minimal = std::min<std::int32_t>(minimal, static_cast<std::int32_t>(config_.interval_ms));
  return now + std::chrono::milliseconds(minimal);
}

void KcpEngine::emit(std::vector<std::uint8_t>& buffer) {
  if (buffer.empty()) return;
  output_(std::span<const std::uint8_t>(buffer));
  buffer.clear();
}

void KcpEngine::append_segment(std::vector<std::uint8_t>& buffer, const SegmentHeader& h,
                               std::span<const std::uint8_t> data) {
  if (buffer.size() + kHeaderSize + data.size() > config_.mtu) emit(buffer);
  const std::size_t at = buffer.size();
  buffer.resize(at + kHeaderSize);
  encode_header(h, buffer.data() + at);
  buffer.insert(buffer.end(), data.begin(), data.end());
}

void KcpEngine::emit_segment(std::uint32_t sn) {
  const SendSegment& seg = send_segment(sn);
  const std::size_t size = kHeaderSize + seg.h.len;
  std::uint8_t* slot = send_slot(sn);
  if (out_.size() + size > config_.mtu) emit(out_);
  if (out_.empty() && size + kHeaderSize > config_.mtu) {
    // Nothing else fits beside it: the segment is a datagram of its own, sent from its slot, its
    // header written in front of its payload. The bytes are those the datagram buffer would have
    // held.
    encode_header(seg.h, slot);
    (kept_output_ ? kept_output_ : output_)(std::span<const std::uint8_t>(slot, size));
    return;
  }
  append_segment(out_, seg.h, std::span<const std::uint8_t>(slot + kHeaderSize, seg.h.len));
}

void KcpEngine::flush(bool full) {
  if (!updated_) return;
  out_.clear();

  SegmentHeader control;
  control.conv = conv_;
  control.cmd = Command::kAck;
  control.wnd = window_unused();
  control.una = rcv_nxt_;

  // The una of every segment below acknowledges all that arrived in order, so of their acks only
  // the newest goes out, for the peer's round-trip measurement; acks of segments held beyond a gap
  // all go, since the peer counts them to resend the missing one early.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> newest_in_order;
  for (const auto& ack : acks_) {
    if (diff(ack.first, rcv_nxt_) < 0 &&
        (!newest_in_order || diff(ack.first, newest_in_order->first) > 0)) {
      newest_in_order = ack;
    }
  }
  if (newest_in_order) {
    control.sn = newest_in_order->first;
    control.ts = newest_in_order->second;
    append_segment(out_, control, {});
  }
  for (const auto& [sn, ts] : acks_) {
    if (diff(sn, rcv_nxt_) < 0) continue;
    control.sn = sn;
    control.ts = ts;
    append_segment(out_, control, {});
  }
  acks_.clear();
  control.sn = 0;
  control.ts = 0;

  // A peer that announced a zero window is asked again after one retransmission time-out, and
  // at that pace while the window stays shut: the announcement may be stale or forged, and the
  // peer's own news of a reopened window may be lost. A probe is one header; no back-off.
  if (rmt_wnd_ == 0) {
    const std::uint32_t wait = std::clamp(rx_rto_, config_.interval_ms, kProbeMaxWait);
    if (probe_wait_ == 0) {
      probe_wait_ = wait;
      ts_probe_ = current_ + wait;
    } else if (diff(current_, ts_probe_) >= 0) {
      probe_wait_ = wait;
      ts_probe_ = current_ + wait;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  // An idle link carries nothing whose missing acknowledgement would reveal a vanished peer: ask
  // a quiet peer for its window, whose answer (like any segment) proves it is still there.
  if (diff(current_, last_heard_) >= static_cast<std::int32_t>(idle_probe_ms_) &&
      diff(current_, ts_idle_probe_) >= static_cast<std::int32_t>(idle_probe_ms_)) {
    ts_idle_probe_ = current_;
    probe_ |= kAskSend;
  }
  if (probe_ & kAskSend) {
    control.cmd = Command::kWindowAsk;
    append_segment(out_, control, {});
  }
  if (probe_ & kAskTell) {
    control.cmd = Command::kWindowTell;
    append_segment(out_, control, {});
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(config_.send_window, rmt_wnd_);
  if (!config_.no_congestion_window) cwnd = std::min(cwnd_, cwnd);

  // Segments in flight before this flush have all been sent; those it moves out of the queue
  // have not.
  const std::uint32_t first_new = snd_nxt_;
  while (diff(snd_nxt_, snd_una_ + cwnd) < 0 && snd_nxt_ != snd_end_) {
    SendSegment& seg = send_segment(snd_nxt_++);
    seg.h.conv = conv_;
    seg.h.cmd = Command::kPush;
    seg.h.wnd = control.wnd;
    seg.h.ts = current_;
    seg.h.una = rcv_nxt_;
    seg.resend_ts = current_;
    seg.rto = rx_rto_;
    seg.fast_ack = 0;
    seg.xmit = 0;
    ++snd_in_flight_;
  }

  const std::uint32_t resent = config_.fast_resend > 0 ? config_.fast_resend : 0xffffffffu;
  const std::uint32_t rtomin = config_.nodelay ? 0 : (rx_rto_ >> 3);
  bool change = false;
  bool lost = false;

  // Between updates only new segments (all at the back, never sent) and fast resends are due.
  const std::uint32_t first = !full && !fast_resend_due_ ? first_new : snd_una_;
  fast_resend_due_ = false;
  for (std::uint32_t sn = first; sn != snd_nxt_; ++sn) {
    SendSegment& seg = send_segment(sn);
    if (seg.acked) continue;
    bool needsend = false;
    if (seg.xmit == 0) {
      needsend = true;
      ++seg.xmit;
      seg.first_ts = current_;
      seg.rto = rx_rto_;
      seg.resend_ts = current_ + seg.rto + rtomin;
    } else if (full && diff(current_, seg.resend_ts) >= 0) {
      needsend = true;
      ++seg.xmit;
      ++retransmissions_;
      if (!config_.nodelay) {
        seg.rto += std::max(seg.rto, rx_rto_);
      } else {
        seg.rto += seg.rto / 2;
      }
      seg.rto = std::min(seg.rto, kRtoMax);
      seg.resend_ts = current_ + seg.rto;
      lost = true;
    } else if (seg.fast_ack >= resent && seg.xmit <= kFastAckLimit) {
      needsend = true;
      ++seg.xmit;
      ++retransmissions_;
      seg.fast_ack = 0;
      seg.resend_ts = current_ + seg.rto;
      change = true;
    }
    if (needsend) {
      seg.h.ts = current_;
      seg.h.wnd = control.wnd;
      seg.h.una = rcv_nxt_;
      emit_segment(sn);
      if (seg.xmit >= config_.dead_link) dead_ = true;
    }
  }
  emit(out_);

  // The same bound whether data is in flight or the link is idle: the idle probes make a living
  // peer speak at least every idle_probe_ms_.
  if (diff(current_, last_heard_) >= config_.dead_link_timeout.count()) dead_ = true;

  if (change) {
    const std::uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace vqz_common::kcp
