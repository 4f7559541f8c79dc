#pragma once

// The self-update's installation: once the user accepts the update the check found, one thread
// downloads the package that fits this copy's kind of installation, checks its size and digest
// against the signed version document, puts it in place (through the privileged helper, the
// package manager, or by swapping the program files with a backup of each) and restarts into
// the new version. Nothing downloaded is unpacked, moved, made executable or handed to pkexec
// before that check passed.

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "src/internal_relay/service_operations.h"
#include "src/internal_relay/update_check.h"

namespace libquorvane::internal_relay {

struct UpdateInstallDeps {
  // The update server, its trust and where the kind of installation is read from.
  UpdateDeps update;
  // pkexec, systemctl, the program folder of the service, starting a program and ending this
  // process (tests make the end a record).
  ServiceOperationDeps service;
  std::string tar = "tar";
  // The package manager run when the dpkg of `update.paths` is missing.
  std::filesystem::path rpm = "/usr/bin/rpm";
};

// The program's own: the built-in update host and key, the system's programs.
UpdateInstallDeps default_update_install_deps();

// Starts installing the found update on a thread of its own; false (and nothing done) when
// there is none or an installation runs.
bool start_internal_update(UpdateState& state, const UpdateInstallDeps& deps);

// The installation thread's body. It returns only when the installation failed (the failure
// is in `state`) or when `deps.service.end_process` returned.
void install_update(UpdateState& state, const UpdateInstallDeps& deps, const UpdateInfo& info);

// Downloads the tar.gz package into `folder`, unpacks it there and returns its "Pelvantor"
// folder, which holds the two program files as regular files, nothing linked.
base::Result<std::filesystem::path> download_and_unpack_archive(const UpdateInfo& info,
                                                                const std::filesystem::path& folder,
                                                                UpdateState& state,
                                                                const UpdateInstallDeps& deps);

// Moves `program` aside to its ".old" name and `staged` in its place; on failure `staged` is
// removed and `program` is as it was. `host` names where the user can fetch the new version.
base::Result<void> swap_in_file(const std::filesystem::path& program,
                                const std::filesystem::path& staged, std::string_view host);
// Puts the ".old" file of `program` back under its name; a failure is only logged.
void restore_backup(const std::filesystem::path& program);

// Starts `executable` with "--internal-replace=" and this process's id, not waiting for it.
base::Result<void> start_new_version(const std::filesystem::path& executable, UpdateState& state,
                                     const ServiceOperationDeps& deps);
// Ends this process for the restart into `info`'s version.
void exit_for_update(const UpdateInfo& info, const ServiceOperationDeps& deps);

// The end of a failed installation: logged, the status emptied, the error kept for the page
// once, the found update offered again.
void fail_update(UpdateState& state, const UpdateInfo& info, std::string_view error);

}  // namespace libquorvane::internal_relay
