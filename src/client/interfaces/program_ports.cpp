// The program's answers of the neighbours of the controlling side that are not built yet: each
// logs "<facility> is not built in this program yet" once and gives the least harmful answer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/audio/playback.h"
#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/not_built.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/interfaces/webrtc.h"
#include "src/clipboard/program_clipboard.h"
#include "src/platform/linux/pulse_sources.h"

namespace libquorvane::client::interfaces {
namespace {

constexpr std::string_view kWindow = "Session window";
constexpr std::string_view kClipboard = "Clipboard";
constexpr std::string_view kAudio = "Audio";
constexpr std::string_view kWebRtc = "WebRTC transport";

class ProgramSessionUi final : public SessionUi {
 public:
  void call(std::string_view, const nlohmann::json&) override { log_not_built_once(kWindow); }
  void msgbox(std::string_view, std::string_view, std::string_view, std::string_view) override {
    log_not_built_once(kWindow);
  }
  // Nobody can answer a prompt: the error is final.
  bool login_prompt(std::string_view) override {
    log_not_built_once(kWindow);
    return false;
  }
};

// The process's clipboard (src/clipboard): writes on its one writer thread, the listener's
// changes forwarded to the subscriber by a thread of the subscription.
class ProgramClipboard final : public Clipboard {
 public:
  ~ProgramClipboard() override {
    std::map<std::string, std::thread, std::less<>> forwarders;
    {
      std::lock_guard lock(mutex_);
      forwarders.swap(forwarders_);
    }
    for (auto& [name, thread] : forwarders) {
      clipboard::program_clipboard_listener().unsubscribe(name);
      thread.join();
    }
  }
  void write_local(std::vector<vqz::Clipboard> contents) override {
    clipboard::program_clipboard_writer().post(std::move(contents), true);
  }
  std::uint64_t generation() override {
    return clipboard::program_clipboard_listener().clipboard_change_count();
  }
  boost::asio::awaitable<base::Result<void>> wait_listener_ready(
      std::chrono::milliseconds limit) override {
    auto& listener = clipboard::program_clipboard_listener();
    auto until = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      auto ready = listener.wait_listener_ready(std::chrono::milliseconds(0));
      if (ready || ready.error().kind() != base::ErrorKind::kTimeout) co_return ready;
      if (std::chrono::steady_clock::now() >= until) co_return ready;
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  base::Result<void> subscribe(
      std::string name, vqz_common::runtime::ChannelSender<ClipboardChange> changes) override {
    static boost::asio::io_context unused;  // the events are only received blocking
    auto events = vqz_common::runtime::make_unbounded_channel<clipboard::ClipboardListenerEvent>(
        unused.get_executor());
    auto& listener = clipboard::program_clipboard_listener();
    auto subscribed = listener.subscribe(name, std::move(events.sender));
    std::thread forwarder(
        [&listener, changes = std::move(changes), receiver = std::move(events.receiver)]() mutable {
          while (auto event = receiver.receive_blocking()) {
            if (event->kind == clipboard::ClipboardListenerEvent::Kind::kStopped) break;
            if (event->kind == clipboard::ClipboardListenerEvent::Kind::kChanged) {
              changes.send(ClipboardChange{listener.clipboard_change_count()});
            }
          }
        });
    std::thread replaced;
    {
      std::lock_guard lock(mutex_);
      auto& slot = forwarders_[name];
      replaced = std::exchange(slot, std::move(forwarder));
    }
    // A replaced subscription's sender is gone: its forwarder sees the channel closed.
    if (replaced.joinable()) replaced.join();
    return subscribed;
  }
  void unsubscribe(std::string_view name) override {
    clipboard::program_clipboard_listener().unsubscribe(name);
    std::thread forwarder;
    {
      std::lock_guard lock(mutex_);
      auto it = forwarders_.find(name);
      if (it == forwarders_.end()) return;
      forwarder = std::move(it->second);
      forwarders_.erase(it);
    }
    if (forwarder.joinable()) forwarder.join();
  }
  std::optional<vqz::Message> read_local() override {
    std::lock_guard lock(read_mutex_);
    auto content = clipboard::program_clipboard_access().get_clipboard_content(context_, false);
    if (!content) return std::nullopt;
    return std::move(content->message);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::thread, std::less<>> forwarders_;
  std::mutex read_mutex_;
  std::unique_ptr<clipboard::ClipboardContext> context_;
};

class ProgramAudio final : public Audio {
 public:
  // The peer's sound: a format opens the output, frames play through the bounded buffer.
  void play_format(const vqz::AudioFormat& format) override {
    std::lock_guard lock(mutex_);
    if (auto opened = playback_.on_format(format.sample_rate, format.channels); !opened) {
      LOG_WARN("libquorvane::client", "Failed to start audio playback: {}",
               opened.error().message());
    }
  }
  void play_frame(const vqz::AudioFrame& frame) override {
    std::lock_guard lock(mutex_);
    playback_.on_frame(frame.data.span());
  }
  std::optional<std::string> default_source() override {
    return platform::linux::get_pulse_default_source();
  }
  void switch_input(std::optional<std::string>) override { log_not_built_once(kAudio); }
  // The sender goes at once: the subscriber sees its channel closed and waits for its stop.
  std::uint64_t subscribe(vqz_common::runtime::ChannelSender<AudioMessage>) override {
    log_not_built_once(kAudio);
    return 0;
  }
  void unsubscribe(std::uint64_t) override {}

 private:
  std::mutex mutex_;
  audio::Playback playback_;
};

class ProgramWebRtc final : public WebRtc {
 public:
  boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> setup(
      std::chrono::milliseconds, bool) override {
    log_not_built_once(kWebRtc);
    co_return base::make_error(std::string(kWebRtcNotAvailable));
  }
  boost::asio::awaitable<base::Result<WebRtcConnection>> connect(
      std::unique_ptr<WebRtcOffer>, std::chrono::milliseconds) override {
    log_not_built_once(kWebRtc);
    co_return base::make_error(std::string(kWebRtcNotAvailable));
  }
  base::Result<void> add_candidate(vqz_common::transport::FramedStream&,
                                   std::string_view) override {
    log_not_built_once(kWebRtc);
    return base::make_error(std::string(kWebRtcNotAvailable));
  }
  boost::asio::awaitable<base::Result<void>> after_handshake(
      vqz_common::transport::FramedStream&) override {
    log_not_built_once(kWebRtc);
    co_return base::make_error(std::string(kWebRtcNotAvailable));
  }
};

}  // namespace

std::shared_ptr<SessionUi> program_session_ui() { return std::make_shared<ProgramSessionUi>(); }
std::shared_ptr<Clipboard> program_clipboard() { return std::make_shared<ProgramClipboard>(); }
std::shared_ptr<Audio> program_audio() { return std::make_shared<ProgramAudio>(); }
std::shared_ptr<WebRtc> program_webrtc() { return std::make_shared<ProgramWebRtc>(); }

}  // namespace libquorvane::client::interfaces
