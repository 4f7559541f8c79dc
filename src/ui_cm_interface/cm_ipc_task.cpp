#include "src/ui_cm_interface/cm_ipc_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/throttled_interval.h"
#include "src/ipc/ipc_value_transfer.h"

namespace libquorvane::ui_cm_interface {

namespace {

using vqz_common::runtime::ChannelReceiver;
using vqz_common::runtime::ChannelSender;
using vqz_common::runtime::Doorbell;
using vqz_common::runtime::DoorbellTimer;
using vqz_common::runtime::ThrottledInterval;
using Frame = base::Result<std::optional<ipc::ByteVector>>;

// Reads the connection's frames one ahead: after each frame it waits until the task has handled
// it (`taken`). Ends after the end of the stream or an error, which it hands on as the last item.
asio::awaitable<void> read_frames(std::shared_ptr<ipc::IpcConnection> connection,
                                  ChannelSender<Frame> out, std::shared_ptr<Doorbell> taken) {
  for (;;) {
    Frame frame = co_await connection->next_frame();
    const bool last = !frame || !*frame;
    if (!out.send(std::move(frame)) || last) co_return;
    co_await taken->wait();
    if (out.is_closed()) co_return;
  }
}

enum class Step { kContinue, kEndPass };

class CmTask {
 public:
  CmTask(ipc::IpcConnection connection, CmIpcDeps deps, asio::any_io_executor executor)
      : deps_(deps),
        executor_(executor),
        connection_(std::make_shared<ipc::IpcConnection>(std::move(connection))),
        bell_(std::make_shared<Doorbell>(executor)),
        taken_(std::make_shared<Doorbell>(executor)),
        rotation_(std::random_device{}()) {
    auto outgoing = vqz_common::runtime::make_unbounded_channel<ipc::Data>(executor);
    tx_ = std::move(outgoing.sender);
    outgoing_ = std::move(outgoing.receiver);
    outgoing_.set_doorbell(bell_);
    auto incoming = vqz_common::runtime::make_unbounded_channel<Frame>(executor);
    incoming_ = std::move(incoming.receiver);
    incoming_.set_doorbell(bell_);
    files_ = deps_.files.open_session(tx_);
    asio::co_spawn(executor, read_frames(connection_, std::move(incoming.sender), taken_),
                   asio::detached);
  }

  ~CmTask() {
    // Wakes the reader so that it sees the end; a read under way fails with the close.
    connection_->close();
    incoming_.reset();
    taken_->ring();
  }

  asio::awaitable<void> run() {
    LOG_DEBUG(kLogTarget, "ipc task begin");
    while (running_) co_await pass();
    deps_.clients.end_connection(conn_id_, close_);
    LOG_DEBUG(kLogTarget, "ipc task end");
  }

 private:
  asio::awaitable<void> pass() {
    running_ = false;
    files_->begin_pass();
    auto& time = deps_.time;
    ThrottledInterval timer(time, kCmIdlePeriod);
    DoorbellTimer alarm(time, executor_, bell_);
    for (;;) {
      const unsigned first = rotation_() % 3;
      std::optional<Step> step;
      for (unsigned k = 0; k < 3 && !step; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (auto frame = next_frame()) step = co_await on_frame(std::move(*frame), timer);
            break;
          case 1:
            if (auto value = outgoing_.try_receive())
              step = co_await on_outgoing(std::move(*value));
            break;
          default:
            // A co_await stays out of a conditional expression: g++ 12 runs it whatever the
            // condition says.
            if (!timer.ready(time.now())) break;
            if (timer.poll(time.now())) {
              step = co_await on_tick(timer);
            } else {
              step = Step::kContinue;  // within 0.9 periods of the last tick: swallowed
            }
            break;
        }
      }
      if (!step) {
        // Armed only now that the timer has been polled: its next tick lies ahead.
        if (alarm.deadline() != timer.next_due()) alarm.arm(timer.next_due());
        co_await bell_->wait();
      } else if (*step == Step::kEndPass) {
        co_return;
      }
    }
  }

  std::optional<Frame> next_frame() {
    if (held_) return std::exchange(held_, std::nullopt);
    return incoming_.try_receive();
  }

  // The frame has been handled: the reader may read the next one.
  void frame_taken() { taken_->ring(); }

  asio::awaitable<Step> on_frame(Frame frame, ThrottledInterval& timer) {
    if (!frame || !*frame) {
      const std::string why = frame ? std::string(ipc::kResetByPeer) : frame.error().message();
      LOG_INFO(kLogTarget, "cm ipc connection closed: {}", why);
      co_return Step::kEndPass;
    }
    std::optional<ipc::Data> value = ipc::decode_frame(**frame);
    frame->reset();
    if (!value) {
      frame_taken();
      co_return Step::kContinue;
    }
    const Step step = co_await on_value(std::move(*value), timer);
    frame_taken();
    co_return step;
  }

  asio::awaitable<Step> on_value(ipc::Data value, ThrottledInterval& timer) {
    namespace d = ipc::data;
    auto& clients = deps_.clients;
    if (auto* login = std::get_if<d::Login>(&value.value)) {
      LOG_DEBUG(kLogTarget, "conn_id: {}", login->id);
      clients.add_connection(*login, tx_);
      conn_id_ = login->id;
      running_ = true;
      co_return Step::kEndPass;
    }
    if (auto* chat = std::get_if<d::ChatMessage>(&value.value)) {
      clients.call_page(new_message_call(conn_id_, std::move(chat->text)));
    } else if (auto* change = std::get_if<d::SwitchPermission>(&value.value)) {
      if (change->name == "privacy_mode") clients.update_privacy_mode(conn_id_, change->enabled);
    } else if (auto* click = std::get_if<d::ClickTime>(&value.value)) {
      clients.store_click_time(click->value);
    } else if (std::holds_alternative<d::Close>(value.value)) {
      LOG_INFO(kLogTarget, "cm ipc connection closed from connection request");
      co_return Step::kEndPass;
    } else if (auto* request = std::get_if<d::FS>(&value.value)) {
      co_return co_await on_file_request(std::move(request->value), timer);
    } else if (auto* theme = std::get_if<d::Theme>(&value.value)) {
      clients.call_page(change_theme_call(std::move(theme->value)));
    } else if (auto* language = std::get_if<d::Language>(&value.value)) {
      clients.config().set_local_option("lang", std::move(language->value));
      clients.call_page(change_language_call());
    } else if (std::holds_alternative<d::Disconnected>(value.value)) {
      close_ = false;
      LOG_INFO(kLogTarget, "cm ipc connection disconnect");
      co_return Step::kEndPass;
    } else if (auto* portable = std::get_if<d::DataPortableService>(&value.value)) {
      if (auto* show = std::get_if<ipc::portable::CmShowElevation>(&portable->value.value)) {
        clients.call_page(show_elevation_call(show->value));
      }
    } else if (std::holds_alternative<d::VoiceCallIncoming>(value.value)) {
      clients.update_voice_call(conn_id_, CmVoiceCall::kIncoming);
    } else if (std::holds_alternative<d::StartVoiceCall>(value.value)) {
      clients.update_voice_call(conn_id_, CmVoiceCall::kStarted);
    } else if (std::holds_alternative<d::CloseVoiceCall>(value.value)) {
      clients.update_voice_call(conn_id_, CmVoiceCall::kClosed);
    }
    co_return Step::kContinue;
  }

  asio::awaitable<Step> on_file_request(ipc::FS request, ThrottledInterval& timer) {
    if (auto* block = std::get_if<ipc::fs::WriteBlock>(&request.value)) {
      // The block's bytes are the next frame. Without it only this block is lost; the failure
      // stays for the next turn, which ends the pass.
      frame_taken();
      Frame data = co_await receive_frame();
      if (!data || !*data) {
        held_ = std::move(data);
        co_return Step::kContinue;
      }
      block->data.bytes = std::move(**data);
    }
    co_await files_->handle(std::move(request));
    if (files_->has_read_jobs()) timer.reset(kCmReadJobPeriod, deps_.time.now());
    co_return Step::kContinue;
  }

  asio::awaitable<Frame> receive_frame() {
    auto frame = co_await incoming_.receive();
    if (!frame) co_return base::make_error(ipc::kResetByPeer, base::ErrorKind::kIo);
    co_return std::move(*frame);
  }

  asio::awaitable<Step> on_outgoing(ipc::Data value) {
    auto& frames = connection_->frames();
    if (auto* block = std::get_if<ipc::data::FileBlockFromCM>(&value.value)) {
      const ipc::ByteVector bytes = std::exchange(block->data.bytes, {});
      if (auto sent = co_await ipc::send_value(frames, value); !sent) {
        LOG_ERROR(kLogTarget, "error sending FileBlockFromCM metadata: {}", sent.error().message());
        co_return Step::kEndPass;
      }
      if (auto sent = co_await ipc::send_raw_frame(frames, bytes); !sent) {
        LOG_ERROR(kLogTarget, "error sending FileBlockFromCM data: {}", sent.error().message());
        co_return Step::kEndPass;
      }
      co_return Step::kContinue;
    }
    if (auto sent = co_await ipc::send_value(frames, value); !sent) {
      LOG_ERROR(kLogTarget, "error encountered in IPC task, quitting: {}", sent.error().message());
      co_return Step::kEndPass;
    }
    if (std::holds_alternative<ipc::data::Authorize>(value.value)) {
      running_ = true;
      co_return Step::kEndPass;
    }
    co_return Step::kContinue;
  }

  asio::awaitable<Step> on_tick(ThrottledInterval& timer) {
    if (files_->has_read_jobs()) {
      // A serving waits until the last one's values have gone to the server: one that takes them
      // slower than the jobs read would otherwise find its files piling up in the channel.
      if (outgoing_.size() == 0) co_await files_->serve_read_jobs();
    } else {
      timer.reset(kCmIdlePeriod, deps_.time.now() + kCmIdlePeriod);
    }
    co_return Step::kContinue;
  }

  CmIpcDeps deps_;
  asio::any_io_executor executor_;
  std::shared_ptr<ipc::IpcConnection> connection_;
  std::shared_ptr<Doorbell> bell_;
  std::shared_ptr<Doorbell> taken_;
  std::minstd_rand rotation_;
  CmSender tx_;
  CmReceiver outgoing_;
  ChannelReceiver<Frame> incoming_;
  // A failure met while reading a block's frame, handled at the next turn.
  std::optional<Frame> held_;
  std::unique_ptr<CmFileSession> files_;
  bool close_ = true;
  bool running_ = true;
  std::int32_t conn_id_ = 0;
};

}  // namespace

asio::awaitable<void> cm_ipc_task_main(ipc::IpcConnection connection, CmIpcDeps deps) {
  CmTask task(std::move(connection), deps, co_await asio::this_coro::executor);
  co_await task.run();
}

asio::awaitable<void> cm_serve_listener(ipc::IpcListener& listener, CmIpcDeps deps) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto socket = co_await ipc::ipc_listener_accept(listener);
    if (!socket) {
      if (!listener.acceptor.is_open()) break;
      LOG_ERROR(kLogTarget, "Couldn't get cm client: {}", socket.error().message());
      co_await deps.time.sleep_for(kCmAcceptErrorPause);
      continue;
    }
    LOG_DEBUG(kLogTarget, "Got new connection");
    asio::co_spawn(executor, cm_ipc_task_main(ipc::IpcConnection(std::move(*socket)), deps),
                   asio::detached);
  }
  deps.clients.quit();
}

asio::awaitable<void> cm_start_ipc(CmIpcDeps deps) {
  auto listener = co_await ipc::ipc_server_start(kCmPostfix);
  if (!listener) {
    LOG_ERROR(kLogTarget, "Failed to start cm ipc server: {}", listener.error().message());
    deps.clients.quit();
    co_return;
  }
  co_await cm_serve_listener(*listener, deps);
}

CmIpcThread::CmIpcThread(CmIpcDeps deps)
    : thread_([this, deps] {
        asio::co_spawn(io_, cm_start_ipc(deps), asio::detached);
        io_.run();
      }) {}

CmIpcThread::~CmIpcThread() {
  io_.stop();
  thread_.join();
}

}  // namespace libquorvane::ui_cm_interface
