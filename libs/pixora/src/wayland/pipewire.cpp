#include "libs/pixora/src/wayland/pipewire.h"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "libs/base/descriptors.h"
#include "libs/pixora/src/wayland/stage_error.h"
#include "libs/vqz_common/log/log.h"

namespace pixora::wayland {
namespace {

constexpr const char* kLog = "pixora::wayland::pipewire";

const char* state_name(GstState s) { return gst_element_state_get_name(s); }
const char* result_name(GstStateChangeReturn r) {
  return gst_element_state_change_return_get_name(r);
}

// Sets a property after checking the element has it with a type the value fits.
base::Result<void> set_property(GstElement* element, const char* name, const GValue& value) {
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  if (!property) {
    return base::make_error(
        fmt::format("Element {} has no property {}", GST_ELEMENT_NAME(element), name));
  }
  if (!g_value_type_transformable(G_VALUE_TYPE(&value), property->value_type)) {
    return base::make_error(fmt::format("Property {} of element {} refuses a value of type {}",
                                        name, GST_ELEMENT_NAME(element),
                                        g_type_name(G_VALUE_TYPE(&value))));
  }
  g_object_set_property(G_OBJECT(element), name, &value);
  return {};
}

base::Result<void> set_int(GstElement* e, const char* name, int v) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT);
  g_value_set_int(&value, v);
  auto r = set_property(e, name, value);
  g_value_unset(&value);
  return r;
}
base::Result<void> set_uint(GstElement* e, const char* name, guint v) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_UINT);
  g_value_set_uint(&value, v);
  auto r = set_property(e, name, value);
  g_value_unset(&value);
  return r;
}
base::Result<void> set_bool(GstElement* e, const char* name, bool v) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_BOOLEAN);
  g_value_set_boolean(&value, v);
  auto r = set_property(e, name, value);
  g_value_unset(&value);
  return r;
}
base::Result<void> set_string(GstElement* e, const char* name, const std::string& v) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  g_value_set_string(&value, v.c_str());
  auto r = set_property(e, name, value);
  g_value_unset(&value);
  return r;
}

std::atomic<int> server_running_cache{0};  // 0 unknown, 1 yes, 2 no

}  // namespace

base::Result<PipewireCapturable> PipewireCapturable::copy() const {
  auto dup = fd.dup();
  if (!dup) return std::unexpected(dup.error());
  PipewireCapturable c;
  c.logical_width = logical_width;
  c.logical_height = logical_height;
  c.width = width;
  c.height = height;
  c.path = path;
  c.source_type = source_type;
  c.x = x;
  c.y = y;
  c.connection = connection;
  c.fd = std::move(*dup);
  c.primary = primary;
  c.physical_size_known = physical_size_known;
  return c;
}

base::Result<void> gstreamer_init() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return {};
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "GStreamer could not be initialised";
    if (error) g_error_free(error);
    return base::make_error(text);
  }
  done = true;
  return {};
}

base::Result<GstElement*> pipeline_element_make(const char* factory) {
  if (GstElement* e = gst_element_factory_make(factory, nullptr)) return e;
  if (!gst_update_registry()) {
    LOG_WARN(kLog, "Failed to rescan the GStreamer plugins: {}", "Failed to update the registry");
  }
  if (GstElement* e = gst_element_factory_make(factory, nullptr)) return e;
  LOG_ERROR(kLog, "Failed to create GStreamer element {}: {}", factory,
            "no element factory of that name");
  return std::unexpected(wl_stage_error("gst-plugin", "unavailable", factory));
}

void pipewire_pipeline_stop(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    LOG_WARN(kLog, "Failed to stop GStreamer pipeline: {}.", "Element failed to change its state");
  }
  gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND);
}

base::Result<std::unique_ptr<PipewireFrameSource>> pipewire_pipeline_new(
    PipewireCapturable capturable, const PipelineDeps& deps) {
  // The record is released whatever happens: its descriptor closes when this returns.
  PipewireCapturable record = std::move(capturable);
  if (auto r = gstreamer_init(); !r) return std::unexpected(r.error());
  // The pipeline's bus, its streaming threads and PipeWire's loop each need descriptors; GLib
  // aborts where one is missing.
  if (!base::spare_descriptors(16))
    return base::make_error("no file descriptors left for a screen stream");
  // A remote whose other end is gone (a session the portal ended) would hold pipewiresrc in its
  // 30-second connection wait; it is refused at once instead.
  pollfd p{record.fd.get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) {
    return std::unexpected(
        wl_stage_error("pipewire-stream", "not-started",
                       fmt::format("{} (node {})", "The PipeWire remote is closed", record.path)));
  }
  GstElement* pipeline = gst_pipeline_new(nullptr);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), nullptr);
  const auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<PipewireFrameSource>> {
    gst_object_unref(pipeline);
    return std::unexpected(std::move(e));
  };
  std::vector<GstElement*> loose;
  const auto fail_loose = [&](base::Error e) {
    for (GstElement* el : loose) gst_object_unref(el);
    return fail(std::move(e));
  };

  auto src = pipeline_element_make("pipewiresrc");
  if (!src) return fail(src.error());
  loose.push_back(*src);
  for (auto r :
       {set_int(*src, "fd", record.fd.get()), set_string(*src, "path", std::to_string(record.path)),
        set_int(*src, "keepalive_time", 1000), set_bool(*src, "always-copy", true)}) {
    if (!r) return fail_loose(r.error());
  }
  auto convert = pipeline_element_make("videoconvert");
  if (!convert) return fail_loose(convert.error());
  loose.push_back(*convert);
  auto sink = pipeline_element_make("appsink");
  if (!sink) return fail_loose(sink.error());
  loose.push_back(*sink);
  for (auto r : {set_bool(*sink, "drop", true), set_uint(*sink, "max-buffers", 1)}) {
    if (!r) return fail_loose(r.error());
  }
  // Each element the pipeline took is its to release from then on.
  while (!loose.empty()) {
    if (!gst_bin_add(GST_BIN(pipeline), loose.front())) {
      return fail_loose(base::Error("Failed to add elements"));
    }
    loose.erase(loose.begin());
  }
  if (!gst_element_link_many(*src, *convert, *sink, nullptr)) {
    return fail(base::Error("Failed to link elements"));
  }
  if (!GST_IS_APP_SINK(*sink))
    return fail(base::Error("Sink element is expected to be an appsink!"));
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(
      caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr));
  gst_caps_append_structure(
      caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "RGBx", nullptr));
  gst_app_sink_set_caps(GST_APP_SINK(*sink), caps);
  gst_caps_unref(caps);

  LOG_DEBUG(kLog, "[gstreamer] Setting pipeline {} to PLAYING state...", record.fd.get());
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    pipewire_pipeline_stop(pipeline);
    return fail(wl_stage_error(
        "pipewire-stream", "not-started",
        fmt::format("{} (node {})", "Element failed to change its state", record.path)));
  }
  if (deps.server_running && deps.server_running()) {
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn r =
        gst_element_get_state(pipeline, &current, &pending, 2'000'000'000);
    if (r != GST_STATE_CHANGE_FAILURE && r != GST_STATE_CHANGE_ASYNC &&
        current == GST_STATE_PLAYING) {
      LOG_DEBUG(kLog, "[gstreamer] Pipeline {} state confirmed as PLAYING.", record.fd.get());
    } else {
      LOG_WARN(kLog,
               "[gstreamer] Pipeline {} state change incomplete: result={}, state={}, pending={}",
               record.fd.get(), result_name(r), state_name(current), state_name(pending));
    }
    if (deps.sleep) {
      deps.sleep(std::chrono::milliseconds(150));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  return PipewireFrameSource::adopt(pipeline, *sink, *deps.clock);
}

base::Result<std::unique_ptr<PipewireFrameSource>> PipewireFrameSource::adopt(
    GstElement* pipeline, GstElement* sink, const base::Clock& clock) {
  if (!GST_IS_APP_SINK(sink)) return base::make_error("Sink element is expected to be an appsink!");
  std::unique_ptr<PipewireFrameSource> source(new PipewireFrameSource());
  source->pipeline_ = pipeline;
  source->sink_ = GST_ELEMENT(gst_object_ref(sink));
  source->clock_ = &clock;
  source->last_sample_at_ = clock.now();
  return source;
}

void PipewireFrameSource::release_held() {
  if (held_buffer_) {
    gst_buffer_unmap(held_buffer_, &held_map_);
    held_buffer_ = nullptr;
  }
  if (held_sample_) {
    gst_sample_unref(held_sample_);
    held_sample_ = nullptr;
  }
}

PipewireFrameSource::~PipewireFrameSource() {
  if (pipeline_) pipewire_pipeline_stop(pipeline_);
  release_held();
  if (sink_) gst_object_unref(sink_);
  if (pipeline_) gst_object_unref(pipeline_);
}

base::Result<PipewirePixels> PipewireFrameSource::held_result() {
  if (!held_sample_) return base::make_error("No buffer available!");
  PipewireImage image;
  image.width = width_;
  image.height = height_;
  image.data = cropped_ ? std::span<const std::uint8_t>(crop_buffer_)
                        : std::span<const std::uint8_t>(held_map_.data, held_map_.size);
  if (pixel_format_ == "BGRx") {
    image.layout = PixelLayout::kBGRx;
  } else if (pixel_format_ == "RGBx") {
    image.layout = PixelLayout::kRGBx;
  } else {
    return base::make_error(fmt::format("Unreachable! Unknown pix_fmt, {}", pixel_format_));
  }
  return PipewirePixels(image);
}

base::Result<PipewirePixels> PipewireFrameSource::pull(std::uint64_t timeout_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1'000'000;
  const GstClockTime wait = timeout_ms > kMax ? GST_CLOCK_TIME_NONE : timeout_ms * 1'000'000;
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), wait);
  const auto now = clock_->now();
  if (!sample) {
    if (now >= last_sample_at_ && now - last_sample_at_ >= kNoImageLimit) {
      return base::make_error(
          fmt::format("The screen stream delivered no image for {} seconds, restarting the capture",
                      kNoImageLimit.count()));
    }
    return PipewirePixels(NoNewImage{});
  }
  last_sample_at_ = now;
  struct SampleRef {
    GstSample* s;
    ~SampleRef() {
      if (s) gst_sample_unref(s);
    }
  } owned{sample};

  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps) return base::make_error("Failed get caps");
  if (gst_caps_get_size(caps) == 0) return base::make_error("Failed to get structure");
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint caps_width = 0;
  gint caps_height = 0;
  for (auto [name, out] : {std::pair{"width", &caps_width}, std::pair{"height", &caps_height}}) {
    if (!gst_structure_has_field(s, name)) {
      return base::make_error(
          fmt::format("GetError: Structure field with name {} not found", name));
    }
    if (!gst_structure_get_int(s, name, out)) {
      return base::make_error(
          fmt::format("GetError: Structure field with name {} not retrieved", name));
    }
  }
  const gchar* format = gst_structure_get_string(s, "format");
  if (!format || !g_utf8_validate(format, -1, nullptr)) {
    return base::make_error("Failed to get pixel format");
  }
  pixel_format_ = format;
  if (caps_width <= 0 || caps_height <= 0) {
    return base::make_error(
        fmt::format("The stream reported an image of {}x{} pixels", caps_width, caps_height));
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return base::make_error("Failed to get owned buffer.");

  const std::size_t w = static_cast<std::size_t>(caps_width);
  const std::size_t h = static_cast<std::size_t>(caps_height);
  bool cropped = false;
  std::size_t crop_x = 0, crop_y = 0, crop_w = w, crop_h = h;
  if (const GstVideoCropMeta* meta = gst_buffer_get_video_crop_meta(buffer)) {
    crop_x = meta->x;
    crop_y = meta->y;
    crop_w = meta->width;
    crop_h = meta->height;
    cropped = crop_x != 0 || crop_y != 0 || crop_w != w || crop_h != h;
  }

  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return base::make_error("Failed to map buffer.");
  const std::span<const std::uint8_t> bytes(map.data, map.size);
  if (bytes.size() == previous_.size() &&
      std::memcmp(bytes.data(), previous_.data(), bytes.size()) == 0) {
    gst_buffer_unmap(buffer, &map);
    return PipewirePixels(NoNewImage{});
  }
  previous_.assign(bytes.begin(), bytes.end());

  if (map.size != w * h * 4) {
    LOG_TRACE(kLog,
              "Size of mapped buffer: {} does NOT match size of capturable {}x{}@BGRx, dropping "
              "it!",
              map.size, w, h);
    gst_buffer_unmap(buffer, &map);
    return held_result();
  }
  if (cropped) {
    // Only a rectangle inside the image is read.
    if (crop_w == 0 || crop_h == 0 || crop_x > w || crop_w > w - crop_x || crop_y > h ||
        crop_h > h - crop_y) {
      gst_buffer_unmap(buffer, &map);
      return base::make_error(
          fmt::format("The crop rectangle {}x{}+{}+{} lies outside the image {}x{}", crop_w, crop_h,
                      crop_x, crop_y, w, h));
    }
    crop_buffer_.clear();
    crop_buffer_.reserve(crop_w * 4 * crop_h);
    for (std::size_t r = crop_y; r < crop_y + crop_h; ++r) {
      const std::uint8_t* row = map.data + ((r * w) + crop_x) * 4;
      crop_buffer_.insert(crop_buffer_.end(), row, row + crop_w * 4);
    }
    width_ = crop_w;
    height_ = crop_h;
  } else {
    width_ = w;
    height_ = h;
  }
  cropped_ = cropped;
  release_held();
  held_sample_ = gst_sample_ref(sample);
  held_buffer_ = buffer;
  held_map_ = map;
  return held_result();
}

std::optional<std::pair<std::size_t, std::size_t>> PipewireFrameSource::probe_size(
    std::uint64_t timeout_ms) {
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout_ms * 1'000'000);
  if (!sample) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> size;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint w = 0, h = 0;
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) && w > 0 &&
        h > 0) {
      size = std::pair<std::size_t, std::size_t>(w, h);
    }
  }
  gst_sample_unref(sample);
  return size;
}

bool server_process_listed(const std::vector<base::platform::ProcessRecord>& processes,
                           std::uint32_t uid, const std::filesystem::path& executable) {
  for (const auto& p : processes) {
    if (!p.uid || *p.uid != uid || !p.exe || p.args.size() < 2 || p.args[1] != "--server") {
      continue;
    }
    std::error_code ec;
    auto exe = std::filesystem::weakly_canonical(*p.exe, ec);
    if (ec) exe = *p.exe;
    if (exe == executable) return true;
  }
  return false;
}

bool is_server_process_running() {
  const int known = server_running_cache.load();
  if (known != 0) return known == 1;
  auto self = base::platform::own_executable_canonical();
  if (!self) return false;
  const bool running = server_process_listed(base::platform::process_snapshot(), ::getuid(), *self);
  server_running_cache = running ? 1 : 2;
  return running;
}

}  // namespace pixora::wayland
