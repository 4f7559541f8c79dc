/*
 * Makes coded test streams: pictures drawn by formula are converted to YUV, written to a Y4M file,
 * encoded by vpxenc or aomenc, and read back from the IVF output as separate frames. A picture
 * depends on nothing but its size and frame number, so source_after_yuv can draw it again and take
 * it through the same conversion, which gives psnr a reference that already has the chroma loss.
 * No state is kept between calls.
 */
#include "libs/pixora/src/common/video_stream_test_support.h"

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <fmt/format.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "libs/base/process.h"
#include "tests/support/temp_home.h"

namespace pixora::common::test {
namespace {

bool monochrome(const EncodeRequest& r) {
  return std::find(r.args.begin(), r.args.end(), "--monochrome") != r.args.end();
}

struct Yuv {
  std::vector<std::uint8_t> y, u, v;
  std::size_t cw = 0, ch = 0;
};

// Chroma sizes round up for 4:2:0: a 5 × 3 picture gets 3 × 2 samples in each chroma plane. Rows
// have no padding, as in Y4M, so the planes can be written out whole.
Yuv to_yuv(const Argb& a, bool i444, bool mono) {
  Yuv out;
  const int w = static_cast<int>(a.w), h = static_cast<int>(a.h);
  out.cw = i444 ? a.w : (a.w + 1) / 2;
  out.ch = i444 ? a.h : (a.h + 1) / 2;
  out.y.resize(a.w * a.h);
  out.u.resize(out.cw * out.ch);
  out.v.resize(out.cw * out.ch);
  const int cw = static_cast<int>(out.cw);
  if (i444)
    libyuv::ARGBToI444(a.px.data(), w * 4, out.y.data(), w, out.u.data(), cw, out.v.data(), cw, w,
                       h);
  else
    libyuv::ARGBToI420(a.px.data(), w * 4, out.y.data(), w, out.u.data(), cw, out.v.data(), cw, w,
                       h);
  // 128 is neutral chroma: the picture turns grey but the planes keep their size, which the Y4M
  // header still announces.
  if (mono) {
    std::fill(out.u.begin(), out.u.end(), 128);
    std::fill(out.v.begin(), out.v.end(), 128);
  }
  return out;
}

bool key_frame(const std::string& codec, const std::vector<std::uint8_t>& data) {
  if (codec == "av1") {
    aom_codec_stream_info_t si{};
    return aom_codec_peek_stream_info(aom_codec_av1_dx(), data.data(), data.size(), &si) ==
               AOM_CODEC_OK &&
           si.is_kf;
  }
  vpx_codec_stream_info_t si{};
  // libvpx refuses the call unless sz holds the size of the struct; libaom's struct has no such
  // field.
  si.sz = sizeof(si);
  return vpx_codec_peek_stream_info(codec == "vp8" ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx(),
                                    data.data(), static_cast<unsigned>(data.size()),
                                    &si) == VPX_CODEC_OK &&
         si.is_kf;
}

// Each char passes through uint8_t, as a negative char would set the bits of the higher bytes. The
// top byte is made unsigned 32-bit before its shift, to stay clear of an int's sign bit.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

}  // namespace

Argb draw_scene(std::size_t w, std::size_t h, int frame) {
  Argb a{w, h, std::vector<std::uint8_t>(w * h * 4)};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &a.px[(y * w + x) * 4];
      // Values wrap at 256: blue climbs by 2 a pixel, starts over every 128 columns and shifts by
      // 3 with each frame.
      p[0] = static_cast<std::uint8_t>((x * 2 + frame * 3) & 0xff);
      p[1] = static_cast<std::uint8_t>((y * 2 + x / 3) & 0xff);
      p[2] = static_cast<std::uint8_t>((x + y + frame * 5) & 0xff);
      p[3] = 0xff;
      // One-pixel lines of pure colour every 8 rows and columns, on a grey field around them.
      const std::size_t cell = (x / 8 + y / 8) % 3;
      // The lines stay put from frame to frame. Along row 0, x = 5 is in cell 0 and blue, x = 13
      // in cell 1 and green, x = 21 in cell 2 and red.
      if (y % 8 == 3 || x % 8 == 5) {
        p[0] = cell == 0 ? 0xff : 0;
        p[1] = cell == 1 ? 0xff : 0;
        p[2] = cell == 2 ? 0xff : 0;
      }
    }
  }
  return a;
}

Argb source_after_yuv(const EncodeRequest& r, int frame) {
  const Yuv yuv = to_yuv(draw_scene(r.w, r.h, frame), r.i444, monochrome(r));
  Argb out{r.w, r.h, std::vector<std::uint8_t>(r.w * r.h * 4)};
  const int w = static_cast<int>(r.w), h = static_cast<int>(r.h), cw = static_cast<int>(yuv.cw);
  if (r.i444)
    libyuv::I444ToARGB(yuv.y.data(), w, yuv.u.data(), cw, yuv.v.data(), cw, out.px.data(), w * 4, w,
                       h);
  else
    libyuv::I420ToARGB(yuv.y.data(), w, yuv.u.data(), cw, yuv.v.data(), cw, out.px.data(), w * 4, w,
                       h);
  return out;
}

base::Result<std::vector<CodedFrame>> encode_with_tool(const EncodeRequest& r) {
  test_support::TempDir dir;
  const auto y4m = dir.path() / "in.y4m";
  const auto ivf = dir.path() / "out.ivf";
  {
    // The stream closes at the end of this block, so the file is complete before the encoder opens
    // it.
    std::ofstream out(y4m, std::ios::binary);
    out << fmt::format("YUV4MPEG2 W{} H{} F30:1 Ip A1:1 C{}\n", r.w, r.h,
                       r.i444 ? "444" : "420jpeg");
    for (int f = 0; f < r.frames; ++f) {
      const Yuv yuv = to_yuv(draw_scene(r.w, r.h, f), r.i444, monochrome(r));
      out << "FRAME\n";
      out.write(reinterpret_cast<const char*>(yuv.y.data()), yuv.y.size());
      out.write(reinterpret_cast<const char*>(yuv.u.data()), yuv.u.size());
      out.write(reinterpret_cast<const char*>(yuv.v.data()), yuv.v.size());
    }
  }
  std::vector<std::string> argv;
  if (r.codec == "av1") {
    argv = {"aomenc",           "--ivf", "--rt", "--cpu-used=10", "--end-usage=q", "--cq-level=8",
            "--lag-in-frames=0"};
  } else {
    argv = {"vpxenc",           "--codec=" + r.codec, "--ivf",        "--rt",      "--passes=1",
            "--cpu-used=8",     "--end-usage=q",      "--cq-level=4", "--min-q=0", "--max-q=8",
            "--lag-in-frames=0"};
  }
  if (r.i444) argv.push_back("--i444");
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  argv.insert(argv.end(), {"-o", ivf.string(), y4m.string()});
  auto run = base::run_process(argv);
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return base::make_error(fmt::format("{} failed: {}", argv[0], run->err));
  std::ifstream in(ivf, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() < 32 || s.compare(0, 4, "DKIF") != 0) return base::make_error("no IVF output");
  std::vector<CodedFrame> frames;
  // Bytes 4 and 5 hold the version, 6 and 7 the header length: version 0 and length 32 read as
  // 0x00200000, and the shift leaves 32.
  std::size_t at = le32(s, 4) >> 16;  // header length
  // A frame header is a 4-byte size and an 8-byte time stamp, of which the low half is read. Fewer
  // than 12 bytes left end the loop quietly; a size that runs past the end is an error.
  while (at + 12 <= s.size()) {
    const std::size_t n = le32(s, at);
    const std::int64_t pts = le32(s, at + 4);
    at += 12;
    if (at + n > s.size()) return base::make_error("IVF frame cut short");
    CodedFrame f;
    f.data.assign(s.begin() + at, s.begin() + at + n);
    f.key = key_frame(r.codec, f.data);
    f.pts = pts * 1000 / 30;
    frames.push_back(std::move(f));
    at += n;
  }
  return frames;
}

vqz::VideoFrame video_frame_of(const std::string& codec, const std::vector<CodedFrame>& frames) {
  vqz::EncodedVideoFrames batch;
  for (const auto& f : frames) {
    vqz::EncodedVideoFrame e;
    e.data = base::proto::Bytes(std::span<const std::uint8_t>(f.data));
    e.key = f.key;
    e.pts = f.pts;
    batch.frames.push_back(std::move(e));
  }
  vqz::VideoFrame vf;
  if (codec == "vp8")
    vf.set_vp8s(std::move(batch));
  else if (codec == "vp9")
    vf.set_vp9s(std::move(batch));
  else if (codec == "av1")
    vf.set_av1s(std::move(batch));
  else if (codec == "h265")
    vf.set_h265s(std::move(batch));
  else
    vf.set_h264s(std::move(batch));
  return vf;
}

double psnr(const Argb& a, const Argb& b, std::size_t x0, std::size_t y0, std::size_t w,
            std::size_t h) {
  // Zero means the rest of the picture: at a width of 640, x0 = 600 gives 40 columns. The caller
  // keeps the rectangle inside both pictures.
  if (w == 0) w = a.w - x0;
  if (h == 0) h = a.h - y0;
  double sum = 0;
  for (std::size_t y = y0; y < y0 + h; ++y)
    for (std::size_t x = x0; x < x0 + w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.px[(y * a.w + x) * 4 + c]) - double(b.px[(y * b.w + x) * 4 + c]);
        sum += d * d;
      }
  const double mse = sum / double(w * h * 3);
  // Equal pictures would divide by zero, so they score 99. With every byte off by 1 the mean
  // squared error is 1 and the result about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace pixora::common::test
