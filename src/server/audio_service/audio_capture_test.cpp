// ctest-label: integration
// The service against the real capture channel: a tone played into a private PulseAudio sink is
// recorded over "_pa", encoded, and decodes back to the tone.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "libs/base/process.h"
#include "src/audio/playback.h"
#include "src/audio/tone_fit_test_support.h"
#include "src/ipc/ipc_test_support.h"
#include "src/ipc/pa_capture_server.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::server::audio_service {
namespace {

using audio::tone_fit;

// The capture side of both tests: the "_pa" endpoint serving one monitor source of `daemon`, a
// 1 kHz tone of `seconds` played into its sink "t", and the audio service run for one
// subscriber until stop().
class CaptureRig {
 public:
  CaptureRig(const test_support::PulseDaemon& daemon, int seconds) {
    server_ = std::thread([this] {
      ipc::PaServerDeps deps;
      deps.sources = [] {
        return std::vector<ipc::PaSource>{{"t.monitor", "Monitor of Null Output"}};
      };
      boost::asio::co_spawn(io_, ipc::pa_server_loop(deps), boost::asio::detached);
      io_.run();
    });
    base::ProcessOptions options;
    options.env = daemon.client_env();
    auto pid = base::spawn_process(
        {"sh", "-c",
         "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth " + std::to_string(seconds) +
             " sine 1000 vol 0.5 | "
             "pacat -d t --rate=48000 --channels=2 --format=s16le --latency-msec=20"},
        options);
    if (pid) tone_.emplace(*pid, test_support::ChildProcess::kAlsoSignalChildren);
  }
  ~CaptureRig() { stop(); }

  bool tone_started() const { return tone_.has_value(); }

  void run_for(std::shared_ptr<service::MessageSender> sender) {
    service_.service()->subscribe(service::ServiceSubscriber{1, std::move(sender), nullptr});
    run_ = std::thread([this] {
      AudioInputRecord input;
      AudioServiceDeps deps;
      deps.is_nologin_shell_user = [] { return false; };
      deps.audio_input = [] { return std::string("Monitor of Null Output"); };
      // The endpoint may not be up at the first try; the framework would retry the same way.
      for (int i = 0; i < 20 && !done_; ++i) {
        if (audio_service_run(service_, input, deps)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  void stop() {
    if (run_.joinable()) {
      service_.service()->unsubscribe(1);
      done_ = true;
      run_.join();
    }
    if (tone_) tone_->stop();
    io_.stop();
    if (server_.joinable()) server_.join();
  }

 private:
  boost::asio::io_context io_;
  std::thread server_;
  std::optional<test_support::ChildProcess> tone_;
  service::PlainServiceHandle service_ = service::PlainServiceHandle::create("audio", true);
  std::atomic<bool> done_{false};
  std::thread run_;
};

TEST(AudioCaptureTest, AToneInTheSinkReachesSubscribersAsOpusThatDecodesToIt) {
  // The capture channel's endpoint under a name of this program's own.
  ipc::testing::IpcTestApp app;
  auto daemon = test_support::PulseDaemon::start();
  if (!daemon && daemon.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
  ASSERT_TRUE(daemon) << daemon.error().message();
  test_support::ScopedEnv env((*daemon)->client_env());

  CaptureRig rig(**daemon, 8);
  ASSERT_TRUE(rig.tone_started());
  auto sender = std::make_shared<service::testing::RecordingSender>();
  rig.run_for(sender);
  // 2 s of sound, well within the tone.
  const bool enough = sender->wait_for(200);
  rig.stop();
  ASSERT_TRUE(enough) << sender->size();

  auto messages = sender->messages();
  ASSERT_TRUE(messages.front()->has_misc());
  auto decoder = audio::AudioDecoder::create(48000, 2);
  ASSERT_TRUE(decoder);
  float peak = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    ASSERT_TRUE(messages[i]->has_audio_frame());
    for (float s : decoder->decode(messages[i]->audio_frame().data.span())) {
      peak = std::max(peak, std::fabs(s));
    }
  }
  EXPECT_GT(peak, 0.3f);
}

TEST(AudioCaptureTest, AToneCapturedOnOneSideIsPlayedIntoTheOtherSidesSink) {
  // The capture channel's endpoint under a name of this program's own.
  ipc::testing::IpcTestApp app;
  auto capture_side = test_support::PulseDaemon::start();
  if (!capture_side && capture_side.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
  ASSERT_TRUE(capture_side) << capture_side.error().message();
  auto play_side = test_support::PulseDaemon::start();
  ASSERT_TRUE(play_side) << play_side.error().message();
  test_support::ScopedEnv env((*capture_side)->client_env());

  CaptureRig rig(**capture_side, 10);
  ASSERT_TRUE(rig.tone_started());
  // What the playing side's sink gives out.
  test_support::TempDir dir;
  const auto recorded = dir.path() / "played.raw";
  base::ProcessOptions play_env;
  play_env.env = (*play_side)->client_env();
  auto rec_pid = base::spawn_process(
      {"sh", "-c",
       "exec parec -d t.monitor --format=float32le --rate=48000 --channels=2 --raw "
       "--latency-msec=20 > " +
           recorded.string()},
      play_env);
  ASSERT_TRUE(rec_pid);
  test_support::ChildProcess recorder(*rec_pid);

  const std::string play_server = (*play_side)->client_env().at("PULSE_SERVER");
  audio::Playback playback(audio::pulse_output(play_server));
  struct PlaySender final : service::MessageSender {
    audio::Playback& playback;
    std::atomic<int>& frames;
    PlaySender(audio::Playback& p, std::atomic<int>& f) : playback(p), frames(f) {}
    bool try_send(service::QueuedMessage item) override {
      const auto& m = *item.message;
      if (m.has_misc() && m.misc().has_audio_format()) {
        (void)playback.on_format(m.misc().audio_format().sample_rate,
                                 m.misc().audio_format().channels);
      } else if (m.has_audio_frame()) {
        playback.on_frame(m.audio_frame().data.span());
        ++frames;
      }
      return true;
    }
  };
  std::atomic<int> frames{0};
  rig.run_for(std::make_shared<PlaySender>(playback, frames));
  for (int i = 0; i < 800 && frames < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rig.stop();
  playback.finish();
  recorder.stop();
  ASSERT_GE(frames.load(), 300);

  std::ifstream in(recorded, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  // The loudest second of what was played: skip the start-up silence.
  std::size_t best = 0;
  double best_energy = -1;
  const std::size_t window = 48000 * 2 / 4;  // 250 ms, stereo
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    double e = 0;
    for (std::size_t i = at; i < at + window; ++i) e += samples[i] * samples[i];
    if (e > best_energy) {
      best_energy = e;
      best = at;
    }
  }
  ASSERT_GT(best_energy, 0) << samples.size();
  std::vector<float> loud(samples.begin() + static_cast<std::ptrdiff_t>(best),
                          samples.begin() + static_cast<std::ptrdiff_t>(best + window));
  const auto [correlation, snr_db] = tone_fit(loud);
  EXPECT_GE(correlation, 0.9);
  EXPECT_GE(snr_db, 20.0);
}

}  // namespace
}  // namespace libquorvane::server::audio_service
