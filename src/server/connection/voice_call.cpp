#include "src/server/connection/voice_call.h"

namespace libquorvane::server::connection {

std::int64_t wall_ms(const Connection&) { return 0; }

vqz::Message voice_call_request(const Connection&, bool) { return {}; }

void handle_voice_call_request(Connection&, const vqz::VoiceCallRequest&) {}

asio::awaitable<void> answer_voice_call(Connection&, bool) { co_return; }

void end_voice_call(Connection&) {}

void handle_audio_format(Connection&, const vqz::AudioFormat&) {}

void handle_audio_frame(Connection&, const vqz::AudioFrame&) {}

}  // namespace libquorvane::server::connection
