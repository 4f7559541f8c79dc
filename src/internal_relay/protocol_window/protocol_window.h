#pragma once

// The protocol window: the local user's read-only view of what connected operators and agents do
// on this computer, with five tabs, the agents' legend, a switch to follow new actions and the
// protocol saved as a text file. It runs in a window process and reads the protocol from the
// per-user server over IPC, or renders it itself when the server runs in the same process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "src/internal_relay/host_views/protocol_render.h"
#include "src/ui/engine/engine_api.h"
#include "src/ui/handler.h"

namespace libquorvane::internal_relay {

inline constexpr const char* kProtocolFollowOption = "internal-protocol-follow-actions";
inline constexpr const char* kProtocolWindowTitle = "Pelvantor – Aktuelle Kommandos (nur Anzeige)";

// The renderer of the server when it runs in this process (set by the server's start).
class InProcessProtocol {
 public:
  void set(ProtocolRenderer* renderer);
  ProtocolRenderer* get() const;

 private:
  mutable std::shared_mutex mutex_;
  ProtocolRenderer* renderer_ = nullptr;
};

struct ProtocolWindowDeps {
  // The server's answer to a get-option request for a key; an absent value is no text.
  std::function<base::Result<std::optional<std::string>>(const std::string& key)> ask_server;
  const InProcessProtocol* in_process = nullptr;
  std::function<std::string(std::string_view key)> get_local_option;
  // Stores a local option; the empty value removes it.
  std::function<void(std::string key, std::string value)> set_local_option;
  // The user's documents folder, none when none is known.
  std::function<std::optional<std::filesystem::path>()> documents_dir;
  const base::Clock* clock = &base::system_clock();
};

// The documents folder of the XDG user directories (GLib's reading of them).
std::optional<std::filesystem::path> xdg_documents_dir();

// What the window's handler answers, apart from the engine.
class ProtocolWindowModel {
 public:
  explicit ProtocolWindowModel(ProtocolWindowDeps deps);

  // None when the server runs in this process (the caller renders), else the server's answer;
  // the empty text when the server cannot be asked (a warning at most once a minute).
  std::optional<std::string> read_protocol_option(const std::string& key);

  std::string protocol_version();
  ProtocolParts protocol_parts();
  bool protocol_follow();
  // Stores the option on a thread of its own and returns before the write.
  void set_protocol_follow(bool on);
  std::string protocol_file_name();
  // The empty text, or why the file could not be written (also when the server's protocol
  // cannot be had: the file is then left as it was).
  std::string save_protocol(const std::string& path);

 private:
  ProtocolRenderer* local_renderer() const;
  // The server's answer, the empty text when it cannot be asked.
  std::string ask_server(const std::string& key);
  // The server's answer (an absent value is the empty text), or why it cannot be asked.
  base::Result<std::string> ask_server_for(const std::string& key);

  ProtocolWindowDeps deps_;
  std::mutex warning_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::uint64_t failures_since_warning_ = 0;
};

// The methods the page calls by name.
std::vector<ui::Method> protocol_window_methods(const qv_engine_api* api,
                                                std::shared_ptr<ProtocolWindowModel> model);
std::unique_ptr<ui::Handler> new_protocol_window_handler(
    const qv_engine_api* api, std::shared_ptr<ProtocolWindowModel> model);

// The window of one window process: made on the first show, raised on every later one while it
// is open, made again by a show after the user closed it. On the GTK thread only.
class ProtocolWindow {
 public:
  // `page` is the embedded protocol.html.
  ProtocolWindow(const qv_engine_api* api, std::shared_ptr<ProtocolWindowModel> model,
                 std::string page);
  ProtocolWindow(const ProtocolWindow&) = delete;
  ProtocolWindow& operator=(const ProtocolWindow&) = delete;
  ~ProtocolWindow();

  void show_internal_terminal();
  bool created() const { return window_ != nullptr; }

 private:
  const qv_engine_api* api_;
  std::shared_ptr<ProtocolWindowModel> model_;
  std::string page_;
  qv_window* window_ = nullptr;
  // False once the engine has let go of the window's handler: the window was closed.
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace libquorvane::internal_relay
