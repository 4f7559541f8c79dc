#include "src/internal_relay/host_views/process_runs.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::internal_relay {

namespace {

constexpr char kTarget[] = "libquorvane::internal_relay";
constexpr std::chrono::milliseconds kWaitStep{20};

using std::chrono::steady_clock;

bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// One descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The run's readers end at the end of their pipe, or when `stop` is signalled.
class Readers {
 public:
  Readers() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool ready() const { return stop_.fd >= 0; }

  void start(int stream, int fd, OutputSink& sink) {
    try {
      threads_.emplace_back([this, stream, fd, &sink] { read(stream, fd, sink); });
    } catch (const std::system_error&) {
      // Without its reader the pipe closes: the command sees a broken pipe, not a hang.
      ::close(fd);
      threads_.emplace_back();
      std::lock_guard lock(mutex_);
      ++done_;
    }
  }

  // True when both ended by the deadline; either way they are stopped and joined after.
  bool wait_until(steady_clock::time_point deadline) {
    bool all;
    {
      std::unique_lock lock(mutex_);
      all = cv_.wait_until(lock, deadline, [this] { return done_ == threads_.size(); });
    }
    const std::uint64_t one = 1;
    if (!all) (void)!::write(stop_.fd, &one, sizeof one);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    return all;
  }

  ~Readers() {
    if (!threads_.empty()) wait_until(steady_clock::now());
  }

 private:
  void read(int stream, int fd, OutputSink& sink) {
    {
      Fd pipe(fd);
      Utf8StreamDecoder decoder;
      std::string buffer(kReadChunk, '\0');
      for (;;) {
        pollfd fds[2] = {{pipe.fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        const ssize_t got = ::read(pipe.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::string text = decoder.feed(std::string_view(buffer.data(), got));
        if (!text.empty()) sink.forward(stream, text);
      }
      const std::string rest = decoder.flush();
      if (!rest.empty()) sink.forward(stream, rest);
    }
    std::lock_guard lock(mutex_);
    ++done_;
    cv_.notify_all();
  }

  Fd stop_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
};

// A failing status query is logged at most once a minute, with the number of occurrences.
void log_wait_failure(pid_t pid, int error) {
  static std::mutex mutex;
  static std::optional<steady_clock::time_point> last;
  static std::uint64_t suppressed = 0;
  std::lock_guard lock(mutex);
  const auto now = steady_clock::now();
  if (last && now - *last < std::chrono::seconds(60)) {
    ++suppressed;
    return;
  }
  if (suppressed > 0) {
    LOG_WARN(kTarget, "Failed to wait for the process {}: {} (x{})", pid, std::strerror(error),
             suppressed + 1);
  } else {
    LOG_WARN(kTarget, "Failed to wait for the process {}: {}", pid, std::strerror(error));
  }
  last = now;
  suppressed = 0;
}

vqz::ProcessExited refusal(std::uint64_t id, std::string_view text) {
  vqz::ProcessExited exited;
  exited.id = id;
  exited.error = std::string(text);
  return exited;
}

void send_exited(server::service::MessageSender& outbound, vqz::ProcessExited exited) {
  vqz::ProcessResponse response;
  response.set_exited(std::move(exited));
  (void)send_process_response(outbound, std::move(response));
}

}  // namespace

std::uint32_t effective_time_limit(std::uint32_t seconds) {
  return std::clamp<std::uint32_t>(seconds, 1, kTimeLimitCap);
}

std::uint32_t effective_output_limit(std::uint32_t bytes) {
  return std::min(bytes, kOutputLimitCap);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::utf8_char_at(text, i);
    i += std::max<std::size_t>(c.length, 1);
    units += c.cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::optional<std::string> start_refusal(const server::interfaces::ProcessRunOrigin& origin,
                                         const vqz::ProcessStart& start) {
  if (!origin.terminal || !origin.own_account) return std::string(kNotATerminalText);
  if (trimmed(start.command).empty()) return std::string(kEmptyCommandText);
  if (utf16_length(start.command) > kCommandUtf16Limit) return std::string(kLongCommandText);
  if (!start.cwd.empty() && !is_directory(start.cwd)) {
    return fmt::format("Das Arbeitsverzeichnis „{}“ gibt es nicht.", start.cwd);
  }
  return std::nullopt;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  if (lossy_) return base::utf8_lossy(bytes);
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(bytes);
  for (std::size_t i = 0; i < data.size();) {
    const base::Utf8Char c = base::utf8_char_at(data, i);
    if (c.valid) {
      i += c.length;
      continue;
    }
    if (c.cut_short && i + c.length == data.size()) {
      pending_ = data.substr(i);
      data.resize(i);
      return data;
    }
    lossy_ = true;
    return base::utf8_lossy(data);
  }
  return data;
}

std::string Utf8StreamDecoder::flush() {
  std::string rest = base::utf8_lossy(pending_);
  pending_.clear();
  return rest;
}

bool send_process_response(server::service::MessageSender& outbound,
                           vqz::ProcessResponse response) {
  auto message = std::make_shared<vqz::Message>();
  message->set_process_response(std::move(response));
  return outbound.try_send(server::service::QueuedMessage{steady_clock::now(), std::move(message)});
}

void OutputSink::forward(int stream, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!open_ || text.empty() || stream < 0 || stream > 1) return;
  const std::uint64_t n = text.size();
  const std::uint64_t room = limit_ - std::min(limit_, totals_.sent[stream]);
  std::size_t take = static_cast<std::size_t>(std::min(room, n));
  // A character is never split: the cut moves back to its first byte.
  while (take > 0 && take < n && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
  totals_.produced[stream] += n;
  totals_.sent[stream] += take;
  if (take < n) {
    totals_.sent[stream] = limit_;
    totals_.dropped[stream] += n - take;
  }
  if (take == 0 || !outbound_) return;
  vqz::ProcessResponse response;
  vqz::ProcessOutput& output = response.mut_output();
  output.id = run_id_;
  output.is_stderr = stream == 1;
  const std::string_view part = text.substr(0, take);
  if (part.size() >= kCompressFrom) {
    const auto packed = vqz_common::compress::compress(
        std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    if (!packed.empty() && packed.size() < part.size()) {
      output.data = base::proto::Bytes(std::span<const std::uint8_t>(packed));
      output.compressed = true;
    }
  }
  if (!output.compressed) output.data = base::proto::Bytes(part);
  (void)send_process_response(*outbound_, std::move(response));
}

OutputSink::Totals OutputSink::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  return totals_;
}

std::string default_run_directory() {
  if (const char* home = ::getenv("HOME"); home && is_directory(home)) return home;
  if (auto user = base::platform::user_by_uid(static_cast<std::uint32_t>(::geteuid()))) {
    std::string dir = user->home;
    if (dir == "/root" && ::geteuid() != 0 && !user->name.empty()) dir = "/home/" + user->name;
    if (is_directory(dir)) return dir;
  }
  std::error_code ec;
  if (auto current = std::filesystem::current_path(ec); !ec && is_directory(current.string())) {
    return current.string();
  }
  if (const char* tmp = ::getenv("TMPDIR"); tmp && is_directory(tmp)) return tmp;
  return "/tmp";
}

struct ProcessRuns::Run {
  server::interfaces::ProcessRunOrigin origin;
  vqz::ProcessStart start;
  std::shared_ptr<std::atomic<bool>> cancel;
};

ProcessRuns::ProcessRuns(ProcessView& view, const ActivityLog& names, ProcessRunsDeps deps)
    : view_(view), names_(names), deps_(std::move(deps)) {}

ProcessRuns::~ProcessRuns() {
  std::unique_lock lock(mutex_);
  for (auto& record : records_) record.cancel->store(true);
  idle_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t ProcessRuns::running() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool ProcessRuns::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return threads_ == 0; });
}

void ProcessRuns::process_request(const server::interfaces::ProcessRunOrigin& origin,
                                  const vqz::ProcessRequest& request) {
  if (!origin.outbound) return;
  if (request.has_start()) {
    start(origin, request.start());
  } else if (request.has_cancel()) {
    std::lock_guard lock(mutex_);
    for (auto& record : records_) {
      if (record.conn_id == origin.conn_id && record.run_id == request.cancel()) {
        record.cancel->store(true);
      }
    }
  }
}

void ProcessRuns::end_runs_of(std::int32_t conn_id) {
  std::lock_guard lock(mutex_);
  for (auto& record : records_) {
    if (record.conn_id == conn_id) record.cancel->store(true);
  }
}

void ProcessRuns::start(const server::interfaces::ProcessRunOrigin& origin,
                        const vqz::ProcessStart& start) {
  auto refuse = [&](std::string_view text) {
    send_exited(*origin.outbound, refusal(start.id, text));
  };
  if (auto refused = start_refusal(origin, start)) return refuse(*refused);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    const auto mine = std::count_if(records_.begin(), records_.end(),
                                    [&](const Record& r) { return r.conn_id == origin.conn_id; });
    if (static_cast<std::size_t>(mine) >= kRunsPerConnection) return refuse(kEightRunsText);
    records_.push_back({origin.conn_id, start.id, cancel});
    ++threads_;
  }
  try {
    std::thread([this, r = Run{origin, start, cancel}]() mutable { run(std::move(r)); }).detach();
  } catch (const std::system_error& error) {
    remove_record(origin.conn_id, start.id, cancel);
    refuse(fmt::format("Der Prozess konnte nicht gestartet werden: {}", error.what()));
    std::lock_guard lock(mutex_);
    --threads_;
    idle_.notify_all();
  }
}

void ProcessRuns::remove_record(std::int32_t conn_id, std::uint64_t run_id,
                                const std::shared_ptr<std::atomic<bool>>& cancel) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const Record& r) {
    return r.conn_id == conn_id && r.run_id == run_id && r.cancel == cancel;
  });
}

void ProcessRuns::run(Run r) {
  const vqz::ProcessStart& s = r.start;
  std::string display = s.command;
  if (s.direct) {
    for (const auto& arg : s.args) display += " " + arg;
  }
  const std::uint64_t view_id =
      view_.add_process_view_entry(names_.peer_name(r.origin.conn_id), display, s.cwd);
  const auto started = steady_clock::now();

  std::vector<std::string> argv;
  if (s.direct) {
    argv.push_back(s.command);
    argv.insert(argv.end(), s.args.begin(), s.args.end());
  } else {
    std::string shell = deps_.shell ? deps_.shell() : std::string();
    if (shell.empty()) shell = server::terminal_service::default_shell();
    argv = {std::move(shell), "-c", s.command};
  }
  base::ProcessOptions options;
  options.own_process_group = true;
  options.close_other_descriptors = true;
  if (!s.cwd.empty()) {
    options.working_dir = s.cwd;
  } else {
    std::string dir = deps_.default_dir ? deps_.default_dir() : default_run_directory();
    if (is_directory(dir)) options.working_dir = std::move(dir);
  }

  OutputSink sink(r.origin.outbound, s.id, effective_output_limit(s.max_output_bytes));
  vqz::ProcessExited exited;
  exited.id = s.id;
  std::optional<std::string> start_failure;
  bool timed_out = false;
  std::optional<int> status;
  {
    Readers readers;
    auto child = readers.ready() ? base::spawn_piped_process(argv, options)
                                 : base::Result<base::PipedChild>(base::make_error(
                                       std::string("eventfd: ") + std::strerror(errno)));
    if (!child) {
      start_failure =
          fmt::format("Der Prozess konnte nicht gestartet werden: {}", child.error().message());
    } else {
      readers.start(0, child->out_fd, sink);
      readers.start(1, child->err_fd, sink);
      const pid_t pid = child->pid;
      const auto limit = std::chrono::seconds(effective_time_limit(s.time_limit_seconds));
      bool killed = false;
      for (;;) {
        int raw = 0;
        const pid_t got = ::waitpid(pid, &raw, WNOHANG);
        if (got == pid) {
          status = raw;
          break;
        }
        if (got < 0 && errno != EINTR) {
          log_wait_failure(pid, errno);
          break;
        }
        const bool over_time = steady_clock::now() - started >= limit;
        if (r.cancel->load() || over_time) {
          if (over_time && !r.cancel->load()) timed_out = true;
          // The group first (everything the command started), then the child itself, while it
          // has not been reaped: its pid is still ours.
          if (!killed) ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          killed = true;
        }
        std::this_thread::sleep_for(kWaitStep);
      }
      exited.output_open = !readers.wait_until(steady_clock::now() + deps_.output_grace);
    }
  }
  const OutputSink::Totals totals = sink.close();
  exited.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count());
  remove_record(r.origin.conn_id, s.id, r.cancel);

  if (status && WIFEXITED(*status)) {
    exited.has_exit_code = true;
    exited.exit_code = WEXITSTATUS(*status);
  } else if (status && WIFSIGNALED(*status)) {
    exited.signal = WTERMSIG(*status);
  }
  exited.timed_out = timed_out;
  if (start_failure) {
    exited.error = *start_failure;
  } else if (timed_out) {
    exited.error = fmt::format("Die Zeitgrenze von {} Sekunden hat den Befehl beendet.",
                               effective_time_limit(s.time_limit_seconds));
  } else if (r.cancel->load()) {
    exited.error = std::string(kCancelledText);
  } else if (exited.signal != 0) {
    exited.error = fmt::format("Das Signal {} hat den Befehl beendet.", exited.signal);
  }
  exited.stdout_dropped_bytes = totals.dropped[0];
  exited.stderr_dropped_bytes = totals.dropped[1];

  ProcessViewResult result;
  if (start_failure) {
    result.state = ProcessViewState::kNotStarted;
    result.error = start_failure;
  } else {
    result.state = ProcessViewState::kFinished;
    result.duration_ms = exited.duration_ms;
    result.output_totals = std::pair(totals.produced[0], totals.produced[1]);
    if (!exited.error.empty()) result.error = exited.error;
    result.has_exit_code = exited.has_exit_code;
    result.exit_code = exited.exit_code;
  }
  view_.complete_process_view_entry(view_id, std::move(result));
  send_exited(*r.origin.outbound, std::move(exited));

  std::lock_guard lock(mutex_);
  --threads_;
  idle_.notify_all();
}

}  // namespace libquorvane::internal_relay
