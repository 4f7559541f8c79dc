#pragma once

// The session object of a controlling session: a bundle of shared handles that the session
// window, the session threads and the session loop share. Copying a `Session` copies the handles,
// never the state behind them; the password, the arguments and the close state are copied by
// value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/login_config.h"
#include "src/client/session_data.h"

namespace libquorvane::client {

// A flag behind its own reader-writer lock.
class SharedFlag {
 public:
  explicit SharedFlag(bool value = false) : value_(value) {}
  bool get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(bool value) {
    std::unique_lock lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool value_;
};

// The way into the live session loop: an optional sending end behind a reader-writer lock.
class SessionSenderCell {
 public:
  // Queues `item` for the loop; dropped when no loop runs or its receiver is gone.
  void send(SessionData item) const;
  // Stores the sending end of a new attempt's channel, dropping the previous one.
  void replace(vqz_common::runtime::ChannelSender<SessionData> sender);
  // Takes the sending end out (the window's close).
  std::optional<vqz_common::runtime::ChannelSender<SessionData>> take();
  // Drops the stored sending end only while it feeds `own`: a loop that ends after a newer
  // attempt stored its sender leaves that one in place.
  void release(const vqz_common::runtime::ChannelReceiver<SessionData>& own);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<vqz_common::runtime::ChannelSender<SessionData>> sender_;
};

// Which connection attempt is current and how far it got: 0 connecting, 1 its loop runs,
// 2 ended.
struct ConnectionAttempt {
  std::uint32_t attempt = 0;
  std::uint8_t status = 0;
};
inline constexpr std::uint8_t kAttemptConnecting = 0;
inline constexpr std::uint8_t kAttemptRunning = 1;
inline constexpr std::uint8_t kAttemptEnded = 2;

struct LastDisplayChange {
  std::chrono::steady_clock::time_point time;
  std::int32_t display = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

class Session {
 public:
  // 1-3: password and arguments by value; the login configuration shared.
  std::string password;
  std::vector<std::string> args;
  SharedLoginConfig lc = std::make_shared<LoginConfigCell>();
  // 4: the sender into the live session loop.
  std::shared_ptr<SessionSenderCell> sender = std::make_shared<SessionSenderCell>();
  // 6: the page: page calls by name, message boxes, login prompts.
  std::shared_ptr<interfaces::SessionUi> ui;
  // 7: values the page saves on closing.
  std::map<std::string, std::string> close_state;
  // 8-10: what the peer permits.
  std::shared_ptr<SharedFlag> keyboard = std::make_shared<SharedFlag>(true);
  std::shared_ptr<SharedFlag> file_transfer = std::make_shared<SharedFlag>(true);
  std::shared_ptr<SharedFlag> clipboard = std::make_shared<SharedFlag>(true);
  // 11, 12, 14.
  std::shared_ptr<Guarded<LastDisplayChange>> last_display_change =
      std::make_shared<Guarded<LastDisplayChange>>();
  std::shared_ptr<Guarded<ConnectionAttempt>> connection_attempt =
      std::make_shared<Guarded<ConnectionAttempt>>();
  std::shared_ptr<std::atomic<std::uint64_t>> reconnect_count =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Moves an item into the session loop (dropped when none runs).
  void send_data(SessionData item) const;
  // Wraps `msg` in a session item for the peer.
  void send_message(vqz::Message msg) const;

  // The user picks an image quality: it is stored for this peer and a preset goes to the peer;
  // a pick other than "custom" also asks for 30 frames a second unless a lower custom rate
  // (1 to 29) was chosen.
  void save_image_quality(std::string_view name) const;
  // The user sets a custom quality (a percentage): stored for this peer and sent to it.
  void save_custom_image_quality(std::int32_t quality) const;

  // The page: one call of a named function with its arguments (failures are the port's to log).
  void call(std::string_view function, nlohmann::json args = nlohmann::json::array()) const;
  // A message box of four texts, through the retry classification.
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link = "") const;

  bool is_file_transfer() const;
  bool is_port_forward() const;
  bool is_view_camera() const;
  bool is_terminal() const;
  bool is_default() const;
  std::string peer_id() const;
};

// The parts of a new session from the opening arguments: the connection kind from `mode`, the
// peer ID (optional server and key, "/r" suffix), the forced relay, the peer's stored settings,
// a fresh non-zero session id. `random` draws the session id.
struct SessionInit {
  std::string_view mode;
  std::string_view id;
  std::string_view password;
  std::vector<std::string> args;
};
Session session_login_init(const SessionInit& init, std::shared_ptr<interfaces::SessionUi> ui,
                           std::function<std::uint64_t()> random = {});

// The key of the public rendezvous server of the product family.
extern const std::string_view kPublicServerKey;

}  // namespace libquorvane::client
