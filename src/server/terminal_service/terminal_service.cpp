#include "src/server/terminal_service/terminal_service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <random>

#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/terminal_screen/shell_prompt.h"

namespace libquorvane::server::terminal_service {
namespace {
constexpr const char* kTarget = "libquorvane::server::terminal_service";
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point now(const TerminalHost& host) {
  return host.deps.clock->now();
}

std::string local_time_text(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The local time of day, as the screen stamps its lines and the input records carry it.
internal_relay::ScreenTime local_time_of_day() {
  const auto wall = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {
      static_cast<std::uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec),
      static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() %
          1'000'000'000)};
}

// Decodes one UTF-8 character at `i` (a broken piece as U+FFFD); none when the text ends inside
// a character that may still be completed and this is not the final chunk.
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i, bool final_chunk) {
  const auto c = base::utf8_char_at(s, i);
  if (c.cut_short && !final_chunk) return std::nullopt;
  i += c.length;
  return c.cp;
}

}  // namespace

// ---- input channel

bool InputChannel::send(std::string chunk) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return receiver_gone_ || chunks_.size() < kInputChannelChunks; });
  if (receiver_gone_) return false;
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
}

std::optional<std::string> InputChannel::receive(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  while (chunks_.empty()) {
    if (senders_ == 0 || stop.load()) return std::nullopt;
    cv_.wait_for(lock, 50ms);
  }
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  cv_.notify_all();
  return chunk;
}

void InputChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void InputChannel::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  cv_.notify_all();
}

void InputChannel::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    chunks_.clear();
  }
  cv_.notify_all();
}

InputSender::InputSender(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {
  channel_->add_sender();
}
InputSender::InputSender(const InputSender& other) : channel_(other.channel_) {
  channel_->add_sender();
}
InputSender::~InputSender() { channel_->drop_sender(); }

// ---- screen and views

TerminalView& terminal_view_get_or_create(TerminalViews& all, const std::string& service_id,
                                          std::int32_t terminal_id, std::uint16_t rows,
                                          std::uint16_t cols) {
  auto& views = all.views;
  for (auto& v : views) {
    if (!v.closed && v.service_id == service_id && v.terminal_id == terminal_id) return v;
  }
  if (views.size() >= kMaxTerminalViews) views.pop_front();
  views.push_back(TerminalView{service_id,
                               local_time_text("%d.%m.%Y um %H:%M:%S"),
                               TerminalScreen(rows, cols),
                               {},
                               {},
                               {},
                               0,
                               std::nullopt,
                               terminal_id,
                               false});
  return views.back();
}

void terminal_view_feed(TerminalView& view, std::string_view chunk) {
  view.last_output_time = local_time_text("%H:%M:%S");
  view.screen.set_time_stamp(local_time_of_day());
  std::string text = std::move(view.utf8_pending);
  view.utf8_pending.clear();
  text.append(chunk);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    auto c = decode_at(text, i, false);
    if (!c) {
      view.utf8_pending = text.substr(at);
      break;
    }
    internal_relay::terminal_screen_feed(view.screen, *c);
  }
}

// ---- deps

std::optional<std::string> seat0_active_user() {
  auto trimmed = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  };
  base::ProcessOptions options;
  options.timeout = 3s;
  options.capture_stderr = false;
  auto session = base::run_process(
      {"loginctl", "show-seat", "seat0", "-p", "ActiveSession", "--value"}, options);
  if (!session || !session->success() || trimmed(session->out).empty()) return std::nullopt;
  auto name = base::run_process(
      {"loginctl", "show-session", trimmed(session->out), "-p", "Name", "--value"}, options);
  if (!name || !name->success() || trimmed(name->out).empty()) return std::nullopt;
  return trimmed(name->out);
}

TerminalHost::TerminalHost(TerminalDeps d) : deps(std::move(d)) {}

TerminalHost::~TerminalHost() {
  {
    std::lock_guard lock(cleanup_mutex_);
    cleanup_stop_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_ && cleanup_thread_->joinable()) cleanup_thread_->join();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [id, service] : services_) ids.push_back(id);
  }
  for (const auto& id : ids) terminal_service_remove(*this, id);
  std::lock_guard lock(reaping_mutex_);
  for (auto& child : children_) (void)child->kill();
}

// ---- sessions

TerminalSession::~TerminalSession() {
  std::lock_guard lock(mutex);
  terminal_session_close(*this);
}

void terminal_session_close(TerminalSession& s) {
  if (s.closed) return;
  s.closed = true;
  s.pending_replay = PendingReplay{PendingReplay::State::kDetached, {}};
  s.stop_flag->store(true);
  if (auto tx = std::move(s.input_tx)) {
    s.input_tx.reset();
    if (!tx->send("\r\n")) {
      LOG_WARN(kTarget, "Failed to send final newline to the terminal: {}", "channel closed");
    }
  }
  if (auto queue = std::move(s.output_queue)) queue->close();
  s.output_queue.reset();
  s.pty.reset();
  if (s.reader_thread) {
    if (s.reader_thread->joinable()) s.reader_thread->join();
    s.reader_thread.reset();
  }
  if (s.writer_thread) {
    if (s.writer_thread->joinable()) s.writer_thread->join();
    s.writer_thread.reset();
  }
  if (auto child = std::move(s.child)) {
    (void)child->kill();
    if (s.host) reap_child_later(*s.host, std::move(child));
  }
}

// ---- registry

void TerminalHost::start_cleanup_thread() {
  std::lock_guard lock(cleanup_mutex_);
  if (cleanup_thread_ || cleanup_stop_) return;
  cleanup_thread_.emplace([this] {
    LOG_INFO(kTarget, "Started cleanup task");
    std::unique_lock l(cleanup_mutex_);
    last_scan_ = now(*this);
    while (!cleanup_stop_) {
      l.unlock();
      terminal_cleanup_step(*this, false);
      l.lock();
      cleanup_cv_.wait_for(l, 100ms, [this] { return cleanup_stop_; });
    }
  });
}

ServicePtr terminal_service_get(TerminalHost& host, const std::string& service_id) {
  std::lock_guard lock(host.registry_mutex_);
  auto found = host.services_.find(service_id);
  return found == host.services_.end() ? nullptr : found->second;
}

std::optional<std::string> terminal_service_owner(TerminalHost& host,
                                                  const std::string& service_id) {
  auto service = terminal_service_get(host, service_id);
  if (!service) return std::nullopt;
  std::lock_guard lock(service->mutex);
  return service->owner;
}

base::Result<ServicePtr> terminal_service_get_or_create(TerminalHost& host,
                                                        const std::string& service_id,
                                                        bool persistent, const std::string& owner) {
  std::lock_guard lock(host.registry_mutex_);
  ServicePtr service;
  if (auto found = host.services_.find(service_id); found != host.services_.end()) {
    service = found->second;
  } else {
    if (host.services_.size() >= kMaxTerminalServices) {
      return base::make_error(
          fmt::format("Maximum number of terminal services ({}) reached", kMaxTerminalServices));
    }
    LOG_INFO(kTarget, "Creating new terminal service: {} (persistent: {})", service_id, persistent);
    service = std::make_shared<TerminalService>();
    service->service_id = service_id;
    service->created_at = service->last_activity = now(host);
    service->is_persistent = persistent;
    service->owner = owner;
    host.services_.emplace(service_id, service);
  }
  host.start_cleanup_thread();
  std::lock_guard service_lock(service->mutex);
  service->is_persistent = persistent;
  service->needs_session_sync = true;
  for (auto& [id, session] : service->sessions) {
    std::lock_guard session_lock(session->mutex);
    session->pending_replay = PendingReplay{PendingReplay::State::kDetached, {}};
  }
  return service;
}

void terminal_service_remove(TerminalHost& host, const std::string& service_id) {
  std::lock_guard lock(host.registry_mutex_);
  auto found = host.services_.find(service_id);
  if (found == host.services_.end()) return;
  ServicePtr service = found->second;
  host.services_.erase(found);
  LOG_INFO(kTarget, "Removed service: {}", service_id);
  std::map<std::int32_t, SessionPtr> copy;
  {
    std::lock_guard service_lock(service->mutex);
    copy = service->sessions;
  }
  for (auto& [id, session] : copy) {
    std::lock_guard session_lock(session->mutex);
    terminal_session_close(*session);
  }
}

std::size_t children_to_reap(TerminalHost& host) {
  std::lock_guard lock(host.reaping_mutex_);
  return host.children_.size();
}

std::size_t terminal_session_count(TerminalHost& host) {
  std::size_t services;
  {
    std::lock_guard lock(host.registry_mutex_);
    services = host.services_.size();
  }
  return services + children_to_reap(host);
}

void reap_child_later(TerminalHost& host, std::unique_ptr<ChildProcess> child) {
  if (!child) return;
  std::lock_guard lock(host.reaping_mutex_);
  host.children_.push_back(std::move(child));
}

void terminal_cleanup_step(TerminalHost& host, bool force_scan) {
  {
    std::lock_guard lock(host.reaping_mutex_);
    auto& list = host.children_;
    for (auto it = list.begin(); it != list.end();) {
      auto wait = (*it)->try_wait();
      if (std::holds_alternative<ChildProcess::Running>(wait)) {
        ++it;
        continue;
      }
      if (auto* err = std::get_if<base::Error>(&wait)) {
        LOG_INFO(kTarget, "Process exited with error: {}, err: {}",
                 fmt::format("Some({})", (*it)->pid()), err->message());
      } else {
        LOG_INFO(kTarget, "Process exited: {}", fmt::format("Some({})", (*it)->pid()));
      }
      it = list.erase(it);
    }
  }
  {
    std::lock_guard lock(host.cleanup_mutex_);
    if (!force_scan && now(host) - host.last_scan_ <= 300s) return;
    host.last_scan_ = now(host);
  }
  std::vector<std::string> chosen;
  {
    std::lock_guard lock(host.registry_mutex_);
    for (auto& [id, service] : host.services_) {
      std::lock_guard service_lock(service->mutex);
      const auto idle = now(host) - service->last_activity;
      if (!service->is_persistent && idle > 3600s) {
        LOG_INFO(kTarget, "Cleaning up idle non-persistent service: {}", id);
        chosen.push_back(id);
      } else if (service->is_persistent && service->sessions.empty() && idle > 7200s) {
        LOG_INFO(kTarget, "Cleaning up empty persistent service: {}", id);
        chosen.push_back(id);
      }
    }
  }
  for (const auto& id : chosen) terminal_service_remove(host, id);
}

// ---- shell and input records

std::string default_shell() {
  if (const char* shell = ::getenv("SHELL"); shell && *shell) {
    std::string_view s(shell);
    if (base::utf8_valid(s)) return shell;
  }
  for (const char* candidate : {"/bin/bash", "/bin/zsh", "/bin/sh"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0) return candidate;
  }
  return "/bin/sh";
}

std::vector<std::int32_t> collect_session_ids(const std::map<std::int32_t, SessionPtr>& sessions) {
  std::vector<std::int32_t> ids;
  for (const auto& [id, s] : sessions) ids.push_back(id);
  return ids;
}

std::string label_input(std::string_view input, std::uint64_t* printable) {
  const std::u32string chars = base::utf8_code_points(input);
  std::string text;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) ++count;
    if (c == 0x08 || c == 0x7F) {
      text += "«Rücktaste»";
    } else if (c == 0x09) {
      text += "«Tab»";
    } else if (c == 0x0A) {
      text += '\n';
    } else if (c == 0x0D) {
      text += '\n';
      if (i + 1 < chars.size() && chars[i + 1] == 0x0A) ++i;
    } else if (c == 0x1B) {
      if (i + 1 < chars.size() && chars[i + 1] == U'[') {
        if (i + 2 < chars.size()) {
          switch (chars[i + 2]) {
            case U'A':
              text += "«Pfeil hoch»";
              break;
            case U'B':
              text += "«Pfeil runter»";
              break;
            case U'C':
              text += "«Pfeil rechts»";
              break;
            case U'D':
              text += "«Pfeil links»";
              break;
            default:
              text += "«Esc»";
              break;
          }
          i += 2;
        } else {
          text += "«Esc»";
          i += 1;
        }
      } else {
        text += "«Esc»";
      }
    } else if (c >= 0x01 && c <= 0x1A) {
      text += "«Strg+";
      text += static_cast<char>(c + 0x40);
      text += "»";
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      base::utf8_append(text, c);
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) text = "«Eingabetaste»";
  if (printable) *printable = count;
  return text;
}

namespace {

// The logical line that begins on the newest normal-screen row entered with input `mark`: that
// row and those it continues on, up to the row of another input.
std::optional<std::string> marked_line_text(const TerminalScreen& screen, std::uint32_t mark) {
  const auto& rows = screen.normal_lines();
  std::size_t at = rows.size();
  while (at > 0 && rows[at - 1].mark != mark) --at;
  if (at == 0) return std::nullopt;
  std::string text;
  for (std::size_t i = at - 1; i < rows.size(); ++i) {
    if (i >= at && rows[i].mark != 0 && rows[i].mark != mark) break;
    const auto& cells = rows[i].cells;
    for (const char32_t c : cells) base::utf8_append(text, c);
    if (!internal_relay::screen_line_continues(rows[i], screen.cols(), screen.explicit_wraps()))
      break;
  }
  return text;
}

}  // namespace

void terminal_view_record_input(TerminalHost& host, const std::string& service_id,
                                std::int32_t terminal_id, std::uint16_t rows, std::uint16_t cols,
                                std::string_view input) {
  std::lock_guard lock(host.views.mutex);
  TerminalView& view = terminal_view_get_or_create(host.views, service_id, terminal_id, rows, cols);
  // The previous input's row still shows whether the terminal echoed it; later it may be gone.
  if (!view.input_log.empty() && !view.input_log.back().echoed) {
    InputRecord& previous = view.input_log.back();
    if (const auto line = marked_line_text(view.screen, previous.sequence))
      previous.echoed = internal_relay::input_echoed(*line, previous.text);
  }
  InputRecord record;
  record.sequence = ++host.input_sequence_;
  record.text = label_input(input, &record.printable_chars);
  // The prompt the input was typed at, when nothing was typed after it yet.
  const std::string cursor_line = view.screen.cursor_line_text();
  if (const auto prompt = internal_relay::parse_shell_prompt(cursor_line);
      prompt && prompt->command.empty()) {
    record.prompt = std::string(prompt->prompt);
    record.shell = std::string(prompt->shell);
    record.has_prompt = true;
  }
  view.screen.stamp_cursor_line(record.sequence);
  view.last_input_sequence = record.sequence;
  view.input_line = view.screen.cursor_line_index();
  const auto now = local_time_of_day();
  record.time_of_day = now.seconds;
  record.nanos = now.nanos;
  if (view.input_log.size() >= kMaxInputRecords) view.input_log.pop_front();
  view.input_log.push_back(std::move(record));
  ++host.view_version;
}

}  // namespace libquorvane::server::terminal_service
