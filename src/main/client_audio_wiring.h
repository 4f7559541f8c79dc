#pragma once

// The controlling side's audio, built once per process: the peer's sound on the desktop's output,
// and for a voice call this computer's sound input. The input is captured and encoded by an
// audio service of this process running the server's audio body (over the "_pa" capture channel
// and the voice-call input record); each call's channel is one of its subscribers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/desktop_ports.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/service/service.h"

namespace quorvane {

// Serves this process's audio endpoint "_pa" (the sound server's sources) on a thread of its own
// for the process's life.
void start_pa_endpoint_thread();

class ClientAudio final : public libquorvane::client::interfaces::Audio {
 public:
  // `capture`: how the service body reaches the capture channel and the options; its empty
  // members are the program's. `serve_capture` serves the capture channel "_pa" for as long as
  // the process runs (where no other window process does, nobody else would); empty: the
  // sound server's sources through `ipc::start_pa_server` on a thread of its own.
  explicit ClientAudio(libquorvane::server::audio_service::AudioServiceDeps capture = {},
                       std::function<void()> serve_capture = {});
  // Stops the service and waits for its thread.
  ~ClientAudio() override;
  ClientAudio(const ClientAudio&) = delete;
  ClientAudio& operator=(const ClientAudio&) = delete;

  void play_format(const vqz::AudioFormat& format) override { output_.play_format(format); }
  void play_frame(const vqz::AudioFrame& frame) override { output_.play_frame(frame); }
  std::optional<std::string> default_source() override { return output_.default_source(); }
  // The voice call's input (none: the configured one again); a change restarts the capture.
  void switch_input(std::optional<std::string> source) override;
  // The service starts with its first subscriber and stays for the process.
  std::uint64_t subscribe(
      vqz_common::runtime::ChannelSender<libquorvane::client::interfaces::AudioMessage> messages)
      override;
  void unsubscribe(std::uint64_t id) override;

 private:
  libquorvane::client::interfaces::DesktopAudio output_;
  libquorvane::server::audio_service::AudioServiceDeps capture_;
  libquorvane::server::audio_service::AudioInputRecord input_;
  std::function<void()> serve_capture_;
  std::mutex mutex_;
  libquorvane::server::service::PlainServiceHandle service_;
  libquorvane::server::service::ConnectionId last_id_ = 0;
};

}  // namespace quorvane
