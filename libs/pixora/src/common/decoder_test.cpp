#include "libs/pixora/src/common/decoder.h"

#include <dav1d/dav1d.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "libs/pixora/src/common/video_stream_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pixora::common {
namespace {

using test::Argb;
using test::CodedFrame;
using test::EncodeRequest;
using vqz_common::log::LogCapture;

// A second opinion: the same stream decoded by libavcodec's own VP8/VP9 decoders or by dav1d,
// each picture converted to ARGB by the libyuv call for its layout.
std::vector<Argb> independent_decode(const std::string& codec,
                                     const std::vector<CodedFrame>& frames) {
  std::vector<Argb> out;
  auto convert = [&](int layout444, int bits, bool mono, const std::uint8_t* const planes[3],
                     const int strides[3], int w, int h) {
    Argb a{std::size_t(w), std::size_t(h), std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    const int cw = layout444 ? w : (w + 1) / 2, ch = layout444 ? h : (h + 1) / 2;
    std::vector<std::uint16_t> grey16(std::size_t(cw) * ch, 1 << (bits - 1));
    std::vector<std::uint8_t> grey8(std::size_t(cw) * ch, 128);
    const std::uint8_t* u = planes[1];
    const std::uint8_t* v = planes[2];
    int su = strides[1], sv = strides[2];
    if (mono) {
      u = v = bits > 8 ? reinterpret_cast<const std::uint8_t*>(grey16.data()) : grey8.data();
      su = sv = bits > 8 ? cw * 2 : cw;
    }
    if (bits > 8) {
      auto p16 = [](const std::uint8_t* p) { return reinterpret_cast<const std::uint16_t*>(p); };
      (bits == 12  ? libyuv::I012ToARGBMatrix
       : layout444 ? libyuv::I410ToARGBMatrix
                   : libyuv::I010ToARGBMatrix)(p16(planes[0]), strides[0] / 2, p16(u), su / 2,
                                               p16(v), sv / 2, a.px.data(), w * 4,
                                               &libyuv::kYuvI601Constants, w, h);
    } else {
      (layout444 ? libyuv::I444ToARGB : libyuv::I420ToARGB)(planes[0], strides[0], u, su, v, sv,
                                                            a.px.data(), w * 4, w, h);
    }
    out.push_back(std::move(a));
  };
  if (codec == "av1") {
    Dav1dSettings s;
    dav1d_default_settings(&s);
    s.n_threads = 1;
    s.max_frame_delay = 1;
    Dav1dContext* c = nullptr;
    EXPECT_EQ(dav1d_open(&c, &s), 0);
    for (const auto& f : frames) {
      Dav1dData data{};
      std::memcpy(dav1d_data_create(&data, f.data.size()), f.data.data(), f.data.size());
      while (data.sz > 0) {
        const int r = dav1d_send_data(c, &data);
        Dav1dPicture pic{};
        while (dav1d_get_picture(c, &pic) == 0) {
          const std::uint8_t* planes[3] = {static_cast<std::uint8_t*>(pic.data[0]),
                                           static_cast<std::uint8_t*>(pic.data[1]),
                                           static_cast<std::uint8_t*>(pic.data[2])};
          const int strides[3] = {int(pic.stride[0]), int(pic.stride[1]), int(pic.stride[1])};
          convert(pic.p.layout == DAV1D_PIXEL_LAYOUT_I444, pic.p.bpc,
                  pic.p.layout == DAV1D_PIXEL_LAYOUT_I400, planes, strides, pic.p.w, pic.p.h);
          dav1d_picture_unref(&pic);
        }
        if (r < 0 && r != DAV1D_ERR(EAGAIN)) break;
      }
      dav1d_data_unref(&data);
    }
    dav1d_close(&c);
    return out;
  }
  const AVCodec* dec = avcodec_find_decoder(codec == "vp8" ? AV_CODEC_ID_VP8 : AV_CODEC_ID_VP9);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& f : frames) {
    av_new_packet(pkt, int(f.data.size()));
    std::memcpy(pkt->data, f.data.data(), f.data.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const std::uint8_t* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
      const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
      convert(frame->format == AV_PIX_FMT_YUV444P, 8, false, planes, strides, frame->width,
              frame->height);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

CodecFormat format_of(const std::string& codec) {
  return codec == "vp8"   ? CodecFormat::kVP8
         : codec == "vp9" ? CodecFormat::kVP9
                          : CodecFormat::kAV1;
}

// Streams of the libraries' own encoders, each frame in a batch of its own: ours decodes every
// frame to the picture the independent decoder gives, in the chroma of the stream, close to the
// source; ABGR and Raw hold the same pixels as ARGB.
TEST(DecoderTest, ToolStreamsDecodeLikeTheIndependentDecoder) {
  struct Case {
    EncodeRequest request;
    vqz::Chroma chroma;
  };
  const std::vector<Case> cases = {
      {{"vp8", 161, 97, 3, false, {}}, vqz::Chroma::I420},
      {{"vp9", 161, 97, 3, false, {}}, vqz::Chroma::I420},
      {{"vp9", 161, 97, 3, true, {"--profile=1"}}, vqz::Chroma::I444},
      {{"av1", 161, 97, 3, false, {}}, vqz::Chroma::I420},
      {{"av1", 161, 97, 3, true, {"--profile=1"}}, vqz::Chroma::I444},
      {{"av1", 161, 97, 3, false, {"--monochrome"}}, vqz::Chroma::I420},
      {{"av1", 161, 97, 3, false, {"--bit-depth=10", "--input-bit-depth=8"}}, vqz::Chroma::I420},
      {{"av1", 161, 97, 3, true, {"--profile=1", "--bit-depth=10", "--input-bit-depth=8"}},
       vqz::Chroma::I444},
      {{"av1", 161, 97, 3, false, {"--profile=2", "--bit-depth=12", "--input-bit-depth=8"}},
       vqz::Chroma::I420},
      // Frames as large as the peers send.
      {{"vp8", 640, 480, 2, false, {}}, vqz::Chroma::I420},
      {{"av1", 1366, 768, 2, false, {}}, vqz::Chroma::I420},
      {{"vp9", 1920, 1080, 2, true, {"--profile=1"}}, vqz::Chroma::I444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.codec + (c.request.i444 ? " i444" : " i420") +
                 (c.request.args.empty() ? "" : " " + c.request.args.back()));
    auto frames = test::encode_with_tool(c.request);
    ASSERT_TRUE(frames) << frames.error().message();
    const std::size_t n = static_cast<std::size_t>(c.request.frames);
    ASSERT_EQ(frames->size(), n);
    const auto expected = independent_decode(c.request.codec, *frames);
    ASSERT_EQ(expected.size(), n);

    Decoder d = decoder_new(format_of(c.request.codec), 2);
    ASSERT_TRUE(d.valid());
    ImageRgb argb, abgr, raw;
    abgr.fmt = ImageFormat::kABGR;
    raw.fmt = ImageFormat::kRaw;
    argb.align = abgr.align = raw.align = 1;
    Decoder d_abgr = decoder_new(format_of(c.request.codec), 1);
    Decoder d_raw = decoder_new(format_of(c.request.codec), 1);
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const auto vf = test::video_frame_of(c.request.codec, {(*frames)[i]});
      vqz::Chroma chroma = vqz::Chroma::I420;
      if (c.chroma == vqz::Chroma::I420) chroma = vqz::Chroma::I444;
      auto r = d.handle_video_frame(vf, argb, chroma);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(*r);
      EXPECT_EQ(chroma, c.chroma);
      ASSERT_EQ(argb.w, c.request.w);
      ASSERT_EQ(argb.h, c.request.h);
      EXPECT_TRUE(argb.raw == expected[i].px) << "frame " << i;
      const Argb ours{argb.w, argb.h, argb.raw};
      EXPECT_GT(test::psnr(ours, test::source_after_yuv(c.request, int(i))), 30.0);

      ASSERT_TRUE(d_abgr.handle_video_frame(vf, abgr, chroma).value_or(false));
      ASSERT_TRUE(d_raw.handle_video_frame(vf, raw, chroma).value_or(false));
      ASSERT_EQ(raw.raw.size(), argb.w * argb.h * 3);
      std::size_t mismatches = 0;
      for (std::size_t p = 0; p < argb.w * argb.h; ++p) {
        const std::uint8_t* a = &argb.raw[p * 4];  // B G R A
        const std::uint8_t* b = &abgr.raw[p * 4];  // R G B A
        const std::uint8_t* w = &raw.raw[p * 3];   // R G B
        if (a[0] != b[2] || a[1] != b[1] || a[2] != b[0] || a[0] != w[2] || a[1] != w[1] ||
            a[2] != w[0])
          ++mismatches;
      }
      EXPECT_EQ(mismatches, 0u) << "frame " << i;
    }
  }
}

// The one-pixel coloured lines: a 4:4:4 stream keeps them, the 4:2:0 stream of the same scene
// smears their colour into the neighbours.
TEST(DecoderTest, I444KeepsOnePixelColourThatI420Blurs) {
  auto quality = [](const EncodeRequest& req) {
    auto frames = test::encode_with_tool(req);
    EXPECT_TRUE(frames);
    if (!frames) return 0.0;
    Decoder d = decoder_new(format_of(req.codec), 1);
    ImageRgb rgb;
    vqz::Chroma chroma;
    EXPECT_TRUE(
        d.handle_video_frame(test::video_frame_of(req.codec, {frames->front()}), rgb, chroma)
            .value_or(false));
    return test::psnr(Argb{rgb.w, rgb.h, rgb.raw}, test::draw_scene(req.w, req.h, 0));
  };
  for (const std::string codec : {"vp9", "av1"}) {
    SCOPED_TRACE(codec);
    const double q420 = quality({codec, 160, 96, 1, false, {}});
    const double q444 = quality({codec, 160, 96, 1, true, {"--profile=1"}});
    EXPECT_GT(q444, q420 + 6.0) << q420 << " dB against " << q444 << " dB";
  }
}

// Ten frames of a look-ahead encoder (hidden reference frames among them) in one batch: the
// picture is the last one shown, as the independent decoder has it.
TEST(DecoderTest, ABatchGivesItsLastPicture) {
  for (const std::string codec : {"vp8", "vp9", "av1"}) {
    SCOPED_TRACE(codec);
    std::vector<std::string> args = {"--good", "--lag-in-frames=8"};
    args.push_back(codec == "av1" ? "--cpu-used=6" : "--auto-alt-ref=1");
    auto frames = test::encode_with_tool({codec, 96, 64, 10, false, args});
    ASSERT_TRUE(frames) << frames.error().message();
    const auto expected = independent_decode(codec, *frames);
    ASSERT_FALSE(expected.empty());
    Decoder d = decoder_new(format_of(codec), 2);
    ImageRgb rgb;
    vqz::Chroma chroma;
    ASSERT_EQ(d.handle_video_frame(test::video_frame_of(codec, *frames), rgb, chroma), true);
    EXPECT_TRUE(rgb.raw == expected.back().px);
  }
}

// Decoders of all three codecs made and run on eight threads at once, each through hundreds of
// batches: every picture is the one a lone decoder gives.
TEST(DecoderTest, DecodersOnManyThreadsAgreeWithALoneOne) {
  struct Stream {
    std::string codec;
    std::vector<CodedFrame> frames;
    std::vector<std::uint8_t> last;
  };
  std::vector<Stream> streams;
  for (const std::string codec : {"vp8", "vp9", "av1"}) {
    EncodeRequest request{codec, 48, 32, 3, false, {}};
    if (codec != "vp8") request = {codec, 48, 32, 3, true, {"--profile=1"}};
    auto frames = test::encode_with_tool(request);
    ASSERT_TRUE(frames) << frames.error().message();
    Decoder d = decoder_new(format_of(codec), 1);
    ImageRgb rgb;
    vqz::Chroma chroma;
    for (const auto& f : *frames)
      ASSERT_TRUE(d.handle_video_frame(test::video_frame_of(codec, {f}), rgb, chroma).value());
    streams.push_back({codec, *frames, rgb.raw});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const Stream& s = streams[t % streams.size()];
      for (int round = 0; round < 100; ++round) {
        Decoder d = decoder_new(format_of(s.codec), 1 + t % 2);
        ImageRgb rgb;
        vqz::Chroma chroma;
        for (int again = 0; again < 3; ++again)
          for (const auto& f : s.frames)
            if (!d.handle_video_frame(test::video_frame_of(s.codec, {f}), rgb, chroma)
                     .value_or(false))
              ++wrong;
        if (rgb.raw != s.last) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A layout without a converter (12-bit 4:4:4) is refused by name and leaves the caller's picture
// as it was.
TEST(DecoderTest, UnconvertibleLayoutIsRefusedAndTheOutputUntouched) {
  auto frames = test::encode_with_tool(
      {"av1", 64, 48, 1, true, {"--profile=2", "--bit-depth=12", "--input-bit-depth=8"}});
  ASSERT_TRUE(frames) << frames.error().message();
  Decoder d = decoder_new(CodecFormat::kAV1, 1);
  ImageRgb rgb;
  rgb.raw.assign(10, 7);
  rgb.w = 5;
  rgb.h = 2;
  vqz::Chroma chroma = vqz::Chroma::I420;
  auto r = d.handle_video_frame(test::video_frame_of("av1", *frames), rgb, chroma);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported pixfmt: I444 with 12-bit samples");
  EXPECT_EQ(rgb.raw, std::vector<std::uint8_t>(10, 7));
  EXPECT_EQ(rgb.w, 5u);
  EXPECT_EQ(chroma, vqz::Chroma::I420);
}

TEST(DecoderTest, RowStrideFollowsFormatAndAlignment) {
  struct Case {
    ImageFormat fmt;
    std::size_t align, w, stride;
  };
  for (const Case& c :
       {Case{ImageFormat::kARGB, 64, 1366, 5504}, Case{ImageFormat::kRaw, 1, 161, 483},
        Case{ImageFormat::kRaw, 4, 161, 484}, Case{ImageFormat::kABGR, 32, 1, 32}}) {
    ImageRgb rgb;
    rgb.fmt = c.fmt;
    rgb.align = c.align;
    rgb.w = c.w;
    EXPECT_EQ(rgb.stride(), c.stride) << c.w;
  }
  // A real picture of that width gets that stride and a buffer of stride × height.
  auto frames = test::encode_with_tool({"vp8", 1366, 16, 1, false, {}});
  ASSERT_TRUE(frames) << frames.error().message();
  Decoder d = decoder_new(CodecFormat::kVP8, 1);
  ImageRgb rgb;
  rgb.align = 64;
  vqz::Chroma chroma;
  ASSERT_TRUE(d.handle_video_frame(test::video_frame_of("vp8", *frames), rgb, chroma).value());
  EXPECT_EQ(rgb.raw.size(), 5504u * 16);
}

// Pictures wider or taller than 8192 are refused before the caller's buffer grows.
TEST(DecoderTest, PicturesAbove8192AreRefusedBeforeTheBufferGrows) {
  for (const std::string codec : {"vp9", "av1"}) {
    SCOPED_TRACE(codec);
    auto frames = test::encode_with_tool({codec, 8200, 16, 1, false, {}});
    ASSERT_TRUE(frames) << frames.error().message();
    Decoder d = decoder_new(format_of(codec), 1);
    ImageRgb rgb;
    vqz::Chroma chroma = vqz::Chroma::I444;
    auto r = d.handle_video_frame(test::video_frame_of(codec, *frames), rgb, chroma);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stream of 8200x16 refused: larger than 8192x8192");
    EXPECT_EQ(rgb.raw.capacity(), 0u);
    EXPECT_EQ(chroma, vqz::Chroma::I444);
  }
}

// libaom decodes every temporal unit of a packet in one call, each with its own sequence header:
// one behind a small unit that states more than 8192 is refused before the library allocates
// for it, as it is at the front of a packet.
TEST(DecoderTest, Av1SequenceHeaderBehindAnotherUnitStatingAnOversizedPictureIsRefused) {
  auto small = test::encode_with_tool({"av1", 64, 48, 1, false, {}});
  ASSERT_TRUE(small) << small.error().message();
  auto wide = test::encode_with_tool({"av1", 8200, 16, 1, false, {}});
  ASSERT_TRUE(wide) << wide.error().message();
  Decoder d = decoder_new(CodecFormat::kAV1, 1);
  ImageRgb rgb;
  vqz::Chroma chroma;
  ASSERT_EQ(d.handle_video_frame(test::video_frame_of("av1", *small), rgb, chroma), true);
  const std::vector<std::uint8_t> before = rgb.raw;
  // Zero bytes between the units are passed over by the library.
  for (std::size_t zeros : {0, 3}) {
    SCOPED_TRACE(zeros);
    CodedFrame both = (*small)[0];
    both.data.insert(both.data.end(), zeros, 0);
    both.data.insert(both.data.end(), (*wide)[0].data.begin(), (*wide)[0].data.end());
    auto r = d.handle_video_frame(test::video_frame_of("av1", {both}), rgb, chroma);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stream of 8200x16 refused: larger than 8192x8192");
    EXPECT_EQ(rgb.raw, before);
  }
  // The small stream alone still decodes.
  EXPECT_EQ(d.handle_video_frame(test::video_frame_of("av1", *small), rgb, chroma), true);
}

// libvpx decodes a VP9 packet without a superframe index frame after frame until its data ends,
// and takes an indexed frame's size as reaching up to the end of the packet, index included. A
// frame above 8192 hidden behind a small one never reaches the library: without an index only
// the first frame is decoded, and an indexed one is refused.
TEST(DecoderTest, Vp9FrameHiddenBehindAnotherStatingAnOversizedPictureIsNotDecoded) {
  auto small = test::encode_with_tool({"vp9", 64, 48, 1, false, {}});
  ASSERT_TRUE(small) << small.error().message();
  auto wide = test::encode_with_tool({"vp9", 8200, 16, 1, false, {}});
  ASSERT_TRUE(wide) << wide.error().message();
  const std::vector<std::uint8_t>& a = (*small)[0].data;
  const std::vector<std::uint8_t>& b = (*wide)[0].data;
  const auto decode = [](const CodedFrame& packet, ImageRgb& rgb) {
    Decoder d = decoder_new(CodecFormat::kVP9, 1);
    vqz::Chroma chroma;
    return d.handle_video_frame(test::video_frame_of("vp9", {packet}), rgb, chroma);
  };
  // No index, and zero bytes (which the library passes over) or none before the second frame.
  for (std::size_t zeros : {0, 3}) {
    SCOPED_TRACE(zeros);
    CodedFrame plain{a, true, 0};
    plain.data.insert(plain.data.end(), zeros, 0);
    plain.data.insert(plain.data.end(), b.begin(), b.end());
    ImageRgb rgb;
    auto r = decode(plain, rgb);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(rgb.w, 64u);
    EXPECT_EQ(rgb.h, 48u);
  }
  // Two frames with four-byte sizes; the second one's size runs over the index.
  CodedFrame indexed{a, true, 0};
  indexed.data.insert(indexed.data.end(), b.begin(), b.end());
  const std::uint8_t marker = 0xc0 | (3 << 3) | 1;
  indexed.data.push_back(marker);
  for (std::uint32_t n :
       {static_cast<std::uint32_t>(a.size()), static_cast<std::uint32_t>(b.size() + 10)})
    for (int i = 0; i < 4; ++i) indexed.data.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  indexed.data.push_back(marker);
  ImageRgb rgb;
  auto r = decode(indexed, rgb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream of 8200x16 refused: larger than 8192x8192");
  EXPECT_EQ(rgb.raw.capacity(), 0u);
}

// A VP9 inter frame may state a new size instead of taking a reference's: one above 8192 is
// refused before the library allocates for it, alone and inside a superframe.
TEST(DecoderTest, Vp9InterFrameStatingAnOversizedPictureIsRefused) {
  auto frames = test::encode_with_tool({"vp9", 64, 48, 2, false, {}});
  ASSERT_TRUE(frames) << frames.error().message();
  std::vector<std::uint8_t> header;
  std::size_t bit = 0;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++bit) {
      if (bit % 8 == 0) header.push_back(0);
      header.back() |= ((v >> i) & 1) << (7 - bit % 8);
    }
  };
  put(2, 2);       // frame marker
  put(0, 2);       // profile 0
  put(0, 1);       // not a shown existing frame
  put(1, 1);       // inter frame
  put(1, 1);       // shown
  put(0, 1);       // not error resilient
  put(0, 2);       // reset_frame_context
  put(1, 8);       // refresh_frame_flags
  put(0, 12);      // three references and sign biases
  put(0, 3);       // no reference gives the size
  put(16383, 16);  // width - 1
  put(15, 16);     // height - 1
  put(0, 1);       // render size as the frame
  header.resize(header.size() + 16, 0x5a);
  Decoder d = decoder_new(CodecFormat::kVP9, 1);
  ImageRgb rgb;
  vqz::Chroma chroma;
  ASSERT_EQ(d.handle_video_frame(test::video_frame_of("vp9", {(*frames)[0]}), rgb, chroma), true);
  const std::vector<std::uint8_t> before = rgb.raw;
  CodedFrame inter{header, false, 33};
  auto r = d.handle_video_frame(test::video_frame_of("vp9", {inter}), rgb, chroma);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream of 16384x16 refused: larger than 8192x8192");
  // A superframe of a real inter frame and the one above (index: marker, two one-byte sizes).
  CodedFrame super{(*frames)[1].data, false, 33};
  const std::uint8_t marker = 0xc0 | 0x01;
  super.data.insert(super.data.end(), header.begin(), header.end());
  super.data.push_back(marker);
  super.data.push_back(static_cast<std::uint8_t>((*frames)[1].data.size()));
  super.data.push_back(static_cast<std::uint8_t>(header.size()));
  super.data.push_back(marker);
  ASSERT_LT((*frames)[1].data.size(), 256u);
  r = d.handle_video_frame(test::video_frame_of("vp9", {super}), rgb, chroma);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream of 16384x16 refused: larger than 8192x8192");
  EXPECT_EQ(rgb.raw, before);
}

TEST(DecoderTest, CreationAndFrameKinds) {
  LogCapture::get().take();
  Decoder h264 = decoder_new(CodecFormat::kH264, 1);
  EXPECT_FALSE(h264.valid());
  Decoder unknown = decoder_new(CodecFormat::kUnknown, 1);
  EXPECT_FALSE(unknown.valid());
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "try create new decoder, format: H264, _luid: None"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "failed to create H264 decoder"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "unknown codec format, cannot create decoder"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "failed to create Unknown decoder"), 1u);

  Decoder vp8 = decoder_new(CodecFormat::kVP8);  // the machine's thread count
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "create VP8 decoder success"), 1u);
  ImageRgb rgb;
  vqz::Chroma chroma;
  struct Case {
    std::string codec;
    const char* error;
  };
  for (const Case& c :
       {Case{"vp9", "vp9 decoder not available"}, Case{"av1", "av1 decoder not available"},
        Case{"h264", "unsupported video frame type!"},
        Case{"h265", "unsupported video frame type!"}}) {
    auto r = vp8.handle_video_frame(test::video_frame_of(c.codec, {}), rgb, chroma);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto r = h264.handle_video_frame(test::video_frame_of("vp8", {}), rgb, chroma);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vp8 decoder not available");
  vqz::VideoFrame rgb_frame;
  rgb_frame.set_rgb({});
  EXPECT_EQ(vp8.handle_video_frame(rgb_frame, rgb, chroma).error().message(),
            "unsupported video frame type!");
  // An unset union and an empty batch give no picture.
  EXPECT_EQ(vp8.handle_video_frame(vqz::VideoFrame{}, rgb, chroma), false);
  EXPECT_EQ(vp8.handle_video_frame(test::video_frame_of("vp8", {}), rgb, chroma), false);

  EXPECT_EQ(codec_format_of_frame(test::video_frame_of("h265", {})), CodecFormat::kH265);
  EXPECT_EQ(codec_format_of_frame(test::video_frame_of("av1", {})), CodecFormat::kAV1);
  EXPECT_EQ(codec_format_of_frame(rgb_frame), CodecFormat::kUnknown);
  EXPECT_EQ(codec_format_of_frame(vqz::VideoFrame{}), CodecFormat::kUnknown);
}

// A batch whose second frame is broken: the frame-decode error of its library with the status,
// the rest not decoded (nothing is left for a flush), and the decoder goes on with the next key
// frame.
TEST(DecoderTest, BrokenFrameInABatchStopsTheBatch) {
  struct Case {
    std::string codec;
    std::string site;
  };
  for (const Case& c :
       {Case{"vp8", " pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:488:9"},
        Case{"vp9", " pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:488:9"},
        Case{"av1", " pixora::common::aom:libs/pixora/src/common/aom:467:9"}}) {
    SCOPED_TRACE(c.codec);
    auto frames = test::encode_with_tool({c.codec, 64, 48, 3, false, {"--kf-max-dist=1"}});
    ASSERT_TRUE(frames) << frames.error().message();
    auto broken = (*frames)[1];
    std::fill(broken.data.begin(), broken.data.end(), 0xff);
    Decoder d = decoder_new(format_of(c.codec), 1);
    ImageRgb rgb;
    vqz::Chroma chroma;
    auto r = d.handle_video_frame(
        test::video_frame_of(c.codec, {(*frames)[0], broken, (*frames)[2]}), rgb, chroma);
    ASSERT_FALSE(r);
    const std::string& text = r.error().message();
    EXPECT_TRUE(text.starts_with("errcode=") && text.ends_with(c.site)) << text;
    EXPECT_NE(text, "errcode=0" + c.site);
    EXPECT_EQ(d.handle_video_frame(test::video_frame_of(c.codec, {}), rgb, chroma), false);
    EXPECT_EQ(d.handle_video_frame(test::video_frame_of(c.codec, {(*frames)[2]}), rgb, chroma),
              true);
  }
  EXPECT_EQ(decode_step_error(decode_steps::kVp9Interface, 3).text,
            "errcode=0 pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:459:37");
}

TEST(DecoderTest, SupportedDecodingFromPeerOptions) {
  using Prefer = vqz::SupportedDecoding::PreferCodec;
  struct Case {
    std::string peer;
    std::map<std::string, std::string> options;
    Prefer prefer;
    vqz::Chroma chroma;
  };
  const std::vector<Case> cases = {
      {"", {{"codec-preference", "vp8"}, {"i444", "Y"}}, Prefer::Auto, vqz::Chroma::I420},
      {"123", {}, Prefer::Auto, vqz::Chroma::I420},
      {"123", {{"codec-preference", "VP9"}, {"i444", "y"}}, Prefer::Auto, vqz::Chroma::I420},
      {"123", {{"codec-preference", "vp9"}, {"i444", "Y"}}, Prefer::VP9, vqz::Chroma::I444},
      {"123", {{"codec-preference", "av1"}}, Prefer::AV1, vqz::Chroma::I420},
      {"123", {{"codec-preference", "h265"}}, Prefer::H265, vqz::Chroma::I420},
  };
  for (const auto& c : cases) {
    std::string asked;
    auto d = supported_decoding(c.peer, {}, [&](std::string_view id) {
      asked = id;
      return c.options;
    });
    EXPECT_EQ(asked, c.peer);
    EXPECT_EQ(d.prefer, c.prefer) << c.peer;
    EXPECT_EQ(d.prefer_chroma, c.chroma) << c.peer;
  }
  auto d = supported_decoding("", {CodecFormat::kAV1, CodecFormat::kH264}, nullptr);
  EXPECT_EQ(d.ability_vp8, 1);
  EXPECT_EQ(d.ability_vp9, 1);
  EXPECT_EQ(d.ability_av1, 0);
  EXPECT_EQ(d.ability_h264, 0);
  EXPECT_EQ(d.ability_h265, 0);
  ASSERT_TRUE(d.i444);
  EXPECT_FALSE(d.i444->vp8);
  EXPECT_TRUE(d.i444->vp9);
  EXPECT_TRUE(d.i444->av1);
  EXPECT_FALSE(d.i444->h264 || d.i444->h265);
}

}  // namespace
}  // namespace pixora::common
