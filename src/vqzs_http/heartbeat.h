#pragma once

// The sync with the ID server's HTTP API: while an API server is configured, a heartbeat POST
// to "{api}/api/heartbeat" at a fixed period tells the server which connections this device
// holds, and its answer names the connections the web console wants closed. The loop runs on a
// thread and a runtime of its own, started once per ApiSync.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::transport {
class StreamThreads;
class TlsMemory;
}  // namespace vqz_common::transport

namespace libquorvane::vqzs_http {

namespace asio = boost::asio;

inline constexpr std::string_view kHeartbeatPath = "/api/heartbeat";
// An answer larger than this is refused unread: the server sends a few hundred bytes.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// Arrays and objects nested deeper than this are refused (the answer is flat).
inline constexpr int kMaxAnswerDepth = 16;

using ConnectionIds = std::vector<std::int32_t>;

struct HeartbeatRequest {
  std::string id;
  std::string uuid;  // standard Base64 of the machine identifier
  std::string ver;
  ConnectionIds conns;
};
std::string heartbeat_body(const HeartbeatRequest& request);

struct HeartbeatAnswer {
  // The connections the web console wants closed; absent when the answer names none.
  std::optional<ConnectionIds> disconnect;
};
// Any text gives an answer or an error: a JSON object is required; a "disconnect" member that
// is not an array of integers in the signed 32-bit range is refused as a whole.
base::Result<HeartbeatAnswer> parse_heartbeat_answer(std::string_view body);

// Whether recordings are uploaded to the API server; this build never does.
bool record_upload_enabled();

// The web console's close lists, broadcast to every subscriber (each live connection). A
// subscription is a channel on the subscriber's executor; a full one drops the list.
using CloseListChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectionIds)>;
inline constexpr std::size_t kCloseListQueue = 8;

class ApiEvents {
 public:
  std::shared_ptr<CloseListChannel> subscribe(const asio::any_io_executor& executor);
  // Hands the list to every live subscription; returns how many took it.
  std::size_t publish(const ConnectionIds& ids);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CloseListChannel>> subscribers_;
};

// What the loop needs of the rest of the program, handed in by whoever starts it.
class HeartbeatSource {
 public:
  // The posts start from and record into `tls` (the program's TLS memory; null: their own);
  // their tunnel's keyed link works on `threads` (the process's; null: a keyed tunnel fails).
  explicit HeartbeatSource(vqz_common::transport::TlsMemory* tls = nullptr,
                           vqz_common::transport::StreamThreads* threads = nullptr)
      : tls_(tls), threads_(threads) {}
  virtual ~HeartbeatSource() = default;
  // The API base address; "" while the device uses no API server.
  virtual std::string api_server();
  // This device's identity for the request.
  virtual HeartbeatRequest identity();
  // The ids of the live connections.
  virtual ConnectionIds live_connections() { return {}; }
  // One POST; the answer's body whatever its status.
  virtual asio::awaitable<base::Result<std::string>> post(std::string url, std::string body);

 private:
  vqz_common::transport::TlsMemory* tls_;
  vqz_common::transport::StreamThreads* threads_;
};

struct HeartbeatTiming {
  std::chrono::milliseconds period{15000};
  // How often an idle loop looks again whether an API server has been configured.
  std::chrono::milliseconds idle_check{3000};
};

// The sync's state in one process: the close-list broadcast, whether the last heartbeat was
// answered, and whether the loop runs. The server's composition builds one and hands it to the
// server start (which starts the loop), the IPC handler (which reports the answer) and the
// connections (which subscribe); it outlives the loop's thread.
class ApiSync {
 public:
  ApiSync() = default;
  ApiSync(const ApiSync&) = delete;
  ApiSync& operator=(const ApiSync&) = delete;

  ApiEvents& events() { return events_; }

  // Whether the last heartbeat was answered (cleared when one fails or no API server is set).
  bool snapshot() const;
  void set_snapshot(bool answered);

  // The first call starts the loop on a thread of its own with `source` (kept for the life of
  // the process); later calls find it running and drop theirs.
  void start(std::shared_ptr<HeartbeatSource> source, HeartbeatTiming timing = {});
  bool started() const;

 private:
  ApiEvents events_;
  mutable std::mutex mutex_;
  bool answered_ = false;
  bool started_ = false;
};

// One heartbeat: posts, publishes the answer's close list on `sync`'s events and sets its
// snapshot. Returns the error of a failed request or answer (already logged, rate-limited).
asio::awaitable<base::Result<void>> heartbeat_once(HeartbeatSource& source, ApiSync& sync);

// Heartbeats for ever (until `stop` is set, for tests).
asio::awaitable<void> heartbeat_sync_loop(HeartbeatSource& source, ApiSync& sync,
                                          HeartbeatTiming timing,
                                          const std::atomic<bool>* stop = nullptr);

}  // namespace libquorvane::vqzs_http
