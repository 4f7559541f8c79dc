#pragma once

// A voice call's local microphone: the audio service captures and encodes it; a thread forwards
// what the service hands its subscriber into the session channel until the call ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/interfaces/audio.h"
#include "src/client/io_loop.h"
#include "src/client/session_data.h"

namespace libquorvane::client {

// The stop signal of one call's audio thread: set when the session loop drops its handle.
using VoiceCallStopFlag = std::shared_ptr<std::atomic<bool>>;

// The thread body: polls the stop flag first, then the subscriber's channel (1 ms between empty
// polls); audio frames and the audio format go to `send` as SessionData::Message. A closed audio
// channel is waited out; only the stop flag ends it. At the end the subscriber leaves the "audio"
// service and the audio input goes back to none.
void voice_call_audio_loop(VoiceCallStopFlag stop,
                           vqz_common::runtime::ChannelReceiver<interfaces::AudioMessage> messages,
                           std::function<bool(SessionData)> send,
                           std::shared_ptr<interfaces::Audio> audio, std::uint64_t subscriber);

// Starts the call's audio for a remote-control or camera session (none for the other kinds):
// input switched to the sound server's default source, a subscriber of the "audio" service and
// the thread. Returns the stop handle; dropping it ends the thread.
std::shared_ptr<void> session_voice_call_audio_start(const Session& session,
                                                     std::shared_ptr<interfaces::Audio> audio);

}  // namespace libquorvane::client
