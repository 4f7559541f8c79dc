#include "src/whiteboard/server/whiteboard_ipc.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server.h"

namespace libquorvane::whiteboard::server {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "libquorvane::whiteboard::server";

void forward(EventProxy& proxy, Pair pair, int line) {
  if (!proxy.send(std::move(pair)))
    LOG_DEBUG(kTarget, "EventLoopClosed, libquorvane::whiteboard::server:{}:{}", __FILE__, line);
}

asio::awaitable<void> serve_connection(ipc::IpcConnection connection, EventProxy& proxy) {
  for (;;) {
    auto next = co_await ipc::ipc_next(connection);
    if (!next) {
      LOG_INFO(kTarget, "whiteboard ipc connection closed: {}", next.error().message());
      break;
    }
    if (!next->has_value()) {
      LOG_INFO(kTarget, "whiteboard ipc connection closed");
      break;
    }
    auto* board = std::get_if<ipc::data::Whiteboard>(&(*next)->value);
    if (!board) continue;  // not for the overlay
    if (std::holds_alternative<ipc::custom_event::Exit>(board->value.second.value)) {
      LOG_INFO(kTarget, "whiteboard ipc connection closed");
      break;
    }
    forward(proxy, std::move(board->value), __LINE__);
  }
  forward(proxy, Pair{std::string(), ipc::CustomEvent{ipc::custom_event::Exit{}}}, __LINE__);
  connection.close();
}

}  // namespace

WhiteboardIpcServer::WhiteboardIpcServer(EventProxy& proxy) : proxy_(proxy) {}

WhiteboardIpcServer::~WhiteboardIpcServer() { stop(); }

void WhiteboardIpcServer::start(std::string postfix) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    LOG_ERROR(kTarget, "Failed to start whiteboard ipc server: {}", std::strerror(errno));
    failed_ = true;
    return;
  }
  thread_ =
      std::thread([this, postfix = std::move(postfix)]() mutable { run(std::move(postfix)); });
}

void WhiteboardIpcServer::stop() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

void WhiteboardIpcServer::run(std::string postfix) {
  asio::io_context io;
  auto fail = [&](const std::string& error) {
    LOG_ERROR(kTarget, "Failed to start whiteboard ipc server: {}", error);
    listening_ = false;
    failed_ = true;
    io.stop();
  };
  auto body = [&]() -> asio::awaitable<void> {
    // The runtime's own copy of the stop descriptor, which it closes.
    asio::posix::stream_descriptor stop(io);
    boost::system::error_code ec;
    if (const int copy = ::fcntl(stop_fd_, F_DUPFD_CLOEXEC, 0); copy < 0) {
      ec.assign(errno, boost::system::system_category());
    } else if (stop.assign(copy, ec)) {
      ::close(copy);
    }
    if (ec) {
      fail(ec.message());
      co_return;
    }
    auto listener = co_await ipc::ipc_server_start(postfix);
    if (!listener) {
      fail(listener.error().message());
      co_return;
    }
    listening_ = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          boost::system::error_code ignored;
          co_await stop.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ignored));
          LOG_INFO(kTarget, "Exiting IPC");
          io.stop();
        },
        asio::detached);
    for (;;) {
      auto socket = co_await ipc::ipc_listener_accept(*listener);
      if (!socket) {
        LOG_ERROR(kTarget, " Couldn't get whiteboard client: {:?}", socket.error().message());
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      LOG_DEBUG(kTarget, "Got new connection");
      accepted_ = true;
      asio::co_spawn(io, serve_connection(ipc::IpcConnection(std::move(*socket)), proxy_),
                     asio::detached);
    }
  };
  // The runtime throws when it cannot make a descriptor of its own (no descriptor free): the
  // endpoint is then closed, and the start failed.
  asio::co_spawn(io, body(), [&](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  io.run();
}

}  // namespace libquorvane::whiteboard::server
