#include "src/server/video_service/video_service.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "libs/base/freed_memory.h"
#include "libs/pixora/src/common/convert.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/video_service/video_screenshot.h"

namespace libquorvane::server::video_service {
namespace {

namespace asio = boost::asio;
namespace pc = pixora::common;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = kVideoServiceTarget;

base::Result<void> switch_result() { return std::unexpected(service::switch_marker()); }

std::uint32_t saturate_u32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Held for the whole run: the quality controller knows the service while it runs, and the
// display's record of last receivers goes with it.
class RunGuard {
 public:
  RunGuard(const VideoServiceDeps& deps, std::string name, std::size_t index)
      : deps_(deps), name_(std::move(name)), index_(index) {
    LOG_INFO(kTarget, "new video service: {}", name_);
    deps_.qos->lock().qos_add_display(name_);
  }
  ~RunGuard() {
    LOG_INFO(kTarget, "stop video service: {}", name_);
    deps_.qos->lock().qos_remove_display(name_);
    deps_.registry->remove_display_connections(index_);
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  const VideoServiceDeps& deps_;
  std::string name_;
  std::size_t index_;
};

// The capture use of the run, given back exactly once whichever way the run ends.
class CaptureUse {
 public:
  explicit CaptureUse(const VideoServiceDeps& deps) : deps_(deps) {
    if (deps_.wayland) deps_.wayland->add_use();
  }
  ~CaptureUse() {
    if (deps_.wayland) deps_.wayland->release_use();
  }
  CaptureUse(const CaptureUse&) = delete;
  CaptureUse& operator=(const CaptureUse&) = delete;

 private:
  const VideoServiceDeps& deps_;
};

// Forwards to the capturer of the shared Wayland capture table's record.
class SharedCapturer final : public pc::Capturer {
 public:
  explicit SharedCapturer(std::shared_ptr<pc::Capturer> inner) : inner_(std::move(inner)) {}
  base::Result<pc::Frame> frame(std::chrono::nanoseconds timeout) override {
    if (!inner_) return base::make_error("no capturer in the Wayland capture table");
    return inner_->frame(timeout);
  }

 private:
  std::shared_ptr<pc::Capturer> inner_;
};

struct Source {
  CapturerInfo info;
  std::unique_ptr<pc::Capturer> capturer;
};

std::int32_t privacy_owner(const VideoServiceDeps& deps) { return deps.host->privacy_owner(); }

void log_source(std::string_view kind, const VideoServiceDeps& deps, const CapturerInfo& info,
                const std::string& name) {
  const CpuCounts cpus = deps.cpu_counts ? deps.cpu_counts() : CpuCounts{};
  LOG_DEBUG(kTarget,
            "#{}={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}", kind,
            info.ndisplay, info.current, info.x, info.y, info.width, info.height, cpus.physical,
            cpus.logical, name);
}

base::Result<Source> camera_source(const VideoService& video, const VideoServiceDeps& deps) {
  const std::vector<vqz::DisplayInfo> cameras =
      deps.cameras ? deps.cameras->camera_list() : std::vector<vqz::DisplayInfo>{};
  if (video.index >= cameras.size()) {
    return base::make_error(
        fmt::format("Failed to get camera {}, cameras len: {}", video.index, cameras.size()));
  }
  if (!deps.cameras) return base::make_error("Camera capture is not available");
  auto capturer = deps.cameras->camera_open(video.index);
  if (!capturer) return std::unexpected(capturer.error());
  const vqz::DisplayInfo& camera = cameras[video.index];
  Source source;
  source.info.x = camera.x;
  source.info.y = camera.y;
  source.info.width = static_cast<std::uint32_t>(std::max(0, camera.width));
  source.info.height = static_cast<std::uint32_t>(std::max(0, camera.height));
  source.info.ndisplay = cameras.size();
  source.info.current = video.index;
  source.info.privacy_mode_id = source.info.capturer_privacy_mode_id = privacy_owner(deps);
  source.capturer = std::move(*capturer);
  log_source("cameras", deps, source.info, camera.name);
  return source;
}

base::Result<Source> x11_source(const VideoService& video, const VideoServiceDeps& deps) {
  auto displays = deps.displays->display_list_all();
  if (!displays) return std::unexpected(displays.error());
  const std::size_t count = displays->size();
  if (video.index >= count) {
    return base::make_error(
        fmt::format("Failed to get display {}, displays len: {}", video.index, count));
  }
  pc::Display display = std::move((*displays)[video.index]);
  if (auto failure = deps.displays->mit_shm_failure(display)) {
    LOG_WARN(kTarget, "MIT-SHM extension not working properly on select X11 server: {}", *failure);
  }
  Source source;
  const auto [x, y] = pc::display_origin(display);
  source.info.x = x;
  source.info.y = y;
  source.info.width = pc::display_width(display);
  source.info.height = pc::display_height(display);
  source.info.ndisplay = count;
  source.info.current = video.index;
  log_source("displays", deps, source.info, pc::display_name(display));
  const std::int32_t owner = privacy_owner(deps);
  source.info.privacy_mode_id = source.info.capturer_privacy_mode_id = owner;
  LOG_DEBUG(kTarget, "Try create capturer with capturer privacy mode id {}", owner);
  if (owner != 0) LOG_INFO(kTarget, "In privacy mode, the peer side cannot watch the screen");
  LOG_DEBUG(kTarget, "Create capturer from pixora");
  auto capturer = deps.displays->capturer_new(std::move(display));
  if (!capturer) return std::unexpected(wayland::capturer_create_error(capturer.error()));
  source.capturer = std::move(*capturer);
  return source;
}

base::Result<Source> wayland_source(const VideoService& video, const VideoServiceDeps& deps) {
  std::optional<wayland::CapturerDisplayInfo> record =
      deps.wayland ? deps.wayland->record(video.index) : std::nullopt;
  if (!record) {
    return base::make_error(
        fmt::format("Failed to get capturer display info for display {}", video.index));
  }
  Source source;
  if (record->current < record->rects.size()) {
    const wayland::DisplayRectangle& rect = record->rects[record->current];
    source.info.x = rect.x;
    source.info.y = rect.y;
    source.info.width = static_cast<std::uint32_t>(rect.width);
    source.info.height = static_cast<std::uint32_t>(rect.height);
  }
  source.info.ndisplay = record->num;
  source.info.current = record->current;
  source.capturer = std::make_unique<SharedCapturer>(std::move(record->capturer));
  return source;
}

base::Result<Source> make_source(const VideoService& video, const VideoServiceDeps& deps) {
  if (video.source == VideoSource::kCamera) return camera_source(video, deps);
  if (deps.displays->is_x11()) return x11_source(video, deps);
  return wayland_source(video, deps);
}

// The encoder of the run; one that cannot be made is retried once as VP9.
base::Result<EncoderSetup> make_encoder(const VideoService& video, const VideoServiceDeps& deps,
                                        const CapturerInfo& info, float ratio, bool client_record,
                                        bool record_incoming) {
  const bool camera = video.source == VideoSource::kCamera;
  auto setup = deps.host->setup_encoder(info.width, info.height, ratio, client_record,
                                        record_incoming, camera, video.index);
  if (setup) return setup;
  LOG_ERROR(kTarget, "Failed to create encoder: {}, fallback to VP9", setup.error().message());
  deps.negotiation->encoder_set_fallback(
      pc::VpxEncoderConfig{info.width, info.height, ratio, pc::VpxCodecId::kVP9, std::nullopt});
  return deps.host->setup_encoder(info.width, info.height, ratio, client_record, record_incoming,
                                  camera, video.index);
}

// The wait step: until every receiver took the frame, 300 ms at a time, 3000 ms at most.
base::Result<void> wait_for_receivers(const VideoService& video, const VideoServiceDeps& deps,
                                      const CapturerInfo& info, FrameFetchController& fetch,
                                      asio::io_context& io) {
  const bool display = video.source == VideoSource::kMonitor;
  const auto waited = deps.clock->now();
  ConnectionIdSet fetched;
  while (whole_ms(deps.clock->now() - waited) < 3000) {
    if (display) {
      auto checked = privacy_switch_check(video, info, privacy_owner(deps), [&] {
        (void)video_service_on_subscribers(video, deps, info, true);
      });
      if (!checked) return checked;
    }
    if (deps.wait_fetched) {
      deps.wait_fetched(fetch, fetched, 300, io);
    } else {
      fetch.wait_frame_fetched(fetched, 300, io);
    }
    const ConnectionIdSet& sent_to = fetch.sent_to();
    if (std::includes(fetched.begin(), fetched.end(), sent_to.begin(), sent_to.end())) break;
  }
  return {};
}

// The static refresh's hand-over to the run's fetch record.
class RunOutlet final : public RefreshOutlet {
 public:
  RunOutlet(const VideoService& video, FrameFetchController& fetch)
      : service_(video.service, nullptr), fetch_(fetch) {}
  base::Result<void> take_new_subscribers() override { return service_.take_new_subscribers(); }
  service::ConnectionIds fan_out(vqz::Message message) override {
    return service_.fan_out(std::move(message));
  }
  void frame_sent(SteadyTime now, const service::ConnectionIds& receivers) override {
    fetch_.record_frame_sent(now, ConnectionIdSet(receivers.begin(), receivers.end()));
  }

 private:
  ServiceRefreshOutlet service_;
  FrameFetchController& fetch_;
};

// The encoders' frame buffers and their threads' allocations are freed when a run ends, but
// the C library keeps the freed pages (tens of megabytes for one display) in its arenas: each
// ended run left the server a little larger. Handing them back once the service stops streaming
// bounds what an idle server holds to what it holds live.
class FreedMemoryRelease {
 public:
  FreedMemoryRelease() = default;
  ~FreedMemoryRelease() { base::release_freed_memory(); }
  FreedMemoryRelease(const FreedMemoryRelease&) = delete;
  FreedMemoryRelease& operator=(const FreedMemoryRelease&) = delete;
};

service::ConnectionIds as_ids(const ConnectionIdSet& set) {
  return service::ConnectionIds(set.begin(), set.end());
}

}  // namespace

CpuCounts system_cpu_counts() {
  CpuCounts counts;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    counts.logical = static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&set)));
  } else {
    counts.logical = std::max(1u, std::thread::hardware_concurrency());
  }
  // Distinct (physical id, core id) pairs of /proc/cpuinfo.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line;
  std::string physical;
  while (std::getline(cpuinfo, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace(physical, value);
  }
  counts.physical = cores.empty() ? counts.logical : static_cast<std::uint32_t>(cores.size());
  return counts;
}

base::Result<void> video_service_on_subscribers(const VideoService& video,
                                                const VideoServiceDeps& deps,
                                                const CapturerInfo& info, bool refresh) {
  if (!deps.displays->is_x11()) return {};
  if (refresh) {
    auto displays = deps.displays->display_list_all();
    if (displays) deps.displays->display_list_update(*displays);
  }
  std::vector<vqz::DisplayInfo> displays = deps.displays->sync_displays_get();
  bool changed = displays.size() != info.ndisplay;
  if (!changed && info.current < displays.size()) {
    const vqz::DisplayInfo& now = displays[info.current];
    changed = now.x != info.x || now.y != info.y ||
              now.width != static_cast<std::int32_t>(info.width) ||
              now.height != static_cast<std::int32_t>(info.height);
  }
  if (!changed) return {};
  if (info.current < displays.size()) {
    const vqz::DisplayInfo& now = displays[info.current];
    LOG_INFO(kTarget, "Display {} changed",
             fmt::format("{{ name: {:?}, x: {}, y: {}, width: {}, height: {} }}", now.name, now.x,
                         now.y, now.width, now.height));
  } else {
    LOG_INFO(kTarget, "Display {} changed", fmt::format("{{ count: {} }}", displays.size()));
  }
  vqz::PeerInfo peer_info;
  peer_info.displays = std::move(displays);
  vqz::Message message;
  message.set_peer_info(std::move(peer_info));
  video.service.send_to_all(std::move(message));
  return switch_result();
}

base::Result<void> video_service_run(const VideoService& video, const VideoServiceDeps& deps,
                                     VideoServiceState& state) {
  auto& record = video.service.record();
  const std::string name = record.name();
  const bool camera = video.source == VideoSource::kCamera;
  RunGuard guard(deps, name, video.index);

  // Both waits of the run (the Wayland input set-up, the receivers' acknowledgements) run on
  // this one context.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    return base::make_error("Failed building the Runtime");
  }
  if (deps.wayland) {
    if (auto ready = deps.wayland->input_setup(*io); !ready) return ready;
  }
  CaptureUse capture_use(deps);

  auto made = make_source(video, deps);
  if (!made) return std::unexpected(made.error());
  // `info` is what the source states, which the display checks compare; `sized` is the size
  // the pictures have, which the encoder, the refresh and the recorder are made for.
  const CapturerInfo info = made->info;
  CapturerInfo sized = info;
  if (state.picture_size && state.picture_size->stated_width == info.width &&
      state.picture_size->stated_height == info.height) {
    sized.width = state.picture_size->width;
    sized.height = state.picture_size->height;
  } else {
    state.picture_size.reset();
  }
  std::unique_ptr<pc::Capturer> capturer = std::move(made->capturer);

  float ratio = 0;
  bool client_record = false;
  {
    auto qos = deps.qos->lock();
    ratio = qos.qos_current_ratio();
    client_record = qos.qos_any_recording();
  }
  const bool record_incoming = deps.host->get_option("allow-auto-record-incoming") == "Y";
  auto made_setup = make_encoder(video, deps, sized, ratio, client_record, record_incoming);
  if (!made_setup) return std::unexpected(made_setup.error());
  EncoderSetup setup = std::move(*made_setup);
  pc::VideoEncoder& encoder = *setup.encoder;
  {
    auto qos = deps.qos->lock();
    qos.qos_set_bitrate(encoder.bitrate());
    qos.qos_set_display_vbr(name, encoder.supports_quality_change());
  }
  float last_ratio = ratio;
  LOG_INFO(kTarget, "initial quality: {}", ratio);
  if (record.get_option("refresh") == "1") record.set_option("refresh", "0");

  const SteadyTime start = deps.clock->now();
  SteadyTime last_display_check = start;
  SteadyTime qos_tick = start;
  std::uint64_t frames_sent = 0;
  FrameFetchController fetch(*deps.registry, video.index, start);
  RunOutlet outlet(video, fetch);
  StaticRefresh refresh(outlet, setup.recorder, static_cast<std::int32_t>(video.index), sized.width,
                        sized.height, camera, setup.codec_format, *deps.clock, *deps.refresh_gates);
  std::vector<std::uint8_t> yuv;
  std::vector<std::uint8_t> scratch;
  DeliveryState delivery;
  std::uint32_t repeat_encode_counter = 0;
  bool sent_any = false;

  // Ends the run as the delivery asked: a VP9 fall-back is the negotiation's from now on.
  auto delivery_failed = [&](const base::Error& error) -> base::Result<void> {
    if (delivery.fall_back_to_vp9) {
      deps.negotiation->encoder_set_fallback(pc::VpxEncoderConfig{
          sized.width, sized.height, last_ratio, pc::VpxCodecId::kVP9, std::nullopt});
    }
    return std::unexpected(error);
  };
  auto display_check = [&](bool refresh_list) {
    return video_service_on_subscribers(video, deps, info, refresh_list);
  };

  while (true) {
    if (!record.is_ready()) return {};
    std::chrono::nanoseconds spf{};
    {
      auto qos = deps.qos->lock();
      spf = qos.qos_frame_interval();
      ratio = qos.qos_current_ratio();
      if (ratio != last_ratio) {
        last_ratio = ratio;
        if (encoder.supports_quality_change()) {
          if (auto set = encoder.set_quality(ratio); !set) {
            LOG_DEBUG(kTarget,
                      "{}, libquorvane::server::video_service:src/server/video_service:1479:13",
                      set.error().message());
          }
          qos.qos_set_bitrate(encoder.bitrate());
        } else if (!qos.qos_vbr_active() &&
                   qos.qos_target_quality().kind != video_qos::TargetQuality::Kind::kCustom) {
          LOG_INFO(kTarget, "switch to change quality");
          return switch_result();
        }
      }
      if (qos.qos_any_recording() != client_record) {
        LOG_INFO(kTarget, "switch due to record changed");
        return switch_result();
      }
      const SteadyTime tick_now = deps.clock->now();
      if (tick_now - qos_tick > 1s) {
        qos_tick = tick_now;
        qos.qos_second_tick(name, frames_sent);
        frames_sent = 0;
      }
    }

    if (record.get_option("refresh") == "1") {
      if (!sent_any) {
        // Nothing went out yet: this run's first frame is the key frame a refresh asks for, so
        // a request that came with the run's start (a joining viewer's peer information) costs
        // the viewers no second rebuild.
        record.set_option("refresh", "0");
        if (!camera) {
          if (auto same = display_check(true); !same) return same;
        }
      } else {
        if (!camera) (void)display_check(true);
        LOG_INFO(kTarget, "switch to refresh");
        return switch_result();
      }
    }
    const pc::CodecFormat negotiated = deps.negotiation->negotiated_codec();
    if (negotiated != setup.codec_format) {
      LOG_INFO(kTarget, "switch due to codec changed, {} -> {}",
               pc::codec_format_name(setup.codec_format), pc::codec_format_name(negotiated));
      return switch_result();
    }
    if (deps.negotiation->encoder_use_i444(setup.config) != setup.use_i444) {
      LOG_INFO(kTarget, "switch due to i444 changed");
      return switch_result();
    }

    SteadyTime now{};
    if (camera) {
      now = deps.clock->now();
    } else {
      auto checked = privacy_switch_check(video, info, privacy_owner(deps),
                                          [&] { (void)display_check(true); });
      if (!checked) return checked;
      now = deps.clock->now();
      if (whole_ms(now - last_display_check) > 1000) {
        if (auto same = display_check(false); !same) return same;
        last_display_check = now;
      }
    }

    fetch.clear_sent_to();
    const std::int64_t ms = whole_ms(now - start);
    base::Result<pc::Frame> frame = capturer->frame(spf);
    if (frame) {
      repeat_encode_counter = 0;
      if (!frame->data.empty()) {
        deps.host->screenshot_offer(video.source, video.index, *frame);
        if (frame->width != 0 && frame->height != 0 &&
            (frame->width != sized.width || frame->height != sized.height)) {
          // The encoder cannot take it: a larger picture would not convert, a smaller one would
          // be sent inside the old size's area. The next run is made for the picture's size.
          LOG_INFO(kTarget, "switch due to picture size changed, {}x{} -> {}x{}", sized.width,
                   sized.height, frame->width, frame->height);
          state.picture_size = SeenPictureSize{info.width, info.height, saturate_u32(frame->width),
                                               saturate_u32(frame->height)};
          if (!camera) (void)display_check(true);
          return switch_result();
        }
        if (auto converted = pc::convert_to_yuv(*frame, encoder.yuv_layout(), yuv, scratch);
            !converted) {
          return converted;
        }
        refresh.reset();
        auto delivered = encode_and_deliver_frame(video.index, video, yuv, ms, encoder,
                                                  setup.codec_format, setup.recorder, delivery,
                                                  state.failures, sized.width, sized.height);
        if (!delivered) return delivery_failed(delivered.error());
        refresh.note_sent(as_ids(delivered->receivers), delivered->no_output);
        sent_any |= !delivered->receivers.empty();
        fetch.record_frame_sent(now, std::move(delivered->receivers));
        ++frames_sent;
      }
    } else if (pc::is_would_block(frame.error())) {
      if (!encoder.is_latency_free() && !yuv.empty() && repeat_encode_counter < 10) {
        auto delivered = encode_and_deliver_frame(video.index, video, yuv, ms, encoder,
                                                  setup.codec_format, setup.recorder, delivery,
                                                  state.failures, sized.width, sized.height);
        if (!delivered) return delivery_failed(delivered.error());
        refresh.note_repeat(as_ids(delivered->receivers));
        fetch.record_frame_sent(now, std::move(delivered->receivers));
        ++repeat_encode_counter;
        ++frames_sent;
      }
      if (auto refreshed = refresh.try_refresh(spf, last_ratio, yuv, encoder, ms, now);
          !refreshed) {
        return refreshed;
      }
    } else {
      if (!camera) {
        if (auto same = display_check(true); !same) return same;
      }
      return std::unexpected(frame.error());
    }

    if (auto waited = wait_for_receivers(video, deps, info, fetch, *io); !waited) return waited;
    deps.registry->remove_display_connections(video.index);

    const auto elapsed = deps.clock->now() - now;
    LOG_TRACE(kTarget, "{} {}", deps.clock->now().time_since_epoch().count(), elapsed.count());
    if (elapsed < spf) deps.sleeper->sleep(spf - elapsed);
  }
}

VideoService video_service_new(std::shared_ptr<const VideoServiceDeps> deps, VideoSource source,
                               std::size_t index) {
  deps->registry->ensure_channel(index);
  VideoService video;
  video.service = service::PlainServiceHandle::create(
      video_service_name(source, index), true, service::LoopTiming{deps->clock, deps->sleeper});
  video.index = index;
  video.source = source;
  video.service.run_continuous<VideoServiceState>(
      [deps, index, source](service::PlainServiceHandle handle, VideoServiceState& state) {
        const VideoService video{std::move(handle), index, source};
        auto& record = video.service.record();
        // Last, after every run's encoder is gone; a rebuild at once keeps the pages it reuses.
        const FreedMemoryRelease release;
        // A switch after a run that streamed a while is rebuilt at once: the service loop's
        // pause after an ended run is there for failures, and every viewer would wait through
        // it. Switches in quick succession still get that pause.
        while (true) {
          const SteadyTime started = deps->clock->now();
          base::Result<void> ended = video_service_run(video, *deps, state);
          if (ended || !service::is_switch(ended.error())) return ended;
          if (deps->clock->now() - started < 1s) return ended;
          if (!record.is_active() || !record.has_any_subscriber()) return ended;
          LOG_INFO(kTarget, "rebuild of {} at once", record.name());
        }
      });
  return video;
}

}  // namespace libquorvane::server::video_service
