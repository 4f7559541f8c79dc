#pragma once

// The video service of one display or one camera: a thread of its own repeats runs, and one run
// obtains a capturer, builds an encoder and loops (capture, convert, encode, hand the frame to
// every viewer, wait until they took it, sleep out the frame interval) until the service has no
// viewers left, fails, or must be rebuilt ("SWITCH": a newcomer, a changed codec, quality the
// encoder cannot follow, privacy mode, recording, a refresh request).

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/codec.h"
#include "proto/message.pb.h"
#include "src/server/video_qos/video_qos.h"
#include "src/server/video_service/encoder_setup.h"
#include "src/server/video_service/static_refresh.h"
#include "src/server/video_service/video_delivery.h"
#include "src/server/video_service/video_registry.h"
#include "src/server/wayland/wayland_setup.h"

namespace libquorvane::server::video_service {

// Physical cores and the logical processors the process may use (the run's debug line).
struct CpuCounts {
  std::uint32_t physical = 1;
  std::uint32_t logical = 1;
};
CpuCounts system_cpu_counts();

// The wait for a frame's receivers: the fetch controller's own unless a test hands in one.
using FetchWait = std::function<void(FrameFetchController&, ConnectionIdSet& fetched,
                                     std::uint64_t timeout_ms, boost::asio::io_context& io)>;

// What a run reads from the rest of the server; tests hand in their own.
struct VideoServiceDeps {
  VideoRegistry* registry = nullptr;
  video_qos::QosController* qos = nullptr;
  pixora::common::CodecNegotiation* negotiation = nullptr;
  // setup_encoder over the server's ports.
  std::function<base::Result<EncoderSetup>(std::uint32_t width, std::uint32_t height, float ratio,
                                           bool client_record, bool record_incoming, bool camera,
                                           std::size_t index)>
      setup_encoder;
  std::function<std::string(std::string_view key)> get_option;
  std::function<bool()> is_x11;

  // Displays: the list, a display's capturer, the X server's shared-memory check (the error
  // text's flag, "true" when no reply came, "false" for an error reply; none when it works).
  std::function<base::Result<std::vector<pixora::common::Display>>()> display_list_all;
  std::function<base::Result<std::unique_ptr<pixora::common::Capturer>>(pixora::common::Display)>
      capturer_new;
  std::function<std::optional<std::string>(const pixora::common::Display&)> mit_shm_failure;
  // The display service's copy of the list: handed a fresh one, and read.
  std::function<void(const std::vector<pixora::common::Display>&)> display_list_update;
  std::function<std::vector<vqz::DisplayInfo>()> sync_displays_get;

  // Wayland: the input set-up awaited first (driven on the run's context), the capture use
  // every run holds, a display's record of the shared capture table.
  std::function<base::Result<void>(boost::asio::io_context&)> wayland_input_setup;
  std::function<void()> capture_use_add;
  std::function<void()> capture_use_release;
  std::function<std::optional<wayland::CapturerDisplayInfo>(std::size_t)> wayland_record;

  // Cameras: the list (as displays) and one camera's capturer.
  std::function<std::vector<vqz::DisplayInfo>()> camera_list;
  std::function<base::Result<std::unique_ptr<pixora::common::Capturer>>(std::size_t)> camera_open;

  // The connection holding privacy mode, 0 for nobody.
  std::function<std::int32_t()> privacy_owner;
  // The screenshot path: offered every captured frame that holds data.
  std::function<void(VideoSource, std::size_t, const pixora::common::Frame&)> screenshot_offer;
  std::function<CpuCounts()> cpu_counts = system_cpu_counts;
  FetchWait wait_fetched;
  // The server's one set of refresh log gates, shared by every run.
  RefreshLogGates* refresh_gates = nullptr;
  const base::Clock* clock = &base::system_clock();
  service::Sleeper* sleeper = &service::system_sleeper();
};

// What outlives one run of a service: how its encoder has been failing.
struct VideoServiceState {
  pixora::common::EncodeFailures failures;
};

// One run (see the file comment). Ok when the service has no viewers any more or was stopped.
base::Result<void> video_service_run(const VideoService& video, const VideoServiceDeps& deps,
                                     VideoServiceState& state);

// On X11: with `refresh` the display list is read afresh and handed to the display service;
// then, when the number of displays or the place or size of the run's display differ from what
// the capturer was made for, the subscribers get the new list and the result is "SWITCH".
base::Result<void> video_service_on_subscribers(const VideoService& video,
                                                const VideoServiceDeps& deps,
                                                const CapturerInfo& info, bool refresh);

// A new service of the source (a new one on every call; the caller keeps it by name), its
// frame-fetched channel made, its thread repeating runs started.
VideoService video_service_new(std::shared_ptr<const VideoServiceDeps> deps, VideoSource source,
                               std::size_t index);

}  // namespace libquorvane::server::video_service
