// Sound end to end: a 1 kHz tone played into the controlled side's private PulseAudio sink is
// recorded by the desktop user's capture endpoint "_pa" (served by a stand-in of the connection
// manager's window process), encoded by the audio service of the per-user server ("--server"),
// carried through the test ID server's relay to the headless client (tools/headless-client),
// which decodes it and plays it into the sink of a second private daemon; that sink's monitor
// gives back the tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libs/base/process.h"
#include "src/audio/tone_fit_test_support.h"
#include "tests/e2e/input_session.h"
#include "tests/e2e/sound_check.h"
#include "tests/support/dbus_session.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_until.h"

namespace {

using namespace input_e2e;
using libquorvane::audio::tone_fit;
using sound_check::loudest_window;
using sound_check::open_to_everyone;
using sound_check::pulse_env;

const fs::path kPaEndpoint = PELVANTOR_PA_ENDPOINT_PATH;

class AudioSessionTest : public HeadlessSessionTest {
 protected:
  std::vector<fs::path> programs() const override {
    auto list = HeadlessSessionTest::programs();
    list.push_back(kPaEndpoint);
    return list;
  }

  void SetUp() override {
    RegisteredUserServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"sox", "pacat", "parec"})
      if (!base::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
    auto capture = test_support::PulseDaemon::start();
    if (!capture && capture.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
    ASSERT_TRUE(capture) << capture.error().message();
    capture_side_ = std::move(*capture);
    auto play = test_support::PulseDaemon::start();
    ASSERT_TRUE(play) << play.error().message();
    play_side_ = std::move(*play);
    open_to_everyone(*capture_side_);
  }

  void TearDown() override {
    recorder_.reset();
    tone_.reset();
    client_.reset();
    endpoint_.reset();
    RegisteredUserServerTest::TearDown();
    bus_.reset();
    play_side_.reset();
    capture_side_.reset();
  }

  // Who serves the desktop user's capture endpoint "_pa": the stand-in, or the program's main
  // window as that user, on the server's display with a session bus of its own.
  enum class Endpoint { kStandIn, kMainWindow };

  void start(Endpoint endpoint = Endpoint::kStandIn) {
    start_password_server();
    if (HasFatalFailure()) return;

    // The desktop user's capture endpoint, logging into the server's HOME.
    auto endpoint_env = server_env();
    endpoint_env.merge(pulse_env(*capture_side_));
    if (endpoint == Endpoint::kStandIn) {
      endpoint_ = std::make_unique<Program>(
          kPaEndpoint,
          std::vector<std::string>{std::string(libquorvane::common::kAppName),
                                   std::to_string(kDesktopUser)},
          endpoint_env, home_->root() / "pa-endpoint-output.txt");
    } else {
      auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone,
                                                  kDesktopUser);
      ASSERT_TRUE(bus) << bus.error().message();
      bus_ = std::move(*bus);
      endpoint_env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
      endpoint_env["XDG_RUNTIME_DIR"] = home_->root().string();
      endpoint_env["NO_AT_BRIDGE"] = "1";
      std::vector<std::string> args = server_launcher();
      const fs::path launcher = args.front();
      args.erase(args.begin());
      args.push_back(kProgram.string());
      endpoint_ = std::make_unique<Program>(launcher, args, endpoint_env,
                                            home_->root() / "pa-endpoint-output.txt");
    }
    ASSERT_TRUE(endpoint_->started());

    // The tone, long enough for the whole test.
    tone_ = sound_check::play_tone(*capture_side_, 1000, 120);
    ASSERT_TRUE(tone_);

    // What the controlling side's sink gives out.
    recorded_ = home_->root() / "played.raw";
    recorder_ = sound_check::record_monitor(*play_side_, recorded_);
    ASSERT_TRUE(recorder_);

    auto env = client_env();
    env.merge(pulse_env(*play_side_));
    auto args = client_args(kPassword, {"--seconds=600"});
    client_ = std::make_unique<HeadlessProcess>(args, env, home_->root() / "client-out.jsonl",
                                                home_->root() / "client-log.txt");
    ASSERT_TRUE(client_->started());
    ASSERT_TRUE(client_->wait_line([](const json& j) { return is_event(j, "frame"); }, 60s))
        << client_diagnostics();
  }

  std::string client_diagnostics() {
    return "client:\n" + (client_ ? client_->text() : std::string()) + "\nclient log:\n" +
           read_text(home_->root() / "client-log.txt") + "\nendpoint:\n" +
           read_text(home_->root() / "pa-endpoint-output.txt") + "\n" + diagnostics();
  }

  // Two seconds of the tone in the controlling side's sink, recognised as the tone played.
  void expect_the_tone();

  // The recording so far, as interleaved stereo samples.
  std::vector<float> recording() const { return sound_check::read_stereo_samples(recorded_); }

  std::unique_ptr<test_support::PulseDaemon> capture_side_, play_side_;
  std::unique_ptr<Program> endpoint_;
  std::unique_ptr<test_support::DbusSession> bus_;
  std::optional<test_support::ChildProcess> tone_, recorder_;
  fs::path recorded_;
  std::unique_ptr<HeadlessProcess> client_;
};

TEST_F(AudioSessionTest, AToneInTheControlledSinkIsPlayedIntoTheControllingSidesSink) {
  start();
  if (HasFatalFailure()) return;
  expect_the_tone();
}

// Sound reaches a viewer once the main window runs: no stand-in, the program's main window of the
// desktop user serves the capture endpoint the server records from.
TEST_F(AudioSessionTest, TheMainWindowsEndpointCarriesTheSessionsSound) {
  start(Endpoint::kMainWindow);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_log("Started ipc_pa server at path: ", 30s)) << client_diagnostics();
  expect_the_tone();
  EXPECT_TRUE(endpoint_->running()) << client_diagnostics();
}

void AudioSessionTest::expect_the_tone() {
  ASSERT_TRUE(wait_log("pa monitor: ", 60s)) << client_diagnostics();
  // Two seconds of sound in the controlling side's sink (its start-up silence aside).
  std::size_t loud_samples = 0;
  test_support::wait_until(
      [&] {
        loud_samples = 0;
        for (float s : recording())
          if (std::fabs(s) > 0.05f) ++loud_samples;
        return loud_samples >= 2 * 48000 * 2;
      },
      60s, 100ms);
  ASSERT_GE(loud_samples, 2u * 48000 * 2) << client_diagnostics();
  auto loud = loudest_window(recording());
  ASSERT_TRUE(loud);
  float peak = 0;
  for (float s : *loud) peak = std::max(peak, std::fabs(s));
  const auto [correlation, snr_db] = tone_fit(*loud);
  EXPECT_GE(correlation, 0.9) << "peak " << peak;
  EXPECT_GE(snr_db, 20.0) << "peak " << peak;
  std::cout << "played tone: correlation " << correlation << ", SNR " << snr_db << " dB, peak "
            << peak << "\n";
}

}  // namespace
