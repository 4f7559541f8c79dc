#pragma once

// The answers of the controlling side's neighbours on this desktop: the process's clipboard and
// sound output, and the facilities that are not built yet (the session window, WebRTC), each of
// which logs "<facility> is not built in this program yet" once and gives the least harmful
// answer. The composition root builds one of each and hands them to the sessions.

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/audio/playback.h"
#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/interfaces/webrtc.h"
#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"
#include "src/clipboard/clipboard_writer.h"

namespace libquorvane::client::interfaces {

// The session window, not built yet: page calls and boxes are dropped; a login error is final.
class NoSessionUi final : public SessionUi {
 public:
  void call(std::string_view name, const nlohmann::json& args) override;
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override;
  bool login_prompt(std::string_view error) override;
};

// The process's clipboard (src/clipboard): writes on its one writer thread, the listener's
// changes forwarded to the subscriber by a thread of the subscription. The three objects outlive
// this one.
class DesktopClipboard final : public Clipboard {
 public:
  DesktopClipboard(clipboard::ClipboardAccess& access, clipboard::ClipboardListener& listener,
                   clipboard::ClipboardWriter& writer);
  ~DesktopClipboard() override;
  void write_local(std::vector<vqz::Clipboard> contents) override;
  std::uint64_t generation() override;
  boost::asio::awaitable<base::Result<void>> wait_listener_ready(
      std::chrono::milliseconds limit) override;
  base::Result<void> subscribe(
      std::string name, vqz_common::runtime::ChannelSender<ClipboardChange> changes) override;
  void unsubscribe(std::string_view name) override;
  std::optional<vqz::Message> read_local(bool include_own) override;

 private:
  clipboard::ClipboardAccess& access_;
  clipboard::ClipboardListener& listener_;
  clipboard::ClipboardWriter& writer_;
  // The listener's events are only received blocking: this executor never runs.
  boost::asio::io_context unused_;
  std::mutex mutex_;
  std::map<std::string, std::thread, std::less<>> forwarders_;
  std::mutex read_mutex_;
  std::unique_ptr<clipboard::ClipboardContext> context_;
};

// The peer's sound on the local output. The voice call's input needs the audio service, which
// only the composition root may reach (its `ClientAudio` plays through this one): here there is
// no switch of input, and a subscription never receives.
class DesktopAudio final : public Audio {
 public:
  void play_format(const vqz::AudioFormat& format) override;
  void play_frame(const vqz::AudioFrame& frame) override;
  std::optional<std::string> default_source() override;
  void switch_input(std::optional<std::string> name) override;
  // The sender goes at once: the subscriber sees its channel closed and waits for its stop.
  std::uint64_t subscribe(vqz_common::runtime::ChannelSender<AudioMessage> sender) override;
  void unsubscribe(std::uint64_t id) override;

 private:
  std::mutex mutex_;
  audio::Playback playback_;
};

// Not built yet: every operation fails with "WebRTC transport is not available".
class NoWebRtc final : public WebRtc {
 public:
  boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> setup(
      std::chrono::milliseconds limit, bool turn_only) override;
  boost::asio::awaitable<base::Result<WebRtcConnection>> connect(
      std::unique_ptr<WebRtcOffer> offer, std::chrono::milliseconds limit) override;
  base::Result<void> add_candidate(vqz_common::transport::FramedStream& peer,
                                   std::string_view candidate) override;
  boost::asio::awaitable<base::Result<void>> after_handshake(
      vqz_common::transport::FramedStream& peer) override;
};

}  // namespace libquorvane::client::interfaces
