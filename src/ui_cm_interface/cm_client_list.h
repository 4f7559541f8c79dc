#pragma once

// The connection manager's records: one per session the server announced, keyed by the server's
// connection id, with the stored click time. The window's handler calls the user's operations
// (GUI thread); the per-connection IPC tasks add, mark and remove records (IPC thread). A value
// "sent" to a session goes on the record's channel, which its task writes to the server in order.
//
// One reader-writer lock guards the records; it is never held while the window is called, so a
// page event can call back into the list.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ipc/data/data.h"
#include "src/ui_cm_interface/cm_window.h"

namespace libquorvane::ui_cm_interface {

using CmSender = vqz_common::runtime::ChannelSender<ipc::Data>;
using CmReceiver = vqz_common::runtime::ChannelReceiver<ipc::Data>;

// The built-in setting that, set to "N", keeps the user from changing a waiting session's
// permissions.
inline constexpr const char* kPermChangeSetting = "enable-perm-change-in-accept-window";

struct CmClient {
  // The page's addConnection arguments, in order.
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string port_forward;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  // Kept, not evaluated.
  bool from_switch = false;
  bool disconnected = false;
  bool voice_call_active = false;
  bool voice_call_incoming = false;
  // A clone of the session task's sender; closed once the task has ended.
  CmSender tx;
};

// The record a login makes (fresh state, no channel yet).
CmClient client_from_login(const ipc::data::Login& login);

enum class CmVoiceCall { kIncoming, kStarted, kClosed };

// What the connection manager reads and writes of the configuration.
class CmConfig {
 public:
  virtual ~CmConfig();
  // A built-in setting ("" when absent).
  virtual std::string read_builtin_setting(std::string_view key) = 0;
  // Stores a local option.
  virtual void set_local_option(std::string key, std::string value) = 0;
};

// The program's configuration store.
class SystemCmConfig final : public CmConfig {
 public:
  std::string read_builtin_setting(std::string_view key) override;
  void set_local_option(std::string key, std::string value) override;
};

class CmClientList {
 public:
  // Both outlive the list.
  CmClientList(CmWindow& window, CmConfig& config);
  CmClientList(const CmClientList&) = delete;
  CmClientList& operator=(const CmClientList&) = delete;

  // ---- the user's operations (the window's handler). An id without a record does nothing.
  void send_chat(std::int32_t id, std::string text);
  // Refused by the built-in setting (logged at info), else sent; the record is not changed.
  void switch_permission(std::int32_t id, std::string name, bool enabled);
  void authorize(std::int32_t id);
  void close(std::int32_t id);
  // Asks the server for the time of its last click.
  void check_click_time(std::int32_t id);
  // Drops the record whether or not it is marked disconnected; no event.
  void remove_disconnected(std::int32_t id);
  // The server's last click time in ms; 0 before it reported one.
  std::int64_t click_time() const { return click_time_.load(); }

  // ---- the IPC tasks' operations.
  // Drops the disconnected records of the same peer, stores the record (replacing one with the
  // same id) and raises addConnection.
  void add_connection(const ipc::data::Login& login, CmSender tx);
  // A task has ended. With a login seen (id > 0): removes the record (`close`) or marks it
  // disconnected, raises removeConnection and ends the main loop when no record is left.
  void end_connection(std::int32_t id, bool close);
  void update_privacy_mode(std::int32_t id, bool enabled);
  void update_voice_call(std::int32_t id, CmVoiceCall cause);
  void store_click_time(std::int64_t ms) { click_time_.store(ms); }
  // The listener cannot start or has ended: drops every record and ends the main loop.
  void quit();
  // Raises a page event that concerns no record.
  void call_page(const CmPageCall& call) { window_.call_page(call); }
  CmConfig& config() { return config_; }

  // ---- reading (tests, the window's later use).
  std::optional<CmClient> find(std::int32_t id) const;
  std::vector<std::int32_t> ids() const;
  std::size_t size() const;

 private:
  // Puts the value on the record's channel under the read lock; a closed channel is logged at
  // debug level with the caller's position.
  void send_to(std::int32_t id, ipc::Data value,
               std::source_location where = std::source_location::current());

  CmWindow& window_;
  CmConfig& config_;
  mutable std::shared_mutex mutex_;
  std::map<std::int32_t, CmClient> clients_;
  std::atomic<std::int64_t> click_time_{0};
};

}  // namespace libquorvane::ui_cm_interface
