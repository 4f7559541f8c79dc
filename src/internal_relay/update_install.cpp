#include "src/internal_relay/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/program_files.h"
#include "src/internal_relay/update_download.h"

namespace libquorvane::internal_relay {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "libquorvane::internal_relay::update";
constexpr const char* kRestartTarget = "libquorvane::internal_relay::update_linux";
constexpr std::string_view kIncompleteArchive =
    "Das heruntergeladene Archiv enthält die Pelvantor nicht vollständig.";
constexpr std::string_view kReplacing = "Die neue Version wird eingesetzt …";

std::string os_error_text(int error) { return std::system_category().message(error); }

// Removes a file (not following a link); a failure is ignored, as the callers only tidy up.
void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::string cannot_create_in(const fs::path& folder, std::string_view cause) {
  return fmt::format("Im Ordner „{}“ darf keine Datei angelegt werden. Ursache: {}",
                     folder.string(), cause);
}

// A regular file of its own: no link, no second name.
bool single_regular_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Waits for a child started without capture; its exit code, or none when a signal ended it.
base::Result<std::optional<int>> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::make_error(os_error_text(errno));
  }
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  return std::optional<int>();
}

// A staged file's permissions, set through a descriptor so that no link is followed.
base::Result<void> make_executable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::make_error(os_error_text(errno));
  const int rc = ::fchmod(fd, 0755);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return base::make_error(os_error_text(error));
  return {};
}

// A new update folder with the archive unpacked in it: the folder and its "Pelvantor"
// folder. Nothing stays behind when it fails.
base::Result<std::pair<fs::path, fs::path>> unpack_in_new_folder(UpdateState& state,
                                                                 const UpdateInstallDeps& deps,
                                                                 const UpdateInfo& info) {
  auto folder = make_update_temp_dir(deps.update.paths);
  if (!folder) return std::unexpected(folder.error());
  auto unpacked = download_and_unpack_archive(info, *folder, state, deps);
  if (!unpacked) {
    remove_folder(*folder);
    return std::unexpected(unpacked.error());
  }
  return std::pair{*folder, *unpacked};
}

base::Result<void> install_service(UpdateState& state, const UpdateInstallDeps& deps,
                                   const UpdateInfo& info) {
  auto unpacked = unpack_in_new_folder(state, deps, info);
  if (!unpacked) return std::unexpected(unpacked.error());
  const auto& [folder, program] = *unpacked;
  set_update_status(state,
                    "Der Dienst wird aktualisiert. Bitte bestätigen Sie die Abfrage des "
                    "Administratorpassworts.");
  auto updated =
      run_privileged_helper(deps.service, program / kProgramFileName, ServiceOperation::kUpdate);
  remove_folder(folder);
  if (!updated) return updated;
  set_update_status(state, "Die Pelvantor wird neu gestartet …");
  const std::string error = restart_from_program_folder(deps.service);
  if (!error.empty()) return base::make_error(error);
  return {};
}

base::Result<void> install_appimage(UpdateState& state, const UpdateInstallDeps& deps,
                                    const UpdateInfo& info, const fs::path& appimage) {
  const fs::path staged = path_with_suffix(appimage, "update");
  // The download makes its file new; a stale one from an interrupted run goes first.
  remove_file(staged);
  auto loaded = download_update_file(info, staged, state, deps.update);
  if (loaded) loaded = make_executable(staged);
  if (!loaded) {
    remove_file(staged);
    return loaded;
  }
  set_update_status(state, std::string(kReplacing));
  if (auto swapped = swap_in_file(appimage, staged, deps.update.host); !swapped) return swapped;
  if (auto started = start_new_version(appimage, state, deps.service); !started) {
    restore_backup(appimage);
    return started;
  }
  exit_for_update(info, deps.service);
  return {};
}

base::Result<void> install_package(UpdateState& state, const UpdateInstallDeps& deps,
                                   const UpdateInfo& info, const fs::path& executable) {
  auto folder = make_update_temp_dir(deps.update.paths);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  const bool dpkg = fs::exists(deps.update.paths.dpkg, ec);
  const fs::path tool = dpkg ? deps.update.paths.dpkg : deps.rpm;
  const char* option = dpkg ? "-i" : "-U";
  const fs::path package = *folder / (dpkg ? "Pelvantor-Linux.deb" : "Pelvantor-Linux.rpm");

  auto installed = [&]() -> base::Result<void> {
    if (auto loaded = download_update_file(info, package, state, deps.update); !loaded) {
      return loaded;
    }
    set_update_status(state,
                      "Das Paket wird aktualisiert. Bitte bestätigen Sie die Abfrage des "
                      "Administratorpassworts.");
    auto pid = base::spawn_process({deps.service.pkexec, tool.string(), option, package.string()},
                                   {}, true);
    if (!pid) return std::unexpected(pid.error());
    auto code = wait_for_child(*pid);
    if (!code) return std::unexpected(code.error());
    if (!*code) return base::make_error("Die Paketverwaltung wurde durch ein Signal beendet.");
    if (**code == 126 || **code == 127) {
      return base::make_error(
          "Die Abfrage des Administratorpassworts wurde abgebrochen oder abgelehnt.");
    }
    if (**code != 0) {
      return base::make_error(fmt::format(
          "Die Paketverwaltung konnte das neue Paket nicht installieren (Exitcode {}).", **code));
    }
    return {};
  }();
  remove_folder(*folder);
  if (!installed) return installed;
  // The package manager has put the new files in place; there is nothing to roll back to.
  if (auto started = start_new_version(executable, state, deps.service); !started) return started;
  exit_for_update(info, deps.service);
  return {};
}

base::Result<void> install_folder(UpdateState& state, const UpdateInstallDeps& deps,
                                  const UpdateInfo& info, const fs::path& dir) {
  auto unpacked = unpack_in_new_folder(state, deps, info);
  if (!unpacked) return std::unexpected(unpacked.error());
  const auto& [folder, program] = *unpacked;
  set_update_status(state, std::string(kReplacing));

  // The library first: a new executable never starts beside the old engine.
  const std::pair<const char*, mode_t> files[] = {{kEngineLibraryName, 0644},
                                                  {kProgramFileName, 0755}};
  bool library_swapped = false;
  for (const auto& [name, mode] : files) {
    const fs::path target = dir / name;
    const fs::path staged = path_with_suffix(target, "update");
    auto replaced = [&]() -> base::Result<void> {
      const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) return base::make_error(cannot_create_in(dir, os_error_text(errno)));
      remove_file(staged);
      auto copied = copy_into_folder(program / name, dir_fd, staged.filename().c_str(), mode);
      ::close(dir_fd);
      if (!copied) return base::make_error(cannot_create_in(dir, copied.error().message()));
      return swap_in_file(target, staged, deps.update.host);
    }();
    if (!replaced) {
      remove_file(staged);
      if (library_swapped) restore_backup(dir / kEngineLibraryName);
      remove_folder(folder);
      return replaced;
    }
    library_swapped = true;
  }
  remove_folder(folder);
  if (auto started = start_new_version(dir / kProgramFileName, state, deps.service); !started) {
    restore_backup(dir / kEngineLibraryName);
    restore_backup(dir / kProgramFileName);
    return started;
  }
  exit_for_update(info, deps.service);
  return {};
}

}  // namespace

UpdateInstallDeps default_update_install_deps() {
  UpdateInstallDeps deps;
  deps.update = default_update_deps();
  deps.service = default_service_operation_deps();
  return deps;
}

bool start_internal_update(UpdateState& state, const UpdateInstallDeps& deps) {
  UpdateInfo info;
  {
    std::lock_guard lock(state.mutex);
    if (!state.found || state.install_running) return false;
    info = *state.found;
    state.install_running = true;
    state.status = "Das Update wird vorbereitet …";
    ++state.status_writes;
  }
  try {
    std::thread([&state, shared = std::make_shared<const UpdateInstallDeps>(deps), info] {
      install_update(state, *shared, info);
    }).detach();
  } catch (const std::system_error& e) {
    fail_update(state, info, e.what());
  }
  return true;
}

void install_update(UpdateState& state, const UpdateInstallDeps& deps, const UpdateInfo& info) {
  auto kind = locate_install_kind(deps.update.paths);
  base::Result<void> outcome;
  if (!kind) {
    outcome = std::unexpected(kind.error());
  } else {
    switch (kind->kind) {
      case InstallKind::Kind::kService:
        outcome = install_service(state, deps, info);
        break;
      case InstallKind::Kind::kAppImage:
        outcome = install_appimage(state, deps, info, kind->path);
        break;
      case InstallKind::Kind::kPackage:
        outcome = install_package(state, deps, info, kind->path);
        break;
      case InstallKind::Kind::kFolder:
        outcome = install_folder(state, deps, info, kind->path);
        break;
    }
  }
  if (!outcome) fail_update(state, info, outcome.error().message());
}

base::Result<fs::path> download_and_unpack_archive(const UpdateInfo& info, const fs::path& folder,
                                                   UpdateState& state,
                                                   const UpdateInstallDeps& deps) {
  const fs::path archive = folder / "Pelvantor-Linux.tar.gz";
  if (auto loaded = download_update_file(info, archive, state, deps.update); !loaded) {
    return std::unexpected(loaded.error());
  }
  set_update_status(state, "Die neue Version wird entpackt …");
  base::ProcessOptions options;
  options.output_limit = 64 * 1024;
  auto tar =
      base::run_process({deps.tar, "-xzf", archive.string(), "-C", folder.string()}, options);
  if (!tar) return std::unexpected(tar.error());
  // Only the folder and the two files as they are, never through a link the archive made.
  const fs::path unpacked = folder / "Pelvantor";
  struct stat info_of_folder {};
  const bool complete = tar->success() && ::lstat(unpacked.c_str(), &info_of_folder) == 0 &&
                        S_ISDIR(info_of_folder.st_mode) &&
                        single_regular_file(unpacked / kProgramFileName) &&
                        single_regular_file(unpacked / kEngineLibraryName);
  if (!complete) return base::make_error(std::string(kIncompleteArchive));
  return unpacked;
}

base::Result<void> swap_in_file(const fs::path& program, const fs::path& staged,
                                std::string_view host) {
  const fs::path old = path_with_suffix(program, "old");
  remove_file(old);
  if (::rename(program.c_str(), old.c_str()) != 0) {
    const int error = errno;
    remove_file(staged);
    return base::make_error(fmt::format(
        "Die Programmdatei „{}“ kann nicht ersetzt werden. Ursache: {}. Laden Sie die neue "
        "Version bitte von {} herunter.",
        program.string(), os_error_text(error), host));
  }
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int error = errno;
    restore_backup(program);
    remove_file(staged);
    return base::make_error(
        fmt::format("Die neue Programmdatei konnte nicht eingesetzt werden. Ursache: {}",
                    os_error_text(error)));
  }
  return {};
}

void restore_backup(const fs::path& program) {
  const fs::path old = path_with_suffix(program, "old");
  remove_file(program);
  if (::rename(old.c_str(), program.c_str()) != 0) {
    LOG_ERROR(kTarget, "Failed to restore {}: {}", program.string(), os_error_text(errno));
  }
}

base::Result<void> start_new_version(const fs::path& executable, UpdateState& state,
                                     const ServiceOperationDeps& deps) {
  set_update_status(state, "Die Pelvantor wird neu gestartet …");
  auto started = deps.start_detached(
      {executable.string(), "--internal-replace=" + std::to_string(::getpid())});
  if (!started) {
    return base::make_error(fmt::format(
        "Die neue Version konnte nicht gestartet werden. Ursache: {}", started.error().message()));
  }
  return {};
}

void exit_for_update(const UpdateInfo& info, const ServiceOperationDeps& deps) {
  LOG_INFO(kRestartTarget, "Updated to {}, exiting for the restart", info.version);
  deps.end_process(0);
}

void fail_update(UpdateState& state, const UpdateInfo& info, std::string_view error) {
  LOG_ERROR(kTarget, "Update to {} failed: {}", info.version, error);
  std::lock_guard lock(state.mutex);
  state.install_running = false;
  state.status.clear();
  ++state.status_writes;
  state.last_error =
      fmt::format("Das Update auf Version {} ist fehlgeschlagen. {}", info.version, error);
}

}  // namespace libquorvane::internal_relay
