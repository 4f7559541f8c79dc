#pragma once

// One controlled-side connection: the record its task owns, what the task is handed, and the
// task itself. `run_connection` lives exactly as long as the session: it builds the record and
// its channels, joins the process-wide registries, runs the admission checks, the main loop,
// the port-forward loop of an authorised port-forward session and the close, and leaves the
// registries again on every path.
//
// The task runs on one strand. Everything that reaches the peer goes through the record's
// stream from that strand; services, the input thread, the connection-manager link and the
// web console reach it through the record's channels.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "proto/rendezvous.pb.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/audit.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/connection/dispatch_state.h"
#include "src/server/connection/file_state.h"
#include "src/server/connection/input_state.h"
#include "src/server/connection/login_state.h"
#include "src/server/connection/recent_sessions.h"
#include "src/server/connection/services_state.h"
#include "src/server/connection/throttled_interval.h"
#include "src/server/connection/time_source.h"
#include "src/server/connection/voice_state.h"
#include "src/server/interfaces/api_events.h"
#include "src/server/interfaces/audio_input.h"
#include "src/server/interfaces/audio_playback.h"
#include "src/server/interfaces/automation.h"
#include "src/server/interfaces/cursor_overlay.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/file_jobs.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/interfaces/input.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/neighbours.h"
#include "src/server/interfaces/port_forward_mux.h"
#include "src/server/interfaces/privacy_mode.h"
#include "src/server/interfaces/server_port.h"
#include "src/server/interfaces/session_registry.h"
#include "src/server/interfaces/session_services.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/interfaces/terminal_services.h"
#include "src/server/interfaces/video.h"
#include "src/server/service/service.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

using DataSender = vqz_common::runtime::ChannelSender<ipc::Data>;
using DataReceiver = vqz_common::runtime::ChannelReceiver<ipc::Data>;
using OutboundSender = vqz_common::runtime::ChannelSender<service::QueuedMessage>;
using OutboundReceiver = vqz_common::runtime::ChannelReceiver<service::QueuedMessage>;

inline constexpr const char* kTarget = "libquorvane::server::connection";

// The alphabet and length of the login challenge.
inline constexpr std::string_view kChallengeAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::size_t kChallengeLength = 6;

inline constexpr const char* kIpBlocked = "Your ip is blocked by the peer";
inline constexpr const char* kMainWindowNotOpen = "The main window is not open";
// What the program answers a login while logins are not built.
inline constexpr const char* kLoginsNotBuilt = "logins are not built in this program yet";
// A stream the accept step handed over without session keys.
inline constexpr const char* kUnkeyedStream = "the stream has no session keys";

inline constexpr std::chrono::seconds kLoginDeadline{180};
inline constexpr std::chrono::seconds kPeerSilence{30};
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::chrono::seconds kJobTickPeriod{30};
inline constexpr std::chrono::milliseconds kStaleAudio{1000};
inline constexpr std::uint64_t kSendTimeoutMs = 12000;
// Frames read ahead of the main loop; a slow loop holds the peer back beyond that.
inline constexpr std::size_t kPeerFrameQueue = 4;

// The admission handle of a connection that has not logged in: the accept step fires its
// signal when the connection must give way (the main loop looks at it every turn, at least once
// a second); releasing it takes the entry out of the pending admission list (done at logon and
// once the task has ended).
struct AdmissionHandle {
  std::uint32_t sequence = 0;
  std::function<bool()> signalled;
  std::function<void()> release;
};

// What the accept step hands over.
struct ConnectionArgs {
  asio::ip::tcp::endpoint peer_addr;
  FramedStream stream;
  std::int32_t id = 0;
  std::shared_ptr<interfaces::ServerPort> server;
  std::optional<vqz::ControlPermissions> control_permissions;
  std::optional<std::string> conn_audit_ref;
  std::optional<AdmissionHandle> admission;
};

class Connection;
struct LogonEnvironment;

// The close reasons of the loops and what ends a loop.
enum class LoopEnd { kClosed, kPortForward };

// Handles the peer's messages and the logon, the voice call and the file read jobs: the login
// and dispatch code fills these in. The program's handler answers a login request with a login
// error saying that logins are not built yet and ends the connection.
class ConnectionHandlers {
 public:
  virtual ~ConnectionHandlers() = default;
  // A message of the peer; false ends the main loop.
  virtual asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) = 0;
  // The same without waiting, for the messages that need none: the answer, or none when the
  // message goes to `dispatch_message` (a message it handles may have been moved from).
  virtual std::optional<bool> dispatch_message_at_once(Connection& conn, vqz::Message& message);
  // The logon response; false ends the main loop.
  virtual asio::awaitable<bool> send_logon_response(Connection& conn) = 0;
  virtual asio::awaitable<void> voice_call_response(Connection& conn, bool accepted);
  // Ends the voice call and sends the peer its closing message.
  virtual asio::awaitable<void> close_voice_call(Connection& conn);
  // A read-job result of this connection from the connection manager.
  virtual asio::awaitable<void> read_job_result(Connection& conn, ipc::Data result);
  virtual bool has_read_jobs(Connection& conn);
  // One step of every read job at the file timer's tick (the notices to the connection
  // manager included); an error closes the connection with its text.
  virtual asio::awaitable<base::Result<void>> step_read_jobs(Connection& conn);
};

// The handlers of a program whose logins are not built: a login request gets the login error
// saying so and ends the connection; other messages are dropped.
std::shared_ptr<ConnectionHandlers> not_built_connection_handlers();

// The connections' shares of the process's blocking pool, taken once and shared by every
// connection: a terminal's open and full input channel, and the recursive listings, two at a
// time each, so that a peer listing large trees never holds up a terminal start.
struct ConnectionLanes {
  static constexpr std::size_t kTerminalActions = 2;
  static constexpr std::size_t kListings = 2;
  static constexpr std::size_t kThreads = kTerminalActions + kListings;
  explicit ConnectionLanes(vqz_common::runtime::BlockingPool& pool)
      : terminal_actions(pool.lane(kTerminalActions)), listings(pool.lane(kListings)) {}
  vqz_common::runtime::BlockingLane terminal_actions;
  vqz_common::runtime::BlockingLane listings;
};

// Everything a connection calls out to, so that tests can drive it.
struct ConnectionDeps {
  TimeSource* time = &system_time_source();
  std::shared_ptr<interfaces::Displays> displays;
  std::shared_ptr<interfaces::Video> video;
  std::shared_ptr<interfaces::Input> input;
  std::shared_ptr<interfaces::HostViews> host_views;
  std::shared_ptr<interfaces::Automation> automation;
  // The activity log of automation commands; none while the program keeps none.
  std::shared_ptr<interfaces::AutomationActivityLog> automation_activity;
  std::shared_ptr<interfaces::AudioInput> audio_input;
  std::shared_ptr<interfaces::AudioPlayback> audio_playback;
  std::shared_ptr<interfaces::CursorOverlay> cursor_overlay;
  std::shared_ptr<interfaces::PrivacyMode> privacy_mode;
  std::shared_ptr<interfaces::ApiEvents> api_events;
  std::shared_ptr<interfaces::SessionServices> session_services;
  // Where the connection registers its command channel, so that every session can be told to
  // end; none: it registers nowhere.
  std::shared_ptr<interfaces::SessionRegistry> session_registry;
  // Makes the record of a multiplexed port forward at login; none: such a login is refused.
  std::shared_ptr<interfaces::PortForwardMuxes> port_forward_muxes;
  // Empty: the connection has no terminals.
  std::shared_ptr<interfaces::TerminalServices> terminal_services;
  // The agent tables the logon host fills (the names of agent terminals).
  interfaces::AgentActivity agent_activity;
  // A connection that reaches a file job without them is a composition fault.
  std::shared_ptr<interfaces::FileJobs> file_jobs;
  // The program has no file view yet; tests hand in their own.
  std::shared_ptr<interfaces::FileView> file_view =
      std::make_shared<interfaces::NotBuiltFileView>();
  // What ends an authorised session undoes on the desktop; empty: the logon's own.
  std::shared_ptr<interfaces::SessionTeardown> session_teardown;
  std::shared_ptr<ConnectionHandlers> handlers;
  // What the logon reaches: one per process, shared by every connection. A logon without it
  // ends the connection.
  std::shared_ptr<const LogonEnvironment> logon;
  std::function<std::string(std::string_view key)> get_option;
  std::function<std::string(std::string_view key)> read_builtin_setting;
  std::function<std::string()> connection_salt;
  // The process is the per-user server ("--server" first).
  std::function<bool()> is_server_role;
  // The effective user's login name.
  std::function<std::string()> effective_user;
  // Another process of this program runs with that first argument (the same user only when
  // asked).
  std::function<bool(std::string_view arg, bool same_user)> check_process;
  // Where the loop's starting branch comes from.
  std::function<std::uint32_t()> random;
  AuditTime audit_time;
  // The program's TLS memory, for the audit posts; null: each post remembers nothing.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;
  // The process's stream threads, for the audit posts' tunnel; null: a keyed tunnel fails.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
  // Where the connection's blocking work runs. A connection that reaches such work without its
  // lanes is a composition fault (std::bad_optional_access).
  std::optional<ConnectionLanes> lanes;
  // The lists every connection of the server joins; the program hands in the process's, a test
  // that leaves it gets lists shared only by the copies of these deps.
  std::shared_ptr<ConnectionRegistries> registries = std::make_shared<ConnectionRegistries>();
};

// Points `deps` at the neighbours every connection of the process shares: displays, video,
// input, host views, automation, sound, cursor overlay, privacy mode, API events, session and
// terminal services, and the agent tables.
void reach_neighbours(ConnectionDeps& deps, const interfaces::ServerNeighbours& neighbours);

// The encoded bytes of the messages on a connection's outbound channel: added when queued, taken
// off when the main loop takes them for sending.
using OutboundBytes = std::shared_ptr<std::atomic<std::size_t>>;

// A service's view of one of the connection's outbound channels. With `bytes`, each message's
// encoded size is noted on its item and counted there while it waits.
class ChannelMessageSender final : public service::MessageSender {
 public:
  explicit ChannelMessageSender(OutboundSender sender, OutboundBytes bytes = nullptr)
      : sender_(std::move(sender)), bytes_(std::move(bytes)) {}
  bool try_send(service::QueuedMessage item) override;
  std::size_t queued() const override { return sender_.size(); }
  const OutboundSender& sender() const { return sender_; }

 private:
  OutboundSender sender_;
  OutboundBytes bytes_;
};

// File removals waiting to be reported to the connection manager: (job id, path).
struct RemoveLog {
  std::int32_t conn_id = 0;
  std::vector<std::pair<std::int32_t, std::string>> files;
  std::vector<std::pair<std::int32_t, std::string>> dirs;
  TimeSource::time_point last_change{};
};

// One item the peer reader hands to the main loop.
struct PeerFrame {
  enum class Kind { kFrame, kEnd, kError } kind = Kind::kFrame;
  base::proto::Bytes frame;
  std::string error;
};

class Connection {
 public:
  Connection(ConnectionArgs args, ConnectionDeps deps, asio::any_io_executor executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- identity and address
  std::int32_t id = 0;
  asio::ip::tcp::endpoint peer_addr;
  std::string ip;
  std::optional<std::string> conn_audit_ref;
  vqz::Hash hash;

  // ---- authentication state
  bool authorized = false;
  unsigned primary_auth = 0;
  unsigned two_factor = 0;
  std::optional<vqz::LoginRequest> login_request;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::optional<std::string> port_forward;
  std::uint8_t authorized_type = raii::kTypeUnknown;
  // The second-factor record (its JSON text), when one is configured.
  std::optional<std::string> totp;
  bool authorized_by_cm = false;
  std::optional<raii::AuthedConnGuard> authed_guard;
  // What the login handling keeps between the peer's login messages.
  LoginState login;

  // ---- permission flags
  bool keyboard = true;
  bool clipboard = true;
  bool audio = true;
  bool file = true;
  bool restart = true;
  bool recording = true;
  bool block_input = true;
  bool privacy_mode = true;
  std::optional<vqz::ControlPermissions> control_permissions;

  // ---- session options and state of the later handlers
  bool disable_clipboard = false;
  bool disable_keyboard = false;
  bool disable_audio = false;
  bool show_remote_cursor = false;
  // The peer's pointer is shown on this desktop even when it may not drive it.
  bool show_my_cursor = false;
  // The peer's view follows the window that has the focus here.
  bool follow_remote_window = false;
  // Terminals of the session outlive the connection.
  bool terminal_persistent = false;
  bool lock_after_session_end = false;
  bool disconnect_notice = false;
  bool frame_feedback_off = false;
  bool cursor_relay = false;
  bool voice_call_active = false;
  VoiceState voice;
  // The peer watches several displays at once.
  bool multi_display = false;
  std::int32_t current_display = 0;
  std::uint32_t conn_value = 0;
  bool conn_flag = false;
  bool has_automation = true;
  std::optional<TimeSource::time_point> auto_disconnect_since;
  unsigned auto_disconnect_minutes = 0;
  std::shared_ptr<ActivityHolder> recent_session_activity;
  // Withdraws the value published at logon (empty when nothing was published).
  std::function<void()> withdraw_publication;
  RemoveLog remove_log;
  ServicesState services;
  DispatchState dispatch;
  FileState file_state;
  InputState input;

  // ---- channels
  service::ServiceSubscriber subscriber;
  DataReceiver commands_rx;
  DataSender cm_commands_tx;
  DataSender to_cm_tx;
  DataReceiver to_cm_rx;
  OutboundReceiver outbound_rx;
  // The peer's automation requests the worker has not finished (rings `bell` at each finish).
  std::shared_ptr<interfaces::UnfinishedJobs> automation_jobs =
      std::make_shared<interfaces::UnfinishedJobs>();
  // What the messages waiting on `outbound_rx` come to (those queued through `subscriber.main`).
  OutboundBytes outbound_bytes = std::make_shared<std::atomic<std::size_t>>(0);
  OutboundReceiver video_rx;
  DataSender close_requests_tx;
  DataReceiver close_requests_rx;
  // The input queue: the handlers of the peer's events write (this connection's thread only);
  // the sender is for everything else.
  interfaces::InputWriter input_writer;
  interfaces::InputSender input_tx;
  // Whether the connection takes the peer's input (keyboard allowed and not view-only), kept
  // for the automation helpers that act later on threads of their own: set after every turn of
  // the main loop, cleared at the close.
  std::shared_ptr<std::atomic<bool>> takes_input = std::make_shared<std::atomic<bool>>(false);
  // The buttons the peer's input and its gestures hold down (released at the close).
  std::shared_ptr<HeldButtons> held_buttons = std::make_shared<HeldButtons>();
  // The web console's subscription; a forwarder moves its lists into api_lists (closed at the
  // end, which ends the forwarder).
  std::shared_ptr<interfaces::CloseListChannel> api_events;
  vqz_common::runtime::ChannelReceiver<interfaces::CloseList> api_lists;
  AuditReporter audit;

  // ---- timing
  TimeSource::time_point opened_at{};
  TimeSource::time_point last_peer_activity{};
  std::optional<TimeSource::time_point> test_delay_sent_at;
  std::uint32_t last_delay = 0;
  ThrottledInterval idle_tick;
  ThrottledInterval file_tick;
  std::optional<ThrottledInterval> keep_alive_tick;
  std::optional<ThrottledInterval> second_tick;

  // ---- streams
  FramedStream stream;
  // The TCP target of a single port forward, once the logon opened it.
  std::optional<FramedStream> port_forward_stream;
  // The channels of a multiplexed port forward, once the logon made the record.
  std::unique_ptr<interfaces::PortForwardMuxRecord> port_forward_mux;

  // ---- the close
  bool closed = false;

  // ---- the task's own parts
  ConnectionDeps deps;
  std::shared_ptr<interfaces::ServerPort> server;
  std::optional<AdmissionHandle> admission;
  asio::any_io_executor executor;
  // Rung by every channel, timer and the peer reader.
  std::shared_ptr<vqz_common::runtime::Doorbell> bell;
  // Frames read ahead by the peer reader (at most kPeerFrameQueue wait).
  vqz_common::runtime::ChannelReceiver<PeerFrame> peer_frames;
  // Rung by the main loop whenever it took a frame, so the reader reads on.
  std::shared_ptr<vqz_common::runtime::Doorbell> peer_room;

  TimeSource& time() const { return *deps.time; }
  std::string option(std::string_view key) const { return deps.get_option(key); }
  // The peer's version and platform from its login request ("" before it).
  std::string peer_version() const;
  std::string peer_platform() const;
  std::string peer_name() const;
  // The same as one shared immutable string, made again only when the name changes.
  interfaces::PeerName shared_peer_name() const;

  // Starts the peer reader on the connection's executor (once).
  void start_peer_reader();
  // Stops the reader (closing the stream) and waits until it has let go of the stream.
  asio::awaitable<void> stop_peer_reader();

 private:
  struct ReaderState;
  std::shared_ptr<ReaderState> reader_;
  mutable std::shared_ptr<const std::string> peer_name_cache_;
};

// The admission checks before the first message: false refuses the connection.
asio::awaitable<bool> open_checks(Connection& conn);

// The connection task. A stream without session keys (other than a WebRTC data channel, which
// the transport itself secures) is refused at once.
asio::awaitable<void> run_connection(ConnectionArgs args, ConnectionDeps deps);

// The login error reply: a LoginResponse whose `error` is the text.
vqz::Message login_error_message(std::string_view text);
asio::awaitable<void> send_login_error(Connection& conn, std::string_view text);

}  // namespace libquorvane::server::connection
