#include "src/server/connection/wakelock.h"

#include <fmt/format.h>

#include <boost/asio/system_executor.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "src/platform/linux/keep_awake.h"

namespace libquorvane::server::connection {
namespace {

namespace platform = libquorvane::platform::linux;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "libquorvane::server::connection";
constexpr std::string_view kPlatformTarget = "libquorvane::platform";
constexpr std::string_view kLinuxTarget = "libquorvane::platform::linux";
constexpr auto kCallTimeout = 3000ms;
constexpr const char* kReason = "incoming session";

// The session-bus idle inhibitors, tried in this order.
struct Inhibitor {
  const char* bus_name;
  const char* path;
  const char* interface;
  const char* release;
  bool session_manager;  // Inhibit(s app, u toplevel 0, s reason, u flags 8), else (s, s)
};
constexpr Inhibitor kInhibitors[] = {
    {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
     "Uninhibit", true},
    {"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
     "org.freedesktop.PowerManagement.Inhibit", "UnInhibit", false},
};

struct SessionInhibit {
  platform::DbusConnection bus;
  const Inhibitor* service;
  std::uint32_t cookie;
};

std::string value_type(const platform::DbusValue& value) {
  if (std::holds_alternative<std::string>(value)) return "s";
  if (std::holds_alternative<std::uint32_t>(value)) return "u";
  return std::get<platform::DbusOther>(value).type;
}

// What the thread holds while sessions are open; both parts may be empty.
class WakeLock {
 public:
  static WakeLock take() {
    WakeLock lock;
    LOG_INFO(kPlatformTarget, "new wakelock, require display on: {}", true);
    auto with_display = platform::keep_awake({.display = true, .idle = true, .sleep = false});
    if (with_display) {
      lock.keep_awake_.emplace(std::move(*with_display));
    } else {
      LOG_INFO(kLinuxTarget,
               "wakelock: the keep-awake facility could not take the display and idle inhibit "
               "({})",
               with_display.error().message());
      auto idle_only = platform::keep_awake({.display = false, .idle = true, .sleep = false});
      if (idle_only)
        lock.keep_awake_.emplace(std::move(*idle_only));
      else
        LOG_INFO(kLinuxTarget,
                 "wakelock: the logind idle/sleep inhibit did not come back either ({})",
                 idle_only.error().message());
    }
    // The display is always required, so the session's own idle inhibit is asked in every case.
    lock.take_session_inhibit();
    return lock;
  }

  // A moved-from lock holds nothing (an optional keeps its moved-from value).
  WakeLock(WakeLock&& other) noexcept
      : keep_awake_(std::exchange(other.keep_awake_, std::nullopt)),
        session_inhibit_(std::exchange(other.session_inhibit_, std::nullopt)) {}
  WakeLock& operator=(WakeLock&&) = delete;
  ~WakeLock() {
    keep_awake_.reset();
    if (!session_inhibit_) return;
    const Inhibitor& service = *session_inhibit_->service;
    auto released =
        session_inhibit_->bus.call(service.bus_name, service.path, service.interface,
                                   service.release, {session_inhibit_->cookie}, kCallTimeout);
    if (!released)
      LOG_DEBUG(kLinuxTarget,
                "wakelock: releasing the idle inhibit by closing the bus instead ({})",
                released.error().message());
    // Closing the connection also ends an inhibit that the release did not end.
    session_inhibit_.reset();
  }

 private:
  WakeLock() = default;

  void take_session_inhibit() {
    auto bus = platform::DbusConnection::open_session_bus(kCallTimeout);
    if (!bus) {
      LOG_INFO(kLinuxTarget, "wakelock: no session bus for the idle inhibit fallback ({})",
               bus.error().message());
      return;
    }
    const std::string app = vqz_common::config::app_name();
    std::vector<std::string> noted;
    for (const Inhibitor& service : kInhibitors) {
      std::vector<platform::DbusArg> args;
      if (service.session_manager)
        args = {app, std::uint32_t{0}, std::string(kReason), std::uint32_t{8}};
      else
        args = {app, std::string(kReason)};
      auto reply = bus->call(service.bus_name, service.path, service.interface, "Inhibit", args,
                             kCallTimeout);
      std::string error;
      if (!reply) {
        error = reply.error().message();
      } else if (reply->values.empty()) {
        error = "the reply carries no value";
      } else if (const auto* cookie = std::get_if<std::uint32_t>(&reply->values.front())) {
        LOG_INFO(kLinuxTarget, "wakelock: holding a {} idle inhibit (cookie {})", service.bus_name,
                 *cookie);
        session_inhibit_.emplace(SessionInhibit{std::move(*bus), &service, *cookie});
        return;
      } else {
        error =
            "the reply's first value is of type " + value_type(reply->values.front()) + ", not u";
      }
      noted.push_back(fmt::format("{}: {}", service.bus_name, error));
    }
    LOG_INFO(kLinuxTarget,
             "wakelock: no session idle inhibitor answered, so the compositor may still blank "
             "this screen ({})",
             fmt::join(noted, "; "));
    bus->close();
  }

  std::optional<platform::KeepAwake> keep_awake_;
  std::optional<SessionInhibit> session_inhibit_;
};

}  // namespace

KeepAwakeDecision KeepAwakeDecisionState::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void KeepAwakeDecisionState::set(bool on) {
  std::lock_guard lock(mutex_);
  value_ = on ? KeepAwakeDecision::kOn : KeepAwakeDecision::kOff;
}

bool KeepAwakeDecisionState::differs(bool option_on) const {
  const KeepAwakeDecision decision = get();
  return decision == KeepAwakeDecision::kUnset || (decision == KeepAwakeDecision::kOn) != option_on;
}

void wakelock_thread(vqz_common::runtime::ChannelReceiver<WakeLockUpdate> receiver,
                     KeepAwakeDecisionState& decision) {
  std::optional<WakeLock> held;
  for (;;) {
    std::optional<WakeLockUpdate> update = receiver.receive_blocking();
    if (!update) {
      LOG_ERROR(kTarget, "wakelock receive error: {}", "receiving on a closed channel");
      held.reset();
      return;
    }
    const bool on = vqz_common::config::get_bool_option("keep-awake-during-incoming-sessions");
    decision.set(on);
    if (on && update->all != 0) {
      if (!held) held.emplace(WakeLock::take());
    } else if (held) {
      held.reset();
      LOG_INFO(kTarget, "drop wakelock");
    }
  }
}

WakeLockThread::~WakeLockThread() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    // The last sender: the thread's receive ends, and it drops a held lock.
    sender_.reset();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool WakeLockThread::send(WakeLockUpdate update) {
  std::lock_guard lock(mutex_);
  if (!sender_) {
    auto channel = vqz_common::runtime::make_unbounded_channel<WakeLockUpdate>(
        boost::asio::any_io_executor(boost::asio::system_executor()));
    try {
      thread_ = std::thread(wakelock_thread, std::move(channel.receiver), std::ref(decision_));
    } catch (const std::system_error& e) {
      LOG_ERROR(kTarget, "Failed to start the wakelock thread: {}", e.code().message());
      return false;
    }
    sender_.emplace(std::move(channel.sender));
  }
  return sender_->send(update);
}

}  // namespace libquorvane::server::connection
