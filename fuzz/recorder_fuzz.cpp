// Frame sequences through the session recorder: each step of the input is one batch (its codec,
// frame size, and frames with their key flags, timestamp steps that may go back, and bytes),
// handed over while an injected clock moves. Files come and go in a private folder; every file
// left at the end was kept by the one-second rule, and the folder is emptied for the next input.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_input_reader.h"
#include "fuzz/private_home_fuzz.h"
#include "libs/pixora/src/common/record.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    const std::string made = fuzz_support::private_folder("pelvantor-recorder-fuzz-");
    if (made.empty()) std::abort();
    return made + "/rec";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pixora::common;
  using namespace std::chrono_literals;
  fuzz_support::Reader in{{data, size}};
  // Each value is the next two bytes, little-endian, modulo its bound.
  const auto next = [&in](std::uint32_t bound) { return in.little_endian(2, bound); };
  base::FakeClock clock;
  std::size_t states = 0;
  {
    RecorderContext ctx;
    ctx.id = "fuzz:id/\x01\xff";
    ctx.dir = folder();
    ctx.server = true;
    ctx.tx = [&](RecordState) { ++states; };
    Recorder rec(ctx, clock);
    std::int64_t pts = 0;
    while (!in.empty()) {
      const std::uint32_t head = next(0);
      const std::size_t w = 16 + (head >> 8) % 4 * 16;
      const std::size_t h = 16 + (head >> 10) % 2 * 16;
      vqz::EncodedVideoFrames batch;
      const std::uint32_t count = next(4);
      for (std::uint32_t i = 0; i < count && !in.empty(); ++i) {
        vqz::EncodedVideoFrame f;
        const std::uint32_t bits = next(0);
        f.key = bits & 1;
        pts += static_cast<std::int16_t>(bits) >> 1;
        f.pts = pts;
        f.data = base::proto::Bytes::from_vector(in.take(next(0) % 4096));
        batch.frames.push_back(std::move(f));
      }
      vqz::VideoFrame frame;
      switch (head % 8) {
        case 0:
        case 1:
          frame.set_vp8s(std::move(batch));
          break;
        case 2:
        case 3:
          frame.set_vp9s(std::move(batch));
          break;
        case 4:
        case 5:
          frame.set_av1s(std::move(batch));
          break;
        case 6:
          frame.set_h264s(std::move(batch));
          break;
        default:
          frame.set_rgb({});
          break;
      }
      (void)rec.write_frame(frame, w, h);
      clock.advance(std::chrono::milliseconds((head >> 3) % 512));
    }
  }
  (void)states;
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  return 0;
}
