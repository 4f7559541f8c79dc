#include "src/main/client_audio_wiring.h"

#include <any>
#include <thread>
#include <utility>

#include "src/ipc/pa_capture_server.h"
#include "src/platform/linux/pulse_sources.h"

namespace quorvane {

namespace audio_service = libquorvane::server::audio_service;
namespace service = libquorvane::server::service;
using libquorvane::client::interfaces::AudioMessage;

namespace {

// A call's channel as a subscriber's queue: the service's messages are shared, never copied.
class CallQueue final : public service::MessageSender {
 public:
  explicit CallQueue(vqz_common::runtime::ChannelSender<AudioMessage> sender)
      : sender_(std::move(sender)) {}
  bool try_send(service::QueuedMessage item) override {
    return sender_.send(std::move(item.message));
  }

 private:
  vqz_common::runtime::ChannelSender<AudioMessage> sender_;
};

}  // namespace

void start_pa_endpoint_thread() {
  // The endpoint serves for the process's life: its thread is never joined.
  std::thread([] {
    libquorvane::ipc::PaServerDeps deps;
    deps.sources = [] { return libquorvane::platform::linux::get_pulse_input_devices(); };
    libquorvane::ipc::start_pa_server(std::move(deps));
  }).detach();
}

ClientAudio::ClientAudio(audio_service::AudioServiceDeps capture,
                         std::function<void()> serve_capture)
    : capture_(std::move(capture)), serve_capture_(std::move(serve_capture)) {
  if (!serve_capture_) {
    // A window process that serves it already keeps it, and this one's start only logs that.
    serve_capture_ = start_pa_endpoint_thread;
  }
}

ClientAudio::~ClientAudio() {
  service::PlainServiceHandle running;
  {
    std::lock_guard lock(mutex_);
    running = std::exchange(service_, {});
  }
  if (running) running.service()->join();
}

void ClientAudio::switch_input(std::optional<std::string> source) {
  input_.switch_audio_input(std::move(source), true);
}

std::uint64_t ClientAudio::subscribe(vqz_common::runtime::ChannelSender<AudioMessage> messages) {
  std::lock_guard lock(mutex_);
  if (!service_) {
    serve_capture_();
    service_ = service::PlainServiceHandle::create("audio", true);
    service_.run_when_subscribed<std::any>(
        [this](service::PlainServiceHandle handle, std::any&) {
          return audio_service::audio_service_run(handle, input_, capture_);
        },
        std::any{});
  }
  // Ids count up from 1 and never come back (a wrap would take 2^31 calls).
  const service::ConnectionId id = ++last_id_;
  service_.service()->subscribe(
      service::ServiceSubscriber{id, std::make_shared<CallQueue>(std::move(messages)), nullptr});
  return static_cast<std::uint64_t>(id);
}

void ClientAudio::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (service_) service_.service()->unsubscribe(static_cast<service::ConnectionId>(id));
}

}  // namespace quorvane
