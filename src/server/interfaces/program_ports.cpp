// The program's answers of the neighbours that are not built yet, and the web console's
// broadcast of this process.

#include <atomic>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/audio/playback.h"
#include "src/platform/linux/pulse_sources.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/interfaces/api_events.h"
#include "src/server/interfaces/audio_input.h"
#include "src/server/interfaces/audio_playback.h"
#include "src/server/interfaces/automation.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/interfaces/input.h"
#include "src/server/interfaces/not_built.h"
#include "src/server/interfaces/privacy_mode.h"
#include "src/server/interfaces/video.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server::interfaces {
namespace {

namespace asio = boost::asio;

class ProgramDisplays final : public Displays {
 public:
  std::vector<DisplayRect> current() override {
    log_not_built_once("Screen capture");
    return {};
  }
};

class ProgramVideo final : public Video {
 public:
  void frame_feedback(std::int32_t, std::int32_t, std::chrono::steady_clock::time_point) override {
    log_not_built_once("Video streaming");
  }
  std::uint32_t target_bitrate() override {
    log_not_built_once("Video streaming");
    return 0;
  }
  void connection_gone(std::int32_t) override { log_not_built_once("Video streaming"); }
  std::shared_ptr<service::Service> video_service_new(VideoSource, std::size_t) override {
    log_not_built_once("Video streaming");
    return nullptr;
  }
  std::size_t camera_count() override {
    log_not_built_once("Camera capture");
    return 0;
  }
  void hand_capture_request(const std::string&, CaptureRequest, CaptureReplySender) override {
    // The reply sender goes here: the worker sees its channel closed without an answer.
    log_not_built_once("Video streaming");
  }
  void set_image_quality(std::int32_t, const ImageQualityChoice&, std::int64_t) override {
    log_not_built_once("Video quality control");
  }
  void set_custom_fps(std::int32_t, std::uint32_t) override {
    log_not_built_once("Video quality control");
  }
  void set_auto_fps(std::int32_t, std::uint32_t) override {
    log_not_built_once("Video quality control");
  }
  void set_record(std::int32_t, bool) override { log_not_built_once("Video quality control"); }
  void probe_answered(std::int32_t, std::uint32_t) override {
    log_not_built_once("Video quality control");
  }
  void probe_overdue(std::int32_t, std::uint64_t) override {
    log_not_built_once("Video quality control");
  }
  void update_decoding(std::int32_t, const vqz::SupportedDecoding&) override {
    log_not_built_once("Video encoding");
  }
};

class ProgramInput final : public Input {
 public:
  void start_input_thread(InputReceiver input, OutboundSender outbound) override {
    log_not_built_once("Input injection");
    // The thread takes what the connection queues and drops it, so nothing piles up; it ends
    // with the connection's last input sender.
    try {
      std::thread([input = std::move(input), outbound = std::move(outbound)]() mutable {
        while (input.receive_blocking()) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the input receiver goes at once and the connection's sends are dropped.
    }
  }
  asio::awaitable<void> lock_screen() override {
    log_not_built_once("Screen lock");
    co_return;
  }
  void start_cursor_recorder() override { log_not_built_once("Cursor-position recorder"); }
  void stop_cursor_recorder() override { log_not_built_once("Cursor-position recorder"); }
  std::int32_t key_number(std::uint32_t) override {
    log_not_built_once("Keyboard mapping");
    return -1;
  }
};

class ProgramHostViews final : public HostViews {
 public:
  void close_file_transfers(std::int32_t, std::chrono::steady_clock::time_point) override {
    log_not_built_once("Host views");
  }
  void end_process_run(std::int32_t, std::chrono::system_clock::time_point) override {
    log_not_built_once("Host views");
  }
  void stop_window_views(std::int32_t) override { log_not_built_once("Host views"); }
  void start_cursor_highlight(bool) override { log_not_built_once("Cursor highlight"); }
  // Nothing is kept, so no event's record is built; the note is written once.
  bool keeps_activity(std::int32_t, bool) override {
    if (!activity_noted_.exchange(true, std::memory_order_relaxed)) {
      log_not_built_once("Activity log");
    }
    return false;
  }
  void log_activity(std::int32_t, const ActivityAction&) override {
    log_not_built_once("Activity log");
  }

 private:
  std::atomic<bool> activity_noted_{false};
};

class ProgramAutomation final : public Automation {
 public:
  void handle_request(const vqz::UiAutomationRequest&, const AutomationContext&) override {
    log_not_built_once("Window automation");
  }
  void connection_gone(std::int32_t) override { log_not_built_once("Window automation"); }
};

class ProgramAudioInput final : public AudioInput {
 public:
  void switch_to_default() override { audio_service::switch_audio_input(std::nullopt, true); }
  std::optional<std::string> default_source() override {
    return platform::linux::get_pulse_default_source();
  }
  void switch_input(std::optional<std::string> source, bool restore) override {
    audio_service::switch_audio_input(std::move(source), restore);
  }
};

class ProgramAudioPlayback final : public AudioPlayback {
 public:
  void start(PlaybackReceiver items) override {
    // The thread plays what the call sends (a format first, then frames); it ends with the
    // call's sender.
    try {
      std::thread([items = std::move(items)]() mutable {
        audio::Playback playback;
        while (auto item = items.receive_blocking()) {
          if (const auto* format = std::get_if<vqz::AudioFormat>(&*item)) {
            if (auto opened = playback.on_format(format->sample_rate, format->channels); !opened) {
              LOG_WARN("libquorvane::server::connection", "Failed to start audio playback: {}",
                       opened.error().message());
            }
          } else if (const auto* frame = std::get_if<vqz::AudioFrame>(&*item)) {
            playback.on_frame(frame->data.span());
          }
        }
        playback.finish();
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the receiver goes at once and the call's sends are dropped.
    }
  }
};

class ProgramPrivacyMode final : public PrivacyMode {
 public:
  bool supported() override {
    log_not_built_once("Privacy mode");
    return false;
  }
  bool on_and_owned_by(std::int32_t) override { return false; }
  base::Result<void> turn_off(std::int32_t) override {
    log_not_built_once("Privacy mode");
    return base::make_error("Privacy mode is not built in this program yet");
  }
};

class ProgramApiEvents final : public ApiEvents {
 public:
  std::shared_ptr<CloseListChannel> subscribe(const asio::any_io_executor& executor) override {
    return vqzs_http::api_events().subscribe(executor);
  }
};

}  // namespace

std::shared_ptr<Displays> program_displays() { return std::make_shared<ProgramDisplays>(); }
std::shared_ptr<Video> program_video() { return std::make_shared<ProgramVideo>(); }
std::shared_ptr<Input> program_input() { return std::make_shared<ProgramInput>(); }
std::shared_ptr<HostViews> program_host_views() { return std::make_shared<ProgramHostViews>(); }
std::shared_ptr<Automation> program_automation() { return std::make_shared<ProgramAutomation>(); }
std::shared_ptr<AudioInput> program_audio_input() { return std::make_shared<ProgramAudioInput>(); }
std::shared_ptr<AudioPlayback> program_audio_playback() {
  return std::make_shared<ProgramAudioPlayback>();
}
std::shared_ptr<PrivacyMode> program_privacy_mode() {
  return std::make_shared<ProgramPrivacyMode>();
}
std::shared_ptr<ApiEvents> program_api_events() { return std::make_shared<ProgramApiEvents>(); }

}  // namespace libquorvane::server::interfaces
