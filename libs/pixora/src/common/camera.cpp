#include "libs/pixora/src/common/camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pixora::common {

namespace {

std::int32_t side(std::uint32_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

base::Result<std::unique_ptr<V4l2Camera>> Cameras::open(const CameraIndex& index) {
  auto camera = V4l2Camera::open(sys_, camera_device_path(index), kCameraFormats);
  if (!camera)
    return base::make_error(fmt::format("create camera{} error:  {}", camera_index_text(index),
                                        camera.error().message()));
  return camera;
}

base::Result<std::vector<vqz::DisplayInfo>> Cameras::refresh() {
  auto cameras = v4l2_query_cameras(sys_);
  if (!cameras)
    return base::make_error(fmt::format("Query cameras error: {}", cameras.error().message()));

  // Held until the new entry is in: nobody sees the list half rebuilt.
  std::lock_guard lock(mutex_);
  list_.clear();
  if (cameras->empty()) return base::make_error("No camera found");
  const bool has_zero = std::any_of(cameras->begin(), cameras->end(), [](const auto& camera) {
    const auto* number = std::get_if<std::uint32_t>(&camera.index);
    return number && *number == 0;
  });
  const CameraIndex chosen = has_zero ? CameraIndex{std::uint32_t{0}} : cameras->front().index;
  auto camera = open(chosen);
  if (!camera) return std::unexpected(camera.error());

  const CameraFormat& format = (*camera)->format();
  vqz::DisplayInfo info;
  info.name = cameras->front().name;
  info.x = 0;
  info.y = 0;
  info.width = side(format.width);
  info.height = side(format.height);
  vqz::Resolution original;
  original.width = info.width;
  original.height = info.height;
  info.original_resolution = original;
  info.scale = 1.0;
  info.online = true;
  info.cursor_embedded = false;
  list_.push_back(std::move(info));
  return list_;
}

std::vector<vqz::DisplayInfo> Cameras::list() const {
  std::lock_guard lock(mutex_);
  return list_;
}

base::Result<vqz::Resolution> Cameras::resolution(std::uint32_t index) {
  auto camera = open(CameraIndex{index});
  if (!camera) return std::unexpected(camera.error());
  vqz::Resolution resolution;
  resolution.width = side((*camera)->format().width);
  resolution.height = side((*camera)->format().height);
  return resolution;
}

base::Result<std::unique_ptr<CameraCapturer>> Cameras::capturer(std::uint32_t index) {
  auto camera = open(CameraIndex{index});
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<CameraCapturer>(std::move(*camera));
}

base::Result<Frame> CameraCapturer::frame(std::chrono::nanoseconds) {
  if (!camera_->stream_open()) {
    if (auto opened = camera_->open_stream(); !opened)
      return base::make_error(
          fmt::format("Camera open stream error: {}", opened.error().message()));
  }
  if (auto taken = camera_->next_frame(raw_); !taken) {
    // No frame within the wait is nothing new, like an unchanged image: the loop comes back
    // (and can notice that it should stop) instead of blocking on a silent camera for ever.
    if (taken.error().kind() == base::ErrorKind::kTimeout)
      return std::unexpected(would_block_error());
    return base::make_error(fmt::format("Camera frame error: {}", taken.error().message()));
  }
  if (auto decoded = camera_frame_to_rgba(camera_->format(), raw_, current_); !decoded)
    return base::make_error(
        fmt::format("Camera frame decode error: {}", decoded.error().message()));
  if (!previous_.observe(current_)) return std::unexpected(would_block_error());

  const CameraFormat& format = camera_->format();
  Frame frame;
  frame.data = current_;
  frame.width = format.width;
  frame.height = format.height;
  frame.pixfmt = Pixfmt::kRGBA;
  frame.stride = {current_.size() / format.height};
  return frame;
}

}  // namespace pixora::common
