#pragma once

// WebRtcPeers for tests of what sits on them, alone or two joined back to back: what one sends
// the other receives, and a test scripts what the stack would do (open the channel, report
// states, refuse the detach, fail or stall a write at the n-th message, hand the reader raw
// messages) and looks at its closes (how many, on which thread).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/vqz_common/runtime/doorbell.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

class FakeWebRtcPeer final : public WebRtcPeer,
                             public std::enable_shared_from_this<FakeWebRtcPeer> {
 public:
  // Without an observer the stack's events go nowhere.
  explicit FakeWebRtcPeer(std::shared_ptr<WebRtcPeerObserver> observer = nullptr,
                          boost::asio::any_io_executor executor = boost::asio::system_executor(),
                          std::string sdp = "");

  // What this side sends arrives at `other`.
  void link(const std::shared_ptr<FakeWebRtcPeer>& other);

  boost::asio::awaitable<base::Result<std::string>> create_offer() override;
  boost::asio::awaitable<base::Result<std::string>> create_answer(std::string offer_sdp) override;
  boost::asio::awaitable<base::Result<void>> set_remote_answer(std::string answer_sdp) override;
  std::string local_description() const override;
  std::string remote_description() const override;
  base::Result<void> add_remote_candidate(const IceCandidate& candidate) override;
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override;
  boost::asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> message) override;
  std::uint64_t buffered_amount() const override { return 0; }
  base::Result<void> detach() override;
  void set_receive_limit(std::uint64_t bytes) override;
  CertificateCheck certificate_check() const override { return CertificateCheck::kMatched; }
  std::optional<bool> selected_pair_is_relay() const override;
  void close() override;

  // Scripted faults and events.
  void refuse_detach(std::string reason);
  // The message with this number (counted from 0 over the peer's life) fails, or never completes
  // until its send is cancelled.
  void fail_send_at(std::uint64_t index);
  void stall_send_at(std::uint64_t index);
  // Makes every send from now on wait until release_sends().
  void hold_sends();
  void release_sends();
  void set_selected_pair_is_relay(std::optional<bool> relay);
  // A message as if the other side had sent it.
  void inject(std::vector<std::uint8_t> message);
  // The stack's events on this side.
  void report_open();
  void report_state(PeerConnectionState state);
  void report_candidate(std::string attribute);
  void report_gathering_complete();
  bool report_incoming_channel(const IncomingChannel& channel);

  std::uint64_t sends() const;
  // Remote candidates handed to add_remote_candidate.
  std::uint64_t remote_candidates() const;
  int closes() const;
  std::uint64_t queued_bytes() const;
  // The highest count of unread bytes seen.
  std::uint64_t peak_queued_bytes() const;
  bool receive_overflowed() const;
  bool wait_closed(std::chrono::milliseconds limit) const;
  // The name of the thread the first close ran on.
  std::string closed_on_thread() const;
  // Ends this side's reads (what the other side's close does).
  void end_reads();

 private:
  std::shared_ptr<WebRtcPeerObserver> observer_;
  std::string sdp_;
  runtime::Doorbell inbound_bell_;
  runtime::Doorbell stall_bell_;
  runtime::Doorbell hold_bell_;

  mutable std::mutex mutex_;
  mutable std::condition_variable closed_changed_;
  std::weak_ptr<FakeWebRtcPeer> other_;
  std::string description_;
  std::string remote_description_;
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::uint64_t queued_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t receive_limit_ = std::numeric_limits<std::uint64_t>::max();
  bool overflowed_ = false;
  bool reads_ended_ = false;
  std::string refuse_detach_;
  std::uint64_t sends_ = 0;
  std::uint64_t remote_candidates_ = 0;
  std::uint64_t fail_at_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t stall_at_ = std::numeric_limits<std::uint64_t>::max();
  bool hold_ = false;
  std::optional<bool> relay_;
  int closes_ = 0;
  std::string closed_on_;
};

}  // namespace vqz_common::webrtc
