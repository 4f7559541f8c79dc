#pragma once

// The self-update's check: one background thread per main-window process asks the update server
// for its signed version document every 60 seconds, picks the package that fits the way this
// copy is installed and keeps a newer valid release in the process-wide UpdateState, which the
// main window's page polls and the installation takes its update from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "src/common/http_client.h"

namespace vqz_common::transport {
class TlsMemory;
}

namespace libquorvane::internal_relay {

// The offered release, as the signed version document names it.
struct UpdateInfo {
  std::string version;
  std::string url;
  // 64 lowercase hexadecimal digits.
  std::string sha256;
  // Greater than 0.
  std::uint64_t size = 0;
  bool operator==(const UpdateInfo&) const = default;
};

// Shared by the page's handlers, the check thread and the installation thread. The check writes
// only `found`; the installation owns status, last error and install running. Every access holds
// `mutex` for the copy or the assignment only, never over network or file work.
struct UpdateState {
  std::mutex mutex;
  std::string status;
  // How many times the status was written, so that a poller can tell a rewrite of the same text.
  std::uint64_t status_writes = 0;
  std::string last_error;
  std::optional<UpdateInfo> found;
  bool check_running = false;
  bool install_running = false;
};

// The one state of this process.
UpdateState& update_state();

// How this copy of the program is installed.
struct InstallKind {
  enum class Kind { kService, kAppImage, kPackage, kFolder };
  Kind kind = Kind::kFolder;
  // AppImage: the AppImage file; Package: the running executable; Folder: its folder.
  std::filesystem::path path;
  bool operator==(const InstallKind&) const = default;
};

// The places the installation kind is read from; tests point them at folders of their own.
struct UpdatePaths {
  std::filesystem::path unit_file = "/etc/systemd/system/pelvantor.service";
  std::filesystem::path package_root = "/opt/dorbelcue/pelvantor";
  std::filesystem::path program_root = "/opt/pelvantor";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  // The running executable; empty: /proc/self/exe.
  std::function<base::Result<std::filesystem::path>()> executable;
  // The value of "APPIMAGE"; empty: the environment's.
  std::function<std::optional<std::string>()> appimage;
  // Where update folders are made; empty: the system's temporary folder.
  std::filesystem::path temp_root;
};

// Everything the check and the download take from the world. The program uses the defaults
// (the built-in host and key, the system's roots); tests fill in their own server.
struct UpdateDeps {
  UpdatePaths paths;
  // host[:port] of the update server.
  std::string host;
  // Base64 of the Ed25519 key the version document is signed with; empty: no update offered.
  std::string public_key;
  // Roots for the update server in place of the system's (tests only).
  std::string trust_roots_pem;
  // The TLS set-ups learned per host, or none.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;
  // The pause after every pass; false ends the loop (tests end their loops that way).
  std::function<bool(std::chrono::seconds)> sleep;
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{900000};
};

// The program's own settings: the built-in update host and key.
UpdateDeps default_update_deps();

base::Result<InstallKind> locate_install_kind(const UpdatePaths& paths = {});
// "tar", "appimage", "deb" or "rpm"; "tar" when the kind could not be decided.
std::string package_key_for(const base::Result<InstallKind>& kind, const UpdatePaths& paths);

// The path text followed by "." and the suffix.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);
// Removes the ".old" and ".update" files of one program file; failures are only logged.
void remove_update_leftovers(const std::filesystem::path& path);

// A client for an https address that verifies the server's certificate whatever was learned
// about the host; the address's own error, or "Strict HTTP client requires HTTPS: {}".
base::Result<std::shared_ptr<common::HttpClient>> strict_https_client(std::string_view address,
                                                                      const UpdateDeps& deps);
// Adds "cache-control: no-cache" unless the request already failed.
base::Result<common::HttpRequest> add_no_cache_header(base::Result<common::HttpRequest> request);

// What a version document offers for one package key: the version text and the entry's fields
// as far as they have the right JSON types (sha256 in lower case). An error when the body is not
// exactly one JSON document.
struct VersionDocument {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};
base::Result<VersionDocument> read_version_document(std::string_view body,
                                                    std::string_view package_key);
// The update the document offers over `own_version`, none when it offers nothing newer, or
// the pass's error ("Die Versionsangabe „{}“ ist ungültig.", "Die Angaben zur Version {} sind
// unvollständig.").
base::Result<std::optional<UpdateInfo>> offered_update(const VersionDocument& document,
                                                       std::string_view host,
                                                       std::string_view own_version);

// The largest version document and signature read from the update server.
inline constexpr std::size_t kMaxVersionDocument = 1024 * 1024;

// One pass: fetch and verify the signed document and store its outcome in `state`. The error
// is the pass's failure (found update left as it was).
base::Result<void> check_update_once(UpdateState& state, const UpdateDeps& deps);
// The thread body: a pass, the 60-second pause, again; returns only when deps.sleep says so.
void update_check_loop(UpdateState& state, UpdateDeps deps);

// The page's handlers.
void check_internal_update();
std::string get_internal_update_version();
std::string get_internal_update_status();
std::string take_internal_update_error();
std::string get_internal_version();

// The same on a state and settings of the caller's; `check_internal_update` returns whether it
// started the thread.
bool check_internal_update(UpdateState& state, const UpdateDeps& deps);
std::string get_internal_update_version(UpdateState& state);
std::string get_internal_update_status(UpdateState& state);
std::string take_internal_update_error(UpdateState& state);

}  // namespace libquorvane::internal_relay
