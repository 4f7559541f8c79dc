#pragma once

// A WebRtcPeer for tests of what sits on it: descriptions it is told to give, and a record of
// its close (when and on which thread).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

class FakeWebRtcPeer : public WebRtcPeer {
 public:
  boost::asio::awaitable<base::Result<std::string>> create_offer() override;
  boost::asio::awaitable<base::Result<std::string>> create_answer(std::string offer_sdp) override;
  boost::asio::awaitable<base::Result<void>> set_remote_answer(std::string answer_sdp) override;
  std::string local_description() const override;
  base::Result<void> add_remote_candidate(const IceCandidate& candidate) override;
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override;
  boost::asio::awaitable<base::Result<void>> send(std::span<const std::uint8_t> message) override;
  std::uint64_t buffered_amount() const override { return 0; }
  CertificateCheck certificate_check() const override { return CertificateCheck::kPending; }
  std::optional<bool> selected_pair_is_relay() const override { return std::nullopt; }
  void close() override;

  // The SDP that create_offer and create_answer give.
  void set_local_sdp(std::string sdp);
  bool wait_closed(std::chrono::milliseconds limit);
  // The name of the thread the first close ran on.
  std::string closed_on_thread() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable closed_changed_;
  std::string local_sdp_;
  std::string description_;
  int closes_ = 0;
  std::string closed_on_;
};

}  // namespace vqz_common::webrtc
