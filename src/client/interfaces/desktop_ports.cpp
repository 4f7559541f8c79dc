#include "src/client/interfaces/desktop_ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/vqz_common/log/log.h"
#include "src/client/interfaces/not_built.h"
#include "src/platform/linux/pulse_sources.h"

namespace libquorvane::client::interfaces {
namespace {

constexpr std::string_view kWindow = "Session window";
constexpr std::string_view kAudio = "Audio";
constexpr std::string_view kWebRtc = "WebRTC transport";

}  // namespace

void NoSessionUi::call(std::string_view, const nlohmann::json&) { log_not_built_once(kWindow); }
void NoSessionUi::msgbox(std::string_view, std::string_view, std::string_view, std::string_view) {
  log_not_built_once(kWindow);
}
// Nobody can answer a prompt: the error is final.
bool NoSessionUi::login_prompt(std::string_view) {
  log_not_built_once(kWindow);
  return false;
}

DesktopClipboard::DesktopClipboard(clipboard::ClipboardAccess& access,
                                   clipboard::ClipboardListener& listener,
                                   clipboard::ClipboardWriter& writer)
    : access_(access), listener_(listener), writer_(writer) {}

DesktopClipboard::~DesktopClipboard() {
  std::map<std::string, std::thread, std::less<>> forwarders;
  {
    std::lock_guard lock(mutex_);
    forwarders.swap(forwarders_);
  }
  for (auto& [name, thread] : forwarders) {
    listener_.unsubscribe(name);
    thread.join();
  }
}

void DesktopClipboard::write_local(std::vector<vqz::Clipboard> contents) {
  writer_.post(std::move(contents), true);
}

std::uint64_t DesktopClipboard::generation() { return listener_.clipboard_change_count(); }

boost::asio::awaitable<base::Result<void>> DesktopClipboard::wait_listener_ready(
    std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto ready = listener_.wait_listener_ready(std::chrono::milliseconds(0));
    if (ready || ready.error().kind() != base::ErrorKind::kTimeout) co_return ready;
    if (std::chrono::steady_clock::now() >= until) co_return ready;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// gcc 12 at -O2 takes the moved-from, empty event slot of the receiver for an uninitialised
// string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
base::Result<void> DesktopClipboard::subscribe(
    std::string name, vqz_common::runtime::ChannelSender<ClipboardChange> changes) {
  auto events = vqz_common::runtime::make_unbounded_channel<clipboard::ClipboardListenerEvent>(
      unused_.get_executor());
  auto& listener = listener_;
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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void DesktopClipboard::unsubscribe(std::string_view name) {
  listener_.unsubscribe(name);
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

std::optional<vqz::Message> DesktopClipboard::read_local(bool include_own) {
  std::lock_guard lock(read_mutex_);
  auto content = access_.get_clipboard_content(context_, include_own);
  if (!content) return std::nullopt;
  return std::move(content->message);
}

// The peer's sound: a format opens the output, frames play through the bounded buffer.
void DesktopAudio::play_format(const vqz::AudioFormat& format) {
  std::lock_guard lock(mutex_);
  if (auto opened = playback_.on_format(format.sample_rate, format.channels); !opened) {
    LOG_WARN("libquorvane::client", "Failed to start audio playback: {}", opened.error().message());
  }
}

void DesktopAudio::play_frame(const vqz::AudioFrame& frame) {
  std::lock_guard lock(mutex_);
  playback_.on_frame(frame.data.span());
}

std::optional<std::string> DesktopAudio::default_source() {
  // The capture channel matches the source by its description.
  return platform::linux::get_pulse_default_source().transform(
      [](const platform::linux::PulseSource& source) { return source.second; });
}

void DesktopAudio::switch_input(std::optional<std::string>) { log_not_built_once(kAudio); }

std::uint64_t DesktopAudio::subscribe(vqz_common::runtime::ChannelSender<AudioMessage>) {
  log_not_built_once(kAudio);
  return 0;
}

void DesktopAudio::unsubscribe(std::uint64_t) {}

boost::asio::awaitable<base::Result<std::unique_ptr<WebRtcOffer>>> NoWebRtc::setup(
    std::chrono::milliseconds, bool) {
  log_not_built_once(kWebRtc);
  co_return base::make_error(std::string(kWebRtcNotAvailable));
}

boost::asio::awaitable<base::Result<WebRtcConnection>> NoWebRtc::connect(
    std::unique_ptr<WebRtcOffer>, std::chrono::milliseconds) {
  log_not_built_once(kWebRtc);
  co_return base::make_error(std::string(kWebRtcNotAvailable));
}

base::Result<void> NoWebRtc::add_candidate(vqz_common::transport::FramedStream&, std::string_view) {
  log_not_built_once(kWebRtc);
  return base::make_error(std::string(kWebRtcNotAvailable));
}

boost::asio::awaitable<base::Result<void>> NoWebRtc::after_handshake(
    vqz_common::transport::FramedStream&) {
  log_not_built_once(kWebRtc);
  co_return base::make_error(std::string(kWebRtcNotAvailable));
}

}  // namespace libquorvane::client::interfaces
