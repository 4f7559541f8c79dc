#include "src/ipc/ipc_auth.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/text_split.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAuthTarget = "libquorvane::ipc::ipc_auth";

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

vqz_common::runtime::RateLimitGate& rejection_limiter() {
  static vqz_common::runtime::RateLimitGate gate{std::chrono::seconds(5)};
  return gate;
}

vqz_common::runtime::RateLimitGate& user_rejection_limiter() {
  static vqz_common::runtime::RateLimitGate gate{std::chrono::seconds(5)};
  return gate;
}

std::string repeats_suffix(std::uint64_t repeats) {
  return repeats >= 2 ? fmt::format(" (x{})", repeats) : std::string();
}

}  // namespace

base::Result<PeerCredentials> read_peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::make_error(std::strerror(errno), base::ErrorKind::kIo);
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// A loginctl question that failed is not asked again for a while: where no login manager runs
// (or the seat has no session) every look-up would otherwise start a process that fails,
// several times per incoming connection. Answers are never kept.
class QuietFailuresRunner final : public base::platform::linux::CommandRunner {
 public:
  static constexpr std::chrono::seconds kQuiet{2};
  static constexpr std::size_t kMaxQuestions = 64;

  explicit QuietFailuresRunner(base::platform::linux::CommandRunner& inner) : inner_(inner) {}

  base::Result<base::platform::linux::CommandOutput> run(
      const std::string& program, const std::vector<std::string>& args) override {
    std::string question = program + '\0';
    for (const std::string& arg : args) question += arg + '\0';
    if (recently_failed(question))
      return base::make_error("loginctl failed a moment ago", base::ErrorKind::kGeneric);
    auto done = inner_.run(program, args);
    if (!done || done->status != 0) {
      failed(question);
      if (done) return base::make_error("loginctl failed", base::ErrorKind::kGeneric);
    }
    return done;
  }

 private:
  bool recently_failed(const std::string& question) {
    std::lock_guard lock(mutex_);
    auto it = failed_at_.find(question);
    if (it == failed_at_.end()) return false;
    if (std::chrono::steady_clock::now() - it->second < kQuiet) return true;
    failed_at_.erase(it);
    return false;
  }
  void failed(const std::string& question) {
    std::lock_guard lock(mutex_);
    if (failed_at_.size() >= kMaxQuestions) failed_at_.clear();
    failed_at_[question] = std::chrono::steady_clock::now();
  }

  base::platform::linux::CommandRunner& inner_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> failed_at_;
};

class LoginctlDesktopSessionSource::Readers {
 public:
  Readers(base::platform::linux::CommandRunner& runner,
          base::platform::linux::EnvironmentLookup env)
      : quiet(runner), sessions(quiet, std::move(env)) {}

  std::vector<std::string> seat0(const std::vector<int>& columns, bool ignore_greeter_on_wayland) {
    std::vector<std::size_t> positions;
    for (int column : columns)
      positions.push_back(column < 0 ? std::numeric_limits<std::size_t>::max()
                                     : static_cast<std::size_t>(column));
    return sessions.get_seat0_session_values(positions, ignore_greeter_on_wayland);
  }

  QuietFailuresRunner quiet;
  base::platform::linux::LoginSessions sessions;
};

LoginctlDesktopSessionSource::LoginctlDesktopSessionSource()
    : LoginctlDesktopSessionSource(base::platform::linux::system_command_runner()) {}

LoginctlDesktopSessionSource::LoginctlDesktopSessionSource(
    base::platform::linux::CommandRunner& runner, base::platform::linux::EnvironmentLookup env)
    : readers_(std::make_unique<Readers>(runner, std::move(env))) {}

LoginctlDesktopSessionSource::~LoginctlDesktopSessionSource() = default;

std::optional<std::string> LoginctlDesktopSessionSource::cached_active_uid() {
  return std::nullopt;
}

std::vector<std::string> LoginctlDesktopSessionSource::seat0_values(
    const std::vector<int>& columns) {
  return readers_->seat0(columns, true);
}

std::vector<std::string> LoginctlDesktopSessionSource::seat0_values_with_greeter(
    const std::vector<int>& columns) {
  return readers_->seat0(columns, false);
}

std::string LoginctlDesktopSessionSource::session_property(const std::string& session,
                                                           const std::string& property) {
  auto done = readers_->sessions.run_loginctl({"show-session", "-p", property, session});
  if (!done) return {};
  std::string_view value = trim(done->out);
  if (value.starts_with(property + "=")) value.remove_prefix(property.size() + 1);
  return base::utf8_lossy(value);
}

std::string seat_record_active_uid(std::string_view record) {
  for (const std::string& line : base::split(record, "\n")) {
    if (line.starts_with("ACTIVE_UID="))
      return std::string(trim(std::string_view(line).substr(11)));
  }
  return {};
}

// The active uid of logind's seat record, kept with the identity of the file it came from.
class SystemDesktopSessionSource::SeatRecordCache {
 public:
  explicit SeatRecordCache(std::filesystem::path path) : path_(std::move(path)) {}

  // The active uid text; std::nullopt when the record cannot be opened or read (no logind).
  std::optional<std::string> active_uid() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const Identity now{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    std::lock_guard lock(mutex_);
    if (cached_ && identity_ == now) return cached_;
    const auto body = base::read_file(path_);
    if (!body) return std::nullopt;
    identity_ = now;
    cached_ = seat_record_active_uid(*body);
    return cached_;
  }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    time_t sec = 0;
    long nsec = 0;
    off_t size = 0;
    bool operator==(const Identity&) const = default;
  };
  const std::filesystem::path path_;
  std::mutex mutex_;
  Identity identity_;
  std::optional<std::string> cached_;
};

SystemDesktopSessionSource::SystemDesktopSessionSource(std::filesystem::path seat_record)
    : cache_(std::make_unique<SeatRecordCache>(std::move(seat_record))) {}

SystemDesktopSessionSource::SystemDesktopSessionSource(std::filesystem::path seat_record,
                                                       base::platform::linux::CommandRunner& runner,
                                                       base::platform::linux::EnvironmentLookup env)
    : LoginctlDesktopSessionSource(runner, std::move(env)),
      cache_(std::make_unique<SeatRecordCache>(std::move(seat_record))) {}

SystemDesktopSessionSource::~SystemDesktopSessionSource() = default;

std::optional<std::string> SystemDesktopSessionSource::cached_active_uid() {
  return cache_->active_uid();
}

std::optional<std::uint32_t> parse_uid_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, err] = std::from_chars(text.data(), end, value);
  if (err != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> DesktopSessionSource::active_user_uid() {
  std::optional<std::string> text = cached_active_uid();
  if (!text) {
    auto values = seat0_values({1});
    text = values.empty() ? std::string() : values.front();
  }
  const std::string raw = text.value_or("");
  const std::string_view trimmed = trim(raw);
  if (trimmed.empty()) {
    LOG_DEBUG(kAuthTarget, "Failed to resolve active user uid on linux: active uid is empty");
    return std::nullopt;
  }
  // A sign is allowed once and only as "+"; "+" alone and "-..." fail below.
  auto uid = parse_uid_text(trimmed);
  if (!uid) {
    LOG_WARN(kAuthTarget, "Failed to parse active user uid on linux: '{}'", trimmed);
  }
  return uid;
}

bool DesktopSessionSource::is_login_screen_wayland() {
  auto values = seat0_values_with_greeter({0, 2});
  if (values.size() < 2) return false;
  if (values[1] != "gdm" && values[1] != "sddm") return false;
  return session_property(values[0], "Type") == "wayland";
}

std::string optional_debug(std::optional<long long> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string uinput_peer_pid_error(std::string_view postfix) {
  return fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix);
}

base::Result<void> check_peer_executable(pid_t pid, std::string_view postfix) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) {
    return base::make_error(
        fmt::format("Failed to read peer executable link '{}': {}", link, ec.message()),
        base::ErrorKind::kPermission);
  }
  const fs::path peer = fs::canonical(target, ec);
  if (ec) {
    return base::make_error(fmt::format("Failed to canonicalize peer executable path '{}': {}",
                                        target.string(), ec.message()),
                            base::ErrorKind::kPermission);
  }
  const auto self = base::platform::own_executable();
  if (!self) {
    return base::make_error(
        fmt::format("Failed to resolve current executable path: {}", self.error().message()));
  }
  const fs::path current = fs::canonical(*self, ec);
  if (ec) {
    return base::make_error(fmt::format("Failed to canonicalize current executable path '{}': {}",
                                        self->string(), ec.message()));
  }
  if (peer != current) {
    return base::make_error(
        fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, "
                    "peer_exe='{}', current_exe='{}'",
                    postfix, pid, peer.string(), current.string()),
        base::ErrorKind::kPermission);
  }
  return {};
}

bool ipc_authorize_peer(std::string_view postfix, int fd, DesktopSessionSource& desktop) {
  return ipc_authorize_credentials(postfix, read_peer_credentials(fd), desktop);
}

bool ipc_authorize_credentials(std::string_view postfix,
                               const base::Result<PeerCredentials>& credentials,
                               DesktopSessionSource& desktop) {
  // One read serves both rules, so the uid and the pid belong to the same connection.
  std::optional<pid_t> pid;
  if (credentials && credentials->pid > 0) pid = credentials->pid;
  std::optional<long long> peer_uid;
  if (credentials) peer_uid = credentials->uid;
  // Root passes without the look-up, which may have to run a command.
  std::optional<std::uint32_t> active;
  if (peer_uid && *peer_uid != 0) active = desktop.active_user_uid();
  const bool uid_ok = peer_uid && (*peer_uid == 0 || (active && *active == *peer_uid));
  if (!uid_ok) {
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(rejection_limiter());
        opened) {
      LOG_WARN(kAuthTarget,
               "Rejected unauthorized connection on protected service-scoped IPC channel: "
               "postfix={}, peer_uid={}, active_uid={}{}",
               postfix, optional_debug(peer_uid),
               optional_debug(active ? std::optional<long long>(*active) : std::nullopt),
               repeats_suffix(repeats));
    }
    return false;
  }
  base::Result<void> exe =
      pid ? check_peer_executable(*pid, postfix)
          : base::Result<void>(base::make_error(uinput_peer_pid_error(postfix)));
  if (!exe) {
    LOG_WARN(kAuthTarget,
             "Rejected unauthorized connection on protected service-scoped IPC channel due to "
             "executable mismatch: postfix={}, peer_pid={}, err={}",
             postfix, optional_debug(pid ? std::optional<long long>(*pid) : std::nullopt),
             exe.error().message());
    return false;
  }
  return true;
}

bool ipc_peer_same_user_or_root(std::string_view postfix, int fd) {
  const auto cred = read_peer_credentials(fd);
  const uid_t self = ::geteuid();
  if (cred && (cred->uid == 0 || cred->uid == self)) return true;
  if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(user_rejection_limiter());
      opened) {
    LOG_WARN(kAuthTarget,
             "Rejected connection from another user on ipc channel: postfix={}, peer_uid={}, "
             "expected_uid={}{}",
             postfix, optional_debug(cred ? std::optional<long long>(cred->uid) : std::nullopt),
             self, repeats_suffix(repeats));
  }
  return false;
}

}  // namespace libquorvane::ipc
