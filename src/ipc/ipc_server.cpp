#include "src/ipc/ipc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFsTarget = "libquorvane::ipc::ipc_fs";
constexpr const char* kIpcTarget = "libquorvane::ipc";

base::ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return base::ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return base::ErrorKind::kPermission;
    case EINVAL:
      return base::ErrorKind::kInvalidData;
    default:
      return base::ErrorKind::kIo;
  }
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_dir_nofollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// Our own policy on top of the stale clean-up: a leftover entry under the socket's name that is
// not a socket of this user is never removed or replaced silently.
base::Result<void> check_own_socket_entry(int dir_fd, const std::string& parent,
                                          const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::make_error(
        fmt::format("refusing preexisting ipc entry that is not our socket: parent={}, entry={}, "
                    "owner={}",
                    parent, name, st.st_uid),
        base::ErrorKind::kPermission);
  }
  return {};
}

}  // namespace

base::Result<SecuredDir> secure_ipc_dir(std::string_view postfix, const std::string& parent) {
  const bool service = vqz_common::config::is_service_postfix(postfix);
  const mode_t mode = service ? 0711 : 0700;
  const uid_t euid = ::geteuid();
  SecuredDir result;

  int raw = open_dir_nofollow(parent);
  if (raw < 0 && errno == ENOENT) {
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) {
      const int err = errno;
      return base::make_error(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, "
                                          "err={}",
                                          postfix, parent, errno_text(err)),
                              errno_kind(err));
    }
    raw = open_dir_nofollow(parent);
  }
  if (raw < 0) {
    const int err = errno;
    return base::make_error(fmt::format("failed to open ipc parent dir (no-follow): postfix={}, "
                                        "parent={}, err={}",
                                        postfix, parent, errno_text(err)),
                            errno_kind(err));
  }
  Fd dir(raw);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    const int err = errno;
    return base::make_error(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, "
                                        "err={}",
                                        postfix, parent, errno_text(err)),
                            errno_kind(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::make_error(
        fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent),
        base::ErrorKind::kPermission);
  }
  if (euid == 0 && st.st_uid != 0 && service) {
    if (::fchown(dir.get(), 0, static_cast<gid_t>(-1)) == 0) {
      ::fstat(dir.get(), &st);
      result.repaired = true;
    } else {
      const int err = errno;
      LOG_WARN(kFsTarget,
               "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, "
               "err={}",
               parent, postfix, euid, -1, errno_text(err));
    }
  }
  if (st.st_uid != euid) {
    return std::unexpected(unsafe_ipc_dir_error(postfix, euid, st.st_uid, parent));
  }
  if ((st.st_mode & 07777) != mode) {
    if (::fchmod(dir.get(), mode) != 0) {
      const int err = errno;
      return base::make_error(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, "
                                          "err={}",
                                          postfix, parent, errno_text(err)),
                              errno_kind(err));
    }
    result.repaired = true;
  }
  return result;
}

base::Result<void> remove_dir_entry_at(int dir_fd, std::string_view parent, std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return base::make_error(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, "
                                        "entry={}",
                                        parent, name),
                            base::ErrorKind::kInvalidData);
  }
  if (name.find('\0') != std::string_view::npos) {
    return base::make_error(fmt::format("invalid ipc parent entry name (contains NUL): parent={}, "
                                        "entry={}",
                                        parent, std::string(name).c_str()),
                            base::ErrorKind::kInvalidData);
  }
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return base::make_error(fmt::format("failed to stat preexisting ipc parent dir entry by fd: "
                                        "parent={}, entry={}, err={}",
                                        parent, name, errno_text(err)),
                            errno_kind(err));
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_fd, entry.c_str(), flags) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return base::make_error(fmt::format("failed to remove preexisting ipc parent dir entry by fd: "
                                        "parent={}, entry={}, err={}",
                                        parent, name, errno_text(err)),
                            errno_kind(err));
  }
  return {};
}

std::optional<pid_t> read_pid_file(const std::string& pid_path) {
  Fd fd(::open(pid_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t pid = 0;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || err != std::errc() || ptr != text.data() + text.size() || pid == 0 ||
      pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

base::Result<void> write_pid_file(const std::string& pid_path) {
  if (pid_path.find('\0') != std::string::npos) {
    return base::make_error(
        fmt::format("invalid pid file path '{}': {}", pid_path.c_str(), "path contains a NUL byte"),
        base::ErrorKind::kInvalidData);
  }
  Fd fd(::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    return base::make_error(
        fmt::format("failed to open pid file with no-follow '{}': {}", pid_path, errno_text(err)),
        errno_kind(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return base::make_error(
        fmt::format("failed to stat pid file '{}': {}", pid_path, errno_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::make_error(fmt::format("pid file path is not a regular file: '{}'", pid_path),
                            base::ErrorKind::kPermission);
  }
  if (st.st_uid != ::geteuid()) {
    return base::make_error(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'",
                                        ::geteuid(), st.st_uid, pid_path),
                            base::ErrorKind::kPermission);
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    return base::make_error(
        fmt::format("failed to chmod pid file '{}': {}", pid_path, errno_text(errno)));
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return base::make_error(
        fmt::format("failed to truncate pid file '{}': {}", pid_path, errno_text(errno)));
  }
  const std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error(
          fmt::format("failed to write pid file '{}': {}", pid_path, errno_text(errno)));
    }
    if (n == 0) {
      return base::make_error(
          fmt::format("failed to write pid file '{}': write returned 0 bytes", pid_path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

asio::awaitable<base::Result<IpcListener>> start_listener(std::string postfix) {
  const std::string path = vqz_common::config::ipc_path(postfix);
  const std::string parent = parent_of(path);
  if (parent.empty()) {
    co_return base::make_error(fmt::format("invalid ipc path: {}", path),
                               base::ErrorKind::kInvalidData);
  }
  auto secured = secure_ipc_dir(postfix, parent);
  if (!secured) co_return std::unexpected(secured.error());

  const std::string pid_path = ipc_pid_path(path);
  // A pid file naming a live process of our name gets the first probe; any other case (no
  // pid, a dead or foreign process, a failed first probe) is decided by the probe after it.
  bool alive = false;
  if (auto pid = read_pid_file(pid_path)) {
    auto old = base::platform::read_process(*pid);
    auto self = base::platform::read_process(::getpid());
    if (old && self && old->name == self->name) alive = co_await ipc_endpoint_alive(postfix);
  }
  if (!alive) alive = co_await ipc_endpoint_alive(postfix);

  const std::string socket_name = fs::path(path).filename().string();
  // Root's service folder takes entries from root alone once it is root's; anything else under
  // a channel's names was left by whoever owned the folder before one of root's channels took
  // it over, and that need not have been this channel: such names are cleared for every
  // service channel root starts, not only for the one that repaired the folder.
  const bool scrub =
      secured->repaired || (::geteuid() == 0 && vqz_common::config::is_service_postfix(postfix));
  if (!alive) {
    int raw = open_dir_nofollow(parent);
    if (raw < 0 && errno != ENOENT) {
      LOG_DEBUG(kFsTarget,
                "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                postfix,
                fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): "
                            "path={}, parent={}, err={}",
                            path, parent, errno_text(errno)));
    } else if (raw >= 0) {
      Fd dir(raw);
      auto own =
          scrub ? base::Result<void>{} : check_own_socket_entry(dir.get(), parent, socket_name);
      if (!own) {
        LOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, path,
                  own.error().message());
        co_return std::unexpected(own.error());
      }
      if (auto removed = remove_dir_entry_at(dir.get(), parent, socket_name); !removed) {
        LOG_DEBUG(kFsTarget,
                  "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                  postfix, removed.error().message());
      }
    }
    if (scrub) {
      Fd dir(open_dir_nofollow(parent));
      if (!dir) {
        const int err = errno;
        co_return base::make_error(fmt::format("failed to open ipc parent dir for scrub "
                                               "(no-follow): postfix={}, parent={}, err={}",
                                               postfix, parent, errno_text(err)),
                                   errno_kind(err));
      }
      for (const std::string& name :
           {fmt::format("ipc{}", postfix), fmt::format("ipc{}.pid", postfix)}) {
        if (auto removed = remove_dir_entry_at(dir.get(), parent, name); !removed) {
          co_return std::unexpected(removed.error());
        }
      }
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto fail = [&](int err) -> base::Error {
    base::Error e(errno_text(err), err == EADDRINUSE ? base::ErrorKind::kIo : errno_kind(err));
    LOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, path,
              e.message());
    return e;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fits_socket_address(path)) co_return std::unexpected(fail(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) co_return std::unexpected(fail(errno));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    co_return std::unexpected(fail(errno));
  }
  if (::listen(sock.get(), 1024) != 0) co_return std::unexpected(fail(errno));
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // A plain dup would drop close-on-exec: every program this process starts would hold the
  // listener, and the endpoint would take connections nobody accepts once this process is gone.
  acceptor.assign(asio::local::stream_protocol(), ::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0), ec);
  if (ec) co_return std::unexpected(fail(ec.value()));

  if (postfix == "_service") {
    LOG_INFO(kIpcTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    LOG_INFO(kIpcTarget, "Started ipc{} server at path: {}", postfix, path);
  }
  const mode_t socket_mode = vqz_common::config::is_service_postfix(postfix) ? 0666 : 0600;
  if (::chmod(path.c_str(), socket_mode) != 0) {
    const int err = errno;
    LOG_ERROR(kIpcTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path,
              errno_text(err));
    ::unlink(path.c_str());
    co_return base::make_error(errno_text(err), errno_kind(err));
  }
  if (auto written = write_pid_file(pid_path); !written) {
    LOG_WARN(kFsTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
             pid_path, written.error().message());
  }
  co_return IpcListener{std::move(acceptor), std::move(postfix), path};
}

}  // namespace

asio::awaitable<base::Result<IpcListener>> ipc_server_start(std::string postfix) {
  // A runtime that has made none of its own descriptors yet makes them for the first socket
  // here, and throws when none is free: that is this start's failure, not its caller's throw.
  try {
    co_return co_await start_listener(postfix);
  } catch (const boost::system::system_error& e) {
    LOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix,
              vqz_common::config::ipc_path(postfix), e.what());
    co_return base::make_error(e.what(), errno_kind(e.code().value()));
  }
}

asio::awaitable<base::Result<UnixSocket>> ipc_listener_accept(IpcListener& listener) {
  for (;;) {
    UnixSocket socket(listener.acceptor.get_executor());
    boost::system::error_code ec;
    co_await listener.acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.non_blocking(true, ec);
    if (!vqz_common::config::is_service_postfix(listener.postfix) &&
        !ipc_peer_same_user_or_root(listener.postfix, socket.native_handle())) {
      continue;
    }
    co_return socket;
  }
}

}  // namespace libquorvane::ipc

namespace libquorvane::ipc {

asio::awaitable<bool> ipc_endpoint_alive(std::string postfix) {
  auto connection = co_await ipc_connect(kDefaultTimeoutMs, postfix);
  if (!connection) co_return false;
  if (postfix != "_service") co_return true;
  co_return co_await probe_service_endpoint(*connection);
}

}  // namespace libquorvane::ipc
