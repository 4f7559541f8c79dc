/*
 * Test helpers that paint synthetic BGRA pictures, push them through a video encoder and decode
 * the result with separate libraries to compare. Each library decoder here copies its pictures
 * into Planes, which hold 8-bit samples in tightly packed rows, so outputs with different strides
 * can be compared directly. The project's own decoder is run as well and yields RGB bytes, matched
 * against a libyuv conversion of the library output. Quality against the source is measured as
 * PSNR, since the coding is lossy, while decoders are compared with each other for exact equality.
 * Coded frames must be passed in encoding order, because later ones may depend on earlier ones.
 */
#include "libs/pixora/src/common/codec_test_support.h"

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <dav1d/dav1d.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "libs/pixora/src/common/convert.h"
#include "libs/pixora/src/common/decoder.h"

namespace pixora::common::codec_test {
namespace {

// Halved chroma rounds up, so an odd edge keeps its last sample: 5 luma columns need 3 chroma
// columns.
std::size_t chroma(std::size_t n, bool i444) { return i444 ? n : (n + 1) / 2; }

// Copies `rows` rows of `width` samples, 8-bit or 16-bit (narrowed by `shift`), into `out`.
void copy_plane(const std::uint8_t* src, std::ptrdiff_t stride, std::size_t width, std::size_t rows,
                bool wide, int shift, std::vector<std::uint8_t>& out) {
  out.resize(width * rows);
  for (std::size_t row = 0; row < rows; ++row) {
    // The stride counts bytes even for 16-bit samples, so the row is located before the pointer is
    // cast. It is signed, which also lets a negative stride walk a bottom-up image.
    const std::uint8_t* line = src + static_cast<std::ptrdiff_t>(row) * stride;
    for (std::size_t col = 0; col < width; ++col)
      out[row * width + col] = wide
                                   ? static_cast<std::uint8_t>(
                                         reinterpret_cast<const std::uint16_t*>(line)[col] >> shift)
                                   : line[col];
  }
}

Planes planes_from(const std::uint8_t* const planes[3], const std::ptrdiff_t strides[3],
                   std::size_t w, std::size_t h, bool i444, bool wide = false, int shift = 0) {
  // For wide input the shift is the bit depth minus 8: a 10-bit sample of 1023 with shift 2
  // becomes 255. The low bits are dropped, not rounded.
  Planes out;
  out.w = w;
  out.h = h;
  out.i444 = i444;
  copy_plane(planes[0], strides[0], w, h, wide, shift, out.y);
  copy_plane(planes[1], strides[1], chroma(w, i444), chroma(h, i444), wide, shift, out.u);
  copy_plane(planes[2], strides[2], chroma(w, i444), chroma(h, i444), wide, shift, out.v);
  return out;
}

base::Error failed(std::string what) { return base::Error(std::move(what)); }

}  // namespace

Frame Picture::frame() const {
  Frame frame;
  frame.width = w;
  frame.height = h;
  // Rows are packed with no padding, four bytes to a pixel.
  frame.stride = {w * 4};
  frame.data = bgra;
  frame.pixfmt = Pixfmt::kBGRA;
  return frame;
}

// The same arguments give the same picture. Both the block and the blue ramp depend on the step,
// so consecutive steps give an encoder real motion to predict.
Picture moving_scene(std::size_t w, std::size_t h, int step) {
  Picture picture{w, h, std::vector<std::uint8_t>(w * h * 4)};
  const std::size_t block = std::max<std::size_t>(8, w / 8);
  // The block moves 16 pixels per step and wraps before it would cross the right edge. With w =
  // 320 the block is 40 wide and the modulus 280, so step 3 puts it at 48 and step 18 at 8. When
  // the picture is no wider than the block, the modulus of 1 pins it to 0 and avoids both a
  // division by zero and an unsigned underflow.
  const std::size_t bx = (static_cast<std::size_t>(step) * 16) % (w > block ? w - block : 1);
  const std::size_t by = h / 3;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* px = picture.bgra.data() + (y * w + x) * 4;
      const bool in_block = x >= bx && x < bx + block && y >= by && y < by + block;
      // Bytes go in as blue, green, red, alpha. The blue ramp wraps once x + step passes the
      // width: at w = 320, step 3, the last column computes 256 and is stored as 0.
      px[0] = in_block ? 240
                       : static_cast<std::uint8_t>((x + static_cast<std::size_t>(step)) * 255 / w);
      px[1] = in_block ? 200 : static_cast<std::uint8_t>(y * 255 / h);
      px[2] = in_block ? 30 : static_cast<std::uint8_t>(((x + y) / 4) % 256);
      px[3] = 255;
    }
  return picture;
}

bool counter_cell_white(std::uint32_t value, int row, int bit) {
  // Bit 0 is the leftmost cell and carries the most significant bit, the order in which
  // read_counter() shifts the cells back in.
  const bool one = (value >> (kCounterBits - 1 - bit) & 1u) != 0;
  // The second row is the complement of the first, which gives the reader its check.
  return row == 0 ? one : !one;
}

std::optional<std::uint32_t> read_counter(
    const std::function<bool(std::size_t, std::size_t)>& white) {
  // Each cell is sampled at its centre, away from the edges where lossy coding smears black into
  // white.
  std::uint32_t rows[2] = {0, 0};
  for (int row = 0; row < 2; ++row)
    for (int bit = 0; bit < kCounterBits; ++bit)
      rows[row] =
          rows[row] << 1 | (white(static_cast<std::size_t>(bit) * kCounterCell + kCounterCell / 2,
                                  static_cast<std::size_t>(row) * kCounterCell + kCounterCell / 2)
                                ? 1u
                                : 0u);
  // The shift is on a 32-bit value, so kCounterBits has to stay below 32.
  constexpr std::uint32_t kMask = (1u << kCounterBits) - 1;
  // One misread cell breaks the complement and gives no value rather than a wrong number. With
  // four bits, 5 is 0101 over 1010, and 1010 ^ 1111 gives 0101 again. An all-black or all-white
  // area fails too, because its two rows are equal.
  if ((rows[1] ^ kMask) != rows[0]) return std::nullopt;
  return rows[0];
}

std::optional<std::uint32_t> read_counter(const Planes& planes) {
  // The lookup below indexes the luma plane without a bounds check, so a picture too small to hold
  // both rows of cells is turned away first.
  if (planes.w < kCounterCell * kCounterBits || planes.h < 2 * kCounterCell) return std::nullopt;
  return read_counter(
      [&](std::size_t x, std::size_t y) { return planes.y[y * planes.w + x] > 128; });
}

// Layers are painted back to front, each overwriting what lies beneath. The result depends only on
// the size and the frame number, so a test can rebuild any frame. The picture must be large enough
// for the counter cells, whose size is not scaled.
Picture counter_scene(std::size_t w, std::size_t h, std::uint32_t frame) {
  Picture picture{w, h, std::vector<std::uint8_t>(w * h * 4)};
  // Takes 0xRRGGBB and stores it in BGRA order, so 0xd04020 becomes the bytes 20, 40, d0, ff.
  // Coordinates are not checked; callers keep them inside the picture.
  auto put = [&](std::size_t x, std::size_t y, std::uint32_t rgb) {
    std::uint8_t* px = picture.bgra.data() + (y * w + x) * 4;
    px[0] = static_cast<std::uint8_t>(rgb);
    px[1] = static_cast<std::uint8_t>(rgb >> 8);
    px[2] = static_cast<std::uint8_t>(rgb >> 16);
    px[3] = 255;
  };
  // Laid out as on a 1920x1080 screen, scaled to this one.
  auto sx = [&](std::size_t x) { return x * w / 1920; };
  // Division rounds down, and multiplying first keeps the precision: on a 1280x720 picture sx(400)
  // is 266 and sy(300) is 200.
  auto sy = [&](std::size_t y) { return y * h / 1080; };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // The ramps peak at 119, 119 and 169, so each channel fits its byte when they are packed
      // together below.
      std::uint32_t r = 40 + y * 80 / h, g = 60 + x * 60 / w, b = 110 + (x + y) * 60 / (w + h);
      if (x % 120 == 0 || y % 90 == 0) r = g = b = 200;
      put(x, y, r << 16 | g << 8 | b);
    }
  // Four light windows of dark dashes, the same in every frame.
  std::uint32_t seed = 12345;
  // The four windows start at 60, 520, 980 and 1440 in layout units, and the last ends at 1860 of
  // 1920.
  for (std::size_t window = 0; window < 4; ++window) {
    const std::size_t wx = sx(60 + window * 460), wy = sy(80), ww = sx(420), wh = sy(280);
    for (std::size_t y = wy; y < wy + wh; ++y)
      for (std::size_t x = wx; x < wx + ww; ++x) put(x, y, 0xf0f0f0);
    // Text lines are 13 pixels apart and 8 high, and the second condition keeps the bottom of a
    // line inside the window. A window 280 high takes all 20 lines; one 186 high takes 13.
    for (std::size_t line = 0; line < 20 && 18 + line * 13 < wh; ++line)
      for (std::size_t x = wx + 10; x + 20 < wx + ww;) {
        // The generator relies on unsigned wraparound and restarts from the same seed on each
        // call, which is what keeps the dashes still between frames.
        seed = seed * 1103515245u + 12345u;
        // Lengths run from 4 to 43. The upper bits are used because the low bits of this kind of
        // generator repeat after short periods.
        const std::size_t len = 4 + (seed >> 16) % 40;
        if (x + len + 10 > wx + ww) break;
        for (std::size_t y = wy + 10 + line * 13; y < wy + 18 + line * 13; ++y)
          for (std::size_t xx = x; xx < x + len; ++xx) put(xx, y, 0x202020);
        x += len + 6;
      }
  }
  // The moving box, its stripes shifted every frame.
  const std::size_t bw = sx(400), bh = sy(300), by = sy(400), span = w - bw;
  // The box bounces between the edges at 8 pixels a frame. With w = 1920 the span is 1520, so
  // frame 200 has travelled 1600 and sits at 3040 - 1600 = 1440 on its way back. The frame number
  // is widened first so that the product cannot overflow 32 bits, and bx never exceeds span, which
  // keeps the box inside the picture.
  const std::size_t travel = (std::size_t{frame} * 8) % (2 * span);
  const std::size_t bx = travel <= span ? travel : 2 * span - travel;
  for (std::size_t y = 0; y < bh; ++y)
    for (std::size_t x = 0; x < bw; ++x) {
      std::uint32_t v = ((x + y + frame * 3) / 12) % 2 ? 0xd04020 : 0x2040d0;
      if (((x / 25) ^ (y / 25)) & 1) v ^= 0x00a000;
      v += static_cast<std::uint32_t>(y * 64 / bh) << 8;
      put(bx + x, by + y, v);
    }
  // Noise that is new in every frame.
  std::uint64_t noise = 0x9e3779b97f4a7c15ull + frame;
  for (std::size_t y = sy(700); y < sy(940); ++y)
    for (std::size_t x = sx(1500); x < sx(1820); ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 7;
      noise ^= noise << 17;
      put(x, y, static_cast<std::uint32_t>(noise) & 0xffffff);
    }
  // The counter goes on last so that no other layer can cover its cells.
  for (int row = 0; row < 2; ++row)
    for (int bit = 0; bit < kCounterBits; ++bit) {
      const std::uint32_t rgb = counter_cell_white(frame, row, bit) ? 0xffffff : 0x000000;
      for (std::size_t y = 0; y < kCounterCell; ++y)
        for (std::size_t x = 0; x < kCounterCell; ++x)
          put(static_cast<std::size_t>(bit) * kCounterCell + x,
              static_cast<std::size_t>(row) * kCounterCell + y, rgb);
    }
  return picture;
}

Picture coloured_text(std::size_t w, std::size_t h) {
  // Filling with 255 gives white and also sets alpha, which the loop then leaves alone.
  Picture picture{w, h, std::vector<std::uint8_t>(w * h * 4, 255)};
  static constexpr std::uint8_t kColours[3][3] = {{0, 0, 255}, {0, 160, 0}, {255, 0, 0}};
  // Adding to y instead of subtracting from h keeps the test right for tiny heights, where h - 2
  // would wrap.
  for (std::size_t y = 2; y + 2 < h; y += 4)
    for (std::size_t x = 1; x + 1 < w; ++x) {
      // Dashes one pixel high, a few pixels long, alternating colours: thin coloured strokes.
      if ((x / 3 + y / 4) % 2 != 0) continue;
      // On row 2, columns 1 to 2 are red, 3 to 5 stay white and 6 to 8 are green. On row 6 the
      // dashes fall in the gaps of row 2. With halved chroma such strokes share their colour
      // samples with white neighbours, so they bring out the loss that 4:4:4 avoids.
      std::uint8_t* px = picture.bgra.data() + (y * w + x) * 4;
      const auto& colour = kColours[(x / 6 + y / 4) % 3];
      px[0] = colour[0];
      px[1] = colour[1];
      px[2] = colour[2];
    }
  return picture;
}

// Places the buffer so that its last byte touches an inaccessible page, and a read or write just
// past the end faults at once. With 4096-byte pages and a size of 5000, two pages are usable, a
// third is the guard, and data_ starts at offset 3192. The start is therefore generally not
// page-aligned, and accesses slightly before it need not fault.
GuardedBuffer::GuardedBuffer(std::size_t size) : size_(size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size + page - 1) / page;
  mapped_ = (pages + 1) * page;
  void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) std::abort();
  base_ = static_cast<std::uint8_t*>(base);
  if (mprotect(base_ + pages * page, page, PROT_NONE) != 0) std::abort();
  data_ = base_ + pages * page - size;
}

// mapped_ includes the guard page, so the whole mapping goes in one call.
GuardedBuffer::~GuardedBuffer() { munmap(base_, mapped_); }

std::vector<std::uint8_t> to_layout(const Picture& picture, const YuvLayout& layout) {
  std::vector<std::uint8_t> yuv;
  std::vector<std::uint8_t> scratch;
  auto converted = convert_to_yuv(picture.frame(), layout, yuv, scratch);
  // A failed conversion comes back as an empty vector without its error, so callers have to test
  // for emptiness.
  if (!converted) return {};
  return yuv;
}

Planes planes_of(const std::vector<std::uint8_t>& yuv, const YuvLayout& layout, std::size_t w,
                 std::size_t h) {
  const bool i444 = layout.pixfmt == Pixfmt::kI444;
  // The layout's u and v are byte offsets from the start of the one buffer. Copying row by row
  // drops any padding the layout asks for, which makes the result comparable with decoder output.
  const std::uint8_t* planes[3] = {yuv.data(), yuv.data() + layout.u, yuv.data() + layout.v};
  const std::ptrdiff_t strides[3] = {static_cast<std::ptrdiff_t>(layout.stride[0]),
                                     static_cast<std::ptrdiff_t>(layout.stride[1]),
                                     static_cast<std::ptrdiff_t>(layout.stride[2])};
  return planes_from(planes, strides, w, h, i444);
}

base::Result<std::vector<Planes>> decode_with_libvpx(
    CodecFormat format, const std::vector<vqz::EncodedVideoFrame>& frames) {
  vpx_codec_ctx_t ctx;
  vpx_codec_iface_t* iface = format == CodecFormat::kVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  if (vpx_codec_dec_init(&ctx, iface, nullptr, 0) != VPX_CODEC_OK)
    return std::unexpected(failed("vpx decoder init"));
  std::vector<Planes> out;
  for (const auto& frame : frames) {
    if (vpx_codec_decode(&ctx, frame.data.data(), static_cast<unsigned>(frame.data.size()), nullptr,
                         0) != VPX_CODEC_OK) {
      // The context is a plain C struct with no destructor, so each exit after a successful init
      // has to destroy it.
      vpx_codec_destroy(&ctx);
      return std::unexpected(failed("vpx decode"));
    }
    // A null iterator starts a new walk over the pictures of the latest decode call. They belong
    // to the decoder and last only until the next one, so the pixels are copied inside the loop.
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) {
      const std::uint8_t* planes[3] = {img->planes[0], img->planes[1], img->planes[2]};
      const std::ptrdiff_t strides[3] = {img->stride[0], img->stride[1], img->stride[2]};
      out.push_back(planes_from(planes, strides, img->d_w, img->d_h,
                                (img->fmt & ~VPX_IMG_FMT_HIGHBITDEPTH) == VPX_IMG_FMT_I444));
    }
  }
  vpx_codec_destroy(&ctx);
  return out;
}

base::Result<std::vector<Planes>> decode_with_libaom(
    const std::vector<vqz::EncodedVideoFrame>& frames) {
  aom_codec_ctx_t ctx;
  if (aom_codec_dec_init(&ctx, aom_codec_av1_dx(), nullptr, 0) != AOM_CODEC_OK)
    return std::unexpected(failed("aom decoder init"));
  std::vector<Planes> out;
  for (const auto& frame : frames) {
    if (aom_codec_decode(&ctx, frame.data.data(), frame.data.size(), nullptr) != AOM_CODEC_OK) {
      aom_codec_destroy(&ctx);
      return std::unexpected(failed("aom decode"));
    }
    aom_codec_iter_t iter = nullptr;
    while (aom_image_t* img = aom_codec_get_frame(&ctx, &iter)) {
      // Storage width comes from the format flag and the shift from the bit depth. That way 8-bit
      // video held in 16-bit samples is read wide with shift 0, and 10-bit video with shift 2.
      const bool wide = (img->fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
      const std::uint8_t* planes[3] = {img->planes[0], img->planes[1], img->planes[2]};
      const std::ptrdiff_t strides[3] = {img->stride[0], img->stride[1], img->stride[2]};
      out.push_back(planes_from(planes, strides, img->d_w, img->d_h,
                                (img->fmt & ~AOM_IMG_FMT_HIGHBITDEPTH) == AOM_IMG_FMT_I444, wide,
                                static_cast<int>(img->bit_depth) - 8));
    }
  }
  aom_codec_destroy(&ctx);
  return out;
}

base::Result<std::vector<Planes>> decode_with_libavcodec(
    CodecFormat format, const std::vector<vqz::EncodedVideoFrame>& frames) {
  const AVCodec* codec =
      avcodec_find_decoder(format == CodecFormat::kVP8 ? AV_CODEC_ID_VP8 : AV_CODEC_ID_VP9);
  if (!codec) return std::unexpected(failed("no libavcodec decoder"));
  // avcodec_free_context() wants the address of a pointer, hence the lambda that passes its own
  // copy. The smart pointers clean up on every early return below.
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
      avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
  // A single thread rules out frame threading, which would hold pictures back for several packets.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::unexpected(failed("avcodec_open2"));
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> picture(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
  std::vector<Planes> out;
  // Takes pictures until the decoder has none ready. EAGAIN means it wants more input and EOF that
  // flushing is complete, so both count as success.
  auto drain = [&]() -> bool {
    while (true) {
      const int status = avcodec_receive_frame(ctx.get(), picture.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return false;
      const bool i444 = picture->format == AV_PIX_FMT_YUV444P;
      // Other formats are refused, since the copy below assumes three planes of 8-bit samples.
      if (!i444 && picture->format != AV_PIX_FMT_YUV420P) return false;
      const std::uint8_t* planes[3] = {picture->data[0], picture->data[1], picture->data[2]};
      const std::ptrdiff_t strides[3] = {picture->linesize[0], picture->linesize[1],
                                         picture->linesize[2]};
      out.push_back(planes_from(planes, strides, static_cast<std::size_t>(picture->width),
                                static_cast<std::size_t>(picture->height), i444));
      av_frame_unref(picture.get());
    }
  };
  for (const auto& frame : frames) {
    // av_new_packet() adds the zeroed padding that libavcodec's bitstream readers may run into;
    // the bytes of the frame alone would not promise it.
    if (av_new_packet(packet.get(), static_cast<int>(frame.data.size())) < 0)
      return std::unexpected(failed("av_new_packet"));
    std::memcpy(packet->data, frame.data.data(), frame.data.size());
    const int sent = avcodec_send_packet(ctx.get(), packet.get());
    // The decoder holds its own reference to the data, so the packet can be emptied for reuse
    // whether or not the send succeeded.
    av_packet_unref(packet.get());
    // Draining after each packet keeps room for the next, so a send does not have to handle
    // EAGAIN.
    if (sent < 0 || !drain()) return std::unexpected(failed("libavcodec decode"));
  }
  // A null packet tells the decoder that input has ended, and the last drain then collects
  // whatever it still held.
  avcodec_send_packet(ctx.get(), nullptr);
  if (!drain()) return std::unexpected(failed("libavcodec drain"));
  return out;
}

base::Result<std::vector<Planes>> decode_with_dav1d(
    const std::vector<vqz::EncodedVideoFrame>& frames) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 1;
  // Allows one frame in flight, so pictures are not held back for parallel decoding.
  settings.max_frame_delay = 1;
  Dav1dContext* ctx = nullptr;
  if (dav1d_open(&ctx, &settings) < 0) return std::unexpected(failed("dav1d_open"));
  std::vector<Planes> out;
  // Copies the picture and then gives up its reference, so a picture passed here must not be used
  // afterwards.
  auto take = [&](Dav1dPicture& picture) {
    const bool i444 = picture.p.layout == DAV1D_PIXEL_LAYOUT_I444;
    const std::uint8_t* planes[3] = {static_cast<const std::uint8_t*>(picture.data[0]),
                                     static_cast<const std::uint8_t*>(picture.data[1]),
                                     static_cast<const std::uint8_t*>(picture.data[2])};
    // dav1d keeps one stride for luma and one shared by both chroma planes, so stride[1] appears
    // twice.
    const std::ptrdiff_t strides[3] = {picture.stride[0], picture.stride[1], picture.stride[1]};
    out.push_back(planes_from(planes, strides, static_cast<std::size_t>(picture.p.w),
                              static_cast<std::size_t>(picture.p.h), i444, picture.p.bpc > 8,
                              picture.p.bpc - 8));
    dav1d_picture_unref(&picture);
  };
  bool ok = true;
  for (const auto& frame : frames) {
    Dav1dData data{};
    std::uint8_t* buffer = dav1d_data_create(&data, frame.data.size());
    if (!buffer) {
      ok = false;
      break;
    }
    std::memcpy(buffer, frame.data.data(), frame.data.size());
    // Sending lowers data.sz by what was consumed. EAGAIN from a send means pictures must be taken
    // out first, so each pass tries a send and then a fetch; EAGAIN from the fetch just means more
    // data is needed.
    while (data.sz > 0 && ok) {
      const int sent = dav1d_send_data(ctx, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) ok = false;
      Dav1dPicture picture{};
      const int got = dav1d_get_picture(ctx, &picture);
      if (got == 0)
        take(picture);
      else if (got != DAV1D_ERR(EAGAIN))
        ok = false;
    }
    // After a failure some input may be unconsumed, and its reference still has to be released.
    if (data.sz > 0) dav1d_data_unref(&data);
  }
  // With all input sent, further fetches hand over the pictures still inside the decoder.
  while (ok) {
    Dav1dPicture picture{};
    const int got = dav1d_get_picture(ctx, &picture);
    if (got != 0) break;
    take(picture);
  }
  // Failures above set ok instead of returning, so this one close serves both outcomes.
  dav1d_close(&ctx);
  if (!ok) return std::unexpected(failed("dav1d decode"));
  return out;
}

double plane_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Planes that can't be compared score 0, which fails any sensible threshold.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  // Identical planes would divide by zero, so they get a fixed high score. For scale, an error of
  // 6 in every sample gives about 32.6 dB and an error of 7 about 31.2 dB.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// libyuv names ARGB by its little-endian word, so the bytes in memory are B, G, R, A, the same
// order as Picture::bgra. Rows are packed on both sides, hence the strides of w, cw and w * 4.
std::vector<std::uint8_t> argb_of(const Planes& decoded) {
  std::vector<std::uint8_t> bgra(decoded.w * decoded.h * 4);
  const int w = static_cast<int>(decoded.w);
  const int h = static_cast<int>(decoded.h);
  const int cw = static_cast<int>(chroma(decoded.w, decoded.i444));
  if (decoded.i444)
    libyuv::I444ToARGB(decoded.y.data(), w, decoded.u.data(), cw, decoded.v.data(), cw, bgra.data(),
                       w * 4, w, h);
  else
    libyuv::I420ToARGB(decoded.y.data(), w, decoded.u.data(), cw, decoded.v.data(), cw, bgra.data(),
                       w * 4, w, h);
  return bgra;
}

base::Result<std::vector<std::vector<std::uint8_t>>> decode_with_ours(
    CodecFormat format, const std::vector<vqz::EncodedVideoFrame>& frames) {
  // One decoder serves the whole sequence, because frames after a key frame refer to earlier
  // pictures.
  Decoder decoder = decoder_new(format, 2);
  if (!decoder.valid()) return std::unexpected(failed("decoder not valid"));
  std::vector<std::vector<std::uint8_t>> out;
  ImageRgb rgb;
  rgb.fmt = ImageFormat::kARGB;
  rgb.align = 1;
  for (const auto& frame : frames) {
    vqz::VideoFrame video;
    vqz::EncodedVideoFrames batch;
    // Each frame travels in a message of its own, so every call has to yield one picture. A frame
    // without one is an error, which keeps the output index equal to the input index.
    batch.frames.push_back(frame);
    if (format == CodecFormat::kVP8)
      video.set_vp8s(std::move(batch));
    else if (format == CodecFormat::kVP9)
      video.set_vp9s(std::move(batch));
    else
      video.set_av1s(std::move(batch));
    vqz::Chroma chroma = vqz::Chroma::I420;
    auto decoded = decoder.handle_video_frame(video, rgb, chroma);
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) return std::unexpected(failed("no picture"));
    out.push_back(rgb.raw);
  }
  return out;
}

// Unlike plane_psnr(), this compares against the original RGB, so it also counts what the colour
// conversion and chroma subsampling lost.
double rgb_psnr(const Planes& decoded, const Picture& source) {
  if (decoded.w != source.w || decoded.h != source.h) return 0;
  const std::vector<std::uint8_t> bgra = argb_of(decoded);
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < bgra.size(); ++i) {
    // Alpha is left out: it would add zero-error samples and raise the score. The mean is then
    // taken over three samples per pixel.
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(bgra[i]) - static_cast<double>(source.bgra[i]);
    sum += d * d;
    ++count;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(count) / sum);
}

// Returns a reference, so the message has to outlive its use. A message with neither VP8 nor VP9
// frames is taken to be AV1 without a check.
const std::vector<vqz::EncodedVideoFrame>& frames_of(const vqz::VideoFrame& frame) {
  if (frame.has_vp8s()) return frame.vp8s().frames;
  if (frame.has_vp9s()) return frame.vp9s().frames;
  return frame.av1s().frames;
}

// Checks both sides of the size limit: one byte less than extent must be refused, and exactly
// extent bytes are handed back to the caller as an encode result. The extent must be at least 1.
// The checks use EXPECT because googletest's ASSERT macros work only in functions returning void.
base::Result<vqz::VideoFrame> encode_at_extent(VideoEncoder& encoder, std::size_t extent) {
  std::vector<std::uint8_t> buffer(extent - 1, 16);
  auto short_one = encoder.encode_to_video_frame(EncodeInput::from_yuv(buffer), 0);
  EXPECT_FALSE(short_one) << "an input one byte short was encoded";
  if (!short_one) {
    EXPECT_EQ(short_one.error().message(), "Failed to encode: len not enough");
  }
  // The input ends right at the guard page, so an encoder reading beyond extent crashes the test
  // instead of passing on stray bytes.
  GuardedBuffer guarded(extent);
  std::fill(guarded.bytes().begin(), guarded.bytes().end(), 16);
  return encoder.encode_to_video_frame(EncodeInput::from_yuv(guarded.bytes()), 0);
}

void expect_refuses_texture(VideoEncoder& encoder) {
  auto texture = encoder.encode_to_video_frame(EncodeInput{EncodeInput::Kind::kTexture, {}}, 0);
  // ASSERT leaves this helper only; the calling test carries on.
  ASSERT_FALSE(texture);
  EXPECT_EQ(texture.error().message(), "not pixelfbuffer frame");
}

// Needs an encoder whose next frame will be a key frame, as the first must be a key frame and the
// other three must not. The layout is taken from the encoder itself, so the sources are exactly
// what it was given.
void expect_round_trip(VideoEncoder& encoder, CodecFormat format, std::size_t w, std::size_t h,
                       bool i444) {
  std::vector<vqz::EncodedVideoFrame> coded;
  std::vector<Planes> sources;
  for (int step = 0; step < 4; ++step) {
    const auto yuv = to_layout(moving_scene(w, h, step), encoder.yuv_layout());
    ASSERT_FALSE(yuv.empty());
    sources.push_back(planes_of(yuv, encoder.yuv_layout(), w, h));
    // The timestamps 0, 33, 66 and 99 must come back unchanged as pts.
    auto frame = encoder.encode_to_video_frame(EncodeInput::from_yuv(yuv), 33 * step);
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_TRUE(format == CodecFormat::kVP8   ? frame->has_vp8s()
                : format == CodecFormat::kVP9 ? frame->has_vp9s()
                                              : frame->has_av1s());
    // The reference points into the message, which lives until the end of this pass; the frame is
    // copied into coded before then.
    const auto& frames = frames_of(*frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].key, step == 0);
    EXPECT_EQ(frames[0].pts, 33 * step);
    coded.push_back(frames[0]);
  }
  const bool av1 = format == CodecFormat::kAV1;
  // Here ours holds the output of libaom or libvpx; the project's own decoder fills pictures
  // further down.
  auto ours = av1 ? decode_with_libaom(coded) : decode_with_libvpx(format, coded);
  auto independent = av1 ? decode_with_dav1d(coded) : decode_with_libavcodec(format, coded);
  ASSERT_TRUE(ours) << ours.error().message();
  ASSERT_TRUE(independent) << independent.error().message();
  // The sizes are asserted before the loop below indexes all the lists together.
  ASSERT_EQ(ours->size(), coded.size());
  ASSERT_EQ(independent->size(), coded.size());
  auto pictures = decode_with_ours(format, coded);
  ASSERT_TRUE(pictures) << pictures.error().message();
  ASSERT_EQ(pictures->size(), coded.size());
  for (std::size_t i = 0; i < coded.size(); ++i) {
    // These formats define decoding exactly, so two correct decoders agree on every sample and no
    // tolerance is needed.
    EXPECT_TRUE((*ours)[i] == (*independent)[i]) << "frame " << i;
    EXPECT_TRUE((*pictures)[i] == argb_of((*independent)[i])) << "frame " << i;
    EXPECT_EQ((*ours)[i].i444, i444);
    // The source comparison does need a tolerance; 32 dB corresponds to a typical error of a
    // little over 6 levels per sample.
    EXPECT_GT(plane_psnr((*ours)[i].y, sources[i].y), 32.0) << "frame " << i;
    EXPECT_GT(plane_psnr((*ours)[i].v, sources[i].v), 32.0) << "frame " << i;
  }
}

}  // namespace pixora::common::codec_test
