// The program's answers of the neighbours of the controlling side that are not built yet: each
// logs "<facility> is not built in this program yet" once and gives the least harmful answer.

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "libs/vqz_common/log/log.h"
#include "src/audio/playback.h"
#include "src/client/ports/audio.h"
#include "src/client/ports/clipboard.h"
#include "src/client/ports/not_built.h"
#include "src/client/ports/session_ui.h"
#include "src/client/ports/transfer_jobs.h"
#include "src/client/ports/webrtc.h"
#include "src/platform/linux/pulse_sources.h"

namespace libquorvane::client::ports {
namespace {

constexpr std::string_view kWindow = "Session window";
constexpr std::string_view kClipboard = "Clipboard";
constexpr std::string_view kAudio = "Audio";
constexpr std::string_view kFileTransfer = "File transfer";
constexpr std::string_view kWebRtc = "WebRTC transport";

class ProgramSessionUi final : public SessionUi {
 public:
  void call(std::string_view, const nlohmann::json&) override { log_not_built_once(kWindow); }
  void msgbox(std::string_view, std::string_view, std::string_view, std::string_view) override {
    log_not_built_once(kWindow);
  }
  // Nobody can answer a prompt: the error is final.
  bool login_prompt(std::string_view) override {
    log_not_built_once(kWindow);
    return false;
  }
};

class ProgramClipboard final : public Clipboard {
 public:
  void write_local(std::vector<vqz::Clipboard>) override { log_not_built_once(kClipboard); }
  std::uint64_t generation() override { return 0; }
  boost::asio::awaitable<base::Result<void>> wait_listener_ready(
      std::chrono::milliseconds) override {
    log_not_built_once(kClipboard);
    co_return base::make_error("Clipboard listener has not started");
  }
  base::Result<void> subscribe(std::string,
                               vqz_common::runtime::ChannelSender<ClipboardChange>) override {
    log_not_built_once(kClipboard);
    return base::make_error("Clipboard listener has not started");
  }
  void unsubscribe(std::string_view) override {}
  std::optional<vqz::Message> read_local() override {
    log_not_built_once(kClipboard);
    return std::nullopt;
  }
};

class ProgramAudio final : public Audio {
 public:
  // The peer's sound: a format opens the output, frames play through the bounded buffer.
  void play_format(const vqz::AudioFormat& format) override {
    std::lock_guard lock(mutex_);
    if (auto opened = playback_.on_format(format.sample_rate, format.channels); !opened) {
      LOG_WARN("libquorvane::client", "Failed to start audio playback: {}",
               opened.error().message());
    }
  }
  void play_frame(const vqz::AudioFrame& frame) override {
    std::lock_guard lock(mutex_);
    playback_.on_frame(frame.data.span());
  }
  std::optional<std::string> default_source() override {
    return platform::linux::get_pulse_default_source();
  }
  void switch_input(std::optional<std::string>) override { log_not_built_once(kAudio); }
  // The sender goes at once: the subscriber sees its channel closed and waits for its stop.
  std::uint64_t subscribe(vqz_common::runtime::ChannelSender<AudioMessage>) override {
    log_not_built_once(kAudio);
    return 0;
  }
  void unsubscribe(std::uint64_t) override {}

 private:
  std::mutex mutex_;
  audio::Playback playback_;
};

class ProgramTransferEngine final : public TransferEngine {
 public:
  base::Result<std::unique_ptr<TransferJob>> new_read(TransferJobOrder) override {
    return not_built();
  }
  base::Result<std::unique_ptr<TransferJob>> new_write(TransferJobOrder) override {
    return not_built();
  }
  base::Result<std::vector<vqz::FileEntry>> list_all(std::string_view, bool) override {
    log_not_built_once(kFileTransfer);
    return base::make_error(std::string(kFileTransfer) + " is not built in this program yet");
  }
  boost::asio::awaitable<void> handle_read_jobs(TransferJobs&,
                                                vqz_common::transport::FramedStream&) override {
    co_return;
  }
  void handle_empty_dirs(const vqz::ReadEmptyDirsResponse&) override {
    log_not_built_once(kFileTransfer);
  }

 private:
  static base::Result<std::unique_ptr<TransferJob>> not_built() {
    log_not_built_once(kFileTransfer);
    return base::make_error(std::string(kFileTransfer) + " is not built in this program yet");
  }
};

class ProgramWebRtc final : public WebRtc {
 public:
  boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> setup(
      std::chrono::milliseconds, bool) override {
    log_not_built_once(kWebRtc);
    co_return base::make_error(std::string(kWebRtcNotAvailable));
  }
  boost::asio::awaitable<base::Result<WebRtcConnection>> connect(
      std::unique_ptr<WebRtcOffer>, std::chrono::milliseconds) override {
    log_not_built_once(kWebRtc);
    co_return base::make_error(std::string(kWebRtcNotAvailable));
  }
  base::Result<void> add_candidate(vqz_common::transport::FramedStream&,
                                   std::string_view) override {
    log_not_built_once(kWebRtc);
    return base::make_error(std::string(kWebRtcNotAvailable));
  }
  boost::asio::awaitable<base::Result<void>> after_handshake(
      vqz_common::transport::FramedStream&) override {
    log_not_built_once(kWebRtc);
    co_return base::make_error(std::string(kWebRtcNotAvailable));
  }
};

}  // namespace

std::shared_ptr<SessionUi> program_session_ui() { return std::make_shared<ProgramSessionUi>(); }
std::shared_ptr<Clipboard> program_clipboard() { return std::make_shared<ProgramClipboard>(); }
std::shared_ptr<Audio> program_audio() { return std::make_shared<ProgramAudio>(); }
std::shared_ptr<TransferEngine> program_transfer_engine() {
  return std::make_shared<ProgramTransferEngine>();
}
std::shared_ptr<WebRtc> program_webrtc() { return std::make_shared<ProgramWebRtc>(); }

}  // namespace libquorvane::client::ports
