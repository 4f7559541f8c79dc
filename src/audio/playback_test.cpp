// ctest-label: unit
#include "src/audio/playback.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

namespace libquorvane::audio {
namespace {

// Records everything written to it.
struct RecordingOutput final : PcmOutput {
  explicit RecordingOutput(std::shared_ptr<std::vector<float>> into) : into(std::move(into)) {}
  base::Result<void> write(std::span<const float> samples) override {
    std::lock_guard lock(mutex);
    into->insert(into->end(), samples.begin(), samples.end());
    return {};
  }
  std::shared_ptr<std::vector<float>> into;
  std::mutex mutex;
};

std::vector<std::vector<std::uint8_t>> tone_packets(int blocks) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, 2051, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> block(960);
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 480; ++i) {
      const double t = (b * 480.0 + i) / 48000.0;
      block[2 * i] = block[2 * i + 1] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    std::vector<std::uint8_t> packet(5760);
    const int n = opus_encode_float(encoder, block.data(), 480, packet.data(), 5760);
    EXPECT_GT(n, 0);
    packet.resize(static_cast<std::size_t>(std::max(n, 0)));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

TEST(PlaybackTest, BufferKeepsTheNewestWithinItsBound) {
  struct Case {
    std::size_t bound, first, second, dropped;
  };
  const Case cases[] = {{10, 4, 4, 0}, {10, 8, 4, 2}, {10, 4, 15, 9}, {10, 0, 10, 0}};
  for (const auto& c : cases) {
    PlaybackBuffer buffer(c.bound);
    std::vector<float> a(c.first), b(c.second);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(100 + i);
    std::size_t dropped = buffer.push(a) + buffer.push(b);
    EXPECT_EQ(dropped, c.dropped);
    auto kept = buffer.pop(1000);
    ASSERT_EQ(kept.size(), std::min(c.bound, c.first + c.second));
    EXPECT_EQ(kept.back(), c.second ? 100.0f + static_cast<float>(c.second - 1)
                                    : static_cast<float>(c.first - 1));
  }
}

TEST(PlaybackTest, BufferStaysBoundedUnderConcurrentWritersAndAReader) {
  PlaybackBuffer buffer(9600);
  std::atomic<std::size_t> pushed{0}, dropped{0}, popped{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (;;) {
      EXPECT_LE(buffer.size(), 9600u);
      auto got = buffer.pop(960);
      if (got.empty()) break;
      popped += got.size();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      std::vector<float> block(960, 0.25f);
      for (int i = 0; i < 3000; ++i) {
        dropped += buffer.push(block);
        pushed += block.size();
      }
    });
  }
  for (auto& t : writers) t.join();
  buffer.close();
  reader.join();
  EXPECT_EQ(popped + dropped, pushed);
  (void)stop;
}

TEST(PlaybackTest, ABadPacketPlaysAsSilenceAndDecodingGoesOn) {
  auto decoder = AudioDecoder::create(48000, 2);
  ASSERT_TRUE(decoder);
  auto packets = tone_packets(3);
  EXPECT_EQ(decoder->decode(packets[0]).size(), 960u);
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, {0xff}, {0xff, 0xff, 0xff, 0xff}, std::vector<std::uint8_t>(70000, 0xab)};
  for (const auto& packet : bad) {
    auto out = decoder->decode(packet);
    ASSERT_EQ(out.size(), 960u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
  }
  auto after = decoder->decode(packets[1]);
  EXPECT_EQ(after.size(), 960u);
}

TEST(PlaybackTest, FormatFirstThenFramesReachTheOutputInOrder) {
  auto written = std::make_shared<std::vector<float>>();
  std::vector<std::pair<int, int>> opened;
  Playback playback([&](int rate, int channels) -> base::Result<std::unique_ptr<PcmOutput>> {
    opened.emplace_back(rate, channels);
    return std::make_unique<RecordingOutput>(written);
  });
  auto packets = tone_packets(20);
  playback.on_frame(packets[0]);  // before any format: dropped
  ASSERT_TRUE(playback.on_format(48000, 2));
  for (std::size_t i = 1; i < 10; ++i) playback.on_frame(packets[i]);
  const std::vector<std::uint8_t> garbage = {0xff, 0x00, 0x13};
  playback.on_frame(garbage);
  for (std::size_t i = 10; i < 20; ++i) playback.on_frame(packets[i]);
  playback.finish();
  EXPECT_EQ(opened, (std::vector<std::pair<int, int>>{{48000, 2}}));
  ASSERT_EQ(written->size() + playback.dropped_samples(), 20u * 960u);
  EXPECT_FALSE(playback.on_format(48000, 3));
  EXPECT_FALSE(playback.on_format(12345, 2));
}

TEST(PlaybackTest, AStalledOutputDropsTheOldestInsteadOfGrowing) {
  std::mutex gate;
  gate.lock();  // the output blocks until released
  auto written = std::make_shared<std::vector<float>>();
  struct Blocking final : PcmOutput {
    std::mutex& gate;
    explicit Blocking(std::mutex& g) : gate(g) {}
    base::Result<void> write(std::span<const float>) override {
      std::lock_guard lock(gate);
      return {};
    }
  };
  Playback playback([&](int, int) -> base::Result<std::unique_ptr<PcmOutput>> {
    return std::make_unique<Blocking>(gate);
  });
  ASSERT_TRUE(playback.on_format(48000, 2));
  auto packets = tone_packets(100);  // 1 s
  for (const auto& p : packets) playback.on_frame(p);
  // At most 200 ms buffered plus one chunk held by the stalled write.
  EXPECT_GE(playback.dropped_samples(), 100u * 960u - playback_bound(48000, 2) - 960u);
  gate.unlock();
  playback.finish();
}

// A process at its thread limit (another account's, as root is exempt from it) has no thread
// for the output: the format is refused with the reason, frames after it are dropped, and the
// peer's call goes on.
TEST(PlaybackTest, NoThreadForTheOutputRefusesTheFormat) {
  const auto play_without_threads = [] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(2);
    auto written = std::make_shared<std::vector<float>>();
    Playback playback([&](int, int) -> base::Result<std::unique_ptr<PcmOutput>> {
      return std::make_unique<RecordingOutput>(written);
    });
    auto opened = playback.on_format(48000, 2);
    if (opened) std::_Exit(1);
    for (const auto& packet : tone_packets(2)) playback.on_frame(packet);
    playback.finish();
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    std::_Exit(written->empty() ? 3 : 4);
  };
  EXPECT_EXIT(play_without_threads(), ::testing::ExitedWithCode(3),
              "no thread for the audio output");
}

}  // namespace
}  // namespace libquorvane::audio
