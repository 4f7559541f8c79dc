// Our VP8, VP9 and AV1 encoders as a command beside vpxenc and aomenc: reads 4:2:0 frames from a
// y4m file, encodes each with the session's settings (quality 1.0, no periodic key frames,
// every frame flushed out at once) and writes IVF, so that encoder_bench.sh times it and the
// codec libraries' own tools on the same frames with hyperfine. Prints the first frame's encode
// time and the mean of the others to stderr.
//
//   encoder_bench <vp8|vp9|av1> <in.y4m> <out.ivf> <threads>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libs/pixora/src/common/aom.h"
#include "libs/pixora/src/common/vpxcodec.h"

namespace {

using namespace pixora::common;

struct Y4m {
  std::FILE* in = nullptr;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  // Closes the handle on each return path of main, including a failed open_y4m. Pass Y4m by
  // reference, because a copy would close the same handle twice.
  ~Y4m() {
    if (in) std::fclose(in);
  }
};

bool read_line(std::FILE* in, std::string& line) {
  line.clear();
  for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  // Bytes that end without a newline count as no line, so a clean end of file and a cut-off header
  // both give false.
  return false;
}

bool open_y4m(const char* path, Y4m& y4m) {
  y4m.in = std::fopen(path, "rb");
  std::string header;
  // rfind with position 0 only matches at the start, and the ten characters matched here are the
  // ones substr(10) drops below.
  if (!y4m.in || !read_line(y4m.in, header) || header.rfind("YUV4MPEG2 ", 0) != 0) return false;
  std::istringstream fields(header.substr(10));
  std::string field;
  while (fields >> field) {
    if (field[0] == 'W') y4m.w = static_cast<std::uint32_t>(std::stoul(field.substr(1)));
    if (field[0] == 'H') y4m.h = static_cast<std::uint32_t>(std::stoul(field.substr(1)));
    // C420jpeg passes and C444 is refused. A header with no C field is taken as 4:2:0.
    if (field[0] == 'C' && field.rfind("C420", 0) != 0) return false;
  }
  // The upper bound keeps both sizes within the 16-bit width and height fields of the IVF header.
  return y4m.w > 0 && y4m.h > 0 && y4m.w <= 16384 && y4m.h <= 16384;
}

// Reads one frame into `yuv` laid out as the encoder wants it: in one read when the layout's
// planes lie as the file's do (widths that are multiples of 64), else through `tight`.
bool read_frame(Y4m& y4m, const YuvLayout& layout, std::vector<std::uint8_t>& yuv,
                std::vector<std::uint8_t>& tight) {
  std::string marker;
  if (!read_line(y4m.in, marker) || marker.rfind("FRAME", 0) != 0) return false;
  // Chroma sizes round up for odd dimensions: 5x3 gives 3x2 chroma planes, so a frame is 15 + 2 *
  // 6 = 27 bytes.
  const std::size_t w = y4m.w, h = y4m.h, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::size_t size = w * h + 2 * cw * ch;
  // Strides and plane offsets must both match, since padding rows between planes would shift U and
  // V even with equal strides.
  const bool same = layout.stride[0] == w && layout.stride[1] == cw && layout.stride[2] == cw &&
                    layout.u == w * h && layout.v == w * h + cw * ch;
  if (same) return std::fread(yuv.data(), 1, size, y4m.in) == size;
  tight.resize(size);
  // A truncated last frame returns false like the end of the file, so main's loop stops without
  // encoding it.
  if (std::fread(tight.data(), 1, size, y4m.in) != size) return false;
  const std::uint8_t* src = tight.data();
  // src is captured by reference and moves on through the packed frame, so the calls below must
  // stay in the file's order Y, U, V.
  auto plane = [&](std::size_t offset, std::size_t stride, std::size_t width, std::size_t rows) {
    for (std::size_t row = 0; row < rows; ++row, src += width)
      std::memcpy(yuv.data() + offset + row * stride, src, width);
  };
  plane(0, layout.stride[0], w, h);
  plane(layout.u, layout.stride[1], cw, ch);
  plane(layout.v, layout.stride[2], cw, ch);
  return true;
}

// Appends v low byte first, whatever the host's byte order: 1000 becomes E8 03 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: encoder_bench <vp8|vp9|av1> <in.y4m> <out.ivf> <threads>\n");
    return 2;
  }
  const std::string codec = argv[1];
  const auto threads = static_cast<std::uint32_t>(std::stoul(argv[4]));
  Y4m y4m;
  if (!open_y4m(argv[2], y4m)) {
    std::fprintf(stderr, "not a 4:2:0 y4m file: %s\n", argv[2]);
    return 1;
  }
  std::unique_ptr<VideoEncoder> encoder;
  std::string fourcc;
  if (codec == "av1") {
    auto made = aom_encoder_new(AomEncoderConfig{y4m.w, y4m.h, 1.0f, std::nullopt}, false, threads);
    if (!made) return std::fprintf(stderr, "%s\n", made.error().message().c_str()), 1;
    encoder = std::move(*made);
    fourcc = "AV01";
  } else {
    const VpxCodecId id = codec == "vp8" ? VpxCodecId::kVP8 : VpxCodecId::kVP9;
    auto made =
        vpx_encoder_new(VpxEncoderConfig{y4m.w, y4m.h, 1.0f, id, std::nullopt}, false, threads);
    if (!made) return std::fprintf(stderr, "%s\n", made.error().message().c_str()), 1;
    encoder = std::move(*made);
    fourcc = codec == "vp8" ? "VP80" : "VP90";
  }
  const YuvLayout layout = encoder->yuv_layout();
  // Twice the luma size leaves room above the one and a half that 4:2:0 needs: with a stride of
  // 1920 and 1080 rows, 4147200 bytes against 3110400.
  std::vector<std::uint8_t> yuv(layout.stride[0] * layout.h * 2);
  std::vector<std::uint8_t> tight;

  // The output is gathered in memory and written after the loop, so disk writes do not fall
  // between encodes.
  std::vector<std::uint8_t> ivf;
  // The 32 is the IVF header's own length as a 16-bit little-endian value, after a 16-bit version
  // of 0.
  ivf.insert(ivf.end(), {'D', 'K', 'I', 'F', 0, 0, 32, 0});
  ivf.insert(ivf.end(), fourcc.begin(), fourcc.end());
  ivf.push_back(static_cast<std::uint8_t>(y4m.w));
  ivf.push_back(static_cast<std::uint8_t>(y4m.w >> 8));
  ivf.push_back(static_cast<std::uint8_t>(y4m.h));
  ivf.push_back(static_cast<std::uint8_t>(y4m.h >> 8));
  // Time base of 1000 over 1: timestamps count milliseconds.
  put32(ivf, 1000);
  put32(ivf, 1);
  // The frame count belongs at byte 24 but is known only after the loop, so a zero holds its
  // place.
  const std::size_t count_at = ivf.size();
  put32(ivf, 0);
  put32(ivf, 0);

  std::uint32_t frames = 0;
  std::int64_t inputs = 0;
  double first_ms = 0, rest_ms = 0;
  for (std::int64_t index = 0; read_frame(y4m, layout, yuv, tight); ++index) {
    inputs = index + 1;
    const auto start = std::chrono::steady_clock::now();
    auto encoded = encoder->encode_to_video_frame(EncodeInput::from_yuv(yuv), index * 33);
    // Taken before the result is checked, so an input that yields no output still counts in the
    // timing. Reading the frame and appending to ivf stay outside it.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (index == 0 ? first_ms : rest_ms) += ms;
    if (!encoded) {
      if (encoded.error().message() == kVpxNoOutput) continue;
      std::fprintf(stderr, "frame %lld: %s\n", static_cast<long long>(index),
                   encoded.error().message().c_str());
      return 1;
    }
    const vqz::VideoFrame& video = *encoded;
    const auto& list = video.has_av1s()   ? video.av1s().frames
                       : video.has_vp9s() ? video.vp9s().frames
                                          : video.vp8s().frames;
    for (const auto& frame : list) {
      // Each frame gets a 12-byte header: its size in 4 bytes, then the 64-bit timestamp as low
      // and high halves.
      put32(ivf, static_cast<std::uint32_t>(frame.data.size()));
      put32(ivf, static_cast<std::uint32_t>(frame.pts));
      put32(ivf, static_cast<std::uint32_t>(static_cast<std::uint64_t>(frame.pts) >> 32));
      ivf.insert(ivf.end(), frame.data.data(), frame.data.data() + frame.data.size());
      ++frames;
    }
  }
  std::memcpy(ivf.data() + count_at, &frames, 4);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(ivf.data()), static_cast<std::streamsize>(ivf.size()));
  std::fprintf(stderr, "%s: %lld frames in, %u out, first %.1f ms, others %.2f ms each\n",
               codec.c_str(), static_cast<long long>(inputs), frames, first_ms,
               inputs > 1 ? rest_ms / static_cast<double>(inputs - 1) : 0.0);
  return out ? 0 : 1;
}
