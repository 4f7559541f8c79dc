// The connection-manager link relays whatever the connection manager writes on its channel:
// value frames (Data JSON), the raw frames after file blocks, and bytes that are no frames at
// all. The input is a list of operations played by the manager's end of a socket pair while
// the link relays on the other end; the link must end with an error, never pass a click-time
// question on, never hand over a file block without its data frame, and never crash.
//
// Operations (first byte % 5):
//   0 n:u16 bytes  a frame holding the next n bytes (a Data JSON text, usually)
//   1 n:u24 b      a raw frame of n bytes, each b (frames as large as a manager may send)
//   2 n:u16 bytes  bytes written as they are, outside the framing
//   3 n:u24        the connection queues an FS WriteBlock of n bytes for the manager
//   4 n:u16 bytes  a FileBlockFromCM value followed by a raw frame of the n bytes

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "fuzz/ipc_frames_fuzz.h"
#include "src/ipc/ipc_value_transfer.h"
#include "src/server/connection/cm_link.h"

namespace {

namespace asio = boost::asio;
namespace ipc = libquorvane::ipc;
namespace conn = libquorvane::server::connection;

using fuzz_support::drain;
using fuzz_support::Reader;

using fuzz_support::FrameOps;

// The largest WriteBlock the connection queues.
constexpr std::uint32_t kMaxFill = FrameOps::kMaxFill;

asio::awaitable<void> play(ipc::IpcConnection& manager, Reader input,
                           const conn::CmSender& to_cm_tx) {
  auto& frames = manager.frames();
  FrameOps ops;
  while (!input.empty()) {
    const int op = input.number(1) % 5;
    base::Result<void> sent;
    if (op <= 2) {
      sent = co_await ops.play(op, input, manager);
    } else if (op == 3) {
      const std::uint32_t n = input.number(3) % (kMaxFill + 1);
      to_cm_tx.send(ipc::Data{ipc::data::FS{ipc::FS{
          ipc::fs::WriteBlock{1, 0, ipc::ByteBuffer{std::vector<std::uint8_t>(n, 7)}, false}}}});
    } else {
      ipc::Data block{ipc::data::FileBlockFromCM{
          .id = 1, .file_num = 0, .data = {}, .compressed = false, .conn_id = 1}};
      sent = co_await ipc::send_value(frames, block);
      if (sent) sent = co_await ipc::send_raw_frame(frames, input.take(input.number(2)));
    }
    if (!sent) break;
  }
  ::shutdown(manager.native_handle(), SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::optional<ipc::IpcConnection> link_end(
      ipc::IpcConnection(ipc::UnixSocket(context, asio::local::stream_protocol(), fds[0])));
  ipc::IpcConnection manager(ipc::UnixSocket(context, asio::local::stream_protocol(), fds[1]));

  conn::CmLinkDeps deps;
  deps.is_nologin_shell_user = [] { return false; };
  deps.is_root = [] { return false; };
  deps.desktop_uid = [] { return std::optional<std::uint32_t>(); };
  deps.own_uid = [] { return 1000u; };
  deps.endpoint_path = [](std::uint32_t) { return std::string("unused"); };
  deps.connect = [&](std::string, std::uint64_t,
                     std::uint32_t) -> asio::awaitable<base::Result<ipc::IpcConnection>> {
    if (!link_end) co_return base::make_error("taken");
    ipc::IpcConnection c = std::move(*link_end);
    link_end.reset();
    co_return c;
  };
  deps.spawn_self_process = [](const std::vector<std::string>&) -> base::Result<pid_t> {
    return base::make_error("no");
  };
  deps.run_with_sudo_env = deps.spawn_self_process;
  deps.add_child_process = [](pid_t) {};
  deps.click_time = [] { return std::int64_t{42}; };
  deps.write_budget = std::make_shared<conn::CmWriteBudget>();

  auto to_cm = vqz_common::runtime::make_unbounded_channel<ipc::Data>(context.get_executor());
  auto commands = vqz_common::runtime::make_unbounded_channel<ipc::Data>(context.get_executor());
  std::optional<std::string> end;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        end = co_await conn::connection_cm_ipc_task(std::move(to_cm.receiver),
                                                    std::move(commands.sender), deps);
        manager.close();
      },
      asio::detached);
  asio::co_spawn(context, play(manager, Reader{std::span(data, size)}, to_cm.sender),
                 asio::detached);
  asio::co_spawn(context, drain(manager), asio::detached);
  context.run_for(std::chrono::seconds(60));

  // The manager stopped writing, so the link ended, and with an error text.
  if (!end || end->empty()) std::abort();
  while (auto value = commands.receiver.try_receive()) {
    if (value->get<ipc::data::ClickTime>()) std::abort();
  }
  return 0;
}
