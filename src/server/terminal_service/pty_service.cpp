#include "src/server/terminal_service/pty_service.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/vqz_common/log/log.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::terminal_service {
namespace {
constexpr const char* kTarget = "libquorvane::server::terminal_service";

vqz::TerminalResponse error_response(std::string message) {
  vqz::TerminalResponse r;
  r.mut_error().message = std::move(message);
  return r;
}

// Writes the whole chunk, giving up when `stop` is set while the terminal takes nothing.
bool write_all(int fd, std::string_view data, const std::atomic<bool>& stop, int& err) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      if (stop.load()) {
        err = ECANCELED;
        return false;
      }
      continue;
    }
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void pty_writer_thread(std::shared_ptr<InputChannel> channel, int fd,
                       std::shared_ptr<std::atomic<bool>> stop, std::int32_t terminal_id) {
  while (auto chunk = channel->receive(*stop)) {
    int err = 0;
    if (!write_all(fd, *chunk, *stop, err)) {
      LOG_ERROR(kTarget, "Terminal {} write error: {}", terminal_id, std::strerror(err));
      break;
    }
  }
  channel->close_receiver();
  LOG_DEBUG(kTarget, "Terminal {} writer thread exiting", terminal_id);
  ::close(fd);
}

// The account the shell runs as: this process's, or as root the active desktop user's.
base::Result<ShellAccount> shell_account(const TerminalDeps& deps) {
  if (::geteuid() != 0) {
    auto account = account_by_uid(::geteuid());
    if (!account) return base::make_error("this process's account is unknown");
    return *account;
  }
  std::optional<std::string> user = deps.active_user ? deps.active_user() : std::nullopt;
  if (!user || user->empty()) return base::make_error("no active desktop user");
  auto account = account_by_name(*user);
  if (!account) return base::make_error("no account named " + *user);
  if (account->uid == 0) return base::make_error("the active desktop user is root");
  return *account;
}

vqz::TerminalResponse reattach(TerminalService& service, TerminalSession& session,
                               std::int32_t terminal_id, std::vector<std::int32_t> others) {
  std::lock_guard lock(session.mutex);
  std::string snapshot = recent_output_text(session.output_buffer);
  if (session.output_queue) {
    bool took = false;
    for (int i = 0; i < 500; ++i) {
      auto chunk = session.output_queue->pop();
      if (!chunk) break;
      output_buffer_append(session.output_buffer, *chunk);
      took = true;
    }
    if (took) snapshot = recent_output_text(session.output_buffer);
  }
  session.pending_replay = snapshot.empty()
                               ? PendingReplay{PendingReplay::State::kAttached, {}}
                               : PendingReplay{PendingReplay::State::kReplay, snapshot};
  session.redraw_phase = 1;
  session.redraw_attempts = 3;
  vqz::TerminalResponse r;
  auto& opened = r.mut_opened();
  opened.terminal_id = terminal_id;
  opened.success = true;
  opened.message = snapshot.empty() ? "Reconnected to existing terminal"
                                    : "Reconnected to existing terminal with pending output";
  opened.pid = session.pid;
  opened.service_id = service.service_id;
  opened.persistent_sessions = std::move(others);
  opened.replay_terminal_output = !snapshot.empty();
  return r;
}

base::Result<vqz::TerminalResponse> open_terminal(TerminalHost& host, TerminalService& service,
                                                  const vqz::OpenTerminal& open) {
  const std::int32_t id = open.terminal_id;
  if (auto found = service.sessions.find(id); found != service.sessions.end()) {
    std::vector<std::int32_t> others;
    if (service.needs_session_sync) {
      if (service.sessions.size() >= 2)
        for (auto other : collect_session_ids(service.sessions))
          if (other != id) others.push_back(other);
      service.needs_session_sync = false;
    }
    return reattach(service, *found->second, id, std::move(others));
  }
  if (service.needs_session_sync && !service.sessions.empty()) {
    auto lowest = service.sessions.begin();
    LOG_INFO(kTarget, "Remapping persistent session {} -> {} for reconnection", lowest->first, id);
    SessionPtr session = lowest->second;
    service.sessions.erase(lowest);
    service.sessions.emplace(id, session);
    std::vector<std::int32_t> others;
    if (service.sessions.size() >= 2)
      for (auto other : collect_session_ids(service.sessions))
        if (other != id) others.push_back(other);
    service.needs_session_sync = false;
    return reattach(service, *session, id, std::move(others));
  }
  if (service.sessions.size() >= kMaxTerminalsPerService) {
    return base::make_error("Too many terminals");
  }
  const auto rows = static_cast<std::uint16_t>(open.rows & 0xFFFF);
  const auto cols = static_cast<std::uint16_t>(open.cols & 0xFFFF);
  LOG_INFO(kTarget, "Creating new terminal {} for service {}", id, service.service_id);
  LOG_DEBUG(kTarget, "Opening PTY with size: {}x{}", open.rows, open.cols);
  auto account = shell_account(host.deps);
  if (!account) {
    LOG_ERROR(kTarget, "A shell is not started: {}", account.error().message());
    return base::make_error("Failed to spawn command");
  }
  const bool as_root = ::geteuid() == 0;
  auto pty = open_pty(rows, cols, as_root ? std::optional<uid_t>(account->uid) : std::nullopt);
  if (!pty) {
    LOG_DEBUG(kTarget, "{}", pty.error().message());
    return base::make_error("Failed to open PTY");
  }
  const std::string shell = host.deps.shell ? host.deps.shell() : default_shell();
  LOG_DEBUG(kTarget, "Using shell: {}", shell);
  LOG_DEBUG(kTarget, "Spawning shell process...");
  auto pid = spawn_on_pty(shell, pty->slave_name, *account, std::nullopt);
  if (!pid) {
    LOG_ERROR(kTarget, "Failed to spawn command: {}", pid.error().message());
    return base::make_error("Failed to spawn command");
  }
  auto child = std::make_unique<ChildProcess>(*pid);
  // The shell holds the slave now; without a copy here the end of its output is seen.
  pty->slave.reset();
  auto give_up = [&](const char* text) -> base::Result<vqz::TerminalResponse> {
    (void)child->kill();
    reap_child_later(host, std::move(child));
    return base::make_error(text);
  };
  auto writer_fd = pty->clone_master();
  if (!writer_fd) return give_up("Failed to get writer");
  auto reader_fd = pty->clone_master();
  if (!reader_fd) return give_up("Failed to get reader");

  auto session = std::make_shared<TerminalSession>();
  session->host = &host;
  auto channel = std::make_shared<InputChannel>();
  session->input_tx.emplace(channel);
  session->title = fmt::format("Terminal {}", id);
  session->pending_replay = PendingReplay{PendingReplay::State::kAttached, {}};
  session->created_at = session->last_activity = host.deps.clock->now();
  session->output_queue = std::make_shared<TerminalOutputQueue>(*host.deps.clock);
  session->pid = static_cast<std::uint32_t>(*pid);
  session->rows = rows;
  session->cols = cols;
  try {
    const int wfd = writer_fd->release();
    session->writer_thread.emplace(pty_writer_thread, channel, wfd, session->stop_flag, id);
    const int rfd = reader_fd->release();
    session->reader_thread.emplace([rfd, queue = session->output_queue, stop = session->stop_flag,
                                    done = session->reader_done, id] {
      pty_reader_thread(rfd, queue, stop, id);
      done->store(true);
    });
  } catch (const std::system_error&) {
    session->child = std::move(child);
    std::lock_guard lock(session->mutex);
    terminal_session_close(*session);
    return base::make_error("Failed to get reader");
  }
  session->pty = std::move(*pty);
  session->child = std::move(child);
  std::vector<std::int32_t> before;
  if (service.needs_session_sync) {
    before = collect_session_ids(service.sessions);
    service.needs_session_sync = false;
  }
  LOG_INFO(kTarget, "Terminal {} opened successfully with PID {}", id, session->pid);
  service.sessions[id] = session;
  vqz::TerminalResponse r;
  auto& opened = r.mut_opened();
  opened.terminal_id = id;
  opened.success = true;
  opened.message = "Terminal opened";
  opened.pid = session->pid;
  opened.service_id = service.service_id;
  opened.persistent_sessions = std::move(before);
  opened.replay_terminal_output = false;
  return r;
}

}  // namespace

base::Result<std::optional<vqz::TerminalResponse>> pty_service_run(
    TerminalHost& host, const TerminalServiceProxy& proxy, const vqz::TerminalAction& action) {
  using Case = vqz::TerminalAction::UnionCase;
  ServicePtr service = terminal_service_get(host, proxy.service_id);
  if (!service) {
    return std::optional(
        error_response(fmt::format("Terminal service {} not found", proxy.service_id)));
  }
  std::unique_lock service_lock(service->mutex);
  service->last_activity = host.deps.clock->now();
  switch (action.union_case()) {
    case Case::kNone:
      return std::optional<vqz::TerminalResponse>{};
    case Case::kOpen: {
      auto opened = open_terminal(host, *service, action.open());
      if (!opened) return std::unexpected(opened.error());
      return std::optional(std::move(*opened));
    }
    case Case::kData: {
      const auto& data = action.data();
      auto found = service->sessions.find(data.terminal_id);
      if (found == service->sessions.end()) return std::optional<vqz::TerminalResponse>{};
      SessionPtr session = found->second;
      service_lock.unlock();
      std::optional<InputSender> tx;
      std::string bytes(data.data.view());
      {
        std::lock_guard lock(session->mutex);
        session->last_activity = host.deps.clock->now();
        if (!bytes.empty() && host.deps.activity_name &&
            !host.deps.activity_name(proxy.service_id).empty()) {
          terminal_view_record_input(host, proxy.service_id, data.terminal_id, session->rows,
                                     session->cols, bytes);
        }
        if (session->input_tx) tx.emplace(*session->input_tx);
      }
      if (tx && !tx->send(std::move(bytes))) {
        LOG_ERROR(kTarget, "Failed to send data to terminal {}: {}", data.terminal_id,
                  "sending on a closed channel");
      }
      return std::optional<vqz::TerminalResponse>{};
    }
    case Case::kResize: {
      const auto& resize = action.resize();
      auto found = service->sessions.find(resize.terminal_id);
      if (found == service->sessions.end()) return std::optional<vqz::TerminalResponse>{};
      SessionPtr session = found->second;
      service_lock.unlock();
      std::lock_guard lock(session->mutex);
      session->last_activity = host.deps.clock->now();
      session->rows = static_cast<std::uint16_t>(resize.rows & 0xFFFF);
      session->cols = static_cast<std::uint16_t>(resize.cols & 0xFFFF);
      if (session->pty) {
        auto resized = session->pty->resize(session->rows, session->cols);
        if (!resized) return std::unexpected(resized.error());
      }
      return std::optional<vqz::TerminalResponse>{};
    }
    case Case::kClose: {
      const std::int32_t id = action.close().terminal_id;
      auto found = service->sessions.find(id);
      if (found == service->sessions.end()) return std::optional<vqz::TerminalResponse>{};
      SessionPtr session = found->second;
      service->sessions.erase(found);
      std::int32_t exit_code = 0;
      {
        std::unique_lock lock(session->mutex);
        if (auto child = std::move(session->child)) {
          if (auto killed = child->kill(); !killed) {
            // The shell is still handed to reaping and the peer still told.
            LOG_WARN(kTarget, "Terminal {} could not be killed: {}", id, killed.error().message());
          }
          reap_child_later(host, std::move(child));
          exit_code = -1;
        }
      }
      {
        auto& views = host.views;
        std::lock_guard lock(views.mutex);
        for (auto& v : views.views)
          if (v.service_id == proxy.service_id && v.terminal_id == id) v.closed = true;
        ++host.view_version;
      }
      {
        std::lock_guard lock(session->mutex);
        terminal_session_close(*session);
      }
      vqz::TerminalResponse r;
      auto& closed = r.mut_closed();
      closed.terminal_id = id;
      closed.exit_code = exit_code;
      return std::optional(std::move(r));
    }
  }
  return std::optional<vqz::TerminalResponse>{};
}

}  // namespace libquorvane::server::terminal_service
