#pragma once

// Changing this computer's ID at every rendezvous server, and the shared status text through
// which the main window's long jobs (the ID change, the page's HTTP requests) report to the
// page that polls them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/socket_connection.h"

namespace libquorvane::ui_interface {

namespace asio = boost::asio;

// " " while a job runs, "" after a successful ID change, else the job's result or error text.
// Jobs overwrite each other's text; the last writer wins.
class AsyncJobStatus {
 public:
  std::string get() const;
  void set(std::string text);

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// What the ID change needs of this machine and the server process.
class IdChangeEnvironment {
 public:
  virtual ~IdChangeEnvironment() = default;
  // The operating system's machine identifier, trimmed; "" when it cannot be read.
  virtual std::string machine_id() = 0;
  // The rendezvous servers to change the ID at, in order.
  virtual asio::awaitable<std::vector<std::string>> rendezvous_servers() = 0;
  // Stores the new ID through the server process (the outcome is not looked at).
  virtual asio::awaitable<void> store_id(std::string id) = 0;
};

// The real one: the machine-id files, the server's "rendezvous_servers" (1000 ms; else the
// local list) and its "id" over the main IPC channel.
class IpcIdChangeEnvironment final : public IdChangeEnvironment {
 public:
  std::string machine_id() override;
  asio::awaitable<std::vector<std::string>> rendezvous_servers() override;
  asio::awaitable<void> store_id(std::string id) override;
};

struct IdChangeTimes {
  // Bounds the connect and each of the (at most two) reads of the answer.
  std::uint64_t server_timeout_ms = 18000;
};

// The result text of one server's answer (nothing: no answer, or none that decoded).
std::string register_pk_answer_text(const std::optional<vqz::RendezvousMessage>& answer);

using HttpPost = std::function<base::Result<std::string>(
    const std::string& url, const std::string& body, const std::string& header)>;

// The page's HTTP POST as a job: the response body, or the error's text, in `status`.
void post_request_job(const std::string& url, const std::string& body, const std::string& header,
                      const HttpPost& post, AsyncJobStatus& status);

// Runs the whole change on a runtime of its own and blocks the caller: "" when every server
// accepted the new ID (which is then stored through the server process), else the refusal of
// the first server in list order that refused. The result is also stored in `status`. An ID
// that fails the ID rule, or a machine without identifier, ends it before any traffic.
std::string change_id_blocking(const std::string& new_id, const std::string& current_id,
                               IdChangeEnvironment& environment,
                               const vqz_common::transport::Connector& connector,
                               AsyncJobStatus& status, IdChangeTimes times = {});

}  // namespace libquorvane::ui_interface
