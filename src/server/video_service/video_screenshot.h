#pragma once

// Screenshots of a display or camera. A connection's request waits in the registry until the
// source's video loop captures its next frame with data; the loop hands that frame to
// screenshot_offer, which converts it to RGBA on the loop's thread and leaves the PNG encoding
// and the answer to a short-lived thread of its own, so the stream is not delayed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"
#include "src/server/video_service/video_registry.h"

namespace libquorvane::server::video_service {

// Pixels 4 bytes each in the order R, G, B, A, rows packed (width × 4 bytes each).
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::size_t width = 0;
  std::size_t height = 0;
};

// A captured BGRA or RGBA frame as packed RGBA. Refused: an empty stride list ("Invalid pixel
// buf stride."), other pixel formats, and data too short for the rows the frame claims.
base::Result<RgbaImage> frame_to_rgba(const pixora::common::Frame& frame);

// A PNG file (8 bits per channel, RGBA) of packed RGBA pixels; libpng's message on failure.
base::Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba,
                                                        std::size_t width, std::size_t height);

// What the worker thread answers: the request, and either an error text or the pixels.
struct ScreenshotJob {
  PendingScreenshot request;
  std::string msg;
  RgbaImage image;
};

// Encodes the job's pixels and sends the ScreenshotResponse on the request's reply sender
// (stamped with the clock's instant); a closed sender is logged, never fatal.
void screenshot_to_png(ScreenshotJob job, const base::Clock& clock = base::system_clock());

// Answers every capture request with the image as PNG, or with the error text `msg`.
void answer_captures(std::vector<PendingCapture> captures, const std::string& msg,
                     const RgbaImage& image);

// The loop's hand-off for every captured frame: takes the pair's pending request and capture
// requests (a frame without data leaves them waiting), converts the frame once and answers on a
// detached thread. Never fails.
void screenshot_offer(VideoRegistry& registry, VideoSource source, std::size_t index,
                      const pixora::common::Frame& frame);

}  // namespace libquorvane::server::video_service
