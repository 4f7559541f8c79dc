#pragma once

// Test support: coded video streams made by the codec libraries' own command-line encoders
// (vpxenc, aomenc) from pictures we draw, and the pictures as ARGB to compare decodes against.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace pixora::common::test {

// A picture of w × h in libyuv's ARGB (B, G, R, A in memory), rows w * 4 apart.
struct Argb {
  std::size_t w = 0;
  std::size_t h = 0;
  std::vector<std::uint8_t> px;
};

// Smooth gradients that move with `frame`, crossed by one-pixel red, green and blue lines: the
// lines are what 4:2:0 chroma blurs and 4:4:4 keeps.
Argb draw_scene(std::size_t w, std::size_t h, int frame);

// One coded frame of an IVF file.
struct CodedFrame {
  std::vector<std::uint8_t> data;
  bool key = false;
  std::int64_t pts = 0;
};

struct EncodeRequest {
  // "vp8", "vp9" (vpxenc) or "av1" (aomenc).
  std::string codec;
  std::size_t w = 0;
  std::size_t h = 0;
  int frames = 3;
  // The source is written as 4:4:4 (else 4:2:0).
  bool i444 = false;
  // Further encoder arguments ("--profile=1", "--monochrome", "--bit-depth=10" ...).
  std::vector<std::string> args;
};

// Encodes draw_scene(w, h, 0 .. frames-1) with the tool; the frames of its IVF output. Key frames
// are found from the codec's own frame header.
base::Result<std::vector<CodedFrame>> encode_with_tool(const EncodeRequest& request);

// The source pictures that encode_with_tool coded, as the encoder saw them after our own
// conversion to YUV (so comparisons measure the codec, not the colour conversion).
Argb source_after_yuv(const EncodeRequest& request, int frame);

// A VideoFrame carrying `frames` in the union of `codec` ("vp8", "vp9", "av1", "h264").
vqz::VideoFrame video_frame_of(const std::string& codec, const std::vector<CodedFrame>& frames);

// PSNR in dB over the R, G and B bytes of two pictures of one size (ARGB), within a rectangle.
double psnr(const Argb& a, const Argb& b, std::size_t x0 = 0, std::size_t y0 = 0, std::size_t w = 0,
            std::size_t h = 0);

}  // namespace pixora::common::test
