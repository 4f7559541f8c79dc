#pragma once

// The program as a root system service ("pelvantor.service" running /opt/pelvantor's copy with
// "--service"): what the privileged helper does to install, replace, upgrade and remove it, with
// the roll-back that puts files and services back when a step fails.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/result.h"
#include "src/internal_relay/program_files.h"

namespace libquorvane::internal_relay {

inline constexpr std::string_view kManagedUnit = "pelvantor.service";
inline constexpr std::string_view kFamilyUnit = "quorvane.service";

// Where the service's files live, under a root prefix (tests use a temporary tree).
struct ManagedServicePaths {
  explicit ManagedServicePaths(const std::filesystem::path& root = "/");
  std::filesystem::path unit_file;       // <root>/etc/systemd/system/pelvantor.service
  std::filesystem::path program_folder;  // <root>/opt/pelvantor
  std::filesystem::path program_file;    // <program folder>/QuorvaneInternal
  std::filesystem::path version_file;    // <program folder>/installed-version
  std::filesystem::path service_config;  // <program folder>/service-config
};

// The unit file's exact text for a program path.
std::string managed_unit_text(const std::filesystem::path& program);

// "systemctl" with `args`, its output captured: the start error, or for an exit status other
// than zero "„systemctl {args}“ ist fehlgeschlagen. Ursache: {trimmed error output}".
base::Result<void> systemctl_checked(const std::vector<std::string>& args);

// The processes of `table` that run the program `program` as a per-user server or tray: its
// executable (also once replaced on disk) and "--server" or "--tray" as the first argument.
std::vector<pid_t> service_process_ids(const std::vector<base::platform::ProcessRecord>& table,
                                       const std::filesystem::path& program);
// Ends (SIGTERM) those processes of the machine's process table; nothing is waited for.
void kill_service_processes(const std::filesystem::path& program);

struct ManagedServiceDeps {
  ManagedServicePaths paths{"/"};
  // Whom the program folder, when it exists already, must belong to.
  uid_t owner = 0;
  // The state questions ("is-enabled"/"is-active", "--quiet", unit): exit status 0 or not.
  std::function<bool(const std::vector<std::string>&)> service_state;
  // The start watch's question ("is-active", unit): systemctl's exit status, which is 3 for a
  // unit that is not active; nothing when systemctl could not be run or was killed.
  std::function<std::optional<int>(const std::vector<std::string>&)> service_status;
  std::function<base::Result<void>(const std::vector<std::string>&)> systemctl;
  std::function<void(const std::filesystem::path& program)> kill_processes;
  // The running executable (absolute, links resolved).
  std::function<base::Result<std::filesystem::path>()> executable;
  // PKEXEC_UID as pkexec set it (read strictly: unsigned 32-bit decimal, a leading "+"
  // allowed); nothing when unset.
  std::optional<std::string> pkexec_uid;
  std::function<std::optional<base::platform::UserEntry>(std::uint32_t)> user_by_uid;
  // The configuration file for a suffix ("" main, "2" second) of this process.
  std::function<std::filesystem::path(std::string_view)> config_path;
  // The start watch's wait (a fake clock in tests).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The machine's: "/", systemctl from PATH, the process table, the user database, PKEXEC_UID.
ManagedServiceDeps default_managed_service_deps();

base::Result<void> install_managed_service(bool replace, bool upgrade,
                                           const ManagedServiceDeps& deps);
base::Result<void> uninstall_managed_service(const ManagedServiceDeps& deps);

}  // namespace libquorvane::internal_relay
