#pragma once

// What connects a display's (or camera's) video service with the connections that receive its
// frames: the per-display channels on which connections report frames they took or the peer
// acknowledged, the record of the connections the last frame went to, the screenshot requests
// waiting for a service, and the per-run record of whom a frame went to.
//
// One registry serves the whole server, built by the program's wiring; tests make their own.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/server/interfaces/video.h"
#include "src/server/service/service.h"

namespace libquorvane::server::video_service {

using interfaces::VideoSource;
using VideoConnectionId = service::ConnectionId;
using ConnectionIdSet = std::set<VideoConnectionId>;
using SteadyTime = std::chrono::steady_clock::time_point;

// "monitor" or "camera".
std::string_view video_source_prefix(VideoSource source);
// The service name of a source: its prefix and the index in decimal ("monitor12", "camera0").
std::string video_service_name(VideoSource source, std::size_t index);
// The source a service name stands for; none for any other name.
std::optional<std::pair<VideoSource, std::size_t>> video_service_source(std::string_view name);

// The handle a video service's run receives: the service record, the display (or camera) index
// and the kind of source.
struct VideoService {
  service::PlainServiceHandle service;
  std::size_t index = 0;
  VideoSource source = VideoSource::kMonitor;
};

// A connection took a frame of a display off its queue, or its peer acknowledged one; sent_at
// is when the frame was queued, none when the note refers to no one timed frame.
struct FrameFetchedNote {
  VideoConnectionId conn_id = 0;
  std::optional<SteadyTime> sent_at;
};

// A connection's request for a screenshot of one display (or camera): the session id it gave
// and where the answer goes. Dropping the request releases the sender.
struct PendingScreenshot {
  std::string sid;
  std::shared_ptr<service::MessageSender> reply;
  // The requesting connection (its requests go when it ends).
  VideoConnectionId conn_id = 0;
};

// A window-automation worker's request for the next full frame of one display, and where the
// answer goes. Dropping it closes the reply channel unanswered.
struct PendingCapture {
  interfaces::CaptureRequest request;
  interfaces::CaptureReplySender reply;
};

// The channel of one display index: senders never block; one waiter at a time drains it.
struct FrameFetchedChannel {
  vqz_common::runtime::ChannelSender<FrameFetchedNote> sender;
  // Held for a whole wait: serialises the waiters of one index.
  std::mutex wait_lock;
  vqz_common::runtime::ChannelReceiver<FrameFetchedNote> receiver;
};

class VideoRegistry {
 public:
  // Whether a display (monitor) or camera of that index exists now; requests for any other are
  // refused.
  using SourceExists = std::function<bool(VideoSource, std::size_t)>;

  // Notes a display's channel holds at most. Only a frame sent drains the channel, so while the
  // picture stands still a peer's repeated acknowledgements would otherwise pile up there; the
  // waits use only the connection ids, which far fewer notes already name.
  static constexpr std::size_t kMaxQueuedNotes = 16384;

  explicit VideoRegistry(SourceExists source_exists = {});
  VideoRegistry(const VideoRegistry&) = delete;
  VideoRegistry& operator=(const VideoRegistry&) = delete;

  void set_source_exists(SourceExists source_exists);

  // The channel of the index, made on first use and never removed: every service of the same
  // index (a restart, a camera and a monitor alike) shares it.
  std::shared_ptr<FrameFetchedChannel> ensure_channel(std::size_t index);
  // The channel of the index when one was made.
  std::shared_ptr<FrameFetchedChannel> channel(std::size_t index) const;

  // One note on the index's channel; dropped when the index has none.
  void report_frame_fetched(std::size_t index, VideoConnectionId conn_id,
                            std::optional<SteadyTime> sent_at);
  // One note on the channel of every display whose last frame went to the connection.
  void report_frame_fetched_by_conn(VideoConnectionId conn_id, std::optional<SteadyTime> sent_at);

  // The connections the display's last delivered frame went to.
  void set_display_connections(std::size_t index, ConnectionIdSet connections);
  void remove_display_connections(std::size_t index);
  std::optional<ConnectionIdSet> display_connections(std::size_t index) const;

  // Keeps the request under (source, index), replacing (and dropping, unanswered) an earlier
  // one of the pair. False, and the request dropped, when no such display or camera exists.
  bool request_screenshot(VideoSource source, std::int64_t index, VideoConnectionId conn_id,
                          std::string sid, std::shared_ptr<service::MessageSender> reply);
  // Removes and returns the pair's request.
  std::optional<PendingScreenshot> take_pending_screenshot(VideoSource source, std::size_t index);
  // Drops every request the connection made (it has ended).
  void drop_screenshot_requests(VideoConnectionId conn_id);

  // Keeps a capture request until the pair's next frame; any number wait at once, each answered
  // by that frame. Requests whose requester has gone (reply channel closed) are dropped here.
  void request_capture(VideoSource source, std::size_t index, PendingCapture capture);
  // Removes and returns the pair's capture requests, in arrival order.
  std::vector<PendingCapture> take_pending_captures(VideoSource source, std::size_t index);

 private:
  mutable std::mutex channels_mutex_;
  std::map<std::size_t, std::shared_ptr<FrameFetchedChannel>> channels_;
  mutable std::mutex connections_mutex_;
  std::map<std::size_t, ConnectionIdSet> display_connections_;
  mutable std::mutex screenshots_mutex_;
  std::map<std::pair<VideoSource, std::size_t>, PendingScreenshot> screenshots_;
  std::map<std::pair<VideoSource, std::size_t>, std::vector<PendingCapture>> captures_;
  SourceExists source_exists_;
};

// One run's record of whom its last frame went to, and its wait for their acknowledgements.
class FrameFetchController {
 public:
  FrameFetchController(VideoRegistry& registry, std::size_t index, SteadyTime now);

  // Nothing changes for an empty set; otherwise the set and the time are kept, and the registry
  // learns the display's receivers.
  void record_frame_sent(SteadyTime now, ConnectionIdSet receivers);
  // Adds to `fetched` the connections whose notes arrive within timeout_ms (the first one
  // waited for, the rest only as far as they are queued). Returns at once when the last frame
  // went to nobody. Runs the wait on `io`, a current-thread context the run keeps; blocks the
  // calling thread until it ends.
  void wait_frame_fetched(ConnectionIdSet& fetched, std::uint64_t timeout_ms,
                          boost::asio::io_context& io);
  void clear_sent_to() { sent_to_.clear(); }

  const ConnectionIdSet& sent_to() const { return sent_to_; }
  SteadyTime last_sent() const { return last_sent_; }
  std::size_t index() const { return index_; }

 private:
  VideoRegistry& registry_;
  std::size_t index_;
  SteadyTime last_sent_;
  ConnectionIdSet sent_to_;
};

}  // namespace libquorvane::server::video_service
