#include "src/server/uinput/uinput_service.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <source_location>
#include <thread>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server.h"
#include "src/server/uinput/uinput_service_internal.h"

namespace libquorvane::server::uinput {

namespace {

std::string repeats_suffix(std::uint64_t repeats) {
  return repeats >= 2 ? fmt::format(" (x{})", repeats) : std::string();
}

std::optional<long long> as_optional(std::optional<std::uint32_t> value) {
  if (!value) return std::nullopt;
  return static_cast<long long>(*value);
}

}  // namespace

void log_ignored(std::string_view error, std::source_location at) {
  LOG_DEBUG(kServiceTarget, "{}, {}:{}:{}:{}", error, kServiceTarget, at.file_name(), at.line(),
            at.column());
}

std::u32string decode_text(std::string_view text) {
  // Broken bytes become U+FFFD, which is not typed.
  return base::utf8_code_points(text);
}

UinputServiceDeps default_uinput_service_deps(AxisRangesRecord& ranges, UinputLimiters& limiters,
                                              ipc::DesktopSessionSource& desktop) {
  UinputServiceDeps deps;
  deps.ranges = &ranges;
  deps.limiters = &limiters;
  deps.seat0_uid_text = [&desktop] {
    auto values = desktop.seat0_values({1});
    return values.empty() ? std::string() : values.front();
  };
  deps.check_executable = [](pid_t pid, std::string_view postfix) {
    return ipc::check_peer_executable(pid, postfix);
  };
  deps.portal_session = [] { return std::optional<PortalKeysym>(); };
  return deps;
}

std::string uinput_peer_pid_error(std::string_view postfix) {
  return ipc::uinput_peer_pid_error(postfix);
}

bool authorize_uinput_peer(std::string_view postfix, int fd, const UinputServiceDeps& deps) {
  if (postfix != "_service" && !postfix.starts_with("_uinput_")) return true;
  const auto credentials = ipc::read_peer_credentials(fd);
  std::optional<std::uint32_t> active;
  if (deps.seat0_uid_text) active = ipc::parse_uid_text(deps.seat0_uid_text());
  const std::optional<std::uint32_t> peer =
      credentials ? std::optional<std::uint32_t>(credentials->uid) : std::nullopt;
  if (!peer || (*peer != 0 && (!active || *active != *peer))) {
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(deps.limiters->rejection);
        opened) {
      LOG_WARN(kAuthTarget,
               "Rejected unauthorized connection on uinput ipc channel: postfix={}, peer_uid={}, "
               "active_uid={}{}",
               postfix, ipc::optional_debug(as_optional(peer)),
               ipc::optional_debug(as_optional(active)), repeats_suffix(repeats));
    }
    return false;
  }
  base::Result<void> checked = base::make_error(uinput_peer_pid_error(postfix));
  if (credentials->pid > 0) {
    checked = deps.check_executable ? deps.check_executable(credentials->pid, postfix)
                                    : ipc::check_peer_executable(credentials->pid, postfix);
  }
  if (!checked) {
    LOG_WARN(kServiceTarget,
             "Rejected connection on protected uinput ipc channel due to executable mismatch: "
             "postfix={}, err={}",
             postfix, checked.error().message());
    return false;
  }
  return true;
}

asio::awaitable<void> send_uinput_reply(ipc::IpcConnection& connection, ipc::Data value) {
  auto sent = co_await ipc::ipc_send(connection, value);
  if (!sent) log_ignored(sent.error().message());
}

asio::awaitable<void> serve_uinput_channel(std::string postfix, UinputTaskStarter starter,
                                           const UinputServiceDeps& deps) {
  auto listener = co_await ipc::ipc_server_start(postfix);
  if (!listener) {
    LOG_ERROR(kServiceTarget, "Failed to start uinput mouse ipc service: {}",
              listener.error().message());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto socket = co_await ipc::ipc_listener_accept(*listener);
    if (!socket) {
      if (!listener->acceptor.is_open()) co_return;
      LOG_ERROR(kServiceTarget, "Couldn't get uinput mouse client: {}", socket.error().message());
      // Out of descriptors every accept fails at once while the peer stays queued: without a
      // pause the loop would spin and flood the log.
      asio::steady_timer pause(executor, kAcceptErrorPause);
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (!authorize_uinput_peer(postfix, socket->native_handle(), deps)) {
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    LOG_DEBUG(kServiceTarget, "Got new connection of uinput ipc {}", postfix);
    ipc::IpcConnection connection(std::move(*socket));
    connection.frames().set_max_payload_length(kMaxUinputFrame);
    starter(executor, std::move(connection), deps);
  }
}

namespace {

void block_on(const char* start_message, std::string postfix, UinputTaskStarter starter,
              const UinputServiceDeps& deps) {
  LOG_INFO(kServiceTarget, "{}", start_message);
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    return;  // without a runtime the thread ends
  }
  asio::co_spawn(*io, serve_uinput_channel(std::move(postfix), std::move(starter), deps),
                 [&io](std::exception_ptr) { io->stop(); });
  io->run();
}

}  // namespace

void uinput_control_block_on(const UinputServiceDeps& deps) {
  block_on("start uinput control service", "_uinput_control", start_control_connection, deps);
}
void uinput_keyboard_block_on(const UinputServiceDeps& deps) {
  block_on("start uinput keyboard service", "_uinput_keyboard", spawn_keyboard_handler, deps);
}
void uinput_mouse_block_on(const UinputServiceDeps& deps) {
  block_on("start uinput mouse service", "_uinput_mouse", start_mouse_connection, deps);
}

void start_uinput_services(const UinputServiceDeps& deps) {
  std::thread([&deps] { uinput_control_block_on(deps); }).detach();
  std::thread([&deps] { uinput_keyboard_block_on(deps); }).detach();
  std::thread([&deps] { uinput_mouse_block_on(deps); }).detach();
}

// ---- control ----

namespace {

asio::awaitable<void> control_task(ipc::IpcConnection connection, const UinputServiceDeps* deps) {
  for (;;) {
    auto next = co_await ipc::ipc_next(connection);
    if (!next) co_return;
    if (!*next) continue;
    const auto* control = (*next)->get<ipc::data::Control>();
    if (control == nullptr) continue;
    if (const auto* r = std::get_if<ipc::control::Resolution>(&control->value.value)) {
      deps->ranges->set(AxisRanges{r->minx, r->maxx, r->miny, r->maxy});
      ipc::Data empty{ipc::data::Empty{}};
      co_await send_uinput_reply(connection, std::move(empty));
    }
  }
}

}  // namespace

void start_control_connection(asio::any_io_executor executor, ipc::IpcConnection connection,
                              const UinputServiceDeps& deps) {
  asio::co_spawn(executor, control_task(std::move(connection), &deps), asio::detached);
}

}  // namespace libquorvane::server::uinput
