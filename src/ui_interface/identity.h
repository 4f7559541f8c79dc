#pragma once

// The main window's answers about this computer's identity, its passwords, the server's status
// and the long jobs the page polls. The server process owns all of it: reads come from the
// window's cached view or from blocking requests to the server, writes go to the server.
// This device's ID as the server knows it is ipc::get_id_via_ipc; its fingerprint
// ipc::fingerprint_from_server.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/ui_interface/id_change.h"
#include "src/ui_interface/status_loop.h"
#include "src/ui_interface/ui_state.h"

namespace libquorvane::ui_interface {

// The operating system's machine identifier can be read, so an ID change can name this machine.
bool is_ok_change_id();
// Standard Base64 of this device's UUID.
std::string uuid_text();
// Asks the server for a new temporary password; a failure is logged at debug level.
void update_temporary_password();

// Changes the permanent password through the server; false when the build forbids it (silently)
// or the server refused or could not be asked (logged).
bool set_permanent_password(const std::string& password);
// The server holds a permanent password (the local copy of its stored form is refreshed when it
// does, or when one is kept here).
bool is_permanent_password_set();
// This process's refreshed copy holds a usable permanent password.
bool is_local_permanent_password_set();

// What the page's status line shows: status number, key confirmed, ID as the server reported.
struct ConnectStatus {
  std::int32_t status_num = 0;
  bool key_confirmed = false;
  std::string id;
  bool operator==(const ConnectStatus&) const = default;
};
ConnectStatus connect_status(const UiState& state);
double mouse_time(const UiState& state);
// Asks the server for its mouse-movement time (the status loop stores the answer).
void check_mouse_time(UiRequestChannel& channel);
// The HTTP API address of the cached options.
std::string api_server(const UiState& state);
// No custom rendezvous server cached and none fixed by the build.
bool using_public_server(const UiState& state);
// "" until the server reported it, then "true" or "false".
std::string remote_modify_text(const UiState& state);
// {"os":"linux","type":"client","name":<host name in lower case, or "localhost">}.
std::string login_device_info();
std::string login_device_info(const std::string& host_name);

// The main window's long jobs, each on a thread of its own; the page polls `status`. Threads
// still running are joined when the jobs object goes (at the end of the process).
class BackgroundJobs {
 public:
  BackgroundJobs(AsyncJobStatus& status, IdChangeEnvironment& environment,
                 const vqz_common::transport::Connector& connector, HttpPost post);
  ~BackgroundJobs();

  // " " at once, then the change with the ID the server reports as the current one; the text of
  // the change when it ends. Returns at once.
  void change_id(const std::string& new_id);
  // " " at once, then the response body or the error text.
  void post_request(const std::string& url, const std::string& body, const std::string& header);
  // The status as the page reads it.
  std::string status() const { return status_.get(); }
  // Waits for every job started so far (tests, and the end of the process).
  void wait_all();

 private:
  void start(std::function<void()> job);

  AsyncJobStatus& status_;
  IdChangeEnvironment& environment_;
  const vqz_common::transport::Connector& connector_;
  HttpPost post_;
  // A job's thread and whether its work has ended (it is then joined at the next start).
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::mutex mutex_;
  std::vector<Job> jobs_;
};

}  // namespace libquorvane::ui_interface
