#include "src/internal_relay/service_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/portal_setup.h"
#include "src/internal_relay/program_files.h"
#include "src/internal_relay/version_numbers.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceLog = "libquorvane::internal_relay::service";
constexpr const char* kRelayLog = "libquorvane::internal_relay";
constexpr const char* kInstalledVersionFile = "installed-version";
// More than any version text; a bigger file is no version.
constexpr std::size_t kInstalledVersionLimit = 4096;

std::string os_error_text(int error) { return std::system_category().message(error); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's error (0 when fine).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

base::Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::make_error(os_error_text(errno));
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

fs::path temp_root_of(const ServiceOperationDeps& deps) {
  if (!deps.temp_root.empty()) return deps.temp_root;
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : root;
}

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The installed-version file's text; none when it cannot be read, is too big or is no UTF-8.
std::optional<std::string> read_installed_version(const fs::path& file) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > kInstalledVersionLimit) return std::nullopt;
  }
  if (!base::utf8_valid(text)) return std::nullopt;
  return text;
}

// Why `path` may not be started from (none when it may): it must be of the kind asked, no link,
// owned by `owner` and writable by nobody else.
std::optional<std::string> foreign_or_writable(const fs::path& path, bool folder, uid_t owner) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return os_error_text(errno);
  const bool kind = folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!kind || info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "„" + path.string() +
           "“ wird nicht gestartet: es gehört nicht dem Administrator oder andere dürfen es "
           "verändern.";
  return std::nullopt;
}

}  // namespace

base::Result<void> copy_into_folder(const fs::path& from, int dir_fd, const char* name,
                                    mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return base::make_error(os_error_text(errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return base::make_error(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return base::make_error("Das ist keine gewöhnliche Datei.");
  Fd out(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return base::make_error(os_error_text(errno));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::make_error(os_error_text(errno));
    }
    if (got == 0) break;
    if (auto put = write_all(out.get(), buf, static_cast<std::size_t>(got)); !put) return put;
  }
  if (const int error = out.close(); error != 0) return base::make_error(os_error_text(error));
  return {};
}

std::string_view service_operation_name(ServiceOperation operation) {
  switch (operation) {
    case ServiceOperation::kInstall:
      return "install";
    case ServiceOperation::kReplace:
      return "replace";
    case ServiceOperation::kUpdate:
      return "update";
    case ServiceOperation::kUninstall:
      return "uninstall";
  }
  return "";
}

std::optional<ServiceOperation> service_operation_of(int number) {
  if (number < 0 || number > 3) return std::nullopt;
  return static_cast<ServiceOperation>(number);
}

ServiceOperationDeps default_service_operation_deps() {
  ServiceOperationDeps deps;
  deps.run_systemctl = [](const std::vector<std::string>& args) {
    return platform::linux::run_systemctl(args);
  };
  deps.executable = []() -> base::Result<fs::path> {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::make_error(ec.message());
    return self;
  };
  deps.appimage = []() -> std::optional<std::string> {
    const char* value = std::getenv("APPIMAGE");
    if (!value || !base::utf8_valid(value)) return std::nullopt;
    return std::string(value);
  };
  deps.start_detached = [](const std::vector<std::string>& argv) -> base::Result<void> {
    auto pid = base::spawn_process(argv, {}, true);
    if (!pid) return std::unexpected(pid.error());
    return {};
  };
  // Other threads still run: flush and leave without the destructors they would race.
  deps.end_process = [](int status) { base::end_process_now(status); };
  return deps;
}

base::Result<HelperProgram> prepare_helper_program(const ServiceOperationDeps& deps) {
  auto executable = deps.executable();
  if (!executable) return std::unexpected(executable.error());
  if (!deps.appimage()) return HelperProgram{*executable, std::nullopt};

  const fs::path source = executable->parent_path();
  if (source.empty()) return base::make_error("Der Programmordner fehlt.");
  // A fresh name each time: nobody can have made or linked it beforehand.
  std::string name = (temp_root_of(deps) / "pelvantor-service-XXXXXX").string();
  if (!::mkdtemp(name.data())) return base::make_error(os_error_text(errno));
  const fs::path folder = name;
  const auto give_up = [&folder](const char* file, const std::string& cause) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return base::make_error(
        std::string("„") + file +
        "“ konnte nicht für den Dienstvorgang kopiert werden. Ursache: " + cause);
  };
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return give_up(kProgramFileName, os_error_text(errno));
  const std::pair<const char*, mode_t> files[] = {{kProgramFileName, 0700},
                                                  {kEngineLibraryName, 0600}};
  for (const auto& [file, mode] : files) {
    if (auto copied = copy_into_folder(source / file, dir.get(), file, mode); !copied)
      return give_up(file, copied.error().message());
  }
  return HelperProgram{folder / kProgramFileName, folder};
}

base::Result<void> run_privileged_helper(const ServiceOperationDeps& deps, const fs::path& program,
                                         ServiceOperation operation) {
  auto run = run_through_pkexec(
      deps.pkexec, program,
      "--internal-service-operation=" + std::string(service_operation_name(operation)));
  if (!run) return std::unexpected(run.error());
  const HelperRunTexts texts{"Der Dienstvorgang hat keine Bestätigung hinterlegt. ",
                             "Der Dienstvorgang ist fehlgeschlagen."};
  if (auto read = read_helper_run(*run, texts); !read) return std::unexpected(read.error());
  return {};
}

std::string service_operation_thread(const ServiceOperationDeps& deps, ServiceOperation operation) {
  if (deps.exit_on_ipc_close) deps.exit_on_ipc_close->store(false);
  base::Result<void> outcome;
  auto helper = prepare_helper_program(deps);
  if (!helper) {
    outcome = std::unexpected(helper.error());
  } else {
    outcome = run_privileged_helper(deps, helper->program, operation);
    if (helper->temporary_folder) {
      std::error_code ec;
      fs::remove_all(*helper->temporary_folder, ec);
      if (ec)
        LOG_WARN(kServiceLog, "Failed to remove {}: {}", helper->temporary_folder->string(),
                 ec.message());
    }
  }
  if (outcome) return "ready";
  if (deps.exit_on_ipc_close) deps.exit_on_ipc_close->store(true);
  return std::string(kServiceFailurePrefix) + outcome.error().message();
}

std::string get_internal_service_state(const ServiceOperationDeps& deps) {
  if (!deps.run_systemctl({"--version"})) return std::string(kNoSystemdState);
  // Both are asked: a classic service that is enabled but stopped counts as well.
  const bool enabled = deps.run_systemctl({"is-enabled", "--quiet", "quorvane.service"});
  const bool active = deps.run_systemctl({"is-active", "--quiet", "quorvane.service"});
  if (enabled || active) return "classic";
  return metadata_readable(deps.unit_file) ? "installed" : "none";
}

bool needs_internal_service_upgrade(const ServiceOperationDeps& deps) {
  if (!metadata_readable(deps.unit_file)) return false;
  const std::string text =
      read_installed_version(deps.program_folder / kInstalledVersionFile).value_or("0.0.0");
  const auto own = parse_version_numbers(kOwnVersion);
  const auto installed = parse_version_numbers(text);
  if (!own || !installed) return false;
  return version_less(*installed, *own);
}

bool is_internal_service_installed(const ServiceOperationDeps& deps) {
  return metadata_readable(deps.unit_file);
}

void end_internal_sessions(const ServiceOperationDeps& deps) {
  if (!deps.send_server_option) return;
  if (auto sent = deps.send_server_option("internal-end-sessions", ""); !sent)
    LOG_ERROR(kRelayLog, "Failed to end remote sessions: {}", sent.error().message());
}

std::string copy_internal_to_desktop() {
  return "Diese Funktion gibt es nur in der internen Windows-Fassung.";
}

std::string restart_from_program_folder(const ServiceOperationDeps& deps) {
  const fs::path program = deps.program_folder / kProgramFileName;
  // Whoever could write the folder or the program could make this process run anything.
  if (auto refused = foreign_or_writable(deps.program_folder, true, deps.program_owner))
    return *refused;
  if (auto refused = foreign_or_writable(program, false, deps.program_owner)) return *refused;
  std::vector<std::string> argv{program.string()};
  if (deps.run_systemctl({"is-active", "--quiet", "pelvantor.service"}))
    argv.emplace_back("--no-server");
  argv.push_back("--internal-replace=" + std::to_string(::getpid()));
  if (auto started = deps.start_detached(argv); !started) return started.error().message();
  deps.end_process(0);
  return "";
}

ServiceOperations::ServiceOperations(ServiceOperationDeps deps)
    : deps_(std::make_shared<const ServiceOperationDeps>(std::move(deps))) {}

void ServiceOperations::run_internal_service_operation(ServiceOperation operation) {
  job_.start([deps = deps_, operation] { return service_operation_thread(*deps, operation); });
}

std::string ServiceOperations::service_result() const { return job_.result(); }

}  // namespace libquorvane::internal_relay
