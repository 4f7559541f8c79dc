#include "src/server/connection/connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <utility>

#include "libs/base/freed_memory.h"
#include "libs/base/platform/process_role.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/ipc/ipc_handler.h"
#include "src/platform/linux/linux_platform.h"
#include "src/server/connection/close.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/login_handlers.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/peer_whitelist.h"
#include "src/server/connection/permissions.h"

namespace libquorvane::server::connection {
namespace {

using vqz_common::runtime::ChannelSender;
using vqz_common::runtime::Doorbell;
using vqz_common::runtime::make_unbounded_channel;

// The program's handler while logins and dispatch are not built: a login request gets the
// login error saying so and ends the connection; every other message is dropped.
class ProgramHandlers final : public ConnectionHandlers {
 public:
  asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) override {
    if (!message.has_login_request()) co_return true;
    LOG_WARN(kTarget, "#{} Login from {} refused: {}", conn.id, conn.ip, kLoginsNotBuilt);
    co_await send_login_error(conn, kLoginsNotBuilt);
    co_return false;
  }
  asio::awaitable<bool> send_logon_response(Connection& conn) override {
    co_await send_login_error(conn, kLoginsNotBuilt);
    co_return false;
  }
};

}  // namespace

std::optional<bool> ConnectionHandlers::dispatch_message_at_once(Connection&, vqz::Message&) {
  return std::nullopt;
}
asio::awaitable<void> ConnectionHandlers::voice_call_response(Connection&, bool) { co_return; }
asio::awaitable<void> ConnectionHandlers::close_voice_call(Connection&) { co_return; }
asio::awaitable<void> ConnectionHandlers::read_job_result(Connection&, ipc::Data) { co_return; }
bool ConnectionHandlers::has_read_jobs(Connection&) { return false; }
asio::awaitable<base::Result<void>> ConnectionHandlers::step_read_jobs(Connection&) {
  co_return base::Result<void>{};
}

std::shared_ptr<ConnectionHandlers> not_built_connection_handlers() {
  return std::make_shared<ProgramHandlers>();
}

bool ChannelMessageSender::try_send(service::QueuedMessage item) {
  if (!bytes_ || !item.message) return sender_.send(std::move(item));
  // Counted before the item can be taken, so the count never goes below what waits.
  item.bytes = static_cast<std::size_t>(base::proto::message_compute_size(*item.message));
  const std::size_t bytes = item.bytes;
  bytes_->fetch_add(bytes);
  if (sender_.send(std::move(item))) return true;
  bytes_->fetch_sub(bytes);
  return false;
}

void reach_neighbours(ConnectionDeps& deps, const interfaces::ServerNeighbours& neighbours) {
  deps.displays = neighbours.displays;
  deps.video = neighbours.video;
  deps.input = neighbours.input;
  deps.host_views = neighbours.host_views;
  deps.automation = neighbours.automation;
  deps.automation_activity = neighbours.automation_activity;
  deps.audio_input = neighbours.audio_input;
  deps.audio_playback = neighbours.audio_playback;
  deps.cursor_overlay = neighbours.cursor_overlay;
  deps.privacy_mode = neighbours.privacy_mode;
  deps.api_events = neighbours.api_events;
  deps.session_services = neighbours.session_services;
  deps.terminal_services = neighbours.terminal_services;
  deps.agent_activity = neighbours.agent_activity;
}

struct Connection::ReaderState {
  bool started = false;
  bool stop = false;
  bool done = false;
  // Set while the reader waits in the stream's read: a stop cuts that read through `cut` (on the
  // connection's strand, as the read runs), so that a read costs no timer and no task of its own.
  bool reading = false;
  asio::cancellation_signal cut;
  std::shared_ptr<Doorbell> finished;
  ChannelSender<PeerFrame> frames;
};

Connection::Connection(ConnectionArgs args, ConnectionDeps deps_in,
                       asio::any_io_executor executor_in)
    : id(args.id),
      peer_addr(normalise_peer_addr(args.peer_addr)),
      conn_audit_ref(std::move(args.conn_audit_ref)),
      control_permissions(std::move(args.control_permissions)),
      idle_tick(*deps_in.time, kJobTickPeriod),
      file_tick(*deps_in.time, kJobTickPeriod),
      stream(std::move(args.stream)),
      deps(std::move(deps_in)),
      server(std::move(args.server)),
      admission(std::move(args.admission)),
      executor(std::move(executor_in)),
      bell(std::make_shared<Doorbell>(executor)),
      peer_room(std::make_shared<Doorbell>(executor)),
      reader_(std::make_shared<ReaderState>()) {
  ip = peer_addr.address().to_string();
  reader_->finished = std::make_shared<Doorbell>(executor);
}

Connection::~Connection() = default;

std::string Connection::peer_version() const {
  return login_request ? login_request->version : std::string();
}
std::string Connection::peer_platform() const {
  return login_request ? login_request->my_platform : std::string();
}
std::string Connection::peer_name() const {
  return login_request ? login_request->my_name : std::string();
}

interfaces::PeerName Connection::shared_peer_name() const {
  static const std::string kNone;
  const std::string& name = login_request ? login_request->my_name : kNone;
  if (!peer_name_cache_ || *peer_name_cache_ != name) {
    peer_name_cache_ = std::make_shared<const std::string>(name);
  }
  return interfaces::PeerName(peer_name_cache_);
}

void Connection::start_peer_reader() {
  if (reader_->started) return;
  reader_->started = true;
  auto channel = make_unbounded_channel<PeerFrame>(executor);
  channel.receiver.set_doorbell(bell);
  peer_frames = std::move(channel.receiver);
  reader_->frames = std::move(channel.sender);
  asio::co_spawn(
      executor,
      [this, state = reader_]() -> asio::awaitable<void> {
        // A cut read ends the loop below; nothing here may throw for it.
        co_await asio::this_coro::throw_if_cancelled(false);
        for (;;) {
          if (state->stop) break;
          if (peer_frames.size() >= kPeerFrameQueue) {
            co_await peer_room->wait();
            continue;
          }
          state->reading = true;
          auto got = co_await stream.next();
          state->reading = false;
          if (state->stop) {
            // A frame taken just as the loop handed the stream on goes in front of the rest.
            if (got && *got) state->frames.send(PeerFrame{PeerFrame::Kind::kFrame, **got, {}});
            break;
          }
          if (!got && got.error().kind() == base::ErrorKind::kTimeout &&
              got.error().message() == vqz_common::runtime::kDeadlineElapsed) {
            continue;
          }
          if (!got) {
            state->frames.send(PeerFrame{PeerFrame::Kind::kError, {}, got.error().message()});
            break;
          }
          if (!*got) {
            state->frames.send(PeerFrame{PeerFrame::Kind::kEnd, {}, {}});
            break;
          }
          state->frames.send(PeerFrame{PeerFrame::Kind::kFrame, **got, {}});
        }
        state->done = true;
        state->frames.reset();
        state->finished->ring();
      },
      asio::bind_cancellation_slot(reader_->cut.slot(), asio::detached));
}

asio::awaitable<void> Connection::stop_peer_reader() {
  if (!reader_->started) co_return;
  reader_->stop = true;
  // The read is cut between frames: a frame it has already opened is handed on, not lost.
  if (reader_->reading) reader_->cut.emit(asio::cancellation_type::terminal);
  peer_room->ring();
  while (!reader_->done) co_await reader_->finished->wait();
}

vqz::Message login_error_message(std::string_view text) {
  vqz::Message message;
  message.mut_login_response().set_error(std::string(text));
  return message;
}

asio::awaitable<void> send_login_error(Connection& conn, std::string_view text) {
  co_await send_message(conn, login_error_message(text));
}

namespace {

// Creation, in order: the registries joined, the challenge, the channels, the audit queue,
// the second-factor record, the job timers, the permission flags, the removal log.
void create(Connection& conn) {
  ConnectionRegistries& registries = *conn.deps.registries;
  registries.live_ids.add(conn.id);
  if (conn.control_permissions)
    registries.control_permissions.add(conn.id, *conn.control_permissions);

  conn.hash.salt = conn.deps.connection_salt();
  conn.hash.challenge = vqz_common::config::random_string(kChallengeLength, kChallengeAlphabet);

  auto commands = make_unbounded_channel<ipc::Data>(conn.executor);
  commands.receiver.set_doorbell(conn.bell);
  if (conn.deps.session_registry)
    conn.deps.session_registry->register_session(conn.id, commands.sender);
  conn.cm_commands_tx = std::move(commands.sender);
  conn.commands_rx = std::move(commands.receiver);

  auto to_cm = make_unbounded_channel<ipc::Data>(conn.executor);
  conn.to_cm_tx = std::move(to_cm.sender);
  conn.to_cm_rx = std::move(to_cm.receiver);

  conn.automation_jobs->changed = [bell = conn.bell] {
    if (bell) bell->ring();
  };

  auto outbound = make_unbounded_channel<service::QueuedMessage>(conn.executor);
  auto video = make_unbounded_channel<service::QueuedMessage>(conn.executor);
  outbound.receiver.set_doorbell(conn.bell);
  video.receiver.set_doorbell(conn.bell);
  conn.subscriber.id = conn.id;
  conn.subscriber.main =
      std::make_shared<ChannelMessageSender>(std::move(outbound.sender), conn.outbound_bytes);
  conn.subscriber.video = std::make_shared<ChannelMessageSender>(std::move(video.sender));
  conn.outbound_rx = std::move(outbound.receiver);
  conn.video_rx = std::move(video.receiver);

  auto close_requests = make_unbounded_channel<ipc::Data>(conn.executor);
  close_requests.receiver.set_doorbell(conn.bell);
  conn.close_requests_tx = std::move(close_requests.sender);
  conn.close_requests_rx = std::move(close_requests.receiver);
  conn.api_events = conn.deps.api_events->subscribe(conn.executor);
  auto lists = make_unbounded_channel<interfaces::CloseList>(conn.executor);
  lists.receiver.set_doorbell(conn.bell);
  conn.api_lists = std::move(lists.receiver);
  asio::co_spawn(
      conn.executor,
      [channel = conn.api_events, sender = std::move(lists.sender)]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          auto ids = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec || !sender.send(std::move(ids))) co_return;
        }
      },
      asio::detached);

  conn.audit.conn_id = conn.id;
  conn.audit.conn_audit_ref = conn.conn_audit_ref;
  conn.audit.session_id = [&conn]() -> std::uint64_t {
    return conn.login_request ? conn.login_request->session_id : 0;
  };
  conn.audit.executor = conn.executor;
  conn.audit.time = conn.deps.audit_time;
  conn.audit.tls_memory = conn.deps.tls_memory;
  conn.audit.stream_threads = conn.deps.stream_threads;
  conn.audit.queue = start_audit_queue(conn.executor, conn.deps.audit_time, conn.deps.tls_memory,
                                       conn.deps.stream_threads);

  if (auto record = conn.option("2fa"); !record.empty()) conn.totp = std::move(record);

  const auto now = conn.time().now();
  conn.idle_tick.reset(kJobTickPeriod, now + kJobTickPeriod);
  conn.file_tick.reset(kJobTickPeriod, now + kJobTickPeriod);

  auto lookup = [&conn](std::string_view key) {
    return permission_with_option(conn.control_permissions, key, conn.option(key));
  };
  conn.keyboard = lookup("enable-keyboard");
  conn.clipboard = lookup("enable-clipboard");
  conn.audio = lookup("enable-audio");
  conn.file = lookup("enable-file-transfer");
  conn.restart = lookup("enable-remote-restart");
  conn.recording = lookup("enable-record-session");
  conn.block_input = lookup("enable-block-input");
  conn.privacy_mode = lookup("enable-privacy-mode");

  conn.remove_log.conn_id = conn.id;
  conn.remove_log.last_change = now;
}

struct TeardownUnregister {
  TeardownUnregister(std::shared_ptr<interfaces::SessionRegistry> registry_in, std::int32_t id_in)
      : registry(std::move(registry_in)), id(id_in) {}
  TeardownUnregister(const TeardownUnregister&) = delete;
  TeardownUnregister& operator=(const TeardownUnregister&) = delete;
  ~TeardownUnregister() {
    if (registry) registry->unregister_session(id);
  }
  std::shared_ptr<interfaces::SessionRegistry> registry;
  std::int32_t id;
};

// The registries left, in order: the session registry, control permissions, live ids.
void leave_registries(Connection& conn) {
  ConnectionRegistries& registries = *conn.deps.registries;
  if (conn.deps.session_registry) conn.deps.session_registry->unregister_session(conn.id);
  registries.control_permissions.remove(conn.id);
  registries.live_ids.remove(conn.id);
}

// The channels and timers of the record go (what the services and the link still hold sees
// them closed).
void release_channels(Connection& conn) {
  // Listings still on the pool for this connection stop at their next entry.
  conn.file_state.stop_listings->store(true);
  conn.port_forward_mux.reset();
  if (conn.api_events) conn.api_events->close();
  conn.api_events.reset();
  conn.api_lists.reset();
  conn.commands_rx.reset();
  conn.cm_commands_tx.reset();
  conn.to_cm_tx.reset();
  conn.to_cm_rx.reset();
  conn.outbound_rx.reset();
  conn.video_rx.reset();
  conn.close_requests_tx.reset();
  conn.close_requests_rx.reset();
  conn.input_writer.reset();
  conn.input_tx.reset();
  conn.audit.queue.reset();
  conn.keep_alive_tick.reset();
  conn.second_tick.reset();
}

bool keyed(FramedStream& stream) { return stream.end_to_end_encrypted(); }

}  // namespace

asio::awaitable<bool> open_checks(Connection& conn) {
  LOG_DEBUG(kTarget, "#{} Connection opened from {}.", conn.id, conn.ip);

  const auto peer_ip = conn.peer_addr.address();
  if (!whitelist_admits(conn.option("whitelist"), peer_ip)) {
    co_await send_login_error(conn, kIpBlocked);
    post_alarm_audit(conn.audit, 0, nlohmann::json{{"ip", conn.ip}});
    co_await conn.time().sleep_for(std::chrono::seconds(1));
    co_return false;
  }

  if (conn.deps.is_server_role() && conn.option("allow-only-conn-window-open") == "Y") {
    const std::string user = conn.deps.effective_user();
    if (!conn.deps.check_process("", user != "root")) {
      co_await send_login_error(conn, kMainWindowNotOpen);
      co_await conn.time().sleep_for(std::chrono::seconds(1));
      co_return false;
    }
  }

  vqz::Message hash;
  hash.set_hash(conn.hash);
  co_await send_message(conn, hash);

  prepare_audit_urls(conn.audit);
  nlohmann::json opened{{"ip", conn.ip}, {"action", "new"}};
  if (conn.conn_audit_ref) opened["conn_audit_ref"] = *conn.conn_audit_ref;
  post_conn_audit(conn.audit, std::move(opened));

  using P = vqz::PermissionInfo_Permission;
  const std::pair<bool, P> flags[] = {{conn.keyboard, P::Keyboard},
                                      {conn.clipboard, P::Clipboard},
                                      {conn.audio, P::Audio},
                                      {conn.file, P::File},
                                      {conn.restart, P::Restart},
                                      {conn.recording, P::Recording},
                                      {conn.block_input, P::BlockInput},
                                      {conn.privacy_mode, P::PrivacyMode}};
  for (const auto& [on, permission] : flags) {
    if (!on) co_await send_permission(conn, permission, false);
  }

  const auto now = conn.time().now();
  conn.keep_alive_tick.emplace(conn.time(), kTickPeriod, now + kTickPeriod);
  conn.opened_at = now;
  conn.last_peer_activity = now;
  conn.stream.set_send_timeout(kSendTimeoutMs);

  auto input = interfaces::make_input_queue(conn.bell);
  conn.input_writer = std::move(input.writer);
  conn.input_tx = std::move(input.sender);
  conn.deps.input->start_input_thread(
      std::move(input.receiver),
      static_cast<ChannelMessageSender&>(*conn.subscriber.main).sender());

  conn.second_tick.emplace(conn.time(), kTickPeriod, now + kTickPeriod);
  co_return true;
}

asio::awaitable<void> run_connection(ConnectionArgs args, ConnectionDeps deps) {
  const std::int32_t id = args.id;
  if (!keyed(args.stream)) {
    LOG_WARN(kTarget, "#{} Connection from {} refused: {}", id,
             args.peer_addr.address().to_string(), kUnkeyedStream);
    if (args.stream) args.stream.close();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  bool file_transfer = false;
  {
    Connection conn(std::move(args), std::move(deps), executor);
    create(conn);
    // A task torn down before it ends (its runtime destroyed) leaves the session registry too,
    // so the registry's sender does not keep the command channel open; after a normal end this
    // finds nothing.
    const TeardownUnregister teardown{conn.deps.session_registry, conn.id};

    if (!co_await open_checks(conn)) {
      conn.stream.close();
      release_channels(conn);
      leave_registries(conn);
      co_return;
    }

    conn.start_peer_reader();
    const LoopEnd end = co_await main_loop(conn);
    co_await after_loops(conn, end);
    conn.stream.close();
    co_await conn.stop_peer_reader();
    release_channels(conn);
    leave_registries(conn);
    file_transfer = conn.is_file_transfer;
  }
  // What a file-transfer session's jobs, listings and answers held (tens of megabytes for large
  // folders) goes back to the system, not only to the allocator's free lists.
  if (file_transfer) base::release_freed_memory();
}

}  // namespace libquorvane::server::connection
