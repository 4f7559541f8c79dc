#pragma once

// Whether this computer is served by the managed service, with which rights and version the
// serving process runs and whether a permanent password is set: written by the process behind
// the main IPC endpoint for "internal-host-status", read back and kept by the main window.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::internal_relay {

inline constexpr std::string_view kServiceUnit = "pelvantor.service";

enum class Privilege { user, administrator, system };

struct Status {
  bool service = false;
  Privilege privilege = Privilege::user;
  std::string version;
  std::optional<std::uint32_t> session;
  bool password = false;

  bool operator==(const Status&) const = default;
};

std::string_view privilege_text(Privilege privilege);

// The compact form with the keys in ascending order ("session" only when set).
std::string host_status_to_json(const Status& status);

// An object whose keys may come in any order ("service" and "privilege" required, a key given
// twice refused, unknown keys skipped), or the array of the five values in field order.
base::Result<Status> read_host_status(std::string_view text);

// What the status of this process is made of; the program's are the defaults.
struct HostStatusFacts {
  // One of the command-line arguments is "--server".
  std::function<bool()> has_server_argument;
  std::function<bool(const std::vector<std::string>&)> run_systemctl;
  std::function<std::string()> effective_user;
  std::function<bool()> has_permanent_password;
};
HostStatusFacts program_host_status_facts();

// "systemctl" is asked only by a process started with "--server".
std::string host_status_json(const HostStatusFacts& facts);
std::string host_status_json();

// The main window's last good status. A text that does not read leaves the previous one.
class HostStatusCache {
 public:
  // Logs "Invalid internal host status: {}" when `text` does not read.
  void parse_host_status(std::string_view text);
  // "" before the first good status; then its object with "other_session" false.
  std::string get_internal_host_status() const;
  std::optional<Status> cached() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Status> status_;
};

// The effective user is "root".
bool is_root();

}  // namespace libquorvane::internal_relay
