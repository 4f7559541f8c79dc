// ctest-label: unit
#include "src/server/audio_service/audio_service.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numbers>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::audio_service {
namespace {
namespace asio = boost::asio;
using service::PlainServiceHandle;
using service::testing::RecordingSender;
using service::testing::subscriber_of;
using vqz_common::log::LogCapture;
using Frame = std::vector<std::uint8_t>;

// Records each pause and runs the test's hook after it; never waits.
class HookSleeper final : public service::Sleeper {
 public:
  void sleep(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    if (on_sleep) on_sleep(duration);
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::chrono::nanoseconds)> on_sleep;
};

// A capture channel that plays a list of frames, then ends; a hook runs before each frame.
class ScriptedChannel final : public CaptureChannel {
 public:
  struct Log {
    std::vector<std::string> sources;
    std::size_t reads = 0;
  };
  ScriptedChannel(std::deque<Frame> frames, std::shared_ptr<Log> log,
                  std::function<void(std::size_t)> before_read)
      : frames_(std::move(frames)), log_(std::move(log)), before_read_(std::move(before_read)) {}
  asio::awaitable<base::Result<void>> send_source(std::string text) override {
    log_->sources.push_back(std::move(text));
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<Frame>> next_frame() override {
    if (before_read_) before_read_(log_->reads);
    ++log_->reads;
    if (frames_.empty()) co_return base::make_error("end of stream");
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    co_return frame;
  }

 private:
  std::deque<Frame> frames_;
  std::shared_ptr<Log> log_;
  std::function<void(std::size_t)> before_read_;
};

Frame block_of(float value) {
  std::vector<float> samples(kBlockSamples, 0.0f);
  samples[kBlockSamples / 2] = value;
  Frame frame(kBlockBytes);
  std::memcpy(frame.data(), samples.data(), kBlockBytes);
  return frame;
}

bool is_format(const service::MessagePtr& m) {
  return m->has_misc() && m->misc().has_audio_format() &&
         m->misc().audio_format().sample_rate == 48000 && m->misc().audio_format().channels == 2;
}

std::size_t frame_count(const std::vector<service::MessagePtr>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m->has_audio_frame() ? 1 : 0;
  return n;
}

struct Harness {
  HookSleeper sleeper;
  base::FakeClock clock;
  PlainServiceHandle service =
      PlainServiceHandle::create("audio", true, service::LoopTiming{&clock, &sleeper});
  std::shared_ptr<ScriptedChannel::Log> log = std::make_shared<ScriptedChannel::Log>();
  std::size_t connects = 0;
  AudioInputRecord input;

  AudioServiceDeps deps(std::deque<Frame> frames, std::function<void(std::size_t)> hook = {}) {
    AudioServiceDeps d;
    d.is_nologin_shell_user = [] { return false; };
    d.audio_input = [] { return std::string(); };
    d.connect = [this, frames = std::move(frames), hook = std::move(hook)]()
        -> asio::awaitable<base::Result<std::unique_ptr<CaptureChannel>>> {
      ++connects;
      co_return std::make_unique<ScriptedChannel>(frames, log, hook);
    };
    return d;
  }
};

TEST(AudioServiceTest, SilenceGateSendsEightHundredOneBlocksThenResumesWithSound) {
  Harness h;
  auto sender = std::make_shared<RecordingSender>();
  h.service.service()->subscribe(subscriber_of(1, sender));
  std::deque<Frame> frames(805, Frame{});  // empty frames: all-zero blocks
  frames.push_back(block_of(0.25f));
  frames.push_back(Frame{});
  LogCapture::get().clear();
  auto result = audio_service_run(h.service, h.input, h.deps(frames));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reset by the peer");
  auto messages = sender->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(is_format(messages.front()));
  EXPECT_EQ(frame_count(messages), 801u + 1u + 1u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Audio Zero Gate Attack"), 1u);
  EXPECT_EQ(h.log->sources, std::vector<std::string>{""});
  EXPECT_EQ(h.sleeper.sleeps.front(), std::chrono::milliseconds(100));
}

TEST(AudioServiceTest, SilenceIsEveryZeroIncludingNegativeButNotNaN) {
  struct Case {
    float value;
    bool silent;
  };
  const Case cases[] = {{0.0f, true},
                        {-0.0f, true},
                        {std::numeric_limits<float>::quiet_NaN(), false},
                        {std::numeric_limits<float>::denorm_min(), false},
                        {-1.0f, false}};
  for (const auto& c : cases) {
    std::vector<float> samples(kBlockSamples, -0.0f);
    samples.back() = c.value;
    EXPECT_EQ(is_silent_block(samples), c.silent) << c.value;
  }
}

TEST(AudioServiceTest, FramesOfOtherLengthsAreDroppedAndMisalignedBlocksCopied) {
  Harness h;
  auto sender = std::make_shared<RecordingSender>();
  h.service.service()->subscribe(subscriber_of(1, sender));
  // A 3840-byte block that starts one byte into its buffer.
  std::vector<std::uint8_t> storage(kBlockBytes + 1);
  auto sound = block_of(0.5f);
  std::memcpy(storage.data() + 1, sound.data(), kBlockBytes);
  std::deque<Frame> frames{Frame(3839, 1), Frame(3841, 1), sound, Frame(1, 0)};
  auto deps = h.deps(frames);
  // The channel's frames are vectors (aligned); feed the shifted block straight to the gate too.
  auto result = audio_service_run(h.service, h.input, deps);
  ASSERT_FALSE(result);
  EXPECT_EQ(frame_count(sender->messages()), 1u);

  auto encoder = AudioEncoder::create();
  ASSERT_TRUE(encoder);
  AudioRunState state{std::move(*encoder), 0};
  std::vector<float> aligned(kBlockSamples);
  std::memcpy(aligned.data(), storage.data() + 1, kBlockBytes);
  send_audio_frame(aligned, state, h.service);
  EXPECT_EQ(frame_count(sender->messages()), 2u);
}

TEST(AudioServiceTest, NewcomerGetsFormatBeforeItsFirstFrameAndOthersNotAgain) {
  Harness h;
  auto first = std::make_shared<RecordingSender>();
  auto second = std::make_shared<RecordingSender>();
  h.service.service()->subscribe(subscriber_of(1, first));
  std::deque<Frame> frames(10, block_of(0.1f));
  auto deps = h.deps(frames, [&](std::size_t read) {
    if (read == 4) h.service.service()->subscribe(subscriber_of(2, second));
  });
  (void)audio_service_run(h.service, h.input, deps);
  auto a = first->messages();
  auto b = second->messages();
  ASSERT_EQ(a.size(), 11u);
  EXPECT_TRUE(is_format(a.front()));
  EXPECT_EQ(frame_count(a), 10u);
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(is_format(b.front()));
  EXPECT_EQ(frame_count(b), b.size() - 1);
  EXPECT_GE(frame_count(b), 5u);
}

TEST(AudioServiceTest, SwitchAudioInputTable) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> device;
    bool set_if_present;
    std::optional<std::string> after;
    bool restart;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt, false},
      {"B", "A", false, "B", false},
      {"A", "A", true, "A", false},
      {"A", std::nullopt, true, std::nullopt, true},
      {std::nullopt, "A", false, "A", true},
      {"B", "A", true, "A", true},
      {"A", "A\xff", true, "A\xff", true},  // bytes compared as they are
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.before) h.input.switch_audio_input(c.before, true);
    // Start from "before" with no restart pending.
    {
      auto deps = h.deps({});
      deps.connect = []() -> asio::awaitable<base::Result<std::unique_ptr<CaptureChannel>>> {
        co_return base::make_error("no capture");
      };
      (void)audio_service_run(h.service, h.input, deps);
    }
    ASSERT_EQ(h.input.voice_call_input(), c.before);
    ASSERT_FALSE(h.input.restart_requested());
    LogCapture::get().clear();
    h.input.switch_audio_input(c.device, c.set_if_present);
    EXPECT_EQ(h.input.voice_call_input(), c.after);
    EXPECT_EQ(h.input.restart_requested(), c.restart);
    EXPECT_EQ(
        LogCapture::count(LogCapture::get().take(), "restart the audio service, freezing now..."),
        c.restart ? 1u : 0u);
  }
}

TEST(AudioServiceTest, RestartEndsTheRunAndTheNextRunRecordsTheVoiceCallInput) {
  Harness h;
  auto sender = std::make_shared<RecordingSender>();
  h.service.service()->subscribe(subscriber_of(1, sender));
  std::deque<Frame> frames(50, block_of(0.1f));
  auto deps = h.deps(frames, [&h](std::size_t read) {
    if (read == 3) h.input.switch_audio_input("Monitor of Null Output", true);
  });
  auto result = audio_service_run(h.service, h.input, deps);
  EXPECT_TRUE(result);
  EXPECT_EQ(h.log->reads, 4u);
  EXPECT_TRUE(h.input.restart_requested());
  result = audio_service_run(h.service, h.input, deps);
  EXPECT_FALSE(result);  // the second channel plays all 50 then ends
  EXPECT_EQ(h.log->sources, (std::vector<std::string>{"", "Monitor of Null Output"}));
  EXPECT_FALSE(h.input.restart_requested());
}

TEST(AudioServiceTest, ConfiguredSourceUnlessAVoiceCallInputIsSet) {
  AudioInputRecord input;
  AudioServiceDeps deps;
  deps.audio_input = [] { return std::string("Built-in Audio"); };
  EXPECT_EQ(capture_source_text(input, deps), "Built-in Audio");
  input.switch_audio_input("Headset", false);
  EXPECT_EQ(capture_source_text(input, deps), "Headset");
}

TEST(AudioServiceTest, NoLoginAccountPollsEveryThreeSecondsWithoutConnecting) {
  Harness h;
  h.service.service()->subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  auto deps = h.deps({});
  deps.is_nologin_shell_user = [] { return true; };
  int polls = 0;
  h.sleeper.on_sleep = [&](std::chrono::nanoseconds d) {
    if (d == std::chrono::seconds(3) && ++polls == 4) h.service.service()->unsubscribe(1);
  };
  EXPECT_TRUE(audio_service_run(h.service, h.input, deps));
  EXPECT_EQ(h.connects, 0u);
  EXPECT_EQ(polls, 4);
}

TEST(AudioServiceTest, ChannelErrorsAndEncoderPacketsDecode) {
  Harness h;
  h.service.service()->subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  auto deps = h.deps({});
  deps.connect = []() -> asio::awaitable<base::Result<std::unique_ptr<CaptureChannel>>> {
    co_return base::make_error("deadline has elapsed");
  };
  auto result = audio_service_run(h.service, h.input, deps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "deadline has elapsed");

  // A 1 kHz tone survives encoding: decoded, its energy is close to the input's.
  auto encoder = AudioEncoder::create();
  ASSERT_TRUE(encoder);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, kChannels, &error);
  ASSERT_EQ(error, OPUS_OK);
  double in_energy = 0, out_energy = 0;
  std::vector<float> block(kBlockSamples), out(kBlockSamples);
  for (int b = 0; b < 50; ++b) {
    for (std::size_t i = 0; i < kBlockSamples / 2; ++i) {
      const double t = (b * 480.0 + static_cast<double>(i)) / kSampleRate;
      block[2 * i] = block[2 * i + 1] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    auto packet = encoder->encode(block);
    ASSERT_TRUE(packet);
    ASSERT_LE(packet->size(), kBlockSamples * 6);
    const int n = opus_decode_float(decoder, packet->data(),
                                    static_cast<opus_int32>(packet->size()), out.data(), 480, 0);
    ASSERT_EQ(n, 480);
    if (b >= 10) {
      for (std::size_t i = 0; i < kBlockSamples; ++i) {
        in_energy += block[i] * block[i];
        out_energy += out[i] * out[i];
      }
    }
  }
  opus_decoder_destroy(decoder);
  EXPECT_NEAR(out_energy / in_energy, 1.0, 0.2);
}

}  // namespace
}  // namespace libquorvane::server::audio_service
