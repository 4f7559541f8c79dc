#pragma once

// A running connection for the file-transfer handlers: an authorised file-transfer session
// whose peer the test plays, with fake file jobs and file view, its to-manager channel and its
// command channel held by the test.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/server/connection/connection_test_support.h"
#include "src/server/interfaces/fake_file_jobs.h"

namespace libquorvane::server::connection::testing {

// Routes file actions and responses to the file handlers; a chat message comes back as it
// was (so the test knows everything before it was handled).
class FileHandlers final : public ConnectionHandlers {
 public:
  asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) override;
  asio::awaitable<bool> send_logon_response(Connection& conn) override;
  asio::awaitable<void> read_job_result(Connection& conn, ipc::Data result) override;
  bool has_read_jobs(Connection& conn) override;
  asio::awaitable<base::Result<void>> step_read_jobs(Connection& conn) override;

  // Runs on the strand at the peer's first message.
  std::function<void(Connection&)> setup;
  Connection* conn = nullptr;
};

struct FileFixture {
  // `tweak` changes the record after the defaults (a file-transfer session of a 1.4.0 peer).
  explicit FileFixture(std::function<void(Connection&)> tweak = {});
  void start();
  bool act(const vqz::FileAction& action);
  bool respond(const vqz::FileResponse& response);
  // The next message to the peer other than a delay probe.
  std::optional<vqz::Message> next(std::uint64_t ms = 3000);
  // Returns once everything the peer sent before has been handled.
  void sync();
  // What the connection queued for the manager since the last call.
  std::vector<ipc::Data> cm();
  void command(ipc::Data value) { commands.send(std::move(value)); }

  ConnectionHarness h;
  std::shared_ptr<FileHandlers> handlers = std::make_shared<FileHandlers>();
  std::shared_ptr<interfaces::FakeFileJobs> jobs = std::make_shared<interfaces::FakeFileJobs>();
  std::shared_ptr<interfaces::FakeFileView> view = std::make_shared<interfaces::FakeFileView>();
  DataReceiver to_cm;
  DataSender commands;
  int pings = 0;
};

// The `FS` requests of type T among the values.
template <class T>
std::vector<T> fs_requests(const std::vector<ipc::Data>& values) {
  std::vector<T> out;
  for (const auto& v : values) {
    if (auto* fs = v.get<ipc::data::FS>()) {
      if (auto* t = std::get_if<T>(&fs->value.value)) out.push_back(*t);
    }
  }
  return out;
}
// The (action, JSON) of the transfer log notices among the values.
std::vector<std::pair<std::string, std::string>> transfer_logs(
    const std::vector<ipc::Data>& values);

vqz::FileAction read_dir_action(std::string path);
vqz::FileAction send_action(std::int32_t id, std::string path, bool printer = false);
vqz::FileAction receive_action(std::int32_t id, std::string path, std::size_t files);
vqz::FileAction all_files_action(std::int32_t id, std::string path);
vqz::FileAction cancel_action(std::int32_t id);

}  // namespace libquorvane::server::connection::testing
