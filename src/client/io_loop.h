#pragma once

// The session loop of one connection attempt: the `SessionLoop` record owned by the loop's task,
// what it sends to the display and audio threads (`MediaItem`), the per-display video handlers,
// and the loop itself (`io_loop_run`): one thread and current-thread runtime per attempt, a reader
// that feeds whole peer frames into a bounded channel, and a loop that takes ready sources from a
// random start.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/client/health_check.h"
#include "src/client/interfaces/audio.h"
#include "src/client/session.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// What goes to a display's video handler or to the audio playback thread; the variant's index is
// the kind number: 0 a frame waits in the display's queue, 1 a frame to decode at once, 2 an audio
// frame, 3 an audio format, 4 reset of the handler, 5 the recording flag.
struct MediaVideoQueue {};
struct MediaReset {};
struct MediaRecord {
  bool on = false;
};
using MediaItem = std::variant<MediaVideoQueue, vqz::VideoFrame, vqz::AudioFrame, vqz::AudioFormat,
                               MediaReset, MediaRecord>;
using MediaSender = vqz_common::runtime::ChannelSender<MediaItem>;
using MediaReceiver = vqz_common::runtime::ChannelReceiver<MediaItem>;
// A new media channel on the heap. Its receiver is handed on by shared pointer, never moved:
// g++ 12 warns of the variant in a moved receiver as maybe uninitialised.
std::shared_ptr<vqz_common::runtime::Channel<MediaItem>> make_media_channel();

inline constexpr std::size_t video_frame_queue_capacity = 120;
// The most audio items (frames and formats) waiting for the playback thread: about a second of
// 10 ms packets, while the playback itself keeps 200 ms.
inline constexpr std::size_t kMaxQueuedAudio = 100;

// A bounded queue of whole frames; a push onto a full queue removes and returns the oldest.
class VideoFrameQueue {
 public:
  explicit VideoFrameQueue(std::size_t capacity = video_frame_queue_capacity)
      : capacity_(capacity) {}
  std::optional<vqz::VideoFrame> force_push(vqz::VideoFrame frame);
  std::optional<vqz::VideoFrame> pop();
  std::size_t size() const;
  void clear();
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::deque<vqz::VideoFrame> frames_;
  std::size_t capacity_;
};

// What a handler thread and the loop share: status cells, the refresh mark, the recording flag.
struct VideoHandlerState {
  std::atomic<std::uint64_t> decoded{0};        // frames decoded
  std::atomic<std::uint64_t> decode_errors{0};  // frames that failed to decode
  std::atomic<std::uint32_t> fps{0};            // decoded frames of the last second
  // A waiting-frame notice is on its way: set by the router when it sends one, cleared by the
  // handler before it empties the queue, so one notice stands for every frame queued meanwhile.
  std::atomic<bool> queue_noticed{false};
  mutable std::shared_mutex refresh_mutex;
  bool refresh = false;  // the page asked for a fresh key frame
  void mark_refresh() {
    std::unique_lock lock(refresh_mutex);
    refresh = true;
  }
  bool take_refresh() {
    std::unique_lock lock(refresh_mutex);
    return std::exchange(refresh, false);
  }
};

struct VideoHandlerEntry {
  MediaSender sender;
  std::shared_ptr<VideoFrameQueue> queue;
  std::shared_ptr<VideoHandlerState> state;
};

// Shared by every video handler of a session loop.
struct SharedVideoState {
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> frames_dropped{0};
};

struct PeerFeatures {
  std::string platform;
  std::string idd_impl;
  bool present = false;
  bool support_view_camera = false;
  bool support_terminal = false;
};

// For peers older than 1.5.0: cursors already sent to the page by content key (their decoded
// pixels), and the content key of each peer cursor id. Each table is emptied when it would pass
// its bound (a host can send any number of distinct shapes and ids): a shape seen again after
// that is decoded and sent to the page once more, under the same key.
inline constexpr std::size_t kCursorCacheMaxEntries = 4096;
inline constexpr std::size_t kCursorCacheMaxBytes = 32u << 20;
struct CursorCache {
  std::map<std::uint64_t, std::vector<std::uint8_t>> by_content;
  std::map<std::uint64_t, std::uint64_t> content_of_id;
  std::size_t held_bytes = 0;  // the decoded pixels in `by_content`
};

// Read and write jobs, the delete-job table and the read-job timer of the file transfers; defined
// with the file jobs.
struct FileJobs;

class SessionLoop;

// What the loop and the dispatch reach outside themselves, each answer a caller may leave out
// (none: the dispatch drops what it would hand on, or does its own basic handling). The window
// answers all but the pictures (`window_hooks`); a receiver that measures the stream answers the
// probes itself.
//
// The items of the session channel (the window's data: file jobs, inputs, close).
class SessionItems {
 public:
  virtual ~SessionItems() = default;
  // False ends the loop.
  virtual asio::awaitable<bool> handle_data(SessionLoop& loop, SessionData data,
                                            FramedStream& peer) = 0;
};

// The peer's file answers and the page's transfer list.
class FileAnswers {
 public:
  virtual ~FileAnswers() = default;
  virtual asio::awaitable<bool> file_response(SessionLoop& loop, vqz::FileResponse response,
                                              FramedStream& peer) = 0;
  virtual asio::awaitable<bool> file_action(SessionLoop& loop, vqz::FileAction action,
                                            FramedStream& peer) = 0;
  virtual void job_progress(SessionLoop& loop, std::uint64_t elapsed_ms) = 0;
  virtual void restore_transfer_jobs(SessionLoop& loop) = 0;
  // Keeps the unfinished transfer jobs in the peer's settings: after each turn of a logged-in
  // loop (`ended` false) and once more when the loop has ended (true).
  virtual void save_transfer_jobs(SessionLoop& loop, bool ended) = 0;
};

// The clipboards: the peer's writes, the client clipboard loop and the initial synchronisation.
class ClipboardAnswers {
 public:
  virtual ~ClipboardAnswers() = default;
  virtual void clipboard(SessionLoop& loop, vqz::Clipboard clipboard) = 0;
  virtual void multi_clipboards(SessionLoop& loop, vqz::MultiClipboards clipboards) = 0;
  // Starts the client clipboard loop and, when it was started, waits at most 333 ms for its
  // first item.
  virtual asio::awaitable<void> start_client_clipboard(SessionLoop& loop) = 0;
  // Spawns the initial clipboard synchronisation with a sender into the session channel.
  virtual void initial_clipboard_sync(SessionLoop& loop) = 0;
};

// The session's sound.
class SoundAnswers {
 public:
  virtual ~SoundAnswers() = default;
  // Starts the session's audio playback thread and returns the way into it.
  virtual MediaSender audio_playback_start() = 0;
  // Starts the voice call's audio; what it returns ends the call's capture when dropped.
  virtual std::shared_ptr<void> voice_call_start(SessionLoop& loop) = 0;
};

// The stream's probes: the test-delay answer, and for a receiver that measures the stream each
// video frame as the loop takes it from the stream (with the size of the message that carried
// it) and each decoded image with its frame.
class StreamProbes {
 public:
  virtual ~StreamProbes() = default;
  virtual asio::awaitable<void> test_delay(SessionLoop& loop, vqz::TestDelay delay,
                                           FramedStream& peer) = 0;
  virtual void on_video_frame(const vqz::VideoFrame& frame, std::size_t message_bytes) = 0;
  virtual void on_decoded(std::size_t display, const vqz::VideoFrame& frame,
                          const pixora::common::ImageRgb& image) = 0;
};

// Where the decoded images of a display go (the page).
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  virtual void on_image(std::size_t display, const pixora::common::ImageRgb& image) = 0;
};

class ScreenshotSlot;

struct SessionLoopHooks {
  std::shared_ptr<SessionItems> items;
  std::shared_ptr<FileAnswers> files;
  std::shared_ptr<ClipboardAnswers> clipboard;
  std::shared_ptr<SoundAnswers> sound;
  std::shared_ptr<StreamProbes> probes;
  std::shared_ptr<ImageSink> images;
  // Where the peer's screenshots are kept.
  std::shared_ptr<ScreenshotSlot> screenshots;
  // The session window's handling of the peer's information (besides what the session alone
  // does: the initial resolution, the automatic OS login and the desktop-session choice); empty:
  // `session_handle_peer_info` on the session.
  std::function<void(vqz::PeerInfo)> peer_info;
};

class SessionLoop {
 public:
  SessionLoop(Session session, SessionLoopHooks hooks = {});
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  MediaSender audio_sender;
  std::shared_ptr<void> voice_call_stop;
  Session session;
  std::shared_ptr<FileJobs> file_jobs;
  PeerFeatures peer_features;
  CursorCache cursor_cache;
  std::map<std::uint64_t, VideoHandlerEntry> video_handlers;
  std::shared_ptr<SharedVideoState> video_state = std::make_shared<SharedVideoState>();
  std::int64_t voice_call_request_timestamp = 0;
  bool peer_info_handled = false;
  bool initial_clipboard_sync_pending = false;
  bool first_video_frame = false;
  bool elevation_requested = false;
  bool last_record_state = false;
  bool closed_by_peer = false;
  // The playback thread has kMaxQueuedAudio items waiting: sound is being dropped.
  bool audio_dropping = false;
  std::uint8_t last_video_codec = 5;

  SessionLoopHooks hooks;
  // Starts a display's handler; when empty, a thread runs `video_handler_loop`.
  std::function<void(std::size_t display, std::shared_ptr<MediaReceiver>,
                     std::shared_ptr<VideoFrameQueue>, std::shared_ptr<VideoHandlerState>)>
      start_video_handler;
  // The local options the loop reads; when empty, the configuration store's.
  std::function<std::string(std::string_view)> local_option;
  // Where recordings go; empty: the configured video folder.
  std::filesystem::path record_dir;

  void start_handler(std::size_t display, std::shared_ptr<MediaReceiver> receiver,
                     std::shared_ptr<VideoFrameQueue> queue,
                     std::shared_ptr<VideoHandlerState> state);
  std::string get_option(std::string_view key) const;

 private:
  std::vector<std::thread> handler_threads_;
};

// Starts a thread that plays the audio formats and frames sent to it (`MediaItem` 3 and 2) on
// `audio`; it ends when the returned sender and its copies are gone.
MediaSender client_audio_playback_start(std::shared_ptr<interfaces::Audio> audio);
// Hands an audio frame or format from the peer to the playback thread, or drops it while
// kMaxQueuedAudio items wait there (the peer sends faster than the sound plays).
void queue_audio(SessionLoop& loop, MediaItem item);

// Dispatches one frame from the peer; false ends the loop.
asio::awaitable<bool> io_loop_handle_message(SessionLoop& loop, base::proto::Bytes data,
                                             FramedStream& stream);

// Sends a `Misc` `close_reason` to the peer; a failure is logged.
asio::awaitable<void> send_close_reason(FramedStream& stream, std::string reason);

// Takes the voice-call stop handle out of the record and drops it.
void voice_call_stop_take(SessionLoop& loop);
void voice_call_closed_ui(const Session& session, std::string_view reason);

// Clock of the loop's timers.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// What the session start hands the loop: the secured stream, whether it is direct, the
// connection-type label ("TCP", "Relay", ...) and the ID server that answered (host:port), to
// which the session's health-check connection goes (empty: none is started).
struct ClientConnection {
  FramedStream stream;
  bool direct = false;
  std::string label;
  std::string rendezvous_server;
};

// How an attempt reaches its peer: the transport choice of the session start. Returns the
// connection, or the error text the attempt fails with.
using ClientConnect = std::function<asio::awaitable<base::Result<ClientConnection>>(
    Session&, std::string key, std::string token)>;

struct IoLoopOptions {
  // Required: the program's is `session_client_connect` on the wiring's surroundings. An empty
  // one fails the attempt.
  ClientConnect connect;
  LoopClock clock;
  std::uint64_t timer_period_ms = 30;
  std::size_t frame_channel_capacity = 64;
  // Called when the loop stops, with its attempt number.
  std::function<void(std::uint32_t attempt)> on_end;
  // The health-check connection's settings (its key: the session's when empty).
  HcOptions hc;
};

// The session start: the transport choice and connect sequence for the session's peer, with the
// per-peer count of failed direct connections kept up to date from the result.
struct ServerChoiceEnv;
asio::awaitable<base::Result<ClientConnection>> client_start(Session& session, std::string key,
                                                             std::string token,
                                                             ServerChoiceEnv env);

// Runs one connection attempt to its end: connect, then frames from the peer and items from the
// session channel, one at a time, until a close, a final error or the end of the stream.
asio::awaitable<void> io_loop_run(SessionLoop& loop, std::string key, std::string token,
                                  std::uint32_t attempt, IoLoopOptions options);

// One attempt on the calling thread with a current-thread runtime, to its end. A loop that
// fails (an exception) is logged and its attempt ended, so that a new one can start.
void io_loop_run_here(Session session, std::string key, std::string token, std::uint32_t attempt,
                      IoLoopOptions options, SessionLoopHooks hooks);

// One attempt on a thread of its own with a current-thread runtime; returns the thread.
std::thread io_loop_start(Session session, std::string key, std::string token,
                          std::uint32_t attempt, IoLoopOptions options, SessionLoopHooks hooks);

// Sets the status of attempt `attempt` unless a newer attempt has started since.
void set_attempt_status(const Session& session, std::uint32_t attempt, std::uint8_t status);

// The peer's version text as a number: the text before the first "-", split at ".", each piece
// a decimal number (0 when it is not one), folded as n * 1000 + piece ("1.2.4" is 1002004).
// The login configuration's `version` holds this number, so every gate of the controlling side
// compares it with the number this function makes of its threshold, never another function's.
std::int64_t peer_version_number(std::string_view version);

// Builds the login request from the record and sends it.
asio::awaitable<void> send_login_request(const LoginConfigCell& lc, std::string os_username,
                                         std::string os_password,
                                         std::vector<std::uint8_t> password, FramedStream& stream);

// The login step for a new login from the user.
asio::awaitable<void> session_login_step(Session session, std::string os_username,
                                         std::string os_password, std::string password,
                                         bool remember, FramedStream& stream);

// A login error goes to the session's window (its `login_prompt`); true when the session waits
// for a new login. Without a window nobody can answer: the error is final.
bool client_login_prompt(const Session& session, std::string_view error);
// A connection of the session that failed or dropped at `now`: while the peer restarts at this
// side's request (under 300 s ago) the window says so, as the failure is what the restart does;
// otherwise the window shows the error, with the retry its text earns.
void client_handle_restart_error(const Session& session, std::string_view error,
                                 std::chrono::steady_clock::time_point now);
// The prompt or error box that fits a login error, shown on `ui`; true when the session waits for
// a new login. What a window's `login_prompt` shows unless it has prompts of its own.
bool login_prompt_boxes(interfaces::SessionUi& ui, std::string_view error);

// This side's decoding abilities from the login configuration's codec preferences.
vqz::SupportedDecoding supported_decodings_build(const SessionLoginConfig& lc);

}  // namespace libquorvane::client
