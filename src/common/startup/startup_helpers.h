#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/option_change.h"

// Small routines every role of the program shares.
namespace libquorvane::common {

// Starts another process of this program with exactly `args` after the program path: the
// AppImage's "AppRun" when APPDIR names a folder holding one, else the running executable. The
// child inherits environment (with `env` added or replacing entries), working directory and
// standard streams; it is not waited for.
base::Result<pid_t> spawn_self_process(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env = {});

// True unless the application name is exactly "Quorvane".
bool is_custom_app_name();

std::string bool_to_text(bool value);

// Lower-case hex in groups of four digits separated by one space ("01ab cd").
std::string fingerprint_text(const std::vector<uint8_t>& bytes);

// The eight options whose change restarts parts of the server, read one after the other.
using WatchedOptions = vqz_common::transport::OptionSnapshot;
WatchedOptions read_watched_options();

// Where session recordings go; "" when nothing usable is found. `active_username` names the
// user at the desktop; it is asked (it may run loginctl) only when this process's own folders
// give nothing, as in the root service.
std::string video_save_directory(const std::function<std::string()>& active_username);

// The user's documents folder ("XDG_DOCUMENTS_DIR" of the folder list in `home`'s
// configuration) when it exists, else `home`; as text.
std::string documents_directory(const std::filesystem::path& home);

// Creates the folder (with parents, 0777 before the umask) when it is missing; its text, or ""
// when it does not exist afterwards.
std::string ensure_directory(const std::filesystem::path& path);

// A copy of a built-in setting, "" when absent.
std::string read_builtin_setting(std::string_view key);

// True when the custom client settings hold exactly "Y" under `key`.
bool custom_client_setting_is_yes(std::string_view key);

// `server` when not empty, else the process-wide fallback server text (which may be empty).
std::string rendezvous_server_or_fallback(std::string server);

// Moves the port of "host:port" or "[v6]:port" by `offset`; anything else comes back unchanged.
std::string shift_address_port(std::string_view address, int32_t offset);

}  // namespace libquorvane::common
