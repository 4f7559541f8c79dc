#include "src/client/window_data.h"

#include <thread>
#include <type_traits>

#include "libs/vqz_common/log/log.h"
#include "src/client/clipboard_start.h"
#include "src/client/file_answers.h"
#include "src/client/file_jobs.h"
#include "src/client/login_response.h"
#include "src/client/video_routing.h"
#include "src/client/voice_audio.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

constexpr std::string_view kTarget = "libquorvane::client::io_loop";

std::int64_t unix_ms_of(const WindowPorts& ports) {
  if (ports.unix_ms) return ports.unix_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

vqz::Message misc_message(vqz::Misc misc) {
  vqz::Message message;
  message.set_misc(std::move(misc));
  return message;
}

FileJobs& jobs_of(SessionLoop& loop, const WindowPorts& ports) {
  FileJobs& jobs = file_jobs_of(loop, ports.transfer);
  if (ports.now) jobs.now = ports.now;
  return jobs;
}

// What a message from the window changes before it goes out; false: it must not go out.
bool before_window_message(SessionLoop& loop, const vqz::Message& message) {
  switch (message.union_case()) {
    case vqz::Message::UnionCase::kClipboard:
    case vqz::Message::UnionCase::kMultiClipboards:
      loop.initial_clipboard_sync_pending = false;
      return true;
    case vqz::Message::UnionCase::kCliprdr:
      if (!loop.peer_info_handled) {
        LOG_DEBUG(kTarget, "Discarding outgoing file clipboard message before login");
        return false;
      }
      if (message.cliprdr().has_format_list()) loop.initial_clipboard_sync_pending = false;
      return true;
    case vqz::Message::UnionCase::kMisc:
      if (message.misc().has_refresh_video()) {
        for (auto& [display, entry] : loop.video_handlers) entry.state->mark_refresh();
      } else if (message.misc().has_refresh_video_display()) {
        const auto display = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(message.misc().refresh_video_display()));
        if (auto it = loop.video_handlers.find(display); it != loop.video_handlers.end()) {
          it->second.state->mark_refresh();
        }
      }
      return true;
    default:
      return true;
  }
}

vqz::Message voice_call_request(std::int64_t now_ms, bool connect) {
  vqz::VoiceCallRequest request;
  request.req_timestamp = now_ms;
  request.is_connect = connect;
  vqz::Message message;
  message.set_voice_call_request(std::move(request));
  return message;
}

}  // namespace

bool clipboard_may_be_used(const Session& session) {
  // A file transfer, camera view or terminal session has no clipboard to share.
  if (!session.is_default()) return false;
  if (!session.clipboard->get() || !session.keyboard->get()) return false;
  return !session.lc->read([](const SessionLoginConfig& lc) { return lc.clipboard_blocked(); });
}

asio::awaitable<void> handle_test_delay(const Session& session, vqz::TestDelay delay,
                                        FramedStream& peer) {
  if (delay.from_client) co_return;
  session.call("updateQualityStatus",
               nlohmann::json::array(
                   {nullptr, nullptr, delay.last_delay, delay.target_bitrate, nullptr, nullptr}));
  vqz::Message message;
  message.set_test_delay(std::move(delay));
  co_await peer_send(peer, message, "test delay");
}

asio::awaitable<bool> io_loop_handle_data(SessionLoop& loop, const WindowPorts& ports,
                                          SessionData data, FramedStream& peer) {
  using D = SessionData;
  auto& item = data.item;
  if (std::holds_alternative<D::Close>(item)) {
    if (!loop.closed_by_peer) {
      vqz::Misc misc;
      misc.set_close_reason("");
      co_await peer_send(peer, misc_message(std::move(misc)), "close reason");
    }
    co_return false;
  }
  if (auto* login = std::get_if<D::Login>(&item)) {
    co_await session_login_step(loop.session, std::move(login->os_username),
                                std::move(login->os_password), std::move(login->password),
                                login->remember, peer);
    co_return true;
  }
  if (auto* message = std::get_if<D::Message>(&item)) {
    if (before_window_message(loop, message->message)) {
      co_await peer_send(peer, message->message, "window message");
    }
    co_return true;
  }
  if (auto* clip = std::get_if<D::InitialClipboard>(&item)) {
    if (!loop.initial_clipboard_sync_pending) co_return true;
    loop.initial_clipboard_sync_pending = false;
    if (!clipboard_may_be_used(loop.session)) co_return true;
    if (clip->generation == ports.clipboard->generation()) {
      auto message = std::move(clip->message);
      if (message) message = clipboard_message_for_peer(loop.session, std::move(*message));
      if (message) co_await peer_send(peer, *message, "initial clipboard");
    } else {
      // The clipboard changed while it was read: what was read is stale.
      initial_clipboard_sync(loop);
    }
    co_return true;
  }
  if (auto* record = std::get_if<D::RecordScreen>(&item)) {
    const bool start = record->start;
    loop.session.lc->write([start](SessionLoginConfig& lc) { lc.record_wish = start; });
    update_record_status(loop);
    co_return true;
  }
  if (std::holds_alternative<D::ElevateDirect>(item)) {
    vqz::ElevationRequest request;
    request.set_direct(true);
    vqz::Misc misc;
    misc.set_elevation_request(std::move(request));
    co_await peer_send(peer, misc_message(std::move(misc)), "elevation request");
    loop.elevation_requested = true;
    co_return true;
  }
  if (auto* logon = std::get_if<D::ElevateWithLogon>(&item)) {
    vqz::ElevationRequest request;
    auto& with_logon = request.mut_logon();
    with_logon.username = std::move(logon->username);
    with_logon.password = std::move(logon->password);
    vqz::Misc misc;
    misc.set_elevation_request(std::move(request));
    co_await peer_send(peer, misc_message(std::move(misc)), "elevation request");
    loop.elevation_requested = true;
    co_return true;
  }
  if (std::holds_alternative<D::RequestVoiceCall>(item)) {
    const std::int64_t now = unix_ms_of(ports);
    auto message = voice_call_request(now, true);
    const std::int64_t stamp = message.voice_call_request().req_timestamp;
    loop.voice_call_request_timestamp = stamp != 0 ? stamp : unix_ms_of(ports);
    co_await peer_send(peer, message, "voice call request");
    loop.session.call("onVoiceCallWaiting");
    co_return true;
  }
  if (std::holds_alternative<D::CloseVoiceCall>(item)) {
    loop.voice_call_stop.reset();
    // A request still unanswered is withdrawn: the peer's late acceptance starts no capture.
    loop.voice_call_request_timestamp = 0;
    auto message = voice_call_request(unix_ms_of(ports), false);
    loop.session.call("onVoiceCallClosed", nlohmann::json::array({"Closed manually by the peer"}));
    co_await peer_send(peer, message, "voice call close");
    co_return true;
  }
  if (auto* reset = std::get_if<D::ResetDecoder>(&item)) {
    if (reset->display) {
      auto it = loop.video_handlers.find(static_cast<std::uint64_t>(*reset->display));
      if (it != loop.video_handlers.end()) it->second.sender.send(MediaReset{});
    } else {
      for (auto& [display, entry] : loop.video_handlers) entry.sender.send(MediaReset{});
    }
    co_return true;
  }
  if (auto* shot = std::get_if<D::TakeScreenshot>(&item)) {
    vqz::ScreenshotRequest request;
    request.display = shot->display;
    request.sid = std::move(shot->sid);
    vqz::Message message;
    message.set_screenshot_request(std::move(request));
    co_await peer_send(peer, message, "screenshot request");
    co_return true;
  }

  // The file jobs.
  if (auto* send = std::get_if<D::SendFiles>(&item)) {
    co_await file_job_send_files(loop, jobs_of(loop, ports), std::move(*send), peer);
  } else if (auto* add = std::get_if<D::AddJob>(&item)) {
    file_job_add(loop, jobs_of(loop, ports), std::move(*add));
  } else if (auto* resume = std::get_if<D::ResumeJob>(&item)) {
    co_await file_job_resume(loop, jobs_of(loop, ports), *resume, peer);
  } else if (auto* cancel = std::get_if<D::CancelJob>(&item)) {
    co_await io_loop_cancel_job(loop, jobs_of(loop, ports), cancel->id, peer);
  } else if (auto* override_item = std::get_if<D::SetWriteOverride>(&item)) {
    co_await file_job_set_write_override(loop, jobs_of(loop, ports), *override_item, peer);
  } else if (auto* all = std::get_if<D::RemoveDirAll>(&item)) {
    co_await file_job_remove_dir_all(loop, jobs_of(loop, ports), std::move(*all), peer);
  } else if (auto* confirm = std::get_if<D::ConfirmDeleteFiles>(&item)) {
    file_job_confirm_delete(loop, jobs_of(loop, ports), *confirm);
  } else if (auto* no_confirm = std::get_if<D::SetNoConfirm>(&item)) {
    if (auto* job = delete_job_find(jobs_of(loop, ports), no_confirm->id)) job->no_confirm = true;
  } else if (auto* dir = std::get_if<D::RemoveDir>(&item)) {
    co_await file_job_remove_dir(std::move(*dir), peer);
  } else if (auto* file = std::get_if<D::RemoveFile>(&item)) {
    co_await file_job_remove_file(loop, jobs_of(loop, ports), std::move(*file), peer);
  } else if (auto* create = std::get_if<D::CreateDir>(&item)) {
    co_await file_job_create_dir(loop, jobs_of(loop, ports), std::move(*create), peer);
  } else if (auto* rename = std::get_if<D::RenameFile>(&item)) {
    co_await file_job_rename(loop, jobs_of(loop, ports), std::move(*rename), peer);
  }
  // InsecureAbort, InsecureContinue, RemovePortForward, AddPortForward, NewRdp: nothing to do in
  // a session loop.
  co_return true;
}

namespace {

using SharedPorts = std::shared_ptr<const WindowPorts>;

class WindowItems final : public SessionItems {
 public:
  explicit WindowItems(SharedPorts ports) : ports_(std::move(ports)) {}
  asio::awaitable<bool> handle_data(SessionLoop& loop, SessionData data,
                                    FramedStream& peer) override {
    return io_loop_handle_data(loop, *ports_, std::move(data), peer);
  }

 private:
  SharedPorts ports_;
};

class WindowFiles final : public FileAnswers {
 public:
  explicit WindowFiles(SharedPorts ports) : ports_(std::move(ports)) {}
  asio::awaitable<bool> file_response(SessionLoop& loop, vqz::FileResponse response,
                                      FramedStream& peer) override {
    return handle_file_response(loop, jobs_of(loop, *ports_), std::move(response), peer);
  }
  asio::awaitable<bool> file_action(SessionLoop& loop, vqz::FileAction action,
                                    FramedStream& peer) override {
    return handle_file_action(loop, jobs_of(loop, *ports_), std::move(action), peer);
  }
  void job_progress(SessionLoop& loop, std::uint64_t elapsed_ms) override {
    update_job_progress(loop, jobs_of(loop, *ports_), elapsed_ms);
  }
  void restore_transfer_jobs(SessionLoop& loop) override {
    ::libquorvane::client::restore_transfer_jobs(loop);
  }
  void save_transfer_jobs(SessionLoop& loop, bool ended) override {
    if (ended) {
      ::libquorvane::client::save_transfer_jobs(loop);
    } else {
      keep_transfer_jobs_saved(loop);
    }
  }

 private:
  SharedPorts ports_;
};

class WindowClipboard final : public ClipboardAnswers {
 public:
  explicit WindowClipboard(SharedPorts ports) : ports_(std::move(ports)) {}
  void clipboard(SessionLoop&, vqz::Clipboard clipboard) override {
    std::vector<vqz::Clipboard> contents;
    contents.push_back(std::move(clipboard));
    write(std::move(contents));
  }
  void multi_clipboards(SessionLoop&, vqz::MultiClipboards clipboards) override {
    write(std::move(clipboards.clipboards));
  }
  asio::awaitable<void> start_client_clipboard(SessionLoop& loop) override {
    if (ports_->client_clipboard) {
      co_await ::libquorvane::client::start_client_clipboard(*ports_->client_clipboard,
                                                             loop.session);
    }
  }
  void initial_clipboard_sync(SessionLoop& loop) override {
    initial_clipboard_spawn(ports_->clipboard, session_item_sender(loop.session));
  }

 private:
  void write(std::vector<vqz::Clipboard> contents) {
    // A write may wait on the clipboard's owner: it never holds up the loop.
    try {
      std::thread([clipboard = ports_->clipboard, contents = std::move(contents)]() mutable {
        clipboard->write_local(std::move(contents));
      }).detach();
    } catch (const std::system_error& e) {
      LOG_ERROR(kTarget, "Failed to start the clipboard write: {}", e.what());
    }
  }

  SharedPorts ports_;
};

// The peer's sound plays through the audio port on a thread of the loop's own.
class WindowSound final : public SoundAnswers {
 public:
  explicit WindowSound(SharedPorts ports) : ports_(std::move(ports)) {}
  MediaSender audio_playback_start() override { return client_audio_playback_start(ports_->audio); }
  std::shared_ptr<void> voice_call_start(SessionLoop& loop) override {
    return session_voice_call_audio_start(loop.session, ports_->audio);
  }

 private:
  SharedPorts ports_;
};

// The delay probes answered as the peer expects; nothing is measured.
class WindowProbes final : public StreamProbes {
 public:
  asio::awaitable<void> test_delay(SessionLoop& loop, vqz::TestDelay delay,
                                   FramedStream& peer) override {
    return handle_test_delay(loop.session, std::move(delay), peer);
  }
  void on_video_frame(const vqz::VideoFrame&, std::size_t) override {}
  void on_decoded(std::size_t, const vqz::VideoFrame&, const pixora::common::ImageRgb&) override {}
};

}  // namespace

SessionLoopHooks window_hooks(WindowPorts ports, SessionLoopHooks hooks) {
  auto shared = std::make_shared<const WindowPorts>(std::move(ports));
  hooks.items = std::make_shared<WindowItems>(shared);
  hooks.files = std::make_shared<WindowFiles>(shared);
  hooks.clipboard = std::make_shared<WindowClipboard>(shared);
  hooks.screenshots = shared->screenshots;
  // A caller that plays the sound elsewhere, or times its own probes, keeps its answers.
  if (!hooks.sound) hooks.sound = std::make_shared<WindowSound>(shared);
  if (!hooks.probes) hooks.probes = std::make_shared<WindowProbes>();
  return hooks;
}

}  // namespace libquorvane::client
