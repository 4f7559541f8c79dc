#include "src/internal_relay/managed_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/version_numbers.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/process_env.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;
namespace cfg = vqz_common::config;

constexpr const char* kLog = "libquorvane::internal_relay::service";
constexpr std::string_view kDeletedSuffix = " (deleted)";
// systemctl's exit status for "the unit is not active" (its other failures exit with 1).
constexpr int kUnitNotActive = 3;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error os_error(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> words(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

bool lexists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A folder root's service runs from or reads as its own: refused when it is a link, belongs to
// someone else or others may write into it.
base::Result<void> check_trusted_folder(const fs::path& folder, uid_t owner) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error(folder.string()));
  const std::string name = "„" + folder.string() + "“";
  if (S_ISLNK(st.st_mode))
    return base::make_error(name + " ist ein Verweis und wird nicht verwendet.");
  if (!S_ISDIR(st.st_mode)) return base::make_error(name + " ist kein Ordner.");
  if (st.st_uid != owner)
    return base::make_error(name + " gehört einem anderen Benutzer und wird nicht verwendet.");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return base::make_error(name +
                            " ist für andere Benutzer beschreibbar und wird nicht verwendet.");
  return {};
}

// `folder` with `mode` (whatever the umask), its missing parents with 0755; an existing one must
// pass check_trusted_folder.
base::Result<void> make_trusted_folder(const fs::path& folder, mode_t mode, uid_t owner) {
  if (!lexists(folder)) {
    std::vector<fs::path> missing;
    for (fs::path p = folder.parent_path(); !p.empty() && !lexists(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(os_error(it->string()));
      ::chmod(it->c_str(), 0755);
    }
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(os_error(folder.string()));
    // Opened without following a link, so the mode lands on the folder made here.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return std::unexpected(os_error(folder.string()));
    if (::fchmod(dir.fd, mode) != 0) return std::unexpected(os_error(folder.string()));
  }
  return check_trusted_folder(folder, owner);
}

// A small file's text, read without following a link; nothing when it is missing.
base::Result<std::optional<std::string>> read_file_nofollow(int dir, const fs::path& path,
                                                            std::size_t cap,
                                                            std::optional<uid_t> owner) {
  const std::string name = "„" + path.string() + "“";
  Fd file(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return base::make_error(name + " ist ein Verweis.");
    return std::unexpected(os_error(path.string()));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error(path.string()));
  if (!S_ISREG(st.st_mode)) return base::make_error(name + " ist keine gewöhnliche Datei.");
  if (owner && st.st_uid != *owner)
    return base::make_error(name + " gehört nicht dem anfragenden Benutzer.");
  if (static_cast<std::uint64_t>(st.st_size) > cap) return base::make_error(name + " ist zu groß.");
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(path.string()));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > cap) return base::make_error(name + " ist zu groß.");
  }
  return std::optional<std::string>(std::move(content));
}

// The folder `name` in `dir`, opened without following a link; -1 when there is none.
base::Result<int> open_folder_nofollow(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return -1;
  const int error = errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return base::make_error("„" + name + "“ ist ein Verweis.");
  errno = error;
  return std::unexpected(os_error(name));
}

// Writes `text` to a new file `name` in the folder `dir` (a stale one is replaced), with `mode`.
base::Result<void> write_new_file(int dir, const std::string& name, std::string_view text,
                                  mode_t mode) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(os_error(name));
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(os_error(name));
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(out.fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(name));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) return std::unexpected(os_error(name));
  return {};
}

// Copies the regular file `source` (a link is not followed) to the new file `target`.
base::Result<void> copy_nofollow(const fs::path& source, const fs::path& target, mode_t mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (in.fd < 0) return std::unexpected(os_error(source.string()));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(os_error(source.string()));
  if (!S_ISREG(st.st_mode)) return base::make_error(source.string() + ": not a regular file");
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error(target.string()));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(os_error(target.string()));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(source.string()));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out.fd, buf + at, static_cast<std::size_t>(n - at));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(target.string()));
      }
      at += w;
    }
  }
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
    return std::unexpected(os_error(target.string()));
  return {};
}

// The whole file replaced at once, readable by everyone (the main window reads it as a user).
base::Result<void> write_public_file(const fs::path& path, std::string_view text) {
  if (auto written = base::write_file_atomic(path, text); !written) return written;
  if (::chmod(path.c_str(), 0644) != 0) return std::unexpected(os_error(path.string()));
  return {};
}

base::Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(from.string()));
  return {};
}

base::Result<void> remove_if_there(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error(path.string()));
  return {};
}

// What one installation changed, for the roll-back.
struct InstallState {
  struct Replaced {
    fs::path target;
    std::optional<fs::path> backup;
  };
  std::vector<Replaced> replaced;
  std::optional<std::string> previous_version;
  bool unit_existed = false;
  bool was_active = false;
  bool family_enabled = false;
  bool family_active = false;
};

std::vector<std::string> unit_words(std::string_view verb, std::string_view unit) {
  return words({verb, unit});
}

bool is_active(const ManagedServiceDeps& deps, std::string_view unit) {
  return deps.service_state(words({"is-active", "--quiet", unit}));
}

// systemctl's own answer whether the managed service runs (0 yes, kUnitNotActive no), or none.
std::optional<int> managed_status(const ManagedServiceDeps& deps) {
  return deps.service_status(words({"is-active", "--quiet", kManagedUnit}));
}

std::string status_text(const std::optional<int>& status) {
  return status ? "systemctl exit status " + std::to_string(*status)
                : std::string("systemctl did not run");
}

// The requesting user's two configuration files into the service configuration folder, which
// the service imports as its own at its first start.
base::Result<void> stage_user_config(const ManagedServiceDeps& deps) {
  if (!deps.pkexec_uid) return {};
  const auto uid = platform::linux::parse_uid_text(*deps.pkexec_uid);
  if (!uid) return {};
  const auto user = deps.user_by_uid(*uid);
  if (!user || user->home.empty())
    return base::make_error("Der anfragende Benutzer wurde nicht gefunden.");
  const fs::path folder_name = deps.config_path("").parent_path().filename();
  if (folder_name.empty()) return base::make_error("Der Konfigurationsordner fehlt.");
  const fs::path& staged = deps.paths.service_config;
  if (auto made = make_trusted_folder(staged, 0700, deps.owner); !made) return made;
  Fd staged_dir(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (staged_dir.fd < 0) return std::unexpected(os_error(staged.string()));
  // Below the home the user database names, no link is followed: the user controls all of it.
  Fd home(::open(user->home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home.fd < 0 && errno != ENOENT) return std::unexpected(os_error(user->home));
  std::optional<Fd> config_dir;
  std::optional<Fd> app_dir;
  if (home.fd >= 0) {
    auto opened = open_folder_nofollow(home.fd, ".config");
    if (!opened) return std::unexpected(opened.error());
    config_dir.emplace(*opened);
  }
  if (config_dir && config_dir->fd >= 0) {
    auto opened = open_folder_nofollow(config_dir->fd, folder_name.string());
    if (!opened) return std::unexpected(opened.error());
    app_dir.emplace(*opened);
  }
  const int source_dir = app_dir ? app_dir->fd : -1;
  for (std::string_view suffix : {"", "2"}) {
    const fs::path name = deps.config_path(suffix).filename();
    if (name.empty()) return base::make_error("Der Konfigurationsname fehlt.");
    if (source_dir < 0) continue;
    auto content = read_file_nofollow(source_dir, name, cfg::kMaxConfigFileSize, *uid);
    if (!content) return std::unexpected(content.error());
    if (!*content) continue;
    if (auto written = write_new_file(staged_dir.fd, name.string(), **content, 0600); !written)
      return written;
  }
  return {};
}

// Steps 8 to 15 of an installation; every failure leaves the roll-back to the caller.
base::Result<void> install_steps(bool upgrade, const fs::path& exe, const ManagedServiceDeps& deps,
                                 InstallState& state) {
  const ManagedServicePaths& paths = deps.paths;
  if (state.was_active) {
    if (auto stopped = deps.systemctl(unit_words("stop", kManagedUnit)); !stopped) return stopped;
  }
  deps.kill_processes(paths.program_file);
  if (auto made = make_trusted_folder(paths.program_folder, 0755, deps.owner); !made) return made;

  std::error_code ec;
  const fs::path exe_dir = fs::canonical(exe.parent_path(), ec);
  if (ec) return base::make_error(exe.parent_path().string() + ": " + ec.message());
  const fs::path target_dir = fs::canonical(paths.program_folder, ec);
  if (ec) return base::make_error(paths.program_folder.string() + ": " + ec.message());
  if (exe_dir != target_dir) {
    struct File {
      fs::path source;
      std::string name;
      mode_t mode;
    };
    const File files[] = {{exe, std::string(kProgramFileName), 0755},
                          {exe_dir / kEngineLibraryName, std::string(kEngineLibraryName), 0644}};
    for (const File& file : files) {
      const fs::path staging = paths.program_folder / ("." + file.name + ".new");
      if (auto copied = copy_nofollow(file.source, staging, file.mode); !copied) {
        LOG_WARN(kLog, "Copying {} failed: {}", file.source.string(), copied.error().message());
        (void)remove_if_there(staging);
        return base::make_error("„" + file.name + "“ konnte nicht kopiert werden.");
      }
      const fs::path target = paths.program_folder / file.name;
      std::optional<fs::path> backup;
      if (lexists(target)) {
        backup = paths.program_folder / ("." + file.name + ".old");
        if (auto moved = rename_file(target, *backup); !moved) return moved;
      }
      state.replaced.push_back({target, backup});
      if (auto moved = rename_file(staging, target); !moved) {
        (void)remove_if_there(staging);
        return moved;
      }
    }
  }

  if (!state.unit_existed) {
    if (auto staged = stage_user_config(deps); !staged) return staged;
    if (auto written = write_public_file(paths.unit_file, managed_unit_text(paths.program_file));
        !written)
      return written;
    if (auto reloaded = deps.systemctl({"daemon-reload"}); !reloaded) return reloaded;
    if (auto enabled = deps.systemctl(unit_words("enable", kManagedUnit)); !enabled) return enabled;
  }
  if (state.family_enabled || state.family_active) {
    if (auto off = deps.systemctl(words({"disable", "--now", kFamilyUnit})); !off) return off;
  }
  if (!upgrade || state.was_active) {
    if (auto started = deps.systemctl(unit_words("start", kManagedUnit)); !started) return started;
    // Only the unit's own answer that it is no longer active ends the watch: a question that
    // got no answer (systemctl not started, or failing to reach systemd on a loaded machine)
    // says nothing about the service, and the next round asks again.
    for (int i = 0; i < 10; ++i) {
      deps.sleep(std::chrono::milliseconds(300));
      const auto status = managed_status(deps);
      if (status == kUnitNotActive)
        return base::make_error("Der Pelvantordienst wurde während des Starts beendet.");
      if (status != 0)
        LOG_WARN(kLog, "The state of {} could not be read during its start ({})", kManagedUnit,
                 status_text(status));
    }
  }
  return write_public_file(paths.version_file, kOwnVersion);
}

// Puts back what install_steps changed; the first failure of its own ends it.
base::Result<void> roll_back(const ManagedServiceDeps& deps, const InstallState& state) {
  const ManagedServicePaths& paths = deps.paths;
  if (is_active(deps, kManagedUnit)) {
    if (auto stopped = deps.systemctl(unit_words("stop", kManagedUnit)); !stopped) return stopped;
  }
  deps.kill_processes(paths.program_file);
  for (auto it = state.replaced.rbegin(); it != state.replaced.rend(); ++it) {
    auto undone = it->backup ? rename_file(*it->backup, it->target) : remove_if_there(it->target);
    if (!undone) return undone;
  }
  if (state.previous_version) {
    if (auto written = write_public_file(paths.version_file, *state.previous_version); !written)
      return written;
  } else if (auto removed = remove_if_there(paths.version_file); !removed) {
    return removed;
  }
  if (!state.unit_existed) {
    std::error_code ec;
    fs::remove_all(paths.service_config, ec);
    if (lexists(paths.unit_file)) {
      (void)deps.systemctl(unit_words("disable", kManagedUnit));
      if (auto removed = remove_if_there(paths.unit_file); !removed) return removed;
      if (auto reloaded = deps.systemctl({"daemon-reload"}); !reloaded) return reloaded;
    }
  }
  if (state.was_active) {
    if (auto started = deps.systemctl(unit_words("start", kManagedUnit)); !started) return started;
  }
  if (state.family_enabled) {
    if (auto on = deps.systemctl(unit_words("enable", kFamilyUnit)); !on) return on;
  }
  if (state.family_active) {
    if (auto on = deps.systemctl(unit_words("start", kFamilyUnit)); !on) return on;
  }
  return {};
}

}  // namespace

ManagedServicePaths::ManagedServicePaths(const fs::path& root)
    : unit_file(root / "etc/systemd/system/pelvantor.service"),
      program_folder(root / "opt/pelvantor"),
      program_file(program_folder / kProgramFileName),
      version_file(program_folder / "installed-version"),
      service_config(program_folder / "service-config") {}

std::string managed_unit_text(const fs::path& program) {
  const std::string p = program.string();
  return "[Unit]\n"
         "Description=Pelvantor\n"
         "Requires=network.target\n"
         "After=systemd-user-sessions.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         p +
         " --service\n"
         // systemd runs this through no shell: pkill's own argument is the quoted pattern.
         "ExecStop=pkill -f \"" +
         p +
         " --(server|tray)\"\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=30\n"
         "User=root\n"
         "LimitNOFILE=100000\n"
         "Environment=\"PULSE_LATENCY_MSEC=60\" \"PIPEWIRE_LATENCY=1024/48000\"\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

base::Result<void> systemctl_checked(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::run_process(argv);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return {};
  return base::make_error("„systemctl " + join(args) +
                          "“ ist fehlgeschlagen. Ursache: " + trimmed(base::utf8_lossy(run->err)));
}

std::vector<pid_t> service_process_ids(const std::vector<base::platform::ProcessRecord>& table,
                                       const fs::path& program) {
  std::vector<pid_t> found;
  for (base::platform::ProcessRecord record : table) {
    // A program replaced by a rename still runs from the old file, which the kernel names so.
    if (record.exe) {
      std::string exe = record.exe->string();
      if (exe.ends_with(kDeletedSuffix))
        record.exe = exe.substr(0, exe.size() - kDeletedSuffix.size());
    } else {
      continue;  // without its executable, a process is not known to be ours
    }
    if (platform::linux::is_program_process(record, program, "--server") ||
        platform::linux::is_program_process(record, program, "--tray"))
      found.push_back(record.pid);
  }
  return found;
}

void kill_service_processes(const fs::path& program) {
  for (pid_t pid : service_process_ids(base::platform::process_snapshot(), program)) {
    if (pid == ::getpid()) continue;
    if (::kill(pid, SIGTERM) == 0) LOG_INFO(kLog, "Ended process {} of {}", pid, program.string());
  }
}

ManagedServiceDeps default_managed_service_deps() {
  ManagedServiceDeps deps;
  deps.owner = 0;
  deps.service_state = [](const std::vector<std::string>& args) {
    return platform::linux::run_systemctl(args);
  };
  deps.service_status = [](const std::vector<std::string>& args) {
    return platform::linux::systemctl_status(args);
  };
  deps.systemctl = [](const std::vector<std::string>& args) { return systemctl_checked(args); };
  deps.kill_processes = [](const fs::path& program) { kill_service_processes(program); };
  deps.executable = [] { return base::platform::own_executable_canonical(); };
  if (const char* uid = std::getenv("PKEXEC_UID")) deps.pkexec_uid = uid;
  deps.user_by_uid = [](std::uint32_t uid) { return base::platform::user_by_uid(uid); };
  deps.config_path = [](std::string_view suffix) { return cfg::config_path(suffix); };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return deps;
}

base::Result<void> install_managed_service(bool replace, bool upgrade,
                                           const ManagedServiceDeps& deps) {
  const ManagedServicePaths& paths = deps.paths;
  InstallState state;
  if (!upgrade) {
    state.family_enabled = deps.service_state(words({"is-enabled", "--quiet", kFamilyUnit}));
    state.family_active = is_active(deps, kFamilyUnit);
  }
  if ((state.family_enabled || state.family_active) && !replace)
    return base::make_error(
        "Der vorhandene Quorvane-Dienst wurde nicht ersetzt. Bestätigen Sie den Austausch im "
        "Dialog.");
  state.unit_existed = lexists(paths.unit_file);
  if (!state.unit_existed && upgrade)
    return base::make_error("Der Pelvantordienst ist nicht mehr installiert.");
  // Whether the installed service runs decides whether it is stopped for the swap and started
  // again, on success and on a roll-back alike, so a question that got no answer (systemctl not
  // started, or failing to reach systemd on a loaded machine) is no "not active": read so, an
  // update would leave the earlier program running under the new files and call that success,
  // and a roll-back would stop the running service for good. Nothing is changed yet; the
  // operation can simply be asked for again. Without a unit file the service cannot run.
  const auto status = managed_status(deps);
  if (state.unit_existed && status != 0 && status != kUnitNotActive) {
    LOG_WARN(kLog, "The state of {} could not be read before the installation ({})", kManagedUnit,
             status_text(status));
    return base::make_error("Der Zustand des Pelvantordienstes konnte nicht abgefragt werden.");
  }
  state.was_active = status == 0;
  const auto exe = deps.executable();
  if (!exe || exe->parent_path().empty()) return base::make_error("Der Programmordner fehlt.");
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(exe->parent_path() / kEngineLibraryName, ec)))
    return base::make_error("Die Sciter-Laufzeit „" + std::string(kEngineLibraryName) +
                            "“ fehlt neben der Programmdatei.");
  if (auto dir =
          ::open(paths.program_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      dir >= 0) {
    Fd folder(dir);
    auto previous = read_file_nofollow(folder.fd, "installed-version", 4096, std::nullopt);
    if (previous) state.previous_version = *previous;
  }

  auto done = install_steps(upgrade, *exe, deps, state);
  if (done) {
    for (const auto& entry : state.replaced)
      if (entry.backup) (void)remove_if_there(*entry.backup);
    LOG_INFO(kLog, "Installed {} (replace {}, upgrade {})", kManagedUnit, replace, upgrade);
    return {};
  }
  LOG_WARN(kLog, "Installing {} failed, rolling back: {}", kManagedUnit, done.error().message());
  if (auto restored = roll_back(deps, state); !restored)
    return base::make_error(done.error().message() +
                            " Die vorherige Dienstversion konnte nicht vollständig "
                            "wiederhergestellt werden. Ursache: " +
                            restored.error().message());
  return done;
}

base::Result<void> uninstall_managed_service(const ManagedServiceDeps& deps) {
  const ManagedServicePaths& paths = deps.paths;
  if (!lexists(paths.unit_file)) return {};
  if (auto off = deps.systemctl(words({"disable", "--now", kManagedUnit})); !off) return off;
  deps.kill_processes(paths.program_file);
  if (auto removed = remove_if_there(paths.unit_file); !removed) return removed;
  return deps.systemctl({"daemon-reload"});
}

}  // namespace libquorvane::internal_relay
