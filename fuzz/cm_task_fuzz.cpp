// The connection manager's task serves whatever the server writes on its "_cm" connection:
// value frames (Data JSON), the raw frames after write blocks, and bytes that are no frames at
// all, while the user acts in the window. The input is a list of operations played by the
// server's end of a socket pair while the task serves the other end; the task must end once the
// server stops writing, raise only the page's events, and never crash.
//
// Operations (first byte % 4):
//   0 n:u16 bytes  a frame holding the next n bytes (a Data JSON text, usually)
//   1 n:u24 b      a raw frame of n bytes, each b (frames as large as a server may send)
//   2 n:u16 bytes  bytes written as they are, outside the framing
//   3 op id:i8     the user's operation `op` on the record `id` (chat, a permission switch,
//                  authorize, close, click time, removal)

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "fuzz/ipc_frames_fuzz.h"
#include "src/ipc/ipc_value_transfer.h"
#include "src/ui_cm_interface/cm_ipc_task.h"

namespace {

namespace asio = boost::asio;
namespace ipc = libquorvane::ipc;
namespace cm = libquorvane::ui_cm_interface;

using fuzz_support::drain;
using fuzz_support::Reader;

class Window final : public cm::CmWindow {
 public:
  void call_page(const cm::CmPageCall& call) override {
    static const std::vector<std::string> known{
        "addConnection", "removeConnection", "newMessage",          "showElevation",
        "changeTheme",   "changeLanguage",   "updateVoiceCallState"};
    if (std::find(known.begin(), known.end(), call.event) == known.end()) std::abort();
  }
  void end_main_loop() override {}
};

class Config final : public cm::CmConfig {
 public:
  std::string read_builtin_setting(std::string_view) override { return ""; }
  void set_local_option(std::string, std::string) override {}
};

// Answers each listing with a file block, so the two-frame write runs too.
class Files final : public cm::CmFileRequests {
 public:
  std::unique_ptr<cm::CmFileSession> open_session(cm::CmSender out) override {
    return std::make_unique<Session>(std::move(out));
  }

 private:
  class Session final : public cm::CmFileSession {
   public:
    explicit Session(cm::CmSender out) : out_(std::move(out)) {}
    asio::awaitable<void> handle(ipc::FS request) override {
      if (std::holds_alternative<ipc::fs::ReadDir>(request.value)) {
        out_.send(ipc::Data{ipc::data::FileBlockFromCM{
            .id = 1, .file_num = 0, .data = {{1, 2, 3}}, .compressed = false, .conn_id = 1}});
      }
      co_return;
    }
    void begin_pass() override {}
    bool has_read_jobs() const override { return false; }
    asio::awaitable<void> serve_read_jobs() override { co_return; }

   private:
    cm::CmSender out_;
  };
};

void act(cm::CmClientList& clients, std::uint32_t op, std::int32_t id) {
  switch (op % 6) {
    case 0:
      clients.send_chat(id, "chat");
      break;
    case 1:
      clients.switch_permission(id, "keyboard", (op & 8) != 0);
      break;
    case 2:
      clients.authorize(id);
      break;
    case 3:
      clients.close(id);
      break;
    case 4:
      clients.check_click_time(id);
      break;
    default:
      clients.remove_disconnected(id);
      break;
  }
}

asio::awaitable<void> play(ipc::IpcConnection& server, Reader input, cm::CmClientList& clients) {
  fuzz_support::FrameOps ops;
  while (!input.empty()) {
    const int op = input.number(1) % 4;
    base::Result<void> sent;
    if (op <= 2) {
      sent = co_await ops.play(op, input, server);
    } else {
      const std::uint32_t action = input.number(1);
      act(clients, action, static_cast<std::int8_t>(input.number(1)));
    }
    if (!sent) break;
  }
  ::shutdown(server.native_handle(), SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ipc::IpcConnection task_end(ipc::UnixSocket(context, asio::local::stream_protocol(), fds[0]));
  ipc::IpcConnection server(ipc::UnixSocket(context, asio::local::stream_protocol(), fds[1]));

  Window window;
  Config config;
  Files files;
  cm::CmClientList clients(window, config);
  vqz_common::runtime::AsioTimeSource time;
  bool ended = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await cm::cm_ipc_task_main(std::move(task_end), cm::CmIpcDeps{clients, files, time});
        ended = true;
      },
      asio::detached);
  asio::co_spawn(context, play(server, Reader{std::span(data, size)}, clients), asio::detached);
  asio::co_spawn(context, drain(server), asio::detached);
  context.run_for(std::chrono::seconds(60));

  // The server stopped writing, so the task ended.
  if (!ended) std::abort();
  return 0;
}
