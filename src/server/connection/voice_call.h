#pragma once

// The voice call of a connection: the peer asks, the local user answers through the connection
// manager, and while the call lasts the peer's audio is played here and the peer hears this
// computer's microphone. An answer without a pending request is ignored as an attack.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "proto/message.pb.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

inline constexpr const char* kVoiceCallAttack = "Possible a voice call attack.";
inline constexpr const char* kAudioWithoutPlayback =
    "Processing audio frame without the voice call audio sender.";
inline constexpr const char* kAudioWithoutCall =
    "Audio format from the peer without an accepted voice call: not played";

// Wall-clock milliseconds since 1970 of the connection's clock (0 before 1970).
std::int64_t wall_ms(const Connection& conn);

// A VoiceCallRequest stamped now; with `is_connect` false it tells the peer the call ended.
vqz::Message voice_call_request(const Connection& conn, bool is_connect);

// The peer's VoiceCallRequest: a connect stores the request time (its own, or now when it is 0)
// and tells the connection manager a call comes in; otherwise the call ends.
void handle_voice_call_request(Connection& conn, const vqz::VoiceCallRequest& request);

// The local user's answer: takes the pending request (none: logged as an attack, nothing sent),
// switches the audio input to the default source and starts the call in the connection manager
// when accepted, closes it there when refused, answers the peer and, in a camera view, follows
// with the "audio" subscription.
asio::awaitable<void> answer_voice_call(Connection& conn, bool accepted);

// The connection's accepted call no longer needs the microphone: the audio input switches back
// when no other connection's call holds it. A connection that held no call changes nothing.
void give_back_voice_input(Connection& conn);

// Ends the call: the peer's playback ends, the audio input switches back (as
// give_back_voice_input), the connection manager closes the call, and a camera view leaves
// "audio".
void end_voice_call(Connection& conn);

// The peer's audio format starts a new playback (the old one ends) and hands it the format;
// outside an accepted voice call it starts none.
void handle_audio_format(Connection& conn, const vqz::AudioFormat& format);

// The peer's audio frame goes to the playback; without one it is dropped with a warning, and
// while kMaxQueuedAudio items wait there it is dropped too.
void handle_audio_frame(Connection& conn, const vqz::AudioFrame& frame);

}  // namespace libquorvane::server::connection
