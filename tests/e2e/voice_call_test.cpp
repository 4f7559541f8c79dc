// A voice call end to end: the program's session window ("--connect ID PASSWORD", on an Xvfb
// and a private PulseAudio of its own) asks the per-user server ("--server" beside a stand-in
// connection manager that accepts every call) for a voice call from its toolbar. A 440 Hz tone
// played into the window's sound server reaches the call through the window process's own audio
// service; the server plays what the call brings into its sound server, a second private
// daemon, whose sink's monitor gives the tone back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "src/ipc/data/data.h"
#include "tests/e2e/session_window_fixture.h"
#include "tests/e2e/sound_check.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_until.h"

namespace {

using namespace server_e2e;
using headless_e2e::kPassword;

constexpr int kTone = 440;

class VoiceCallTest : public session_window::SessionWindowFixture {
 protected:
  void SetUp() override {
    SessionWindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"sox", "pacat", "parec", "xdotool", "import"})
      if (!base::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
    auto window_sound = test_support::PulseDaemon::start();
    if (!window_sound && window_sound.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
    ASSERT_TRUE(window_sound) << window_sound.error().message();
    window_sound_ = std::move(*window_sound);
    auto server_sound = test_support::PulseDaemon::start();
    ASSERT_TRUE(server_sound) << server_sound.error().message();
    server_sound_ = std::move(*server_sound);
    // The server runs as the desktop user.
    sound_check::open_to_everyone(*server_sound_);
  }

  void TearDown() override {
    recorder_.reset();
    tone_.reset();
    // The window ends with the server (and its web processes are waited for) here.
    SessionWindowFixture::TearDown();
    server_sound_.reset();
    window_sound_.reset();
  }

  // The server, the second daemon its default sound server, beside a connection manager that
  // accepts every call; the recording of what the server plays; the window's display and bus.
  void start() {
    const std::string accept = libquorvane::ipc::encode_data(
        libquorvane::ipc::Data{libquorvane::ipc::data::VoiceCallResponse{true}});
    start_password_server({"on \"t\":\"VoiceCallIncoming\" send " + accept}, {}, [this] {
      const fs::path pulse = home_->config_dir() / "pulse";
      fs::create_directories(pulse);
      fs::copy_file(sound_check::cookie(*server_sound_), pulse / "cookie");
      EXPECT_TRUE(base::write_file_atomic(
          pulse / "client.conf",
          "default-server = " + server_sound_->client_env().at("PULSE_SERVER") +
              "\nautospawn = no\ncookie-file = " + (pulse / "cookie").string() + "\n"));
    });
    if (HasFatalFailure()) return;

    recorded_ = home_->root() / "played.raw";
    recorder_ = sound_check::record_monitor(*server_sound_, recorded_);
    ASSERT_TRUE(recorder_);
    start_window_display();
  }

  // The session window for the server, on its own display, HOME and sound server.
  void open_window() {
    start_window({"--connect", id_, std::string(kPassword)},
                 sound_check::pulse_env(*window_sound_));
  }

  // The pointer on the header's middle control, until the control shows its hover background
  // (within `limit`): the page's own word that it has laid the toolbar out for the window's
  // size and seen the pointer over the control. The window is looked up for each look, and the
  // pointer comes up to the control from the video anew every tenth look (a page that laid the
  // toolbar out, or took a box away, under a pointer at rest need not look at it again). What
  // is compared is the control's box on each side of its glyph (10 pixels from the middle)
  // against the header above the control (the toolbar starts 4 pixels down, the glyph 8): a
  // title in the header's middle, or a page that has not painted since it was laid out for
  // another size, leaves them alike.
  bool point_at_control(std::chrono::milliseconds limit) {
    int looks = 0;
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      const auto w = wait_window();
      if (!w) return false;
      const e2e_x::Rect& r = w->rect;
      const int middle = r.x + r.w / 2;
      if (looks++ % 10 == 0) {
        xdotool({"mousemove", "--sync", std::to_string(middle), std::to_string(r.y + 40)});
        xdotool({"mousemove", "--sync", std::to_string(middle), std::to_string(r.y + 14)});
      }
      // 21 x 5 pixels from 2 below the header's top, as RGB bytes.
      constexpr int kWidth = 21, kRows = 5;
      const std::string area =
          e2e_x::screen_rgb(*window_display_, e2e_x::Rect{middle - 10, r.y + 2, kWidth, kRows});
      if (area.size() != std::size_t{kWidth * kRows * 3}) continue;
      auto pixel = [&](int column, int row) { return area.substr((row * kWidth + column) * 3, 3); };
      if (pixel(0, kRows - 1) != pixel(0, 0) && pixel(kWidth - 1, kRows - 1) != pixel(0, 0))
        return true;
    }
    return false;
  }

  // Whether the connection manager's record holds a value of `kind`, waiting up to `limit`.
  bool cm_heard(const std::string& kind, std::chrono::milliseconds limit) {
    return cm_->wait_for(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines)
            if (line.find("\"t\":\"" + kind + "\"") != std::string::npos) return true;
          return false;
        },
        limit);
  }

  std::unique_ptr<test_support::PulseDaemon> window_sound_, server_sound_;
  std::optional<test_support::ChildProcess> tone_, recorder_;
  fs::path recorded_;
};

TEST_F(VoiceCallTest, AToneAtTheWindowsInputIsPlayedOnTheServersOutputUntilTheCallEnds) {
  start();
  if (HasFatalFailure()) return;
  // The tone in the window's sound server, long enough for the whole test.
  tone_ = sound_check::play_tone(*window_sound_, kTone, 300);
  ASSERT_TRUE(tone_);
  open_window();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_window()) << window_diagnostics();
  // Logged in: the server has told its connection manager of the session.
  ASSERT_TRUE(cm_heard("Login", 60s)) << window_diagnostics();

  // The toolbar's voice-call control asks for the call. The page lays the toolbar out only
  // once the peer's displays are known, and sizes the window once the first image is; a busy
  // page paints both late. So the click waits for the control under the pointer. A click the
  // page lost all the same (the toolbar redrawn between press and release) is followed by
  // another, after which a second click may have ended the first ask.
  bool asked = false;
  int clicks = 0;
  while (clicks < 4 && !asked) {
    ASSERT_TRUE(point_at_control(60s)) << "the voice-call control never showed under the pointer\n"
                                       << window_diagnostics();
    xdotool({"click", "1"});
    ++clicks;
    asked = cm_heard("VoiceCallIncoming", 10s);
  }
  std::cout << "the call asked for with click " << clicks << "\n";
  ASSERT_TRUE(asked) << window_diagnostics();
  ASSERT_TRUE(cm_heard("StartVoiceCall", 10s)) << window_diagnostics();

  // Two seconds of sound on the server's output (its start-up silence aside).
  std::size_t loud_samples = 0;
  test_support::wait_until(
      [&] {
        loud_samples = 0;
        for (float s : sound_check::read_stereo_samples(recorded_))
          if (std::fabs(s) > 0.05f) ++loud_samples;
        return loud_samples >= 2 * 48000 * 2;
      },
      60s, 100ms);
  ASSERT_GE(loud_samples, 2u * 48000 * 2) << window_diagnostics();
  auto loud = sound_check::loudest_window(sound_check::read_stereo_samples(recorded_));
  ASSERT_TRUE(loud);
  // The tone stands well above its neighbours: 20 dB over each.
  const double at_tone = sound_check::tone_power(*loud, kTone);
  for (double hz : {220.0, 330.0, 550.0, 660.0, 880.0, 1000.0}) {
    const double ratio_db = 10 * std::log10(at_tone / (sound_check::tone_power(*loud, hz) + 1e-30));
    EXPECT_GE(ratio_db, 20.0) << hz << " Hz";
    std::cout << "440 Hz over " << hz << " Hz: " << ratio_db << " dB\n";
  }

  // The button, still under the pointer, ends the call: the server hears of it, and what it
  // has buffered played out, its output stays silent.
  xdotool({"click", "1"});
  ASSERT_TRUE(cm_heard("CloseVoiceCall", 30s)) << window_diagnostics();
  auto quiet = [](const std::vector<float>& samples, std::size_t from) {
    for (std::size_t i = from; i < samples.size(); ++i)
      if (std::fabs(samples[i]) > 0.05f) return false;
    return true;
  };
  constexpr std::size_t kSecond = 48000 * 2;
  const bool fell_silent = test_support::wait_until(
      [&] {
        const auto samples = sound_check::read_stereo_samples(recorded_);
        return samples.size() >= kSecond && quiet(samples, samples.size() - kSecond);
      },
      30s, 100ms);
  ASSERT_TRUE(fell_silent) << window_diagnostics();
  const std::size_t mark = sound_check::read_stereo_samples(recorded_).size();
  std::vector<float> after;
  test_support::wait_until(
      [&] {
        after = sound_check::read_stereo_samples(recorded_);
        return after.size() >= mark + 2 * kSecond;
      },
      30s, 100ms);
  ASSERT_GE(after.size(), mark + 2 * kSecond);
  EXPECT_TRUE(quiet(after, mark)) << "the tone came back after the call ended";
}

}  // namespace
