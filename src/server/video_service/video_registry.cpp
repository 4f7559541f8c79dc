#include "src/server/video_service/video_registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <exception>
#include <vector>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"

namespace libquorvane::server::video_service {
namespace {

namespace asio = boost::asio;
namespace rt = vqz_common::runtime;

constexpr std::string_view kTarget = "libquorvane::server::video_service";

// Called under the channel map's lock, so the bound holds against every other sender. A note
// beyond it is dropped: the channel already names that many fetches for the next wait.
void queue_note(FrameFetchedChannel& channel, FrameFetchedNote note) {
  if (channel.sender.size() >= VideoRegistry::kMaxQueuedNotes) return;
  channel.sender.send(std::move(note));
}

}  // namespace

std::string_view video_source_prefix(VideoSource source) {
  return source == VideoSource::kCamera ? "camera" : "monitor";
}

std::string video_service_name(VideoSource source, std::size_t index) {
  return std::string(video_source_prefix(source)) + std::to_string(index);
}

std::optional<std::pair<VideoSource, std::size_t>> video_service_source(std::string_view name) {
  for (const VideoSource source : {VideoSource::kMonitor, VideoSource::kCamera}) {
    const std::string_view prefix = video_source_prefix(source);
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return std::nullopt;
    return std::pair{source, index};
  }
  return std::nullopt;
}

VideoRegistry::VideoRegistry(SourceExists source_exists)
    : source_exists_(std::move(source_exists)) {}

void VideoRegistry::set_source_exists(SourceExists source_exists) {
  std::lock_guard lock(screenshots_mutex_);
  source_exists_ = std::move(source_exists);
}

std::shared_ptr<FrameFetchedChannel> VideoRegistry::ensure_channel(std::size_t index) {
  std::lock_guard lock(channels_mutex_);
  auto& entry = channels_[index];
  if (!entry) {
    // The doorbell wakes a waiter on the waiter's own executor; this one is never used.
    auto made = rt::make_unbounded_channel<FrameFetchedNote>(asio::system_executor());
    entry = std::make_shared<FrameFetchedChannel>();
    entry->sender = std::move(made.sender);
    entry->receiver = std::move(made.receiver);
  }
  return entry;
}

std::shared_ptr<FrameFetchedChannel> VideoRegistry::channel(std::size_t index) const {
  std::lock_guard lock(channels_mutex_);
  auto it = channels_.find(index);
  return it == channels_.end() ? nullptr : it->second;
}

void VideoRegistry::report_frame_fetched(std::size_t index, VideoConnectionId conn_id,
                                         std::optional<SteadyTime> sent_at) {
  std::lock_guard lock(channels_mutex_);
  auto it = channels_.find(index);
  if (it != channels_.end()) queue_note(*it->second, FrameFetchedNote{conn_id, sent_at});
}

void VideoRegistry::report_frame_fetched_by_conn(VideoConnectionId conn_id,
                                                 std::optional<SteadyTime> sent_at) {
  std::vector<std::size_t> indices;
  {
    std::lock_guard lock(connections_mutex_);
    for (const auto& [index, connections] : display_connections_) {
      if (connections.contains(conn_id)) indices.push_back(index);
    }
  }
  if (indices.empty()) return;
  std::lock_guard lock(channels_mutex_);
  for (std::size_t index : indices) {
    auto it = channels_.find(index);
    if (it != channels_.end()) queue_note(*it->second, FrameFetchedNote{conn_id, sent_at});
  }
}

void VideoRegistry::set_display_connections(std::size_t index, ConnectionIdSet connections) {
  std::lock_guard lock(connections_mutex_);
  display_connections_[index] = std::move(connections);
}

void VideoRegistry::remove_display_connections(std::size_t index) {
  std::lock_guard lock(connections_mutex_);
  display_connections_.erase(index);
}

std::optional<ConnectionIdSet> VideoRegistry::display_connections(std::size_t index) const {
  std::lock_guard lock(connections_mutex_);
  auto it = display_connections_.find(index);
  if (it == display_connections_.end()) return std::nullopt;
  return it->second;
}

bool VideoRegistry::request_screenshot(VideoSource source, std::int64_t index,
                                       VideoConnectionId conn_id, std::string sid,
                                       std::shared_ptr<service::MessageSender> reply) {
  std::optional<PendingScreenshot> dropped;
  SourceExists exists;
  {
    std::lock_guard lock(screenshots_mutex_);
    exists = source_exists_;
  }
  // Asked outside the lock: the check may enumerate devices.
  if (index < 0 || !exists || !exists(source, static_cast<std::size_t>(index))) {
    LOG_WARN(kTarget, "Screenshot of {} refused: no such {}", index, video_source_prefix(source));
    return false;
  }
  std::lock_guard lock(screenshots_mutex_);
  PendingScreenshot request{std::move(sid), std::move(reply), conn_id};
  auto [it, inserted] =
      screenshots_.try_emplace({source, static_cast<std::size_t>(index)}, std::move(request));
  if (!inserted) {
    dropped.emplace(std::move(it->second));
    it->second = std::move(request);
  }
  return true;
}

std::optional<PendingScreenshot> VideoRegistry::take_pending_screenshot(VideoSource source,
                                                                        std::size_t index) {
  std::lock_guard lock(screenshots_mutex_);
  auto node = screenshots_.extract({source, index});
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void VideoRegistry::request_capture(VideoSource source, std::size_t index, PendingCapture capture) {
  std::vector<PendingCapture> kept;
  std::lock_guard lock(screenshots_mutex_);
  auto& waiting = captures_[{source, index}];
  for (auto& pending : waiting) {
    if (!pending.reply.is_closed()) kept.push_back(std::move(pending));
  }
  kept.push_back(std::move(capture));
  waiting = std::move(kept);
}

std::vector<PendingCapture> VideoRegistry::take_pending_captures(VideoSource source,
                                                                 std::size_t index) {
  std::lock_guard lock(screenshots_mutex_);
  auto node = captures_.extract({source, index});
  if (!node) return {};
  return std::move(node.mapped());
}

void VideoRegistry::drop_screenshot_requests(VideoConnectionId conn_id) {
  std::vector<PendingScreenshot> dropped;
  std::lock_guard lock(screenshots_mutex_);
  for (auto it = screenshots_.begin(); it != screenshots_.end();) {
    if (it->second.conn_id == conn_id) {
      dropped.push_back(std::move(it->second));
      it = screenshots_.erase(it);
    } else {
      ++it;
    }
  }
}

FrameFetchController::FrameFetchController(VideoRegistry& registry, std::size_t index,
                                           SteadyTime now)
    : registry_(registry), index_(index), last_sent_(now) {}

void FrameFetchController::record_frame_sent(SteadyTime now, ConnectionIdSet receivers) {
  if (receivers.empty()) return;
  last_sent_ = now;
  sent_to_ = std::move(receivers);
  registry_.set_display_connections(index_, sent_to_);
}

namespace {

void take_note(const FrameFetchedNote& note, ConnectionIdSet& fetched) {
  if (note.sent_at) {
    const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - *note.sent_at;
    LOG_TRACE(kTarget, "Channel recv latency: {}", latency.count());
  }
  fetched.insert(note.conn_id);
}

// The first note, waited for at most timeout_ms on `io`. A note the receive took as the time
// ran out is kept: it is handed on as a Result, whose late value stands.
std::optional<FrameFetchedNote> first_note(FrameFetchedChannel& channel, std::uint64_t timeout_ms,
                                           asio::io_context& io) {
  if (auto note = channel.receiver.try_receive()) return note;
  using Received = base::Result<std::optional<FrameFetchedNote>>;
  std::optional<FrameFetchedNote> got;
  auto receive = [](FrameFetchedChannel& ch) -> asio::awaitable<Received> {
    co_return co_await ch.receiver.receive();
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Received result = co_await rt::timeout_future(timeout_ms, receive(channel));
        if (result && *result) got = std::move(**result);
      },
      [](std::exception_ptr) {});
  io.restart();
  try {
    io.run();
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, "Frame fetch wait failed: {}", e.what());
  }
  return got;
}

}  // namespace

void FrameFetchController::wait_frame_fetched(ConnectionIdSet& fetched, std::uint64_t timeout_ms,
                                              asio::io_context& io) {
  if (sent_to_.empty()) return;
  auto channel = registry_.channel(index_);
  if (!channel) return;
  std::lock_guard lock(channel->wait_lock);
  if (auto note = first_note(*channel, timeout_ms, io)) take_note(*note, fetched);
  while (auto note = channel->receiver.try_receive()) take_note(*note, fetched);
}

}  // namespace libquorvane::server::video_service
