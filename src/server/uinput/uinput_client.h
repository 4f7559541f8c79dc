#pragma once

// The per-user server's clients of the root service's "_uinput_keyboard" and "_uinput_mouse"
// channels: the input library's custom keyboard and mouse on Wayland. Each owns its connection
// and a current-thread runtime on which every exchange runs to its end (the caller blocks).
// With a layout table the keyboard turns a character into the keys and modifiers that type it
// on the host's layout, and remembers what it pressed for each held character.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/keyvane/keyvane.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_connection.h"
#include "src/server/uinput/evdev_keys.h"

namespace libquorvane::server::uinput {

inline constexpr const char* kClientTarget = "libquorvane::server::uinput::client";
inline constexpr std::uint64_t kKeyStateWaitMs = 1000;

// The lock keys and, while Control, Alt or Meta is held, whether Shift is held too.
struct LayoutLockState {
  bool caps_lock = false;
  bool num_lock = false;
  std::optional<bool> shortcut_shift;
  bool operator==(const LayoutLockState&) const = default;
};

// The keys that type one character: modifier key codes (XKB codes), then the key.
struct LayoutKeys {
  std::vector<std::uint16_t> modifiers;
  Key key;
};

// The host layout's character table, as the keyboard client asks it.
class LayoutLookup {
 public:
  virtual ~LayoutLookup() = default;
  virtual bool layout_table_available() = 0;
  virtual base::Result<LayoutKeys> lookup_layout_character(const LayoutLockState& state,
                                                           char32_t c) = 0;
};

// Runs exchanges of one client to their end on a runtime of its own.
class ClientRuntime {
 public:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    std::optional<T> result;
    io_.restart();
    boost::asio::co_spawn(io_, std::move(op), [&result](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result.emplace(std::move(value));
    });
    io_.run();
    return std::move(*result);
  }
  boost::asio::io_context& context() { return io_; }
  // A connection over `connected_fd` on this runtime.
  ipc::IpcConnection adopt(int connected_fd);

 private:
  boost::asio::io_context io_{1};
};

class UInputKeyboard final : public keyvane::CustomKeyboard {
 public:
  // Without a layout the characters go to the service as they are. `limiter` is the
  // rate-limited error record (the process's by default).
  // Takes over `connected_fd`, a socket connected to the service (-1: none yet, see connect).
  explicit UInputKeyboard(int connected_fd, LayoutLookup* layout = nullptr,
                          vqz_common::runtime::RateLimitGate* limiter = nullptr);
  ~UInputKeyboard() override;

  void key_sequence(std::string_view text) override;
  base::Result<void> key_down(const Key& key) override;
  void key_up(const Key& key) override;
  void key_click(const Key& key) override;
  bool get_key_state(const Key& key) override;

  // Connects to "_uinput_keyboard" within the limit.
  base::Result<void> connect(std::uint64_t timeout_ms);

  base::Result<bool> query_key_state_remote(const Key& key);
  base::Result<LayoutLockState> build_layout_lock_state();
  base::Result<void> type_layout_text(std::string_view text);
  base::Result<void> press_layout_character(char32_t c, const std::vector<std::uint16_t>& modifiers,
                                            const Key& key);
  base::Result<void> release_layout_character(char32_t c);

  struct HeldEntry {
    std::vector<std::uint16_t> modifiers;
    Key key;
  };
  base::Result<void> release_held_entry(const HeldEntry& entry);
  const std::map<char32_t, HeldEntry>& held_layout_characters() const { return held_; }

 private:
  base::Result<void> send(const ipc::Data& value);
  base::Result<void> send_key(bool down, const Key& key);
  void send_plain(ipc::DataKeyboard request);
  base::Result<void> press_remembered(const HeldEntry& entry);
  void report_layout_input_error(const base::Result<void>& result);
  bool table_available() { return layout_ != nullptr && layout_->layout_table_available(); }

  ClientRuntime runtime_;
  ipc::IpcConnection connection_;
  LayoutLookup* layout_;
  vqz_common::runtime::RateLimitGate* limiter_;
  std::map<char32_t, HeldEntry> held_;
  // Key-state answers the service still owes: those of questions that gave up waiting, and the
  // one being waited for.
  std::size_t owed_answers_ = 0;
};

class UInputMouse final : public keyvane::CustomMouse {
 public:
  explicit UInputMouse(int connected_fd);
  ~UInputMouse() override;

  void mouse_move_to(std::int32_t x, std::int32_t y) override;
  void mouse_move_relative(std::int32_t dx, std::int32_t dy) override;
  base::Result<void> mouse_down(MouseButton button) override;
  void mouse_up(MouseButton button) override;
  void mouse_click(MouseButton button) override;
  void mouse_scroll_x(std::int32_t steps) override;
  void mouse_scroll_y(std::int32_t steps) override;

  // Asks the service to make the virtual mouse again with the current ranges and waits (1 s at
  // most) for its Empty answer.
  base::Result<void> refresh();
  // Connects to "_uinput_mouse" within the limit.
  base::Result<void> connect(std::uint64_t timeout_ms);

 private:
  void send(ipc::DataMouse request);

  ClientRuntime runtime_;
  ipc::IpcConnection connection_;
};

// The process's record of layout input errors (5 s).
vqz_common::runtime::RateLimitGate& layout_input_error_limiter();

// A value's debug form for error texts; what a keyboard value carries is left out.
std::string redacted_data_text(const ipc::Data& value);

// Connects a client on its channel within `timeout_ms`, on a runtime of its own.
base::Result<std::unique_ptr<UInputKeyboard>> connect_uinput_keyboard(
    LayoutLookup* layout, std::uint64_t timeout_ms = 1000);
base::Result<std::unique_ptr<UInputMouse>> connect_uinput_mouse(std::uint64_t timeout_ms = 1000);

}  // namespace libquorvane::server::uinput
