#include "src/server/connection/file_test_support.h"

#include <thread>

#include "src/server/connection/file_requests.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/read_results.h"

namespace libquorvane::server::connection::testing {

asio::awaitable<bool> FileHandlers::dispatch_message(Connection& c, vqz::Message message) {
  if (!conn) {
    conn = &c;
    if (setup) setup(c);
    co_return true;
  }
  if (message.has_file_action()) co_return co_await handle_file_action(c, message.file_action());
  if (message.has_file_response()) {
    co_await handle_file_response(c, message.file_response());
    co_return true;
  }
  if (message.has_misc() && message.misc().has_chat_message()) co_await send_message(c, message);
  co_return true;
}

asio::awaitable<bool> FileHandlers::send_logon_response(Connection&) { co_return true; }

asio::awaitable<void> FileHandlers::read_job_result(Connection& c, ipc::Data result) {
  co_await handle_read_job_result(c, std::move(result));
}

bool FileHandlers::has_read_jobs(Connection& c) { return connection::has_read_jobs(c); }

asio::awaitable<base::Result<void>> FileHandlers::step_read_jobs(Connection& c) {
  co_return co_await connection::step_read_jobs(c);
}

FileFixture::FileFixture(std::function<void(Connection&)> tweak) {
  h.custom_handlers = handlers;
  handlers->setup = [this, tweak](Connection& conn) {
    h.conn = &conn;
    commands = conn.cm_commands_tx;
    to_cm = std::move(conn.to_cm_rx);
    conn.authorized = true;
    conn.authorized_type = raii::kTypeFileTransfer;
    conn.is_file_transfer = true;
    conn.login.file_transfer = FileTransferRequest{"/home", false};
    vqz::LoginRequest request;
    request.my_id = "123456789";
    request.my_name = "bob";
    request.version = "1.4.0";
    conn.login_request = request;
    conn.deps.file_jobs = jobs;
    conn.deps.file_view = view;
    if (tweak) tweak(conn);
  };
}

void FileFixture::start() {
  h.start();
  (void)h.receive();  // Hash
  vqz::Message hello;
  hello.mut_test_delay().from_client = true;
  h.send(hello);
  sync();
}

bool FileFixture::act(const vqz::FileAction& action) {
  vqz::Message message;
  message.set_file_action(action);
  return h.send(message);
}

bool FileFixture::respond(const vqz::FileResponse& response) {
  vqz::Message message;
  message.set_file_response(response);
  return h.send(message);
}

std::optional<vqz::Message> FileFixture::next(std::uint64_t ms) {
  return h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); }, ms);
}

void FileFixture::sync() {
  const std::string text = "ping " + std::to_string(++pings);
  vqz::Message ping;
  ping.mut_misc().mut_chat_message().text = text;
  h.send(ping);
  auto pong = h.receive_until(
      [&](const vqz::Message& m) {
        return m.has_misc() && m.misc().has_chat_message() && m.misc().chat_message().text == text;
      },
      5000);
  if (!pong) throw std::runtime_error("the connection did not answer " + text);
}

std::vector<ipc::Data> FileFixture::cm() {
  std::vector<ipc::Data> out;
  h.on_strand([&] {
    while (auto v = to_cm.try_receive()) out.push_back(std::move(*v));
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> transfer_logs(
    const std::vector<ipc::Data>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : values) {
    if (auto* log = v.get<ipc::data::FileTransferLog>()) out.push_back(log->value);
  }
  return out;
}

vqz::FileAction read_dir_action(std::string path) {
  vqz::FileAction action;
  action.mut_read_dir().path = std::move(path);
  return action;
}

vqz::FileAction send_action(std::int32_t id, std::string path, bool printer) {
  vqz::FileAction action;
  auto& send = action.mut_send();
  send.id = id;
  send.path = std::move(path);
  if (printer) send.file_type = vqz::FileTransferSendRequest_FileType::Printer;
  return action;
}

vqz::FileAction receive_action(std::int32_t id, std::string path, std::size_t files) {
  vqz::FileAction action;
  auto& receive = action.mut_receive();
  receive.id = id;
  receive.path = std::move(path);
  receive.files = interfaces::fake_files(files, 10);
  receive.total_size = files * 10;
  return action;
}

vqz::FileAction all_files_action(std::int32_t id, std::string path) {
  vqz::FileAction action;
  action.mut_all_files().id = id;
  action.mut_all_files().path = std::move(path);
  return action;
}

vqz::FileAction cancel_action(std::int32_t id) {
  vqz::FileAction action;
  action.mut_cancel().id = id;
  return action;
}

}  // namespace libquorvane::server::connection::testing
