#include "src/server/video_service/video_screenshot.h"

#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/image/png.h"
#include "libs/pixora/src/common/convert.h"
#include "libs/vqz_common/log/log.h"
#include "proto/message.pb.h"

namespace libquorvane::server::video_service {

namespace {

constexpr std::string_view kLogTarget = "libquorvane::server::video_service";

using pixora::common::Pixfmt;

base::Error unsupported_to_rgba(Pixfmt from) {
  return base::Error(fmt::format("unsupported pixfmt conversion: {} -> {}",
                                 pixora::common::pixfmt_name(from),
                                 pixora::common::pixfmt_name(Pixfmt::kRGBA)));
}

// Bytes the frame's rows reach: the last row needs only its used part.
bool rows_fit(const pixora::common::Frame& frame, std::size_t stride, std::size_t row_bytes) {
  if (frame.height == 0) return true;
  const std::size_t rows_before_last = frame.height - 1;
  if (stride != 0 &&
      rows_before_last > (std::numeric_limits<std::size_t>::max() - row_bytes) / stride)
    return false;
  return frame.data.size() >= rows_before_last * stride + row_bytes;
}

vqz::Message response_message(const ScreenshotJob& job, std::string msg,
                              std::vector<std::uint8_t> data) {
  vqz::ScreenshotResponse response;
  response.sid = job.request.sid;
  response.msg = std::move(msg);
  if (!data.empty()) response.data = base::proto::Bytes::from_vector(std::move(data));
  vqz::Message message;
  message.set_screenshot_response(std::move(response));
  return message;
}

// A screen has no transparency: the fourth byte of a captured pixel is padding (0 on X11), and
// a picture that kept it would show nothing.
void make_opaque(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xFF;
}

}  // namespace

base::Result<RgbaImage> frame_to_rgba(const pixora::common::Frame& frame) {
  if (frame.stride.empty()) return base::make_error("Invalid pixel buf stride.");
  if (frame.pixfmt != Pixfmt::kRGBA && frame.pixfmt != Pixfmt::kBGRA)
    return std::unexpected(unsupported_to_rgba(frame.pixfmt));
  const std::size_t stride = frame.stride[0];
  if (frame.width >
      std::numeric_limits<std::size_t>::max() / 4 / std::max<std::size_t>(frame.height, 1))
    return base::make_error("frame too large");
  const std::size_t row_bytes = frame.width * 4;
  // The PNG reads width × 4 × height bytes: a frame whose data ends early is refused here
  // instead of being read past its end.
  if (!rows_fit(frame, stride, row_bytes))
    return base::make_error(
        fmt::format("wrong src len, {} < {} * {}", frame.data.size(), stride, frame.height));

  RgbaImage image;
  image.width = frame.width;
  image.height = frame.height;
  if (stride == row_bytes) {
    pixora::common::Frame packed = frame;
    packed.data = frame.data.first(row_bytes * frame.height);
    if (auto converted = pixora::common::convert_frame(packed, image.rgba); !converted)
      return std::unexpected(converted.error());
    make_opaque(image.rgba);
    return image;
  }
  image.rgba.resize(row_bytes * frame.height);
  const bool swap = frame.pixfmt == Pixfmt::kBGRA;
  for (std::size_t r = 0; r < frame.height; ++r) {
    const std::uint8_t* src = frame.data.data() + r * stride;
    std::uint8_t* dst = image.rgba.data() + r * row_bytes;
    if (!swap) {
      std::memcpy(dst, src, row_bytes);
      continue;
    }
    for (std::size_t x = 0; x < row_bytes; x += 4) {
      dst[x] = src[x + 2];
      dst[x + 1] = src[x + 1];
      dst[x + 2] = src[x];
      dst[x + 3] = src[x + 3];
    }
  }
  make_opaque(image.rgba);
  return image;
}

base::Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba,
                                                        std::size_t width, std::size_t height) {
  return base::image::encode_png(rgba, width, height);
}

void screenshot_to_png(ScreenshotJob job, const base::Clock& clock) {
  std::string msg;
  std::vector<std::uint8_t> data;
  if (!job.msg.empty()) {
    msg = job.msg;
  } else if (!job.image.rgba.empty()) {
    auto png = encode_png_rgba(job.image.rgba, job.image.width, job.image.height);
    if (png) {
      data = std::move(*png);
    } else {
      msg = fmt::format("Error encoding png: {}", png.error().message());
    }
  } else {
    msg = "Failed to take screenshot, please try again later.";
  }
  auto message =
      std::make_shared<const vqz::Message>(response_message(job, std::move(msg), std::move(data)));
  const bool sent =
      job.request.reply && job.request.reply->try_send({clock.now(), std::move(message)});
  if (!sent) LOG_ERROR(kLogTarget, "Failed to send screenshot, {}", "sending on a closed channel");
}

void answer_captures(std::vector<PendingCapture> captures, const std::string& msg,
                     const RgbaImage& image) {
  if (captures.empty()) return;
  interfaces::CaptureReply reply;
  reply.error = msg;
  if (reply.error.empty()) {
    auto png = encode_png_rgba(image.rgba, image.width, image.height);
    if (png) {
      reply.image = std::move(*png);
    } else {
      reply.error = fmt::format("Error encoding png: {}", png.error().message());
    }
  }
  for (PendingCapture& capture : captures) {
    reply.id = capture.request.id;
    // A requester that gave up has closed its channel: nothing to answer.
    capture.reply.send(reply);
  }
}

void screenshot_offer(VideoRegistry& registry, VideoSource source, std::size_t index,
                      const pixora::common::Frame& frame) {
  if (frame.data.empty()) return;
  auto request = registry.take_pending_screenshot(source, index);
  auto captures = registry.take_pending_captures(source, index);
  if (!request && captures.empty()) return;

  // The peer's request and the automation's captures share the one conversion; each kind is
  // encoded once.
  ScreenshotJob job{request ? std::move(*request) : PendingScreenshot{}, {}, {}};
  if (auto image = frame_to_rgba(frame)) {
    job.image = std::move(*image);
  } else {
    LOG_ERROR(kLogTarget, "Failed to convert the pix format into rgba, {}",
              image.error().message());
    job.msg = fmt::format("Convert pixfmt: {}", image.error().message());
  }

  struct Work {
    ScreenshotJob job;
    bool screenshot = false;
    std::vector<PendingCapture> captures;
  };
  auto shared =
      std::make_shared<Work>(Work{std::move(job), request.has_value(), std::move(captures)});
  const auto run = [](Work& work) {
    answer_captures(std::move(work.captures), work.job.msg, work.job.image);
    if (work.screenshot) screenshot_to_png(std::move(work.job));
  };
  try {
    std::thread([shared, run] { run(*shared); }).detach();
  } catch (const std::system_error& error) {
    // No thread for the encoding: the requesters still get an answer, without the picture.
    LOG_ERROR(kLogTarget, "Failed to start the screenshot thread, {}", error.what());
    shared->job.msg = "Failed to take screenshot, please try again later.";
    shared->job.image = {};
    run(*shared);
  }
}

}  // namespace libquorvane::server::video_service
