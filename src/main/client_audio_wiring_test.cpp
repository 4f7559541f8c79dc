#include "src/main/client_audio_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "src/audio/playback.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ipc/ipc_test_support.h"
#include "src/ipc/pa_capture_server.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/scoped_env.h"

namespace quorvane {
namespace {

namespace asio = boost::asio;
namespace audio_service = libquorvane::server::audio_service;
using libquorvane::client::interfaces::AudioMessage;
using namespace std::chrono_literals;

// A capture channel that records the source it is asked for and hands out a tone, one 10 ms
// block per read (at the pace of a real one).
struct ToneCapture {
  std::mutex mutex;
  std::vector<std::string> sources;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return sources;
  }

  class Channel final : public audio_service::CaptureChannel {
   public:
    explicit Channel(ToneCapture& owner) : owner_(owner) {}
    asio::awaitable<base::Result<void>> send_source(std::string text) override {
      std::lock_guard lock(owner_.mutex);
      owner_.sources.push_back(std::move(text));
      co_return base::Result<void>{};
    }
    asio::awaitable<base::Result<std::vector<std::uint8_t>>> next_frame() override {
      std::this_thread::sleep_for(10ms);
      std::vector<float> samples(audio_service::kBlockSamples);
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.25f * std::sin(static_cast<float>(n_++) * 0.06f);
      std::vector<std::uint8_t> bytes(audio_service::kBlockBytes);
      std::memcpy(bytes.data(), samples.data(), bytes.size());
      co_return bytes;
    }

   private:
    ToneCapture& owner_;
    std::uint64_t n_ = 0;
  };

  audio_service::AudioServiceDeps deps() {
    audio_service::AudioServiceDeps d;
    d.connect =
        [this]() -> asio::awaitable<base::Result<std::unique_ptr<audio_service::CaptureChannel>>> {
      co_return std::make_unique<Channel>(*this);
    };
    d.is_nologin_shell_user = [] { return false; };
    d.audio_input = [] { return std::string("configured"); };
    return d;
  }
};

// Waits for the next message (a stuck service fails the test instead of hanging it).
std::optional<AudioMessage> next(vqz_common::runtime::ChannelReceiver<AudioMessage>& rx) {
  for (int i = 0; i < 3000; ++i) {
    if (auto m = rx.try_receive()) return m;
    if (rx.closed()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no message";
  return std::nullopt;
}

// A voice call's subscriber gets the stream format first, then encoded frames of this side's
// sound; switching the input restarts the capture on it; an unsubscribed call's channel closes.
TEST(ClientAudio, AVoiceCallCarriesThisSidesSound) {
  ToneCapture capture;
  std::atomic<int> served{0};
  ClientAudio audio(capture.deps(), [&served] { ++served; });
  EXPECT_EQ(served, 0);
  audio.switch_input(std::string("mic-1"));
  auto channel = vqz_common::runtime::make_unbounded_channel<AudioMessage>(asio::system_executor());
  const auto id = audio.subscribe(std::move(channel.sender));
  EXPECT_NE(id, 0u);

  auto first = next(channel.receiver);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->has_misc() && (*first)->misc().has_audio_format());
  EXPECT_EQ((*first)->misc().audio_format().sample_rate, 48000u);
  EXPECT_EQ((*first)->misc().audio_format().channels, 2u);
  for (int i = 0; i < 3; ++i) {
    auto frame = next(channel.receiver);
    ASSERT_TRUE(frame);
    ASSERT_TRUE((*frame)->has_audio_frame());
    EXPECT_FALSE((*frame)->audio_frame().data.empty());
  }
  EXPECT_EQ(capture.seen().at(0), "mic-1");
  EXPECT_EQ(served, 1);

  // The call ends: the input goes back to the configured one.
  audio.switch_input(std::nullopt);
  for (int i = 0; i < 3000 && capture.seen().size() < 2; ++i) {
    (void)channel.receiver.try_receive();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(capture.seen().size(), 2u);
  EXPECT_EQ(capture.seen()[1], "configured");

  audio.unsubscribe(id);
  while (next(channel.receiver)) {
  }
  EXPECT_TRUE(channel.receiver.closed());

  // A second call gets an id of its own.
  auto again = vqz_common::runtime::make_unbounded_channel<AudioMessage>(asio::system_executor());
  EXPECT_NE(audio.subscribe(std::move(again.sender)), id);
  EXPECT_TRUE(next(again.receiver));
  EXPECT_EQ(served, 1);  // the endpoint is served once for the process
}

// On real components: a tone played into a private PulseAudio daemon's sink reaches the call's
// channel through this process's own capture endpoint "_pa" (which the first call starts) and
// the audio service, as Opus packets far larger than those of silence.
TEST(ClientAudio, AToneOnThisSideReachesTheCallThroughTheProcesssOwnCaptureEndpoint) {
  auto daemon = test_support::PulseDaemon::start();
  if (!daemon && daemon.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
  ASSERT_TRUE(daemon) << daemon.error().message();
  for (const char* tool : {"sox", "pacat"})
    if (!base::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
  // An endpoint of this test's own, so that programs running at once never meet.
  libquorvane::ipc::testing::IpcTestApp app;
  test_support::ScopedEnv env((*daemon)->client_env());

  asio::io_context endpoint_io;
  std::thread endpoint;
  {
    audio_service::AudioServiceDeps capture;
    capture.is_nologin_shell_user = [] { return false; };
    capture.audio_input = [] { return std::string(); };
    ClientAudio audio(std::move(capture), [&] {
      endpoint = std::thread([&] {
        libquorvane::ipc::PaServerDeps deps;
        deps.sources = [] {
          return std::vector<libquorvane::ipc::PaSource>{{"t.monitor", "Monitor of Null Output"}};
        };
        asio::co_spawn(endpoint_io, libquorvane::ipc::pa_server_loop(deps), asio::detached);
        endpoint_io.run();
      });
    });

    base::ProcessOptions options;
    options.env = (*daemon)->client_env();
    auto pid = base::spawn_process(
        {"sh", "-c",
         "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 60 sine 1000 vol 0.5 | "
         "pacat -d t --rate=48000 --channels=2 --format=s16le --latency-msec=20"},
        options);
    ASSERT_TRUE(pid);
    test_support::ChildProcess tone(*pid, test_support::ChildProcess::kAlsoSignalChildren);

    // The call's input is the sound server's default source, as the voice call's start sets it.
    audio.switch_input(audio.default_source());
    auto channel =
        vqz_common::runtime::make_unbounded_channel<AudioMessage>(asio::system_executor());
    const auto id = audio.subscribe(std::move(channel.sender));
    // The tone at half scale comes back from the decoder; silence would decode to nothing.
    auto decoder = libquorvane::audio::AudioDecoder::create(48000, 2);
    ASSERT_TRUE(decoder);
    int loud = 0;
    for (int i = 0; i < 3000 && loud < 20; ++i) {
      auto message = next(channel.receiver);
      if (!message) break;
      if (!(*message)->has_audio_frame()) continue;
      float peak = 0;
      for (float sample : decoder->decode((*message)->audio_frame().data.span()))
        peak = std::max(peak, std::fabs(sample));
      if (peak > 0.3f) ++loud;
    }
    EXPECT_GE(loud, 20);
    audio.unsubscribe(id);
    tone.stop();
  }
  endpoint_io.stop();
  if (endpoint.joinable()) endpoint.join();
}

}  // namespace
}  // namespace quorvane
