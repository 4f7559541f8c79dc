#pragma once

// The KCP reliable-UDP protocol as a pure state machine: datagrams in through input(), datagrams
// out through the output callback, time only through update(now). No sockets, no threads, no
// clock of its own, so a test can drive two engines over a simulated link with a fake clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "libs/vqz_common/kcp/kcp_segment.h"

namespace vqz_common::kcp {

struct KcpConfig {
  std::uint32_t mtu = 1200;          // largest datagram emitted, headers included
  std::uint32_t send_window = 1024;  // segments in flight
  std::uint32_t receive_window = 1024;
  bool nodelay = true;               // minimum RTO 30 ms instead of 100 ms, gentler RTO back-off
  std::uint32_t interval_ms = 10;    // flush period of update()
  std::uint32_t fast_resend = 2;     // resend a segment skipped by this many later acks; 0: never
  bool no_congestion_window = true;  // false: slow start and congestion window as TCP does
  bool stream = true;                // byte stream (true) or message boundaries (false)
  // A segment sent this many times without an acknowledgement means the peer is gone.
  std::uint32_t dead_link = 20;
  // So does this long a silence from the peer, whether data waits for its acknowledgement or the
  // link is idle (the RTO back-off alone would take minutes to reach dead_link).
  std::chrono::milliseconds dead_link_timeout{20000};
  // A peer quiet this long is asked for its window, and again at this interval while it stays
  // quiet: an idle link has nothing else in flight whose missing answer would show that the peer
  // is gone. At most an eighth of dead_link_timeout, so that a lost probe or two never kill a
  // living link; at least one update interval.
  std::chrono::milliseconds idle_probe_interval{1000};
  // Back-pressure: send() accepts no more once this many segments wait to be sent or acked.
  std::uint32_t max_send_queue = 2048;
};

// The parameters every session conversation uses; congestion control only when asked for.
KcpConfig session_config(bool congestion_control);

enum class InputResult {
  kOk,
  kTooShort,     // less than one header
  kWrongConv,    // a segment of another conversation
  kBadLength,    // a segment announces more payload than the datagram holds
  kBadCommand,   // not one of the four commands
  kBadFragment,  // a fragment index the receive window could never reassemble
};

class KcpEngine {
 public:
  using Output = std::function<void(std::span<const std::uint8_t>)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::uint32_t kRtoNoDelayMin = 30;
  static constexpr std::uint32_t kRtoMin = 100;
  static constexpr std::uint32_t kRtoDefault = 200;
  static constexpr std::uint32_t kRtoMax = 60000;

  KcpEngine(std::uint32_t conv, const KcpConfig& config, Output output);

  // Where a full segment goes that is sent as a datagram of its own from where the engine keeps
  // it: such a datagram stays valid until the next input() or flush, so the callback may keep
  // the span and send many of them together without copying them first. Without it (the
  // default) those go to the output as every other datagram, whose bytes are valid only during
  // the call.
  void set_kept_output(Output kept) { kept_output_ = std::move(kept); }

  std::uint32_t conv() const { return conv_; }
  // An accepting side learns the conversation from the peer's first segment.
  void set_conv(std::uint32_t conv) { conv_ = conv; }

  // Feeds one received datagram. A malformed segment stops the parse of that datagram; what came
  // before it stays applied. Never throws, whatever the bytes. What a well-formed segment may do
  // is bounded too, since nothing authenticates it: an ack measures the round trip only when it
  // names a segment still in flight and echoes the stamp of one of that segment's transmissions,
  // and one measurement moves the estimate at most to twice the current retransmission time-out
  // (so the time-out grows at most about fourfold per ack); a zero window is asked about again
  // after one time-out (at most a second), so a stale or forged one holds sending up no longer.
  InputResult input(std::span<const std::uint8_t> datagram);

  // Queues bytes for sending and returns how many were taken (fewer than offered, or 0, when the
  // send queue is full). In message mode a message is taken whole or not at all.
  std::size_t send(std::span<const std::uint8_t> data);
  // How many bytes send() would take now (stream mode).
  std::size_t send_capacity() const;

  // Stream mode: copies up to out.size() received bytes in order. Message mode: copies the next
  // whole message when it fits (see peek_size()). Returns the bytes copied.
  std::size_t recv(std::span<std::uint8_t> out);
  // Bytes ready to read (stream mode) or the size of the next complete message (message mode).
  std::optional<std::size_t> peek_size() const;
  bool readable() const;
  // Segments arrived ahead of one still missing: the receive side has a gap. Segments held only
  // because the reader's queue is full (the next one in order among them) are no gap.
  bool receive_gap() const { return !rcv_buf_.empty() && rcv_buf_.front().h.sn != rcv_nxt_; }

  // Stream mode: a reader's buffer for the input() calls that follow. Bytes that arrive next in
  // the stream while nothing waits for recv() are copied straight into it, whole segments only,
  // instead of being kept for recv(); take_read_target() tells how many and forgets the buffer.
  // The caller must hand those bytes to its reader before it calls recv().
  void set_read_target(std::span<std::uint8_t> target);
  std::size_t take_read_target();

  // Advances the engine's time; flushes when the interval has passed.
  void update(TimePoint now);
  // When update() should next be called (no later than one interval from now).
  TimePoint check(TimePoint now) const;
  // Sends pending acks, probes, new data and due retransmissions at once.
  void flush() { flush(true); }
  // A flush at `now` between two update() calls (after input or a send, without waiting for the
  // interval): acks, probes, new data and fast resends, but no time-out scan of the segments in
  // flight, which the next update() does. Does nothing before the first update().
  void flush_at(TimePoint now) {
    if (!updated_) return;
    current_ = to_ms(now);
    flush(false);
  }
  // Asks the peer to tell its window at the next flush; any answer proves the peer is there.
  void ask_window() { probe_ |= kAskSend; }

  bool dead() const { return dead_; }
  // Segments queued and not yet sent.
  std::size_t queued_send() const { return snd_end_ - snd_nxt_; }
  // The next flush has more to send than data: acks, a window ask or tell, a fast resend.
  bool control_due() const { return !acks_.empty() || probe_ != 0 || fast_resend_due_; }
  // Segments queued or in flight.
  std::size_t waiting_send() const { return (snd_end_ - snd_nxt_) + snd_in_flight_; }
  bool heard_from_peer() const { return heard_from_peer_; }
  std::uint32_t rto_ms() const { return rx_rto_; }
  std::uint32_t mss() const { return mss_; }
  std::uint64_t retransmissions() const { return retransmissions_; }

 private:
  // A received segment and its payload.
  struct Segment {
    SegmentHeader h;
    std::vector<std::uint8_t> data;
  };
  // A segment to send, queued or in flight; h.len is its payload's size. Its bytes lie in the
  // send ring's slot for its sequence number (see send_slot()).
  struct SendSegment {
    SegmentHeader h;
    std::uint32_t resend_ts;
    std::uint32_t rto;
    std::uint32_t fast_ack;
    std::uint32_t xmit;
    std::uint32_t first_ts;  // the first transmission; h.ts is the latest
    bool acked;              // acknowledged out of order, before the una passed it
  };

  static constexpr std::uint32_t kAskSend = 1;
  static constexpr std::uint32_t kAskTell = 2;
  static constexpr std::uint32_t kThreshInit = 2;
  static constexpr std::uint32_t kThreshMin = 2;
  static constexpr std::uint32_t kProbeMaxWait = 1000;  // zero-window probes, whatever the RTO
  static constexpr std::uint32_t kFastAckLimit = 5;

  static std::uint32_t to_ms(TimePoint t);
  std::uint16_t window_unused() const;
  std::optional<std::int32_t> rtt_sample(std::uint32_t sn, std::uint32_t ts) const;
  void update_rtt(std::int32_t rtt);
  void shrink_buf();
  void parse_ack(std::uint32_t sn);
  void parse_una(std::uint32_t una);
  void parse_fast_ack(std::uint32_t sn, std::uint32_t ts);
  void flush(bool full);
  void parse_data(Segment seg);
  bool deliver_direct(std::span<const std::uint8_t> payload);
  void move_ready_to_queue();
  void emit(std::vector<std::uint8_t>& buffer);
  std::vector<std::uint8_t> take_buffer();
  void reserve_send_ring();
  SendSegment& send_segment(std::uint32_t sn) { return snd_segs_[sn & (snd_cap_ - 1)]; }
  std::uint8_t* send_slot(std::uint32_t sn) {
    return snd_bytes_.get() + static_cast<std::size_t>(sn & (snd_cap_ - 1)) * config_.mtu;
  }
  void queue_send_segment(std::span<const std::uint8_t> payload, std::uint8_t frg);
  void release(SendSegment& seg);
  void emit_segment(std::uint32_t sn);
  void recycle(Segment& seg);
  void append_segment(std::vector<std::uint8_t>& buffer, const SegmentHeader& h,
                      std::span<const std::uint8_t> data);

  KcpConfig config_;
  Output output_;
  Output kept_output_;
  std::uint32_t conv_;
  std::uint32_t mss_;

  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = kThreshInit;
  std::int32_t rx_rttval_ = 0;
  std::int32_t rx_srtt_ = 0;
  std::uint32_t rx_rto_ = kRtoDefault;
  std::uint32_t rx_minrto_;
  std::uint32_t rmt_wnd_;
  std::uint32_t cwnd_ = 0;
  std::uint32_t incr_ = 0;
  std::uint32_t probe_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t ts_flush_ = 0;
  std::uint32_t ts_probe_ = 0;
  std::uint32_t probe_wait_ = 0;     // non-zero while a zero window is being probed
  std::uint32_t last_heard_ = 0;     // when the peer last sent a valid segment
  std::uint32_t ts_idle_probe_ = 0;  // when the last idle probe went out
  std::uint32_t idle_probe_ms_ = 0;
  bool updated_ = false;
  bool dead_ = false;
  bool heard_from_peer_ = false;
  bool fast_resend_due_ = false;  // some segment in flight reached the fast-resend count
  std::uint64_t retransmissions_ = 0;

  // The segments to send live in one ring indexed by sequence number: [snd_una_, snd_nxt_) in
  // flight (some perhaps acknowledged out of order), [snd_nxt_, snd_end_) queued and numbered in
  // advance, since they are sent in order. A slot holds a segment as it goes on the wire, header
  // then payload, mtu bytes, so that full segments of consecutive numbers lie back to back and a
  // run of them reaches the socket as one piece of memory, first sends and resends alike. The
  // ring holds a whole window in flight beside a full send queue, so a slot is never wanted by
  // two segments; it is allocated at the first send, its pages touched only as they are used.
  std::unique_ptr<SendSegment[]> snd_segs_;
  std::unique_ptr<std::uint8_t[]> snd_bytes_;
  std::uint32_t snd_cap_ = 0;  // slots, a power of two (sequence numbers wrap onto the ring)
  std::uint32_t snd_end_ = 0;
  std::uint32_t snd_in_flight_ = 0;  // segments in [snd_una_, snd_nxt_) not yet acknowledged
  std::deque<Segment> rcv_queue_;
  std::deque<Segment> rcv_buf_;
  std::size_t rcv_queue_offset_ = 0;     // bytes of rcv_queue_.front() already read (stream mode)
  std::span<std::uint8_t> read_target_;  // see set_read_target()
  std::size_t read_target_used_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // (sn, ts) to acknowledge
  std::vector<std::uint8_t> out_;
  // Payload buffers of delivered segments kept for new ones, so that a received segment's payload
  // needs no malloc: as many as the receive window may hold at once (no more than were in use
  // together at the busiest moment).
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t spare_limit_ = 0;
};

}  // namespace vqz_common::kcp
