#include "src/server/connection/voice_call.h"

#include <utility>

#include "libs/vqz_common/log/log.h"
#include "src/server/connection/cm_commands.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/main_loop.h"

namespace libquorvane::server::connection {
namespace {

// A camera view hears this computer only during an accepted call.
void follow_camera_audio(Connection& conn, bool call_on) {
  if (conn.authorized_type != raii::kTypeViewCamera) return;
  set_service_subscription(conn, "audio", call_on && audio_service_on(conn));
}

}  // namespace

std::int64_t wall_ms(const Connection& conn) {
  const auto since = conn.time().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

vqz::Message voice_call_request(const Connection& conn, bool is_connect) {
  vqz::Message message;
  vqz::VoiceCallRequest& request = message.mut_voice_call_request();
  request.req_timestamp = wall_ms(conn);
  request.is_connect = is_connect;
  return message;
}

void handle_voice_call_request(Connection& conn, const vqz::VoiceCallRequest& request) {
  if (!request.is_connect) {
    end_voice_call(conn);
    return;
  }
  // The call runs already: asking the local user again would start nothing, and a refusal
  // would switch the call off while its microphone and the peer's sound stayed on.
  if (conn.voice_call_active) {
    LOG_DEBUG(kTarget, "Ignored a voice call request: the call is in progress");
    return;
  }
  conn.voice.request_time = request.req_timestamp != 0 ? request.req_timestamp : wall_ms(conn);
  send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::VoiceCallIncoming{}});
}

asio::awaitable<void> answer_voice_call(Connection& conn, bool accepted) {
  const std::int64_t requested = std::exchange(conn.voice.request_time, 0);
  if (requested == 0) {
    LOG_WARN(kTarget, "{}", kVoiceCallAttack);
    co_return;
  }
  const std::int64_t ack = wall_ms(conn);
  if (accepted) {
    conn.deps.registries->voice_calls.hold(conn.id);
    if (conn.deps.audio_input) {
      conn.deps.audio_input->switch_input(conn.deps.audio_input->default_source(), false);
    }
    send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::StartVoiceCall{}});
  } else {
    send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::CloseVoiceCall{""}});
  }
  vqz::Message message;
  vqz::VoiceCallResponse& response = message.mut_voice_call_response();
  response.accepted = accepted;
  response.req_timestamp = requested;
  response.ack_timestamp = ack;
  co_await send_message(conn, message);
  conn.voice_call_active = accepted;
  follow_camera_audio(conn, accepted);
}

void give_back_voice_input(Connection& conn) {
  if (conn.deps.registries->voice_calls.release(conn.id) && conn.deps.audio_input)
    conn.deps.audio_input->switch_input(std::nullopt, true);
}

void end_voice_call(Connection& conn) {
  // A request still waiting for the local user's answer ends too: an answer on its way then
  // finds nothing to answer, and starts no call the peer has withdrawn.
  conn.voice.request_time = 0;
  // The peer's sound stops with the call, even while it goes on sending.
  conn.voice.audio.reset();
  give_back_voice_input(conn);
  send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::CloseVoiceCall{""}});
  conn.voice_call_active = false;
  follow_camera_audio(conn, false);
}

void handle_audio_format(Connection& conn, const vqz::AudioFormat& format) {
  // The old playback ends with its sender.
  conn.voice.audio.reset();
  // This computer plays the peer only in a call its user accepted.
  if (!conn.voice_call_active) {
    LOG_DEBUG(kTarget, "{}", kAudioWithoutCall);
    return;
  }
  if (!conn.deps.audio_playback) return;
  auto channel =
      vqz_common::runtime::make_unbounded_channel<interfaces::PlaybackItem>(conn.executor);
  conn.deps.audio_playback->start(std::move(channel.receiver));
  conn.voice.audio = std::move(channel.sender);
  conn.voice.audio_dropping = false;
  if (!conn.voice.audio->send(format)) {
    LOG_DEBUG(kTarget, "Failed to send the audio format: the playback has ended");
  }
}

void handle_audio_frame(Connection& conn, const vqz::AudioFrame& frame) {
  if (!conn.voice.audio) {
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(*conn.voice.unplayed_frames);
        opened) {
      if (repeats >= 2)
        LOG_WARN(kTarget, "{} (x{})", kAudioWithoutPlayback, repeats);
      else
        LOG_WARN(kTarget, "{}", kAudioWithoutPlayback);
    }
    return;
  }
  // A peer sending faster than the sound plays (or than the sound server opens) fills no queue
  // without end.
  if (conn.voice.audio->size() >= kMaxQueuedAudio) {
    if (!conn.voice.audio_dropping) {
      LOG_DEBUG(kTarget, "Audio playback is {} items behind: dropping the peer's sound",
                kMaxQueuedAudio);
      conn.voice.audio_dropping = true;
    }
    return;
  }
  conn.voice.audio_dropping = false;
  if (!conn.voice.audio->send(frame)) {
    LOG_DEBUG(kTarget, "Failed to send the audio frame: the playback has ended");
  }
}

}  // namespace libquorvane::server::connection
