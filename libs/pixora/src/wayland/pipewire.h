#pragma once

// One portal stream as a source of screen images: pipewiresrc -> videoconvert -> appsink, one
// sample per pull, read as a packed 32-bit image.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/result.h"
#include "libs/pixora/src/wayland/portal.h"

namespace pixora::wayland {

// A portal stream as a capture target. Copies carry their own descriptor and connection hold.
struct PipewireCapturable {
  std::size_t logical_width = 0;
  std::size_t logical_height = 0;
  std::size_t width = 0;  // physical, from the stream's caps when probed
  std::size_t height = 0;
  std::uint64_t path = 0;  // PipeWire node id
  std::uint64_t source_type = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  SharedConnection connection;
  UniqueFd fd;
  bool primary = false;
  bool physical_size_known = false;

  base::Result<PipewireCapturable> copy() const;
};

enum class PixelLayout { kRGBx, kBGRx };

// A delivered image; `data` borrows from the frame source until its next pull or release.
struct PipewireImage {
  PixelLayout layout = PixelLayout::kBGRx;
  std::size_t width = 0;
  std::size_t height = 0;
  std::span<const std::uint8_t> data;
};
struct NoNewImage {};
using PipewirePixels = std::variant<PipewireImage, NoNewImage>;

// How long a stream may deliver nothing before a pull fails.
inline constexpr std::chrono::seconds kNoImageLimit{5};

struct PipelineDeps {
  const base::Clock* clock = &base::system_clock();
  // Whether a "--server" process of the program runs (the start is then confirmed and waited).
  std::function<bool()> server_running;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class PipewireFrameSource {
 public:
  // Takes over a pipeline whose sink is `sink` (an appsink inside it); used by
  // pipewire_pipeline_new and by tests that feed their own pipeline.
  static base::Result<std::unique_ptr<PipewireFrameSource>> adopt(GstElement* pipeline,
                                                                  GstElement* sink,
                                                                  const base::Clock& clock);
  ~PipewireFrameSource();
  PipewireFrameSource(const PipewireFrameSource&) = delete;
  PipewireFrameSource& operator=(const PipewireFrameSource&) = delete;

  // Pulls at most one sample, waiting up to `timeout_ms` (no limit when its nanoseconds do not
  // fit in 64 bits).
  base::Result<PipewirePixels> pull(std::uint64_t timeout_ms);
  // Waits up to `timeout_ms` for one sample and returns the width and height of its caps.
  std::optional<std::pair<std::size_t, std::size_t>> probe_size(std::uint64_t timeout_ms);
  const std::string& pixel_format() const { return pixel_format_; }
  GstElement* pipeline() const { return pipeline_; }

 private:
  PipewireFrameSource() = default;
  void release_held();
  base::Result<PipewirePixels> held_result();

  GstSample* held_sample_ = nullptr;
  GstBuffer* held_buffer_ = nullptr;
  GstMapInfo held_map_{};
  std::vector<std::uint8_t> crop_buffer_;
  std::string pixel_format_;
  std::vector<std::uint8_t> previous_;
  std::chrono::steady_clock::time_point last_sample_at_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  bool cropped_ = false;
  const base::Clock* clock_ = nullptr;
};

// Initialises GStreamer once per process.
base::Result<void> gstreamer_init();

base::Result<std::unique_ptr<PipewireFrameSource>> pipewire_pipeline_new(
    PipewireCapturable capturable, const PipelineDeps& deps);
base::Result<GstElement*> pipeline_element_make(const char* factory);
void pipewire_pipeline_stop(GstElement* pipeline);

// Whether a process of the same user runs our executable with "--server" as first argument.
bool server_process_listed(const std::vector<base::platform::ProcessRecord>& processes,
                           std::uint32_t uid, const std::filesystem::path& executable);
// The same over the process table, cached once known.
bool is_server_process_running();

}  // namespace pixora::wayland
