#pragma once

// Who may talk to a serving endpoint. The service channels sit in a directory every user can
// traverse and their sockets are world-writable, so their peers must run as root or as the
// active desktop user, and run our own executable. Every other channel takes only peers of the
// serving user or root.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/result.h"

namespace libquorvane::ipc {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of a connected Unix-domain stream socket.
base::Result<PeerCredentials> read_peer_credentials(int fd);

// Where the active desktop user comes from. The composition root builds the program's one and
// hands it to every reader (the service channels' peer check, the routing of root's commands,
// the logon and connection-manager paths); tests hand in their own.
class DesktopSessionSource {
 public:
  virtual ~DesktopSessionSource() = default;
  // The uid text of the cached active user, when one is cached.
  virtual std::optional<std::string> cached_active_uid() = 0;
  // Columns (SESSION 0, UID 1, USER 2) of the active seat0 session; empty texts when none.
  virtual std::vector<std::string> seat0_values(const std::vector<int>& columns) = 0;
  // The same where a login screen on Wayland counts as the seat's session, which seat0_values
  // passes over for a user's session on another seat.
  virtual std::vector<std::string> seat0_values_with_greeter(const std::vector<int>& columns) {
    return seat0_values(columns);
  }
  // The login manager's property of a session ("Type").
  virtual std::string session_property(const std::string& session, const std::string& property) = 0;

  // The active user's uid: the cached text, else seat0's UID column; none when that is empty or
  // not a uid. Virtual so that a source kept up to date by a watch loop answers from its cache.
  virtual std::optional<std::uint32_t> active_user_uid();
  // Whether seat0's active session is a login screen (gdm, sddm) on Wayland.
  bool is_login_screen_wayland();
};

// Every answer from the login sessions loginctl lists (the active seat0 session, else another
// active graphical one). A loginctl question that failed (it could not start or exited with an
// error) fails again for the next two seconds without running it.
class LoginctlDesktopSessionSource : public DesktopSessionSource {
 public:
  LoginctlDesktopSessionSource();
  // With another runner of loginctl (outlives this) and environment.
  explicit LoginctlDesktopSessionSource(
      base::platform::linux::CommandRunner& runner,
      base::platform::linux::EnvironmentLookup env = base::platform::linux::process_environment);
  ~LoginctlDesktopSessionSource() override;
  LoginctlDesktopSessionSource(const LoginctlDesktopSessionSource&) = delete;
  LoginctlDesktopSessionSource& operator=(const LoginctlDesktopSessionSource&) = delete;

  std::optional<std::string> cached_active_uid() override;
  std::vector<std::string> seat0_values(const std::vector<int>& columns) override;
  std::vector<std::string> seat0_values_with_greeter(const std::vector<int>& columns) override;
  std::string session_property(const std::string& session, const std::string& property) override;

 private:
  class Readers;
  std::unique_ptr<Readers> readers_;
};

// The program's source: the active uid is cached from logind's record of seat0 and read again
// only when logind has replaced the record (a new file, another time or size), so a look-up
// costs one stat; the other columns, and the active uid where that record does not exist (no
// logind), come from loginctl as above.
inline constexpr const char* kLogindSeat0Record = "/run/systemd/seats/seat0";
class SystemDesktopSessionSource final : public LoginctlDesktopSessionSource {
 public:
  explicit SystemDesktopSessionSource(std::filesystem::path seat_record = kLogindSeat0Record);
  SystemDesktopSessionSource(std::filesystem::path seat_record,
                             base::platform::linux::CommandRunner& runner,
                             base::platform::linux::EnvironmentLookup env);
  ~SystemDesktopSessionSource() override;

  std::optional<std::string> cached_active_uid() override;

 private:
  class SeatRecordCache;
  std::unique_ptr<SeatRecordCache> cache_;
};

// The active uid text in the body of logind's seat record ("ACTIVE_UID=1000" line); empty when
// the seat has no active session.
std::string seat_record_active_uid(std::string_view record);

// A uid text as the session readers give it: trimmed, one leading "+" allowed, u32 range.
std::optional<std::uint32_t> parse_uid_text(std::string_view text);

// "Some(n)" or "None", the way the rejection records print uids and pids.
std::string optional_debug(std::optional<long long> value);

// Checks that the process `pid` runs the same executable file as this one.
base::Result<void> check_peer_executable(pid_t pid, std::string_view postfix);
std::string uinput_peer_pid_error(std::string_view postfix);

// The service-channel rule: uid root or the active user (as `desktop` answers), then the
// executable check. Logs the refusal (the uid warning is rate-limited).
bool ipc_authorize_peer(std::string_view postfix, int fd, DesktopSessionSource& desktop);
// The same rule for credentials already read. The active user is asked only for a peer that is
// not root; that look-up may run a command, so a serving loop runs this off its own thread for
// such peers.
bool ipc_authorize_credentials(std::string_view postfix,
                               const base::Result<PeerCredentials>& credentials,
                               DesktopSessionSource& desktop);

// The rule of every other channel: the peer runs as the serving process's effective uid or as
// root. A refusal is logged at warn level, rate-limited.
bool ipc_peer_same_user_or_root(std::string_view postfix, int fd);

}  // namespace libquorvane::ipc
