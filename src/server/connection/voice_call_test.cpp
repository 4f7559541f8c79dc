#include "src/server/connection/voice_call.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/close.h"
#include "src/server/connection/login_handlers.h"
#include "src/server/connection/source_test_support.h"
#include "src/server/interfaces/fake_automation.h"
#include "src/server/interfaces/fake_host_views.h"

namespace libquorvane::server::connection {
namespace {

using testing::RecordFixture;
using vqz_common::log::LogCapture;
using Names = std::vector<std::string>;

bool logged(std::string_view part) { return LogCapture::count(LogCapture::get().text(), part) > 0; }

vqz::VoiceCallRequest call_request(std::int64_t at, bool connect = true) {
  vqz::VoiceCallRequest request;
  request.req_timestamp = at;
  request.is_connect = connect;
  return request;
}

vqz::Message response(bool accepted, std::int64_t requested, std::int64_t ack) {
  vqz::Message message;
  message.mut_voice_call_response().accepted = accepted;
  message.mut_voice_call_response().req_timestamp = requested;
  message.mut_voice_call_response().ack_timestamp = ack;
  return message;
}

// The request reaches the connection manager; the local user's answer reaches the peer with
// both time stamps. Accepting switches the audio input to the default source and starts the call
// in the connection manager, refusing closes it there and leaves the input alone. A second
// answer to one request is an attack: logged, nothing sent.
TEST(VoiceCallTest, AnswerOnceAndOnlyOnce) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    RecordFixture f;
    f.login("1.3.0", raii::kTypeRemoteDesktop);
    f.audio_input->source = "alsa_input.mic";
    handle_voice_call_request(*f.conn, call_request(1234));
    EXPECT_EQ(f.cm_values(), (std::vector<ipc::Data>{ipc::Data{ipc::data::VoiceCallIncoming{}}}));

    f.time.advance(std::chrono::seconds(3));
    f.run(answer_voice_call(*f.conn, accepted));
    EXPECT_EQ(f.peer_messages(),
              (std::vector<vqz::Message>{response(accepted, 1234, wall_ms(*f.conn))}));
    EXPECT_EQ(f.conn->voice_call_active, accepted);
    EXPECT_EQ(f.audio_input->inputs(), accepted ? Names{"alsa_input.mic"} : Names{});
    EXPECT_EQ(f.cm_values(),
              (std::vector<ipc::Data>{accepted ? ipc::Data{ipc::data::StartVoiceCall{}}
                                               : ipc::Data{ipc::data::CloseVoiceCall{""}}}));
    EXPECT_FALSE(f.subscribed("audio"));  // a remote session's audio is not the call's

    LogCapture::get().clear();
    f.run(answer_voice_call(*f.conn, !accepted));
    EXPECT_TRUE(logged("Possible a voice call attack."));
    EXPECT_TRUE(f.peer_messages().empty());
    EXPECT_TRUE(f.cm_values().empty());
    EXPECT_EQ(f.conn->voice_call_active, accepted);
  }
}

// A request the peer withdraws before the local user answers leaves nothing to answer: an answer
// that comes after (the user's click on its way) starts no call and opens no microphone.
TEST(VoiceCallTest, WithdrawnRequestIsNotAnswered) {
  RecordFixture f;
  f.login("1.3.0", raii::kTypeRemoteDesktop);
  f.audio_input->source = "alsa_input.mic";
  handle_voice_call_request(*f.conn, call_request(1234));
  handle_voice_call_request(*f.conn, call_request(1240, false));
  f.cm_values();
  const Names before = f.audio_input->inputs();
  LogCapture::get().clear();
  f.run(answer_voice_call(*f.conn, true));
  EXPECT_TRUE(logged("Possible a voice call attack."));
  EXPECT_TRUE(f.peer_messages().empty());
  EXPECT_TRUE(f.cm_values().empty());
  EXPECT_EQ(f.audio_input->inputs(), before);
  EXPECT_FALSE(f.conn->voice_call_active);
}

// A call request repeated while the call runs asks the local user nothing: there is no call to
// start. Asked again, a refusal would have switched the call off while the microphone stayed on
// and the peer's sound kept playing.
TEST(VoiceCallTest, ARequestDuringTheCallIsNotAskedAgain) {
  RecordFixture f;
  f.login("1.3.0", raii::kTypeRemoteDesktop);
  f.audio_input->source = "alsa_input.mic";
  handle_voice_call_request(*f.conn, call_request(1));
  f.run(answer_voice_call(*f.conn, true));
  vqz::AudioFormat format;
  format.sample_rate = 48000;
  handle_audio_format(*f.conn, format);
  f.cm_values();
  f.peer_messages();

  handle_voice_call_request(*f.conn, call_request(2));
  EXPECT_TRUE(f.cm_values().empty());
  LogCapture::get().clear();
  f.run(answer_voice_call(*f.conn, false));
  EXPECT_TRUE(logged("Possible a voice call attack."));
  EXPECT_TRUE(f.peer_messages().empty());
  EXPECT_TRUE(f.conn->voice_call_active);
  ASSERT_EQ(f.playback->started(), 1u);
  EXPECT_FALSE(f.playback->ended(0));
  EXPECT_EQ(f.audio_input->inputs(), Names{"alsa_input.mic"});

  // Once the call has ended the peer may ask again.
  handle_voice_call_request(*f.conn, call_request(3, false));
  f.cm_values();
  handle_voice_call_request(*f.conn, call_request(4));
  EXPECT_EQ(f.cm_values(), (std::vector<ipc::Data>{ipc::Data{ipc::data::VoiceCallIncoming{}}}));
}

TEST(VoiceCallTest, AnswerWithoutRequestAndRequestWithoutTime) {
  RecordFixture f;
  LogCapture::get().clear();
  f.run(answer_voice_call(*f.conn, true));
  EXPECT_TRUE(logged("Possible a voice call attack."));
  EXPECT_TRUE(f.peer_messages().empty());
  EXPECT_FALSE(f.conn->voice_call_active);

  handle_voice_call_request(*f.conn, call_request(0));
  EXPECT_EQ(f.conn->voice.request_time, wall_ms(*f.conn));
  EXPECT_GT(f.conn->voice.request_time, 0);
}

// In a camera view the audio service serves the call alone: an accepted call subscribes it (when
// allowed and not disabled), the end of the call leaves it. The end also switches the input back
// and closes the call in the connection manager, whether the local side or the peer ended it.
TEST(VoiceCallTest, CameraViewAudioFollowsTheCall) {
  struct Case {
    bool audio;
    bool disable_audio;
    bool heard;
  };
  for (const Case& c :
       {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.audio << c.disable_audio);
    RecordFixture f;
    f.login("1.3.0", raii::kTypeViewCamera);
    f.conn->audio = c.audio;
    f.conn->disable_audio = c.disable_audio;
    handle_voice_call_request(*f.conn, call_request(5));
    f.run(answer_voice_call(*f.conn, true));
    EXPECT_EQ(f.subscribed("audio"), c.heard);
    f.cm_values();

    handle_voice_call_request(*f.conn, call_request(6, false));
    EXPECT_FALSE(f.subscribed("audio"));
    EXPECT_FALSE(f.conn->voice_call_active);
    EXPECT_EQ(f.audio_input->inputs(), (Names{"(none)", "(none) restore"}));
    EXPECT_EQ(f.cm_values(), (std::vector<ipc::Data>{ipc::Data{ipc::data::CloseVoiceCall{""}}}));
  }
}

// The sound input is the computer's, one for every session. A session without a call leaves
// another session's call its microphone, whether its peer sends a call's end or the session
// closes; the call's own end, or its session's close without one, switches the input back.
TEST(VoiceCallTest, OnlyTheCallsOwnEndGivesItsInputBack) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close);
    RecordFixture calling;
    calling.login("1.3.0", raii::kTypeRemoteDesktop);
    calling.audio_input->source = "alsa_input.mic";
    calling.conn->deps.host_views = std::make_shared<interfaces::FakeHostViews>();
    calling.conn->deps.automation = std::make_shared<interfaces::FakeAutomation>();
    handle_voice_call_request(*calling.conn, call_request(5));
    calling.run(answer_voice_call(*calling.conn, true));
    ASSERT_EQ(calling.audio_input->inputs(), Names{"alsa_input.mic"});

    RecordFixture other;
    other.conn->id = 8;
    other.login("1.3.0", raii::kTypeRemoteDesktop);
    other.conn->deps.audio_input = calling.audio_input;
    other.conn->deps.registries = calling.conn->deps.registries;
    other.conn->deps.host_views = std::make_shared<interfaces::FakeHostViews>();
    other.conn->deps.automation = std::make_shared<interfaces::FakeAutomation>();
    handle_voice_call_request(*other.conn, call_request(6, false));
    other.run(on_close(*other.conn, "Reset by the peer", false));
    EXPECT_EQ(calling.audio_input->inputs(), Names{"alsa_input.mic"});

    if (by_close) {
      calling.run(on_close(*calling.conn, "Reset by the peer", false));
    } else {
      handle_voice_call_request(*calling.conn, call_request(7, false));
      calling.run(on_close(*calling.conn, "Reset by the peer", false));
    }
    EXPECT_EQ(calling.audio_input->inputs(), (Names{"alsa_input.mic", "(none) restore"}));
  }
}

// The connection manager's close ends the call and tells the peer with a request whose
// `is_connect` is clear.
TEST(VoiceCallTest, CloseFromTheConnectionManagerTellsThePeer) {
  RecordFixture f;
  f.conn->voice_call_active = true;
  LoginHandlers handlers{LoginDeps{}};
  f.run(handlers.close_voice_call(*f.conn));
  EXPECT_FALSE(f.conn->voice_call_active);
  auto sent = f.peer_messages();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_voice_call_request());
  EXPECT_FALSE(sent[0].voice_call_request().is_connect);
  EXPECT_EQ(sent[0].voice_call_request().req_timestamp, wall_ms(*f.conn));

  handle_voice_call_request(*f.conn, call_request(9));
  f.run(handlers.voice_call_response(*f.conn, true));
  EXPECT_TRUE(f.conn->voice_call_active);
}

// The peer's audio plays through the playback its latest format started; a frame before any
// format is dropped with a warning (once per interval, however many come), and a new format
// ends the old playback.
TEST(VoiceCallTest, PeerAudioPlayback) {
  RecordFixture f;
  f.login("1.3.0", raii::kTypeRemoteDesktop);
  handle_voice_call_request(*f.conn, call_request(1));
  f.run(answer_voice_call(*f.conn, true));
  LogCapture::get().clear();
  vqz::AudioFrame frame;
  frame.data = base::proto::Bytes(std::string_view("\x01\x02\x03"));
  handle_audio_frame(*f.conn, frame);
  EXPECT_TRUE(logged("Processing audio frame without the voice call audio sender."));
  EXPECT_EQ(f.playback->started(), 0u);
  // A peer that goes on sending such frames gets no warning per frame.
  LogCapture::get().clear();
  for (int i = 0; i < 1000; ++i) handle_audio_frame(*f.conn, frame);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "without the voice call audio sender"), 0u);

  vqz::AudioFormat format;
  format.sample_rate = 48000;
  format.channels = 2;
  handle_audio_format(*f.conn, format);
  handle_audio_frame(*f.conn, frame);
  ASSERT_EQ(f.playback->started(), 1u);
  auto items = f.playback->items(0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<vqz::AudioFormat>(items[0]), format);
  EXPECT_EQ(std::get<vqz::AudioFrame>(items[1]), frame);

  format.channels = 1;
  handle_audio_format(*f.conn, format);
  ASSERT_EQ(f.playback->started(), 2u);
  EXPECT_TRUE(f.playback->ended(0));
  EXPECT_FALSE(f.playback->ended(1));
  EXPECT_EQ(f.playback->items(1), (std::vector<interfaces::PlaybackItem>{format}));
}

// This computer's speakers play the peer only in a call the local user accepted: before one is
// asked for, while it is asked for, after a refusal and once it has ended, the peer's format
// starts no playback and its frames are dropped; ending the call ends the playback.
TEST(VoiceCallTest, PeerAudioPlaysOnlyDuringAnAcceptedCall) {
  RecordFixture f;
  f.login("1.3.0", raii::kTypeRemoteDesktop);
  vqz::AudioFormat format;
  format.sample_rate = 48000;
  format.channels = 2;
  vqz::AudioFrame frame;
  frame.data = base::proto::Bytes(std::string_view("\x01\x02"));
  auto peer_sends_audio = [&] {
    handle_audio_format(*f.conn, format);
    handle_audio_frame(*f.conn, frame);
  };

  peer_sends_audio();
  handle_voice_call_request(*f.conn, call_request(1));
  peer_sends_audio();
  f.run(answer_voice_call(*f.conn, false));
  peer_sends_audio();
  EXPECT_EQ(f.playback->started(), 0u);

  handle_voice_call_request(*f.conn, call_request(2));
  f.run(answer_voice_call(*f.conn, true));
  peer_sends_audio();
  ASSERT_EQ(f.playback->started(), 1u);
  EXPECT_EQ(f.playback->items(0), (std::vector<interfaces::PlaybackItem>{format, frame}));

  handle_voice_call_request(*f.conn, call_request(3, false));
  EXPECT_TRUE(f.playback->ended(0));
  peer_sends_audio();
  EXPECT_EQ(f.playback->started(), 1u);
}

// A peer that sends frames faster than the playback takes them (or while it waits for the sound
// server) does not queue them without end: past 100 waiting items they are dropped, and queued
// again once the playback has caught up.
TEST(VoiceCallTest, PeerAudioWaitingForThePlaybackIsBounded) {
  RecordFixture f;
  f.login("1.3.0", raii::kTypeRemoteDesktop);
  handle_voice_call_request(*f.conn, call_request(1));
  f.run(answer_voice_call(*f.conn, true));
  vqz::AudioFormat format;
  format.sample_rate = 48000;
  format.channels = 2;
  handle_audio_format(*f.conn, format);
  vqz::AudioFrame frame;
  frame.data = base::proto::Bytes(std::string_view("\x01"));
  for (int i = 0; i < 1000; ++i) handle_audio_frame(*f.conn, frame);
  EXPECT_EQ(f.playback->items(0).size(), 100u);  // the format and 99 frames
  handle_audio_frame(*f.conn, frame);
  EXPECT_EQ(f.playback->items(0), (std::vector<interfaces::PlaybackItem>{frame}));
}

}  // namespace
}  // namespace libquorvane::server::connection
