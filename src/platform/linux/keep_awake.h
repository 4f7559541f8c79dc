#pragma once

// Keeping the computer awake: the login manager's inhibitor locks ("idle", "sleep") on the
// system bus and the desktop's screen-saver inhibit on the session bus, held while a handle
// lives. Also the small D-Bus client it is built on: private bus connections and method calls
// with a time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::platform::linux {

using DbusArg = std::variant<std::string, std::uint32_t, bool>;
// A reply value: texts (s, o, g) and unsigned 32-bit numbers as themselves, anything else as
// its D-Bus type string.
struct DbusOther {
  std::string type;
  bool operator==(const DbusOther&) const = default;
};
using DbusValue = std::variant<std::string, std::uint32_t, DbusOther>;

struct DbusReply {
  std::vector<DbusValue> values;
  // Unix descriptors that came with the reply, owned by the reply (closed with it unless taken).
  std::vector<int> fds;
  DbusReply() = default;
  DbusReply(DbusReply&& other) noexcept;
  DbusReply& operator=(DbusReply&& other) noexcept;
  ~DbusReply();
  // Hands descriptor `index` to the caller; -1 when there is none.
  int take_fd(std::size_t index);
};

// One private connection to a message bus (never the process's shared one); closed when it ends.
class DbusConnection {
 public:
  // The bus of DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS (the system bus's standard
  // socket when that is unset). Gives up after `timeout`.
  static base::Result<DbusConnection> open_session_bus(std::chrono::milliseconds timeout);
  static base::Result<DbusConnection> open_system_bus(std::chrono::milliseconds timeout);
  static base::Result<DbusConnection> open_address(const std::string& address,
                                                   std::chrono::milliseconds timeout);

  DbusConnection(DbusConnection&& other) noexcept;
  DbusConnection& operator=(DbusConnection&& other) noexcept;
  ~DbusConnection();

  // A method call with reply; an error reply, a missing reply after `timeout` or a closed
  // connection is an error.
  base::Result<DbusReply> call(const std::string& destination, const std::string& path,
                               const std::string& interface, const std::string& method,
                               const std::vector<DbusArg>& args, std::chrono::milliseconds timeout);
  // Ends the connection now (also done by the destructor).
  void close();
  // Hands the GDBusConnection over to a caller that works with GDBus itself (it unrefs it);
  // this object is closed afterwards.
  void* release() { return std::exchange(connection_, nullptr); }
  bool is_open() const { return connection_ != nullptr; }

 private:
  explicit DbusConnection(void* connection) : connection_(connection) {}
  void* connection_ = nullptr;  // GDBusConnection
};

struct KeepAwakeRequest {
  bool display = false;  // keep the display on (screen saver inhibit)
  bool idle = false;     // keep the system from going idle
  bool sleep = false;    // keep the system from suspending
  std::optional<std::string> reason{};
  std::optional<std::string> app_name{};
  // For each bus connection and each call.
  std::chrono::milliseconds timeout{3000};
};

// What a successful request holds: the login manager's inhibitor descriptor and the screen-saver
// cookie with the session-bus connection it was taken on. Ending it releases them.
class KeepAwake {
 public:
  KeepAwake(KeepAwake&& other) noexcept;
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  ~KeepAwake();

  bool holds_logind_inhibit() const { return logind_fd_ >= 0; }
  bool holds_screensaver_inhibit() const { return screensaver_.has_value(); }
  // Releases now (also done by the destructor).
  void release();

 private:
  friend base::Result<KeepAwake> keep_awake(const KeepAwakeRequest& request);
  KeepAwake() = default;

  int logind_fd_ = -1;
  struct ScreenSaver {
    DbusConnection bus;
    std::uint32_t cookie = 0;
  };
  std::optional<ScreenSaver> screensaver_;
  std::chrono::milliseconds timeout_{3000};
};

// Takes every inhibitor the request asks for, or none: an error names the part that failed.
// Idle and sleep go to logind ("block" mode), the display to org.freedesktop.ScreenSaver.
base::Result<KeepAwake> keep_awake(const KeepAwakeRequest& request);

}  // namespace libquorvane::platform::linux
