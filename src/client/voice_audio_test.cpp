// The voice call's audio thread: what the audio service delivers reaches the session channel in
// order, and only the stop signal ends it, promptly, even when the service went quiet.

#include "src/client/voice_audio.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "src/client/interfaces/fake_audio.h"
#include "src/client/session.h"
#include "tests/support/wait_until.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::wait_until;

interfaces::AudioMessage frame_of(std::string_view bytes) {
  auto m = std::make_shared<vqz::Message>();
  m->mut_audio_frame().data = base::proto::Bytes(bytes);
  return m;
}

struct CallRig {
  asio::io_context io;
  std::shared_ptr<interfaces::FakeAudio> audio = std::make_shared<interfaces::FakeAudio>();
  vqz_common::runtime::Channel<SessionData> items =
      vqz_common::runtime::make_unbounded_channel<SessionData>(io.get_executor());
  Session session;

  explicit CallRig(std::uint8_t conn_type = kConnDefault) {
    session.lc->write([&](SessionLoginConfig& c) { c.conn_type = conn_type; });
    session.sender->replace(items.sender);
    items.sender.reset();
    audio->set_default_source("alsa_input.mic");
  }
  bool stopped() const {
    auto calls = audio->calls();
    return !calls.empty() && calls.back() == "switch_input (none)";
  }
};

TEST(VoiceAudio, ForwardsFramesAndFormatInOrderUntilStopped) {
  CallRig rig;
  auto stop = session_voice_call_audio_start(rig.session, rig.audio);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(
      rig.audio->calls(),
      (std::vector<std::string>{"default_source", "switch_input alsa_input.mic", "subscribe 1"}));
  auto format = std::make_shared<vqz::Message>();
  format->mut_misc().mut_audio_format().sample_rate = 48000;
  auto other = std::make_shared<vqz::Message>();
  other->mut_cursor_position().x = 3;
  constexpr int kFrames = 2000;
  ASSERT_TRUE(rig.audio->deliver(1, format));
  std::thread feeder([&] {
    for (int i = 0; i < kFrames; ++i) {
      rig.audio->deliver(1, frame_of(std::to_string(i)));
      if (i % 500 == 0) rig.audio->deliver(1, other);
    }
  });
  feeder.join();
  std::vector<SessionData> got;
  ASSERT_TRUE(wait_until(
      [&] {
        while (auto item = rig.items.receiver.try_receive()) got.push_back(std::move(*item));
        return got.size() == kFrames + 1;
      },
      5s, 1ms));
  auto first = std::get<SessionData::Message>(got[0].item).message;
  EXPECT_EQ(first.misc().audio_format().sample_rate, 48000u);
  for (int i = 0; i < kFrames; ++i) {
    const auto& m = std::get<SessionData::Message>(got[i + 1].item).message;
    ASSERT_TRUE(m.has_audio_frame());
    const auto& data = m.audio_frame().data;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()),
              std::to_string(i));
  }
  stop.reset();
  ASSERT_TRUE(wait_until([&] { return rig.stopped(); }, 5s, 1ms));
  auto calls = rig.audio->calls();
  EXPECT_EQ(calls[calls.size() - 2], "unsubscribe 1");
}

TEST(VoiceAudio, QuietServiceAndGoneSessionDoNotHoldTheThread) {
  CallRig rig;
  auto stop = session_voice_call_audio_start(rig.session, rig.audio);
  ASSERT_NE(stop, nullptr);
  // The service stops delivering and the session loop has ended.
  rig.audio->drop_sender(1);
  rig.items.receiver.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rig.stopped());
  const auto asked = std::chrono::steady_clock::now();
  stop.reset();
  ASSERT_TRUE(wait_until([&] { return rig.stopped(); }, 5s, 1ms));
  // About a millisecond's poll; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

TEST(VoiceAudio, OnlyRemoteControlAndCameraSessionsCapture) {
  for (auto kind : {kConnFileTransfer, kConnPortForward, kConnRdp, kConnTerminal}) {
    CallRig rig(kind);
    EXPECT_EQ(session_voice_call_audio_start(rig.session, rig.audio), nullptr) << int(kind);
    EXPECT_TRUE(rig.audio->calls().empty());
  }
  CallRig camera(kConnViewCamera);
  auto stop = session_voice_call_audio_start(camera.session, camera.audio);
  EXPECT_NE(stop, nullptr);
  stop.reset();
  EXPECT_TRUE(wait_until([&] { return camera.stopped(); }, 5s, 1ms));
}

}  // namespace
}  // namespace libquorvane::client
