#pragma once

// The main window's side of the managed service: installing the program as the system service
// "pelvantor.service", replacing the classic service by it, bringing it up to this version and
// removing it. Those steps need root, so the window starts a second copy of the program through
// pkexec whose one argument names the operation, and reads the one JSON line it answers with.
// Beside that: the read-only checks of the service's state and installed version, the end of
// every session of the server process, and the restart from the installed program folder.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/internal_relay/background_job.h"

namespace libquorvane::internal_relay {

// The number is what the page's handler passes, the name what the helper receives.
enum class ServiceOperation : std::uint8_t {
  kInstall = 0,
  kReplace = 1,
  kUpdate = 2,
  kUninstall = 3
};

std::string_view service_operation_name(ServiceOperation operation);
// None for a number outside the table.
std::optional<ServiceOperation> service_operation_of(int number);

inline constexpr std::string_view kServiceFailurePrefix =
    "Der Dienstvorgang ist fehlgeschlagen. Ursache: ";
inline constexpr std::string_view kNoSystemdState =
    "error:Auf diesem Rechner fehlt systemd. Der Pelvantordienst setzt systemd voraus.";

// The executable pkexec starts, and the private folder that holds it when it is a copy (removed
// after the operation).
struct HelperProgram {
  std::filesystem::path program;
  std::optional<std::filesystem::path> temporary_folder;
};

// Where the service lives and what its operations run; the defaults are the system's.
struct ServiceOperationDeps {
  std::filesystem::path unit_file = "/etc/systemd/system/pelvantor.service";
  std::filesystem::path program_folder = "/opt/pelvantor";
  std::string pkexec = "pkexec";
  // Runs "systemctl" with the arguments: true only when it exits with status 0.
  std::function<bool(const std::vector<std::string>&)> run_systemctl;
  // The running executable, or the system's error text.
  std::function<base::Result<std::filesystem::path>()> executable;
  // The value of APPIMAGE; none when it is not set or cannot be read.
  std::function<std::optional<std::string>()> appimage;
  // Where the private copy folder is made; empty: TMPDIR when set, else /tmp.
  std::filesystem::path temp_root;
  // The IPC's flag: while it is false a Close request does not end this process. None: no
  // such flag here.
  std::atomic<bool>* exit_on_ipc_close = nullptr;
  // Sends one option to the server process (key, value).
  std::function<base::Result<void>(const std::string&, const std::string&)> send_server_option;
  // The owner the installed program and its folder must have.
  uid_t program_owner = 0;
  // Starts a program without waiting for it, and ends this process.
  std::function<base::Result<void>(const std::vector<std::string>&)> start_detached;
  std::function<void(int)> end_process;
};
// The system's paths and programs; the IPC's flag and the server option send are the caller's.
ServiceOperationDeps default_service_operation_deps();

// Copies the regular file `from` (no link followed) to the new file `name` in the folder
// `dir_fd` (which must not exist there yet), created with `mode` before the umask.
base::Result<void> copy_into_folder(const std::filesystem::path& from, int dir_fd, const char* name,
                                    mode_t mode);

// The copy pkexec runs. Outside an AppImage that is the running executable itself; inside one
// the program and its UI library are copied into a new private folder (its name
// "pelvantor-service-" and a random part, mode 0700), since root cannot read the user's
// mounted image.
base::Result<HelperProgram> prepare_helper_program(const ServiceOperationDeps& deps);
// pkexec runs `program` with "--internal-service-operation=" and the operation's name; nothing
// on success, else the cause.
base::Result<void> run_privileged_helper(const ServiceOperationDeps& deps,
                                         const std::filesystem::path& program,
                                         ServiceOperation operation);
// The body of an operation's thread: the new result text ("ready" or the failure).
std::string service_operation_thread(const ServiceOperationDeps& deps, ServiceOperation operation);

// "classic", "installed", "none", or the "error:" text of a machine without systemd.
std::string get_internal_service_state(const ServiceOperationDeps& deps);
// The installed service runs an older version than this program.
bool needs_internal_service_upgrade(const ServiceOperationDeps& deps);
bool is_internal_service_installed(const ServiceOperationDeps& deps);
// Asks the server process to end every session; a failure is only logged.
void end_internal_sessions(const ServiceOperationDeps& deps);
std::string copy_internal_to_desktop();
// Starts the installed program in place of this process and ends it; returns only with the
// reason it could not. Only a program owned by the installer's user, in a folder of that user,
// neither writable by anyone else, is started.
std::string restart_from_program_folder(const ServiceOperationDeps& deps);

// The service handlers of the main window: one operation at a time, its result polled.
class ServiceOperations {
 public:
  explicit ServiceOperations(ServiceOperationDeps deps);
  // Starts the operation on a thread of its own unless one is pending.
  void run_internal_service_operation(ServiceOperation operation);
  // "" before the first operation, "pending", "ready" or the failure text.
  std::string service_result() const;
  const ServiceOperationDeps& deps() const { return *deps_; }

 private:
  // Shared with the running operation's thread.
  std::shared_ptr<const ServiceOperationDeps> deps_;
  BackgroundJob job_;
};

}  // namespace libquorvane::internal_relay
