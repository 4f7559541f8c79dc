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

// The displays a run captures: the display server, the desktop's list, a display's capturer and
// the X server's shared-memory check (the error text's flag, "true" when no reply came, "false"
// for an error reply; none when it works); and the display service's copy of the list, handed a
// fresh one and read.
class VideoDisplays {
 public:
  virtual ~VideoDisplays() = default;
  virtual bool is_x11() = 0;
  virtual base::Result<std::vector<pixora::common::Display>> display_list_all() = 0;
  virtual base::Result<std::unique_ptr<pixora::common::Capturer>> capturer_new(
      pixora::common::Display display) = 0;
  virtual std::optional<std::string> mit_shm_failure(const pixora::common::Display&) {
    return std::nullopt;
  }
  virtual void display_list_update(const std::vector<pixora::common::Display>&) {}
  virtual std::vector<vqz::DisplayInfo> sync_displays_get() = 0;
};

// The shared capture table on Wayland: the input set-up every run awaits first (driven on the
// run's context), the capture use every run holds, a display's record.
class VideoWaylandCapture {
 public:
  virtual ~VideoWaylandCapture() = default;
  virtual base::Result<void> input_setup(boost::asio::io_context& io) = 0;
  virtual void add_use() = 0;
  virtual void release_use() = 0;
  virtual std::optional<wayland::CapturerDisplayInfo> record(std::size_t index) = 0;
};

// The cameras: the list (as displays) and one camera's capturer.
class VideoCameras {
 public:
  virtual ~VideoCameras() = default;
  virtual std::vector<vqz::DisplayInfo> camera_list() = 0;
  virtual base::Result<std::unique_ptr<pixora::common::Capturer>> camera_open(
      std::size_t index) = 0;
};

// What a run asks of the rest of the server: its encoder, an option, who holds privacy mode and
// where captured frames go for screenshots.
class VideoRunHost {
 public:
  virtual ~VideoRunHost() = default;
  // setup_encoder over the server's ports.
  virtual base::Result<EncoderSetup> setup_encoder(std::uint32_t width, std::uint32_t height,
                                                   float ratio, bool client_record,
                                                   bool record_incoming, bool camera,
                                                   std::size_t index) = 0;
  virtual std::string get_option(std::string_view key) = 0;
  // The connection holding privacy mode, 0 for nobody.
  virtual std::int32_t privacy_owner() { return 0; }
  // The screenshot path: offered every captured frame that holds data.
  virtual void screenshot_offer(VideoSource, std::size_t, const pixora::common::Frame&) {}
};

// What a run reads from the rest of the server; tests hand in their own. Without `wayland` no
// Wayland set-up is awaited and no display has a record; without `cameras` there are none.
struct VideoServiceDeps {
  VideoRegistry* registry = nullptr;
  video_qos::QosController* qos = nullptr;
  pixora::common::CodecNegotiation* negotiation = nullptr;
  std::shared_ptr<VideoRunHost> host;
  std::shared_ptr<VideoDisplays> displays;
  std::shared_ptr<VideoWaylandCapture> wayland;
  std::shared_ptr<VideoCameras> cameras;
  std::function<CpuCounts()> cpu_counts = system_cpu_counts;
  FetchWait wait_fetched;
  // The server's one set of refresh log gates, shared by every run.
  RefreshLogGates* refresh_gates = nullptr;
  const base::Clock* clock = &base::system_clock();
  service::Sleeper* sleeper = &service::system_sleeper();
};

// The size a source's pictures were found to have while the source stated another one (a
// Wayland stream's record keeps the size its stream had when the capture table was built).
struct SeenPictureSize {
  std::uint32_t stated_width = 0;
  std::uint32_t stated_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What outlives one run of a service: how its encoder has been failing, and the size its
// pictures really have while the source states an older one.
struct VideoServiceState {
  pixora::common::EncodeFailures failures;
  std::optional<SeenPictureSize> picture_size;
};

// One run (see the file comment). Ok when the service has no viewers any more or was stopped.
// A picture of another size than the encoder's ends the run with "SWITCH"; the next runs build
// their encoder for that size as long as the source still states the old one.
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
