// The program's answers of the neighbours that are not built yet, its audio input and playback,
// and the web console's broadcast of this process.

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

namespace asio = boost::asio;

std::vector<DisplayRect> ProgramDisplays::current() {
  log_not_built_once("Screen capture");
  return {};
}

void ProgramVideo::frame_feedback(std::int32_t, std::int32_t,
                                  std::chrono::steady_clock::time_point) {
  log_not_built_once("Video streaming");
}
std::uint32_t ProgramVideo::target_bitrate() {
  log_not_built_once("Video streaming");
  return 0;
}
void ProgramVideo::connection_gone(std::int32_t) { log_not_built_once("Video streaming"); }
std::shared_ptr<service::Service> ProgramVideo::video_service_new(VideoSource, std::size_t) {
  log_not_built_once("Video streaming");
  return nullptr;
}
std::size_t ProgramVideo::camera_count() {
  log_not_built_once("Camera capture");
  return 0;
}
void ProgramVideo::hand_capture_request(const std::string&, CaptureRequest, CaptureReplySender) {
  // The reply sender goes here: the worker sees its channel closed without an answer.
  log_not_built_once("Video streaming");
}
void ProgramVideo::set_image_quality(std::int32_t, const ImageQualityChoice&, std::int64_t) {
  log_not_built_once("Video quality control");
}
void ProgramVideo::set_custom_fps(std::int32_t, std::uint32_t) {
  log_not_built_once("Video quality control");
}
void ProgramVideo::set_auto_fps(std::int32_t, std::uint32_t) {
  log_not_built_once("Video quality control");
}
void ProgramVideo::set_record(std::int32_t, bool) { log_not_built_once("Video quality control"); }
void ProgramVideo::probe_answered(std::int32_t, std::uint32_t) {
  log_not_built_once("Video quality control");
}
void ProgramVideo::probe_overdue(std::int32_t, std::uint64_t) {
  log_not_built_once("Video quality control");
}
void ProgramVideo::update_decoding(std::int32_t, const vqz::SupportedDecoding&) {
  log_not_built_once("Video encoding");
}

void ProgramInput::start_input_thread(InputReceiver input, OutboundSender outbound) {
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
asio::awaitable<void> ProgramInput::lock_screen() {
  log_not_built_once("Screen lock");
  co_return;
}
void ProgramInput::start_cursor_recorder() { log_not_built_once("Cursor-position recorder"); }
void ProgramInput::stop_cursor_recorder() { log_not_built_once("Cursor-position recorder"); }
std::int32_t ProgramInput::key_number(std::uint32_t) {
  log_not_built_once("Keyboard mapping");
  return -1;
}

void ProgramHostViews::close_file_transfers(std::int32_t, std::chrono::steady_clock::time_point) {
  log_not_built_once("Host views");
}
void ProgramHostViews::end_process_run(std::int32_t, std::chrono::system_clock::time_point) {
  log_not_built_once("Host views");
}
void ProgramHostViews::stop_window_views(std::int32_t) { log_not_built_once("Host views"); }
// Nothing is kept, so no event's record is built; the note is written once.
bool ProgramHostViews::keeps_activity(std::int32_t, bool) {
  if (!activity_noted_.exchange(true, std::memory_order_relaxed)) {
    log_not_built_once("Activity log");
  }
  return false;
}
void ProgramHostViews::log_activity(std::int32_t, const ActivityAction&) {
  log_not_built_once("Activity log");
}

std::optional<std::string> ProgramAudioInput::default_source() {
  // The capture channel matches the source by its description.
  return platform::linux::get_pulse_default_source().transform(
      [](const platform::linux::PulseSource& source) { return source.second; });
}
void ProgramAudioInput::switch_input(std::optional<std::string> source, bool restore) {
  record_.switch_audio_input(std::move(source), restore);
}

namespace {
std::atomic<int> playback_threads{0};
}  // namespace

int ProgramAudioPlayback::running() { return playback_threads.load(); }

void ProgramAudioPlayback::start(PlaybackReceiver items) {
  if (playback_threads.fetch_add(1) >= kMaxThreads) {
    playback_threads.fetch_sub(1);
    LOG_DEBUG("libquorvane::server::connection",
              "{} audio playbacks are running: the peer's new format is not played", kMaxThreads);
    return;
  }
  // The thread plays what the call sends (a format first, then frames); it ends with the
  // call's sender.
  try {
    std::thread([items = std::move(items)]() mutable {
      struct Counted {
        ~Counted() { playback_threads.fetch_sub(1); }
      } counted;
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
    playback_threads.fetch_sub(1);
  }
}

ProgramPrivacyMode::ProgramPrivacyMode() : registry_(privacy_mode::process_privacy_mode()) {}

bool ProgramPrivacyMode::supported() { return registry_.is_privacy_mode_supported(); }
bool ProgramPrivacyMode::on_and_owned_by(std::int32_t conn_id) {
  const auto holder = registry_.privacy_mode_conn_id();
  return holder && *holder != 0 && *holder == conn_id;
}
base::Result<void> ProgramPrivacyMode::turn_off(std::int32_t conn_id) {
  auto off = registry_.turn_off_privacy_mode(conn_id, std::nullopt);
  // No implementation: the same text the peer reads for a turn-off that cannot be done here.
  if (!off) return base::make_error("Not supported");
  return *off;
}
std::string ProgramPrivacyMode::impl_key() {
  return registry_.get_privacy_mode_impl().value_or("");
}

std::shared_ptr<CloseListChannel> ProgramApiEvents::subscribe(
    const asio::any_io_executor& executor) {
  return events_.subscribe(executor);
}

}  // namespace libquorvane::server::interfaces
