#pragma once

// The overlay's IPC endpoint ("_whiteboard"): one thread with a single-threaded runtime accepts
// the server's connections and hands every `Cursor` and `Clear` they carry to the overlay's loop;
// the end of any connection hands it the closing `Exit` (empty key).

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "src/ipc/data/data.h"

namespace libquorvane::whiteboard::server {

inline constexpr std::string_view kWhiteboardPostfix = "_whiteboard";
inline constexpr std::string_view kWhiteboardRole = "--whiteboard";
// The overlay labels a pointer with this many characters of its text, the rest unshown.
inline constexpr std::size_t kLabelChars = 64;

using Pair = std::pair<std::string, ipc::CustomEvent>;

// The overlay loop's proxy: safe from any thread; false once the loop has ended.
class EventProxy {
 public:
  virtual ~EventProxy() = default;
  virtual bool send(Pair pair) = 0;
};

class WhiteboardIpcServer {
 public:
  // `proxy` outlives the server.
  explicit WhiteboardIpcServer(EventProxy& proxy);
  ~WhiteboardIpcServer();
  WhiteboardIpcServer(const WhiteboardIpcServer&) = delete;
  WhiteboardIpcServer& operator=(const WhiteboardIpcServer&) = delete;

  // Starts the IPC thread on `postfix`.
  void start(std::string postfix);
  // The stop message: the thread closes the endpoint and ends (joined here).
  void stop();
  // A connection was accepted since the start.
  bool accepted_any() const { return accepted_.load(); }
  // The endpoint is open (or has failed to open: `failed`).
  bool listening() const { return listening_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run(std::string postfix);

  EventProxy& proxy_;
  int stop_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace libquorvane::whiteboard::server
