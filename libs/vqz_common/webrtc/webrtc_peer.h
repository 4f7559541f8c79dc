#pragma once

// One peer connection with one data channel, as the WebRTC stream sees it: the descriptions
// and candidates it signals, the channel's events, detached reads and writes, and what the
// stack never checks by itself (the remote certificate against the remote description). The
// stream and the registry sit on this interface; the GStreamer peer in gst/ implements it and
// tests use a fake.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::webrtc {

// The peer connection's states, with the texts the stack prints for them.
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view peer_connection_state_text(PeerConnectionState state);

// The remote DTLS certificate held against the fingerprint of the remote description. Until
// it is `kMatched` the channel is not reported open and no message is delivered.
enum class CertificateCheck { kPending, kMatched, kMismatched };

// One "candidate:" attribute line (no "a=" prefix) and the media line it belongs to.
struct IceCandidate {
  std::string candidate;
  std::uint32_t mline_index = 0;
};

// What an answering peer learns of a channel the other side opened.
struct IncomingChannel {
  std::string label;
  bool ordered = true;
  // -1: no limit.
  int max_retransmits = -1;
  int max_packet_lifetime = -1;
};

struct TurnServer {
  // "turn:host:port" (optionally "?transport=udp|tcp") or "turns:host:port".
  std::string url;
  std::string username;
  std::string credential;
};

struct WebRtcPeerConfig {
  // The offering side opens the "bootstrap" channel; the answering side adopts one.
  bool offerer = true;
  // ICE transport policy relay: only TURN candidates are used.
  bool relay_only = false;
  // "stun:host:port" URLs; the ICE agent takes one server, the first.
  std::vector<std::string> stun_urls;
  std::vector<TurnServer> turn_servers;
  // How often a connectivity check is sent on a pair before it fails (0: the stack's default).
  unsigned max_binding_requests = 0;
};

// The stages a connection passes through below the data channel, in the order they finish.
enum class TransportStep {
  kIceConnected,   // a candidate pair was selected
  kDtlsConnected,  // the DTLS handshake finished (the certificate check follows)
  kSctpConnected,  // the SCTP association is up (the channel opens over it)
};

// Called on the stack's threads. An observer only sets atomics, queues or posts: it never
// blocks and never calls back into the peer.
class WebRtcPeerObserver {
 public:
  virtual ~WebRtcPeerObserver() = default;
  virtual void on_local_candidate(IceCandidate candidate) = 0;
  // No more local candidates follow.
  virtual void on_gathering_complete() = 0;
  virtual void on_state(PeerConnectionState state) = 0;
  // Whether to adopt `channel`, one the other side opened (asked on either side: the offering
  // side adopts none). A refused channel is closed once it opens.
  virtual bool on_incoming_channel(const IncomingChannel& channel) = 0;
  // The channel is open and the remote certificate matched the remote description.
  virtual void on_channel_open() = 0;
  // The channel ended (closed by either side or with the peer connection).
  virtual void on_channel_close() = 0;
  // Each step once, as the stack reaches it; only measurements look at them.
  virtual void on_transport_step(TransportStep step) { (void)step; }
};

// Every operation may be called from any thread; `close` runs on the WebRTC I/O runtime.
class WebRtcPeer {
 public:
  virtual ~WebRtcPeer() = default;

  // Offering side: creates the offer and sets it as the local description; returns its SDP.
  virtual boost::asio::awaitable<base::Result<std::string>> create_offer() = 0;
  // Answering side: sets `offer_sdp` as the remote description, creates the answer and sets
  // it as the local description; returns its SDP.
  virtual boost::asio::awaitable<base::Result<std::string>> create_answer(
      std::string offer_sdp) = 0;
  // Offering side: sets the peer's answer as the remote description.
  virtual boost::asio::awaitable<base::Result<void>> set_remote_answer(std::string answer_sdp) = 0;
  // The local description's SDP as set (empty before).
  virtual std::string local_description() const = 0;
  // The remote description's SDP as set (empty before).
  virtual std::string remote_description() const = 0;

  // A remote candidate; fails without a remote description and for an attribute that does not
  // parse. A candidate naming a multicast-DNS host (".local") is dropped: Ok, nothing added.
  virtual base::Result<void> add_remote_candidate(const IceCandidate& candidate) = 0;

  // One message of the channel, or nullopt at its end. Waits while nothing is queued, and
  // until the remote certificate matched.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() = 0;
  // Sends one message; waits first while the channel holds more than about 1 MiB unsent.
  virtual boost::asio::awaitable<base::Result<void>> send(
      std::span<const std::uint8_t> message) = 0;
  // Bytes handed to the channel and not yet sent.
  virtual std::uint64_t buffered_amount() const = 0;

  // Whether the channel may be read and written as whole messages (the detached view). A peer
  // whose channel cannot be detached refuses with its reason.
  virtual base::Result<void> detach() { return {}; }
  // Bytes that may wait unread in the receive queue. Past them the peer ends the channel with a
  // logged error instead of growing: a reader that stalls never makes the process grow.
  virtual void set_receive_limit(std::uint64_t bytes) { (void)bytes; }

  virtual CertificateCheck certificate_check() const = 0;
  // Whether the selected candidate pair runs over a relay; nullopt while none is selected.
  virtual std::optional<bool> selected_pair_is_relay() const = 0;

  // Ends the peer connection and waits for the stack (call it on the WebRTC I/O runtime, see
  // spawn_peer_close). Reports "closed", ends reads and fails writes. Idempotent.
  virtual void close() = 0;
};

}  // namespace vqz_common::webrtc
