#pragma once

// The WebRTC data-channel transport as the connect sequence uses it: prepare an offer, take the
// peer's answer and candidates, wait for the data channel.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::client::interfaces {

// The error text of every WebRTC operation in a program without the transport.
inline constexpr std::string_view kWebRtcNotAvailable = "WebRTC transport is not available";

// A prepared peer connection: its offer and its signalling key, waiting for the peer's answer.
class WebRtcOffer {
 public:
  virtual ~WebRtcOffer() = default;
  virtual std::string sdp() const = 0;
  virtual std::string session_key() const = 0;
  virtual base::Result<void> set_remote_answer(std::string_view sdp) = 0;
  virtual base::Result<void> add_remote_candidate(std::string_view candidate) = 0;
  // This side's candidates, one RTCIceCandidateInit JSON text each as the stack gathers them,
  // until gathering ends. Handed out once: a second call gets an empty receiver.
  virtual vqz_common::runtime::ChannelReceiver<std::string> take_local_candidates() = 0;
  // Adds remote candidates to this offer's peer connection for as long as that lives, also
  // after the offer went to connect(): the peer's candidates keep coming while the channel opens.
  virtual std::function<base::Result<void>(std::string_view)> remote_candidate_sink() = 0;
};

// A connected data channel: its framed stream, labelled "WebRTC" or, over a TURN relay,
// "WebRTC+Relay".
struct WebRtcConnection {
  vqz_common::transport::FramedStream stream;
  std::string label;
};

class WebRtc {
 public:
  virtual ~WebRtc() = default;
  // Prepares a peer connection with its offer within `timeout`; `turn_only` allows relayed
  // candidates only.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> setup(
      std::chrono::milliseconds timeout, bool turn_only) = 0;
  // Waits for the data channel of a prepared connection.
  virtual boost::asio::awaitable<base::Result<WebRtcConnection>> connect(
      std::unique_ptr<WebRtcOffer> offer, std::chrono::milliseconds timeout) = 0;
  // Adds one remote candidate to a connected stream's peer connection.
  virtual base::Result<void> add_candidate(vqz_common::transport::FramedStream& stream,
                                           std::string_view candidate) = 0;
  // Runs on a WebRTC winner after its secure handshake.
  virtual boost::asio::awaitable<base::Result<void>> after_handshake(
      vqz_common::transport::FramedStream& stream) = 0;
};

}  // namespace libquorvane::client::interfaces
