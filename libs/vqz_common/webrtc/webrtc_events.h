#pragma once

// The handlers that turn a peer connection's events into the state of its WebRTC stream: the gate
// opens with the data channel and closes with the peer connection, the answering side adopts the
// one channel the offering side opened and refuses every other, local candidates are queued as
// their JSON texts, and a failed or closed peer connection leaves the session registry.
//
// The stack calls them on its own threads: they only set atomics and the gate, queue, or post to
// the WebRTC I/O runtime.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"

namespace vqz_common::webrtc {

class StreamEvents final : public WebRtcPeerObserver,
                           public std::enable_shared_from_this<StreamEvents> {
 public:
  // `executor` runs the registry's clean-up (the WebRTC I/O runtime's).
  StreamEvents(boost::asio::any_io_executor executor, std::shared_ptr<ConnectionGate> gate,
               bool offerer, std::shared_ptr<std::atomic<bool>> disconnected,
               runtime::ChannelSender<std::string> local_candidates);

  // The peer connection the events belong to (held weakly).
  void attach(std::weak_ptr<WebRtcPeer> peer);

  // local_candidate_handler: one JSON text per candidate, until gathering ends.
  void on_local_candidate(IceCandidate candidate) override;
  void on_gathering_complete() override;
  // peer_state_handler.
  void on_state(PeerConnectionState state) override;
  // incoming_channel_handler: the first ordered, fully reliable channel is adopted.
  bool on_incoming_channel(const IncomingChannel& channel) override;
  // bootstrap_open_handler (offering side) or accepted_open_handler (answering side).
  void on_channel_open() override;
  void on_channel_close() override {}

 private:
  // The candidate flow is cut: later candidates are dropped (noop_candidate_handler).
  void end_local_candidates();

  boost::asio::any_io_executor executor_;
  const bool offerer_;
  std::shared_ptr<std::atomic<bool>> disconnected_;
  std::atomic<bool> accepted_{false};

  std::mutex mutex_;
  std::weak_ptr<WebRtcPeer> peer_;
  GateWriter open_writer_;
  GateWriter state_writer_;
  runtime::ChannelSender<std::string> local_candidates_;
};

}  // namespace vqz_common::webrtc
