// ctest-label: integration
// The service against the real capture channel: a tone played into a private PulseAudio sink is
// recorded over "_pa", encoded, and decodes back to the tone.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <thread>

#include "libs/base/process.h"
#include "src/audio/playback.h"
#include "src/ipc/pa_capture_server.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/scoped_env.h"

namespace libquorvane::server::audio_service {
namespace {

TEST(AudioCaptureTest, AToneInTheSinkReachesSubscribersAsOpusThatDecodesToIt) {
  auto daemon = test_support::PulseDaemon::start();
  if (!daemon && daemon.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
  ASSERT_TRUE(daemon) << daemon.error().message();
  test_support::ScopedEnv env((*daemon)->client_env());

  boost::asio::io_context io;
  std::thread server([&] {
    ipc::PaServerDeps deps;
    deps.sources = [] {
      return std::vector<ipc::PaSource>{{"t.monitor", "Monitor of Null Output"}};
    };
    boost::asio::co_spawn(io, ipc::pa_server_loop(deps), boost::asio::detached);
    io.run();
  });
  base::ProcessOptions options;
  options.env = (*daemon)->client_env();
  auto pid = base::spawn_process(
      {"sh", "-c",
       "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 8 sine 1000 vol 0.5 | "
       "pacat -d t --rate=48000 --channels=2 --format=s16le --latency-msec=20"},
      options);
  ASSERT_TRUE(pid);
  test_support::ChildProcess tone(*pid, test_support::ChildProcess::kAlsoSignalChildren);

  auto service = service::PlainServiceHandle::create("audio", true);
  auto sender = std::make_shared<service::testing::RecordingSender>();
  service.service()->subscribe(service::testing::subscriber_of(1, sender));
  AudioServiceDeps deps;
  deps.is_nologin_shell_user = [] { return false; };
  deps.audio_input = [] { return std::string("Monitor of Null Output"); };

  std::atomic<bool> done{false};
  std::thread run([&] {
    // The endpoint may not be up at the first try; the framework would retry the same way.
    for (int i = 0; i < 20 && !done; ++i) {
      if (audio_service_run(service, deps)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // 2 s of sound, well within the tone.
  const bool enough = sender->wait_for(200);
  service.service()->unsubscribe(1);
  done = true;
  run.join();
  tone.stop();
  io.stop();
  server.join();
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

}  // namespace
}  // namespace libquorvane::server::audio_service
