#include "src/client/io_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdint>
#include <random>

#include "libs/base/build_info.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/proto/message_codec.h"
#include "libs/base/utf8_text.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/client/file_jobs.h"
#include "src/client/login_config.h"
#include "src/client/peer_limits.h"
#include "src/client/server_choice.h"
#include "src/client/video_routing.h"
#include "src/common/startup/startup_helpers.h"
#include "src/platform/linux/active_user.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client::io_loop";
constexpr const char* kLoginTarget = "libquorvane::client";
using vqz_common::runtime::Doorbell;

}  // namespace

std::int64_t peer_version_number(std::string_view version) {
  std::string_view head = version.substr(0, version.find('-'));
  std::uint64_t n = 0;
  while (true) {
    auto dot = head.find('.');
    std::string_view piece = head.substr(0, dot);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) value = 0;
    n = n * 1000u + value;  // wraps on absurd texts, never undefined
    if (dot == std::string_view::npos) break;
    head.remove_prefix(dot + 1);
  }
  return static_cast<std::int64_t>(n);
}

SessionLoop::SessionLoop(Session s, SessionLoopHooks h)
    : session(std::move(s)), hooks(std::move(h)) {
  if (hooks.sound) audio_sender = hooks.sound->audio_playback_start();
}

MediaSender client_audio_playback_start(std::shared_ptr<interfaces::Audio> audio) {
  auto channel = make_media_channel();
  MediaSender sender = channel->sender;
  channel->sender.reset();
  std::thread([channel, audio = std::move(audio)]() mutable {
    while (auto item = channel->receiver.receive_blocking()) {
      if (!audio) continue;
      if (auto* frame = std::get_if<vqz::AudioFrame>(&*item)) {
        audio->play_frame(*frame);
      } else if (auto* format = std::get_if<vqz::AudioFormat>(&*item)) {
        audio->play_format(*format);
      }
    }
  }).detach();
  return sender;
}

void queue_audio(SessionLoop& loop, MediaItem item) {
  if (loop.audio_sender.size() >= kMaxQueuedAudio) {
    if (!loop.audio_dropping) {
      LOG_DEBUG(kTarget, "Audio playback is {} items behind: dropping sound", kMaxQueuedAudio);
      loop.audio_dropping = true;
    }
    return;
  }
  loop.audio_dropping = false;
  loop.audio_sender.send(std::move(item));
}

SessionLoop::~SessionLoop() {
  // Closing every handler's channel ends its thread once it has finished the frame at hand.
  video_handlers.clear();
  for (auto& t : handler_threads_)
    if (t.joinable()) t.join();
}

std::string SessionLoop::get_option(std::string_view key) const {
  if (local_option) return local_option(key);
  return vqz_common::config::get_local_option(key);
}

void SessionLoop::start_handler(std::size_t display, std::shared_ptr<MediaReceiver> receiver,
                                std::shared_ptr<VideoFrameQueue> queue,
                                std::shared_ptr<VideoHandlerState> state) {
  if (start_video_handler) {
    start_video_handler(display, std::move(receiver), std::move(queue), std::move(state));
    return;
  }
  VideoHandlerContext ctx;
  ctx.session = session;
  ctx.display = display;
  ctx.camera = session.is_view_camera();
  ctx.video_state = video_state;
  if (auto images = hooks.images) {
    ctx.on_image = [images](std::size_t display, const pixora::common::ImageRgb& image) {
      images->on_image(display, image);
    };
  }
  if (auto probes = hooks.probes) {
    ctx.on_decoded = [probes](std::size_t display, const vqz::VideoFrame& frame,
                              const pixora::common::ImageRgb& image) {
      probes->on_decoded(display, frame, image);
    };
  }
  ctx.record_dir = record_dir.empty() ? std::filesystem::path(common::video_save_directory([] {
    return libquorvane::platform::linux::get_active_username();
  }))
                                      : record_dir;
  handler_threads_.emplace_back(video_handler_loop, std::move(receiver), std::move(queue),
                                std::move(state), std::move(ctx));
}

asio::awaitable<void> send_login_request(const LoginConfigCell& lc, std::string os_username,
                                         std::string os_password,
                                         std::vector<std::uint8_t> password, FramedStream& stream) {
  vqz::Message msg;
  {
    auto& req = msg.mut_login_request();
    lc.read([&](const SessionLoginConfig& c) {
      req.username = c.id;
      req.session_id = c.session_id;
      // What this side can decode, so that the peer picks a codec it can show.
      req.option.mut().supported_decoding = supported_decodings_build(c);
      // The quality the user chose for this peer, or the peer starts at its own default.
      put_image_quality(c.config, req.option.mut());
      switch (c.conn_type) {
        case kConnFileTransfer: {
          auto& ft = req.mut_file_transfer();
          ft.dir = c.remembered_remote_dir();
          ft.show_hidden = !c.peer_option("remote_show_hidden").empty();
          break;
        }
        case kConnViewCamera:
          req.mut_view_camera();
          break;
        case kConnTerminal:
          req.mut_terminal().service_id =
              c.peer_option(c.terminal_admin ? "terminal-admin-service-id" : "terminal-service-id");
          break;
        case kConnDefault:
          break;
        default: {
          auto& pf = req.mut_port_forward();
          if (c.conn_type == kConnRdp) {
            pf.host = "RDP";
          } else if (!c.port_forwards.empty()) {
            pf.host = c.port_forwards.front().remote_host;
            pf.port = c.port_forwards.front().remote_port;
          }
          pf.multiplex = c.port_forward_multiplex;
          break;
        }
      }
    });
    req.password = base::proto::Bytes(std::span<const std::uint8_t>(password));
    req.my_id = vqz_common::config::get_id();
    // A text field must be UTF-8 or the peer refuses the whole request; the account database
    // gives the name as plain bytes.
    req.my_name = base::utf8_lossy(base::platform::effective_user_name().value_or(""));
    req.my_platform = "Linux";
    req.version = base::kVersion;
    req.video_ack_required = true;
    if (!os_username.empty() || !os_password.empty()) {
      auto& os = req.os_login.mut();
      os.username = std::move(os_username);
      os.password = std::move(os_password);
    }
  }
  auto sent = co_await stream.send(base::proto::message_write_to_bytes(msg));
  if (!sent)
    LOG_DEBUG(kLoginTarget, "Failed to send the login request: {}", sent.error().message());
}

asio::awaitable<void> session_login_step(Session session, std::string os_username,
                                         std::string os_password, std::string password,
                                         bool remember, FramedStream& stream) {
  auto& lc = *session.lc;
  // The digest of the typed password, from the challenge the peer sent last.
  std::vector<std::uint8_t> answer = lc.write([&](SessionLoginConfig& c) {
    c.remember = remember;
    std::span<const std::uint8_t> salt(reinterpret_cast<const std::uint8_t*>(c.hash.salt.data()),
                                       c.hash.salt.size());
    std::span<const std::uint8_t> challenge(
        reinterpret_cast<const std::uint8_t*>(c.hash.challenge.data()), c.hash.challenge.size());
    if (!password.empty()) {
      c.password = sha256_concat(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()),
                                        password.size()),
          salt);
      c.password_source = PasswordUnset{};
    }
    if (c.password.empty()) return std::vector<std::uint8_t>();
    return sha256_concat(c.password, challenge);
  });
  co_await send_login_request(lc, std::move(os_username), std::move(os_password), std::move(answer),
                              stream);
}

bool client_login_prompt(const Session& session, std::string_view error) {
  return session.ui ? session.ui->login_prompt(error) : false;
}

void client_handle_restart_error(const Session& session, std::string_view error,
                                 std::chrono::steady_clock::time_point now) {
  const bool restarting =
      session.lc->read([&](const SessionLoginConfig& c) { return restart_in_progress(c, now); });
  if (restarting) {
    LOG_INFO(kLoginTarget, "Restart remote device, suppress connection error: {}", error);
    session.msgbox("restarting", "Restarting remote device",
                   "Connection in progress. Please wait.");
    return;
  }
  LOG_ERROR(kLoginTarget, "{}", error);
  session.msgbox("error", "Connection Error", error);
}

bool login_prompt_boxes(interfaces::SessionUi& ui, std::string_view error) {
  struct Entry {
    std::string_view type, title, text, link;
    bool waits;
  };
  static const std::map<std::string_view, Entry> table = {
      {"Wayland login screen is not supported",
       {"error", "Login Error", "Login screen using Wayland is not supported",
        "https://quorvane.org/docs/en/manual/linux/#login-screen", false}},
      {"No Password Access",
       {"wait-remote-accept-nook", "Prompt",
        "Please wait for the remote side to accept your session request...", "", true}},
  };
  if (error == "Empty Password") {
    ui.msgbox("input-password", "Password Required", "", "");
    return true;
  }
  if (error == "Wrong Password") {
    ui.msgbox("re-input-password", std::string(error), "Do you want to enter again?", "");
    return true;
  }
  if (error == "2FA Required" || error == "Wrong 2FA Code") {
    ui.msgbox("input-2fa", std::string(error), "", "");
    return true;
  }
  if (auto it = table.find(error); it != table.end()) {
    const Entry& e = it->second;
    ui.msgbox(e.type, e.title, e.text, e.link);
    return e.waits;
  }
  ui.msgbox("error", "Login Error", std::string(error), "");
  return false;
}

vqz::SupportedDecoding supported_decodings_build(const SessionLoginConfig& lc) {
  using pixora::common::CodecFormat;
  std::vector<CodecFormat> unsupported;
  for (const auto& name : lc.codec_exclusions) {
    if (name == "vp8")
      unsupported.push_back(CodecFormat::kVP8);
    else if (name == "vp9")
      unsupported.push_back(CodecFormat::kVP9);
    else if (name == "av1")
      unsupported.push_back(CodecFormat::kAV1);
    else if (name == "h264")
      unsupported.push_back(CodecFormat::kH264);
    else if (name == "h265")
      unsupported.push_back(CodecFormat::kH265);
  }
  auto options = lc.config.options;
  return pixora::common::supported_decoding(lc.id, unsupported,
                                            [options](std::string_view) { return options; });
}

asio::awaitable<base::Result<ClientConnection>> client_start(Session& session, std::string key,
                                                             std::string token,
                                                             ServerChoiceEnv env) {
  ConnectRequest request;
  std::uint8_t conn_type = kConnDefault;
  session.lc->read([&](const SessionLoginConfig& c) {
    request.peer_id = c.id;
    conn_type = c.conn_type;
  });
  request.licence_key = std::move(key);
  request.token = std::move(token);
  request.conn_type = vqz::conn_type_from_i32(conn_type).value_or(vqz::ConnType::PORT_FORWARD);
  auto result =
      co_await client_pick_rendezvous_transport(session.lc, std::move(request), std::move(env));
  if (!result) co_return std::unexpected(result.error());
  const bool direct = result->direct;
  // A direct stream clears the count of failed direct connections; a relayed one that was not
  // forced adds one.
  session.lc->write([&](SessionLoginConfig& c) { c.count_direct_failure(direct); });
  ClientConnection connection;
  connection.stream = std::move(result->stream);
  connection.direct = direct;
  connection.label = std::move(result->label);
  connection.rendezvous_server = std::move(result->rendezvous_server);
  co_return connection;
}

namespace {

// Whole frames from the peer, at most `capacity` waiting; the reader waits for room.
struct FrameInbox {
  FrameInbox(asio::any_io_executor ex, std::shared_ptr<Doorbell> bell, std::size_t capacity)
      : loop_bell(std::move(bell)), space(ex), finished(ex), capacity(capacity) {}
  std::shared_ptr<Doorbell> loop_bell;
  Doorbell space;
  Doorbell finished;
  std::size_t capacity;
  std::deque<base::proto::Bytes> frames;
  bool ended = false;
  std::string end_error;
  bool stop = false;
  bool done = false;
  std::uint64_t bytes = 0;   // received so far
  std::uint64_t queued = 0;  // bytes of the frames waiting
  // Sends of the loop under way: while one waits, the reader reads on past `capacity`, since
  // the peer may wait for room to send before it reads what the loop is sending. A peer that
  // never reads cannot make it read without end: past kReadOnLimit bytes waiting it stops, as
  // it does whenever that much waits (`capacity` frames as large as a peer may send would be
  // gigabytes).
  static constexpr std::uint64_t kReadOnLimit = 64ull << 20;
  std::atomic<int> sends{0};
  bool full() const { return queued >= kReadOnLimit || (frames.size() >= capacity && sends == 0); }
  // A login answer that lets the session in was read: frames are bounded as after a login.
  bool login_accepted = false;
};

asio::awaitable<void> read_frames(FramedStream& stream, FrameInbox& inbox) {
  while (!inbox.stop) {
    auto next = co_await stream.next();
    if (inbox.stop) break;
    if (!next || !*next) {
      inbox.ended = true;
      if (!next)
        inbox.end_error = inbox.login_accepted ? frame_error_after_login(next.error())
                                               : frame_error_before_login(next.error());
      inbox.loop_bell->ring();
      break;
    }
    // Lifted here, before the next read: the frames the peer sends right after its answer (the
    // first picture) may be larger than the bound before the login.
    if (!inbox.login_accepted && is_accepted_login((*next)->span())) {
      inbox.login_accepted = true;
      lift_frame_limit(stream);
    }
    while (inbox.full() && !inbox.stop) {
      try {
        co_await inbox.space.wait();
      } catch (const boost::system::system_error&) {
        break;
      }
    }
    if (inbox.stop) break;
    inbox.bytes += (*next)->size();
    inbox.queued += (*next)->size();
    inbox.frames.push_back(std::move(**next));
    inbox.loop_bell->ring();
  }
  inbox.done = true;
  inbox.finished.ring();
}

// The built-in handling of window items while the window's own is not wired: closing, logins
// and protocol messages.
asio::awaitable<bool> handle_data_basic(SessionLoop& loop, SessionData data, FramedStream& stream) {
  if (data.is<SessionData::Close>()) {
    if (!loop.closed_by_peer) co_await send_close_reason(stream, "");
    co_return false;
  }
  if (auto* login = std::get_if<SessionData::Login>(&data.item)) {
    co_await session_login_step(loop.session, login->os_username, login->os_password,
                                login->password, login->remember, stream);
    co_return true;
  }
  if (auto* m = std::get_if<SessionData::Message>(&data.item)) {
    if (m->message.has_misc() && m->message.misc().has_refresh_video())
      video_handlers_mark_all(loop);
    if (m->message.has_misc() && m->message.misc().has_refresh_video_display()) {
      auto d = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(m->message.misc().refresh_video_display()));
      if (auto* e = video_handler_find(loop, d)) e->state->mark_refresh();
    }
    auto sent = co_await stream.send(base::proto::message_write_to_bytes(m->message));
    if (!sent) LOG_DEBUG(kTarget, "Failed to send: {}", sent.error().message());
    co_return true;
  }
  if (auto* r = std::get_if<SessionData::ResetDecoder>(&data.item)) {
    for (auto& [display, entry] : loop.video_handlers)
      if (!r->display || *r->display == display) entry.sender.send(MediaReset{});
    co_return true;
  }
  if (auto* rec = std::get_if<SessionData::RecordScreen>(&data.item)) {
    loop.session.lc->write([&](SessionLoginConfig& c) { c.record_wish = rec->start; });
    update_record_status(loop);
    co_return true;
  }
  co_return true;
}

// The page's quality line: speed, frames per second (all displays), delay (known to the test-delay
// answer, not here), codec, and two texts this side does not fill.
void report_quality(SessionLoop& loop, std::uint64_t bytes, std::uint64_t elapsed_ms) {
  static constexpr const char* kCodecs[] = {"VP8", "VP9", "AV1", "H264", "H265"};
  std::uint32_t fps = 0;
  for (auto& [display, entry] : loop.video_handlers) fps += entry.state->fps.load();
  const double kbps =
      elapsed_ms ? static_cast<double>(bytes) * 1000.0 / 1024.0 / static_cast<double>(elapsed_ms)
                 : 0.0;
  std::string codec = loop.last_video_codec < 5 ? kCodecs[loop.last_video_codec] : "";
  loop.session.call("updateQualityStatus",
                    nlohmann::json::array({fmt::format("{:.2f}kB/s", kbps), std::to_string(fps),
                                           nullptr, codec, nullptr, nullptr}));
}

}  // namespace

void set_attempt_status(const Session& s, std::uint32_t attempt, std::uint8_t status) {
  std::lock_guard lock(s.connection_attempt->mutex);
  if (s.connection_attempt->value.attempt == attempt) s.connection_attempt->value.status = status;
}

asio::awaitable<void> io_loop_run(SessionLoop& loop, std::string key, std::string token,
                                  std::uint32_t attempt, IoLoopOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Session& s = loop.session;
  auto bell = std::make_shared<Doorbell>(ex);
  auto channel = vqz_common::runtime::make_unbounded_channel<SessionData>(ex);
  channel.receiver.set_doorbell(bell);
  s.sender->replace(channel.sender);
  channel.sender.reset();

  auto finish = [&] {
    if (options.on_end) options.on_end(attempt);
    set_attempt_status(s, attempt, kAttemptEnded);
  };

  // (No conditional operator around the two awaits: g++ 12 destroys its temporary twice.)
  base::Result<ClientConnection> connected = std::unexpected(base::Error(""));
  if (options.connect) {
    connected = co_await options.connect(s, key, token);
  } else {
    connected = base::make_error("no way to connect was given");
  }
  if (!connected) {
    LOG_WARN(kLoginTarget, "Connection failed: {}", connected.error().message());
    s.msgbox("error", "Connection Error", connected.error().message());
    finish();
    co_return;
  }
  FramedStream stream = std::move(connected->stream);
  limit_frames_before_login(stream);
  lc_set_direct(*s.lc, connected->direct);
  lc_set_received(*s.lc, false);
  set_attempt_status(s, attempt, kAttemptRunning);
  s.call("setConnectionType", nlohmann::json::array({stream.end_to_end_encrypted(),
                                                     connected->direct, connected->label}));
  LOG_INFO(kTarget, "Connected ({})", connected->label);
  // The health-check connection lives as long as this connection does.
  HcOptions hc_options = options.hc;
  if (hc_options.key.empty()) hc_options.key = key;
  HcHandle health_check =
      client_hc_connection_start(ex, connected->rendezvous_server, token, std::move(hc_options));

  FrameInbox inbox(ex, bell, std::max<std::size_t>(1, options.frame_channel_capacity));
  stream.set_send_watch([&inbox](bool started) {
    if (!started) {
      --inbox.sends;
    } else if (inbox.sends++ == 0) {
      inbox.space.ring();
    }
  });
  asio::co_spawn(ex, read_frames(stream, inbox), asio::detached);

  std::mt19937 rng(std::random_device{}());
  const auto normal_period =
      std::chrono::milliseconds(std::max<std::uint64_t>(1, options.timer_period_ms));
  auto period = normal_period;
  auto next_tick = std::chrono::steady_clock::now() + period;
  auto last_report = options.clock.now();
  bool received = false;
  std::uint64_t reported_bytes = 0;
  std::string ending;

  for (bool running = true; running;) {
    bool frame_ready = !inbox.frames.empty() || inbox.ended;
    bool data_ready = channel.receiver.size() > 0;
    bool tick = std::chrono::steady_clock::now() >= next_tick;
    if (!frame_ready && !data_ready && !tick) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - now);
      try {
        (void)co_await vqz_common::runtime::timeout_future(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, left.count())), bell->wait());
      } catch (const boost::system::system_error&) {
      }
      continue;
    }
    // Ready sources are served from a random start, one item per turn. Frames read on while a
    // send waited come first once half the read-on limit waits: a peer that sends more than it
    // reads (the host's downloads beside our uploads) would otherwise fill the inbox to the limit
    // while the loop goes on sending, and both ends would then wait in their sends for good.
    const bool frames_first = !inbox.frames.empty() && inbox.queued >= FrameInbox::kReadOnLimit / 2;
    const int start = frames_first ? 0 : static_cast<int>(rng() % 3);
    for (int k = 0; k < 3 && running; ++k) {
      int source = (start + k) % 3;
      if (source == 0 && frame_ready) {
        if (!inbox.frames.empty()) {
          auto frame = std::move(inbox.frames.front());
          inbox.frames.pop_front();
          inbox.queued -= frame.size();
          inbox.space.ring();
          if (!received) {
            received = true;
            lc_set_received(*s.lc, true);
          }
          if (!co_await io_loop_handle_message(loop, std::move(frame), stream)) {
            running = false;
            ending = "handled";
          }
        } else {
          running = false;
          ending = inbox.end_error.empty() ? "Reset by the peer" : inbox.end_error;
        }
        break;
      }
      if (source == 1 && data_ready) {
        auto item = channel.receiver.try_receive();
        if (!item) break;
        bool go_on = true;
        if (loop.hooks.items) {
          go_on = co_await loop.hooks.items->handle_data(loop, std::move(*item), stream);
        } else {
          go_on = co_await handle_data_basic(loop, std::move(*item), stream);
        }
        if (!go_on) {
          running = false;
          ending = "handled";
        }
        break;
      }
      if (source == 2 && tick) {
        // The read jobs move one step per tick; a new upload asks for 1 ms ticks until the
        // jobs are done.
        co_await file_jobs_pump(loop, stream);
        if (file_jobs_take_fast_timer(loop)) period = std::chrono::milliseconds(1);
        if (period != normal_period && (!loop.file_jobs || loop.file_jobs->read_jobs.empty()))
          period = normal_period;
        next_tick = std::chrono::steady_clock::now() + period;
        auto now = options.clock.now();
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report).count();
        if (elapsed >= 1000) {
          if (loop.hooks.files)
            loop.hooks.files->job_progress(loop, static_cast<std::uint64_t>(elapsed));
          report_quality(loop, inbox.bytes - reported_bytes, static_cast<std::uint64_t>(elapsed));
          reported_bytes = inbox.bytes;
          last_report = now;
        }
        break;
      }
    }
    if (loop.peer_info_handled && loop.hooks.files)
      loop.hooks.files->save_transfer_jobs(loop, false);
  }

  if (ending != "handled" && !loop.closed_by_peer)
    client_handle_restart_error(s, ending, options.clock.now());
  // The reader stops: its stream closes under it and it is awaited before the stream goes.
  stream.set_send_watch({});
  inbox.stop = true;
  inbox.space.ring();
  stream.close();
  while (!inbox.done) {
    try {
      co_await inbox.finished.wait();
    } catch (const boost::system::system_error&) {
    }
  }
  health_check.release();
  // Only this attempt's own way in: a reconnect may have stored the next attempt's already.
  s.sender->release(channel.receiver);
  if (loop.peer_info_handled && loop.hooks.files) loop.hooks.files->save_transfer_jobs(loop, true);
  finish();
}

void io_loop_run_here(Session session, std::string key, std::string token, std::uint32_t attempt,
                      IoLoopOptions options, SessionLoopHooks hooks) {
  asio::io_context io(1);
  SessionLoop loop(session, std::move(hooks));
  asio::co_spawn(io,
                 io_loop_run(loop, std::move(key), std::move(token), attempt, std::move(options)),
                 [&session, attempt](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     LOG_ERROR(kTarget, "Session loop failed: {}", ex.what());
                   }
                   // An attempt left "connecting" or "running" would refuse every reconnect.
                   set_attempt_status(session, attempt, kAttemptEnded);
                 });
  io.run();
}

std::thread io_loop_start(Session session, std::string key, std::string token,
                          std::uint32_t attempt, IoLoopOptions options, SessionLoopHooks hooks) {
  return std::thread([session = std::move(session), key = std::move(key), token = std::move(token),
                      attempt, options = std::move(options), hooks = std::move(hooks)]() mutable {
    io_loop_run_here(std::move(session), std::move(key), std::move(token), attempt,
                     std::move(options), std::move(hooks));
  });
}

}  // namespace libquorvane::client
