#include "src/client/voice_audio.h"

#include <chrono>
#include <thread>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::client {
namespace {

constexpr std::string_view kTarget = "libquorvane::client::io_loop";

// Dropped by the session loop: tells the thread to stop.
struct VoiceCallStop {
  VoiceCallStopFlag flag;
  ~VoiceCallStop() {
    if (flag) flag->store(true);
  }
};

}  // namespace

void voice_call_audio_loop(VoiceCallStopFlag stop,
                           vqz_common::runtime::ChannelReceiver<interfaces::AudioMessage> messages,
                           std::function<bool(SessionData)> send,
                           std::shared_ptr<interfaces::Audio> audio, std::uint64_t subscriber) {
  bool reported_closed = false;
  while (!stop->load()) {
    auto next = messages.try_receive();
    if (!next) {
      if (messages.closed() && !reported_closed) {
        // Said once: the loop goes on waiting for its stop.
        LOG_DEBUG(kTarget, "Failed to record local audio channel: {}", "channel closed");
        reported_closed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const interfaces::AudioMessage& shared = *next;
    if (!shared) continue;
    if (shared->has_audio_frame()) {
      vqz::Message message;
      // The payload's buffer is shared, not copied.
      message.mut_audio_frame().data = shared->audio_frame().data;
      send(SessionData::Message{std::move(message)});
    } else if (shared->has_misc()) {
      vqz::Message message;
      message.set_misc(shared->misc());
      send(SessionData::Message{std::move(message)});
    }
  }
  LOG_DEBUG(kTarget, "Exit voice call audio service of client");
  audio->unsubscribe(subscriber);
  audio->switch_input(std::nullopt);
}

std::shared_ptr<void> session_voice_call_audio_start(const Session& session,
                                                     std::shared_ptr<interfaces::Audio> audio) {
  if (session.is_file_transfer() || session.is_port_forward() || session.is_terminal()) {
    return nullptr;
  }
  const auto kind = session.lc->read([](const SessionLoginConfig& lc) { return lc.conn_type; });
  if (kind == kConnRdp) return nullptr;
  audio->switch_input(audio->default_source());
  // The thread polls: the channel's waits need no runtime.
  auto channel = vqz_common::runtime::make_unbounded_channel<interfaces::AudioMessage>(
      boost::asio::system_executor());
  const std::uint64_t subscriber = audio->subscribe(std::move(channel.sender));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto sender = session.sender;
  std::function<bool(SessionData)> send = [sender](SessionData item) {
    sender->send(std::move(item));
    return true;
  };
  try {
    std::thread(voice_call_audio_loop, flag, std::move(channel.receiver), std::move(send), audio,
                subscriber)
        .detach();
  } catch (const std::system_error&) {
    LOG_ERROR(kTarget, "failed to spawn thread");
    std::abort();
  }
  auto handle = std::make_shared<VoiceCallStop>();
  handle->flag = std::move(flag);
  return handle;
}

}  // namespace libquorvane::client
