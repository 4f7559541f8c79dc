#include "src/server/terminal_service/terminal_loop.h"

#include <functional>
#include <thread>

#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::terminal_service {
namespace {
constexpr const char* kTarget = "libquorvane::server::terminal_service";
using namespace std::chrono_literals;

// Redraw bookkeeping; true when this pass resizes.
bool redraw_due(TerminalSession& s, std::int32_t id) {
  if (s.redraw_phase == 0) return false;
  if (s.redraw_attempts == 0) {
    if (s.redraw_phase == 1) {
      LOG_WARN(kTarget,
               "Terminal {} SIGWINCH phase 1 (temp resize) failed after {} attempts, giving up", id,
               3);
    } else {
      LOG_WARN(kTarget,
               "Terminal {} SIGWINCH phase 2 (restore) failed after {} attempts, giving up", id, 3);
    }
    s.redraw_phase = 0;
    return false;
  }
  --s.redraw_attempts;
  return true;
}

void redraw_resize(TerminalSession& s, std::int32_t id) {
  if (s.rows == 0 || s.cols == 0 || !s.pty) return;
  const bool shrink = s.redraw_phase == 1;
  const std::uint16_t rows = shrink ? (s.rows < 3 ? s.rows + 1 : s.rows - 1) : s.rows;
  auto resized = s.pty->resize(rows, s.cols);
  if (!resized) {
    LOG_WARN(kTarget, "Terminal {} SIGWINCH {} failed: {}", id, shrink ? "temp resize" : "restore",
             resized.error().message());
    return;
  }
  if (shrink) {
    s.redraw_phase = 2;
    s.redraw_attempts = 3;
  } else {
    s.redraw_phase = 0;
  }
}

int exit_code_of(std::unique_ptr<ChildProcess>& child) {
  if (!child) return 0;
  auto wait = child->try_wait();
  if (auto* exited = std::get_if<ChildProcess::Exited>(&wait)) return exited->code;
  return 0;
}

}  // namespace

vqz::TerminalResponse terminal_data_response(std::int32_t terminal_id, std::string_view data) {
  vqz::TerminalResponse r;
  auto& d = r.mut_data();
  d.terminal_id = terminal_id;
  if (data.size() > kUncompressedUpTo) {
    auto packed = vqz_common::compress::compress(
        {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!packed.empty() && packed.size() < data.size()) {
      d.data = base::proto::Bytes::from_vector(std::move(packed));
      d.compressed = true;
      return r;
    }
  }
  d.data = base::proto::Bytes(data);
  d.compressed = false;
  return r;
}

std::vector<std::string> coalesce_chunks(std::vector<std::string> chunks) {
  std::vector<std::string> out;
  for (auto& c : chunks) {
    if (!out.empty() && out.back().size() + c.size() <= kMessageChunk) {
      out.back() += c;
    } else {
      out.push_back(std::move(c));
    }
  }
  return out;
}

void terminal_service_pass(TerminalHost& host, const std::string& service_id,
                           const std::function<void(vqz::TerminalResponse)>& emit) {
  ServicePtr service = terminal_service_get(host, service_id);
  if (!service) return;
  bool persistent;
  std::vector<std::pair<std::int32_t, SessionPtr>> snapshot;
  {
    std::lock_guard lock(service->mutex);
    persistent = service->is_persistent;
    for (auto& [id, s] : service->sessions) snapshot.emplace_back(id, s);
  }
  std::vector<std::int32_t> exited;
  for (auto& [id, session] : snapshot) {
    std::lock_guard lock(session->mutex);
    if (!session->exited) {
      bool ended = session->reader_done->load();
      bool shell_ended = false;
      if (!ended && session->child && !session->child->reaped()) {
        auto wait = session->child->try_wait();
        if (auto* err = std::get_if<base::Error>(&wait)) {
          LOG_WARN(kTarget, "Terminal {} child wait error: {}", id, err->message());
        } else if (std::holds_alternative<ChildProcess::Exited>(wait)) {
          shell_ended = true;
          // The shell's last output is normally read at once; give the reader a moment.
          for (int i = 0; i < 10 && !session->reader_done->load(); ++i)
            std::this_thread::sleep_for(5ms);
        }
      } else if (!ended && session->child && session->child->reaped()) {
        shell_ended = true;
      }
      if (shell_ended) {
        // The terminal ends with its reader, which reads the shell's last output first; a reader
        // held back by a loaded machine or a full output queue would otherwise lose that output.
        // A program the shell left running may keep the terminal open: then a second after the
        // exit is enough.
        const auto now = std::chrono::steady_clock::now();
        if (!session->shell_exit_seen) session->shell_exit_seen = now;
        ended = session->reader_done->load() || now - *session->shell_exit_seen >= kLastOutputWait;
      }
      if (ended) {
        session->exited = true;
        exited.push_back(id);
      }
    }
    std::vector<std::string> drained;
    if (session->output_queue) {
      std::size_t taken = 0;
      while (taken < kDrainPerPass) {
        auto chunk = session->output_queue->pop();
        if (!chunk) break;
        taken += chunk->size();
        drained.push_back(std::move(*chunk));
      }
    }
    std::vector<std::string> messages = coalesce_chunks(std::move(drained));
    if (!messages.empty()) {
      for (const auto& m : messages) output_buffer_append(session->output_buffer, m);
      auto& views = host.views;
      {
        std::lock_guard views_lock(views.mutex);
        TerminalView& view =
            terminal_view_get_or_create(views, service_id, id, session->rows, session->cols);
        const auto rows = std::max<std::uint16_t>(session->rows, 1);
        const auto cols = std::max<std::uint16_t>(session->cols, 1);
        if (view.screen.rows() != rows || view.screen.cols() != cols)
          view.screen.resize(rows, cols);
        for (const auto& m : messages) terminal_view_feed(view, m);
      }
      ++host.view_version;
    }
    if (session->pending_replay.state == PendingReplay::State::kDetached) continue;
    std::string replay = std::move(session->pending_replay.bytes);
    session->pending_replay = PendingReplay{PendingReplay::State::kAttached, {}};
    const bool resize = redraw_due(*session, id);
    // Handed on while the terminal is still held: a close of it handled meanwhile takes it too,
    // so its answer can only follow this output.
    if (!replay.empty()) emit(terminal_data_response(id, replay));
    if (!messages.empty()) session->last_activity = host.deps.clock->now();
    if (resize) redraw_resize(*session, id);
    for (const auto& m : messages) emit(terminal_data_response(id, m));
  }
  if (!exited.empty()) {
    std::map<std::int32_t, SessionPtr> clone;
    {
      std::lock_guard lock(service->mutex);
      clone = service->sessions;
    }
    for (std::int32_t id : exited) {
      int code = 0;
      auto found = clone.find(id);
      if (found != clone.end()) {
        SessionPtr session = found->second;
        std::unique_ptr<ChildProcess> child;
        if (persistent) {
          {
            std::lock_guard lock(session->mutex);
            child = std::move(session->child);
            code = exit_code_of(child);
            reap_child_later(host, std::move(child));
          }
          clone.erase(found);
          std::lock_guard lock(service->mutex);
          if (auto it = service->sessions.find(id);
              it != service->sessions.end() && it->second == session)
            service->sessions.erase(it);
        } else {
          clone.erase(found);
          {
            std::lock_guard lock(service->mutex);
            if (auto it = service->sessions.find(id);
                it != service->sessions.end() && it->second == session)
              service->sessions.erase(it);
          }
          std::lock_guard lock(session->mutex);
          child = std::move(session->child);
          code = exit_code_of(child);
          reap_child_later(host, std::move(child));
        }
      }
      {
        auto& views = host.views;
        std::lock_guard lock(views.mutex);
        for (auto& v : views.views)
          if (v.service_id == service_id && v.terminal_id == id) v.closed = true;
        ++host.view_version;
      }
      vqz::TerminalResponse r;
      auto& closed = r.mut_closed();
      closed.terminal_id = id;
      closed.exit_code = code;
      emit(std::move(r));
    }
  }
}

std::vector<vqz::TerminalResponse> terminal_service_pass(TerminalHost& host,
                                                         const std::string& service_id) {
  std::vector<vqz::TerminalResponse> out;
  terminal_service_pass(host, service_id, [&out](vqz::TerminalResponse response) {
    out.push_back(std::move(response));
  });
  return out;
}

void terminal_service_hold(TerminalHost& host, const std::string& service_id) {
  ServicePtr service = terminal_service_get(host, service_id);
  if (!service) return;
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lock(service->mutex);
    for (const auto& [id, session] : service->sessions) sessions.push_back(session);
  }
  for (const auto& session : sessions) {
    std::lock_guard lock(session->mutex);
    if (session->output_queue) session->output_queue->keep_waiting();
  }
}

base::Result<void> terminal_service_run(TerminalHost& host, service::PlainServiceHandle handle,
                                        const std::string& service_id) {
  auto& record = handle.record();
  while (record.is_active() && record.has_any_subscriber()) {
    // A peer that does not read would otherwise have every shell's output piled up in its
    // connection's queue, without bound.
    bool behind = false;
    record.for_each_subscriber([&behind](const service::ServiceSubscriber& subscriber) {
      if (subscriber.main && subscriber.main->queued() >= kUnsentTerminalMessages) behind = true;
    });
    if (behind) {
      terminal_service_hold(host, service_id);
    } else {
      terminal_service_pass(host, service_id, [&handle](vqz::TerminalResponse response) {
        vqz::Message message;
        message.set_terminal_response(std::move(response));
        handle.send_to_all(std::move(message));
      });
    }
    record.timing().sleeper->sleep(30ms);
  }
  if (ServicePtr service = terminal_service_get(host, service_id)) {
    bool persistent;
    {
      std::lock_guard lock(service->mutex);
      persistent = service->is_persistent;
    }
    if (!persistent) terminal_service_remove(host, service_id);
  }
  return {};
}

}  // namespace libquorvane::server::terminal_service
