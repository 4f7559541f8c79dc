#include "src/client/interfaces/program_webrtc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>

#include "libs/vqz_common/webrtc/signalling.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace libquorvane::client::interfaces {
namespace {

namespace wr = vqz_common::webrtc;

class Offer final : public WebRtcOffer {
 public:
  explicit Offer(wr::WebRtcStream stream) : stream_(std::move(stream)) {}
  // A stream nobody took into use goes with its peer connection.
  ~Offer() override {
    if (stream_) wr::spawn_peer_close(stream_->peer_connection);
  }

  std::string sdp() const override {
    return stream_ && stream_->local_endpoint ? *stream_->local_endpoint : std::string();
  }
  std::string session_key() const override { return stream_ ? stream_->session_key : ""; }

  // The description is set by the stack's own threads; the connect waits for it here, briefly,
  // as it would for any signalling step.
  base::Result<void> set_remote_answer(std::string_view endpoint) override {
    if (!stream_) return base::make_error(std::string(kWebRtcNotAvailable));
    auto runtime = wr::webrtc_io_executor();
    if (!runtime) return base::make_error(wr::kRuntimeUnavailable);
    auto peer = stream_->peer_connection;
    try {
      return boost::asio::co_spawn(*runtime, wr::set_remote_endpoint(*peer, std::string(endpoint)),
                                   boost::asio::use_future)
          .get();
    } catch (const std::exception& e) {
      return base::make_error(e.what());
    }
  }
  base::Result<void> add_remote_candidate(std::string_view candidate) override {
    if (!stream_) return base::make_error(std::string(kWebRtcNotAvailable));
    return wr::webrtc_signal_handler(*stream_->peer_connection, candidate);
  }

  vqz_common::runtime::ChannelReceiver<std::string> take_local_candidates() override {
    if (!stream_ || !stream_->local_candidates) return {};
    // Nobody else reads an offer's candidates: the lock is free unless they were taken already.
    auto guard = stream_->local_candidates->lock.try_lock();
    if (!guard.owns_lock()) return {};
    return std::exchange(stream_->local_candidates->queue, {});
  }
  // Holds the peer connection weakly: a sink the bridge keeps must not keep a closed peer alive.
  std::function<base::Result<void>(std::string_view)> remote_candidate_sink() override {
    if (!stream_) return {};
    return [peer = std::weak_ptr<wr::WebRtcPeer>(stream_->peer_connection)](
               std::string_view candidate) -> base::Result<void> {
      auto alive = peer.lock();
      if (!alive) return base::make_error(std::string(kWebRtcNotAvailable));
      return wr::webrtc_signal_handler(*alive, candidate);
    };
  }

  std::optional<wr::WebRtcStream> take() { return std::exchange(stream_, std::nullopt); }

 private:
  std::optional<wr::WebRtcStream> stream_;
};

class ProgramWebRtc final : public WebRtc {
 public:
  boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> setup(
      std::chrono::milliseconds timeout, bool turn_only) override {
    auto stream = co_await wr::webrtc_setup_handoff("", static_cast<std::uint64_t>(timeout.count()),
                                                    turn_only);
    if (!stream) co_return std::unexpected(stream.error());
    co_return std::make_unique<Offer>(std::move(*stream));
  }

  boost::asio::awaitable<base::Result<WebRtcConnection>> connect(
      std::unique_ptr<WebRtcOffer> offer, std::chrono::milliseconds timeout) override {
    auto* ours = dynamic_cast<Offer*>(offer.get());
    if (!ours) co_return base::make_error(std::string(kWebRtcNotAvailable));
    auto stream = ours->take();
    if (!stream) co_return base::make_error(std::string(kWebRtcNotAvailable));
    auto connected =
        co_await wr::wait_webrtc_connected(*stream, static_cast<std::uint64_t>(timeout.count()));
    if (!connected) {
      wr::spawn_peer_close(stream->peer_connection);
      co_return std::unexpected(connected.error());
    }
    std::string label = wr::webrtc_connection_label(*stream);
    co_return WebRtcConnection{wr::make_webrtc_framed_stream(std::move(*stream)), std::move(label)};
  }

  base::Result<void> add_candidate(vqz_common::transport::FramedStream& stream,
                                   std::string_view candidate) override {
    auto* webrtc = stream.get_if<wr::WebRtcTransport>();
    if (!webrtc) return base::make_error(std::string(kWebRtcNotAvailable));
    return wr::webrtc_signal_handler(*webrtc->stream().peer_connection, candidate);
  }

  // The offering stream takes messages of any size from the start: nothing to change.
  boost::asio::awaitable<base::Result<void>> after_handshake(
      vqz_common::transport::FramedStream&) override {
    co_return base::Result<void>{};
  }
};

}  // namespace

std::shared_ptr<WebRtc> make_program_webrtc() { return std::make_shared<ProgramWebRtc>(); }

}  // namespace libquorvane::client::interfaces
