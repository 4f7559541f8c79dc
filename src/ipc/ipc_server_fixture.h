#pragma once

// Servers of the request and handler tests, each in a forked process: the real main-channel
// server, or a scripted one that answers every request with fixed frames.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_sync.h"
#include "src/ipc/ipc_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::ipc::testing {

inline void reset_config_records() { vqz_common::config::reset_store_for_test(); }

// Waits until something accepts on the postfix's socket (5 s at most).
inline bool wait_for_endpoint(const std::string& postfix) {
  for (int i = 0; i < 500; ++i) {
    const bool up = run([](std::string p) -> asio::awaitable<bool> {
      auto c = co_await connect_ipc_path(vqz_common::config::ipc_path(p), 200);
      co_return c.has_value();
    }(postfix));
    if (up) return true;
    ::usleep(10000);
  }
  return false;
}

// The source a fixture's server asks when its test hands in none: this machine's.
inline std::shared_ptr<DesktopSessionSource> desktop_or_system(
    std::shared_ptr<DesktopSessionSource> desktop) {
  return desktop ? std::move(desktop) : std::make_shared<SystemDesktopSessionSource>();
}

// The real serving loop of a postfix, with `limits`, on a thread of this process, so its records
// land in this process's log. The service channels' peer checks ask `desktop` (none: this
// machine's source).
class InProcessServer {
 public:
  explicit InProcessServer(std::string postfix, IpcServeLimits limits = {},
                           std::shared_ptr<DesktopSessionSource> desktop = nullptr)
      : desktop_(desktop_or_system(std::move(desktop))), thread_([this, postfix, limits] {
          asio::co_spawn(io_, ipc_server_loop(postfix, handler_, peer_checks_, *desktop_, limits),
                         asio::detached);
          io_.run();
        }) {
    ready_ = wait_for_endpoint(postfix);
  }
  ~InProcessServer() {
    io_.stop();
    thread_.join();
  }
  bool ready() const { return ready_; }

 private:
  vqz_common::runtime::BlockingPool pool_{2};
  IpcHandler handler_{{}, pool_.lane(1)};
  vqz_common::runtime::BlockingLane peer_checks_ = pool_.lane(1);
  std::shared_ptr<DesktopSessionSource> desktop_;
  asio::io_context io_;
  std::thread thread_;
  bool ready_ = false;
};

// A listener of a postfix on a thread of this process that hands every connection it accepts to
// `serve`: a test plays the other end of a channel (the root service's, the main one's) with its
// records in this process's log. Stopped, with every connection, on destruction.
class InProcessEndpoint {
 public:
  using Serve = std::function<asio::awaitable<void>(IpcConnection)>;

  InProcessEndpoint(std::string postfix, Serve serve) : serve_(std::move(serve)) {
    std::promise<std::string> up;
    auto listening = up.get_future();
    thread_ = std::thread([this, postfix, &up] {
      asio::co_spawn(io_, listen(postfix, up), asio::detached);
      io_.run();
    });
    failure_ = listening.get();
    ready_ = failure_.empty();
  }
  ~InProcessEndpoint() {
    io_.stop();
    thread_.join();
  }
  InProcessEndpoint(const InProcessEndpoint&) = delete;
  InProcessEndpoint& operator=(const InProcessEndpoint&) = delete;
  // True once the postfix is listening; false when it could not be taken.
  bool ready() const { return ready_; }
  // Why the postfix could not be taken; empty when it listens.
  const std::string& failure() const { return failure_; }

 private:
  asio::awaitable<void> listen(std::string postfix, std::promise<std::string>& up) {
    auto listener = co_await ipc_server_start(postfix);
    if (!listener) {
      const std::string message = listener.error().message();
      up.set_value(message.empty() ? "not listening" : message);
      co_return;
    }
    up.set_value("");
    for (;;) {
      auto socket = co_await ipc_listener_accept(*listener);
      if (!socket) continue;
      asio::co_spawn(io_, serve_(IpcConnection(std::move(*socket))), asio::detached);
    }
  }

  Serve serve_;
  asio::io_context io_;
  std::thread thread_;
  bool ready_ = false;
  std::string failure_;
};

// What an endpoint answers one value with; nothing sends no answer.
using ValueAnswer = std::function<std::optional<Data>(const Data&)>;

inline asio::awaitable<void> answer_values(IpcConnection connection, ValueAnswer answer) {
  for (;;) {
    auto value = co_await ipc_next(connection);
    if (!value) co_return;
    if (!*value) continue;
    auto reply = answer(**value);
    if (reply && !co_await ipc_send(connection, *reply)) co_return;
  }
}

// Serves a connection value by value with `answer` (frames that are no value are skipped) until
// the peer ends it or an answer cannot be sent.
inline InProcessEndpoint::Serve answering(ValueAnswer answer) {
  return [answer = std::move(answer)](IpcConnection connection) {
    return answer_values(std::move(connection), answer);
  };
}

// The real server loop of a postfix in a child process, with a handler built on `services`
// (the child's copies of the objects they name) and this machine's desktop session source.
class ServerProcess {
 public:
  explicit ServerProcess(std::string postfix = "", IpcHandlerServices services = {})
      : process_([postfix, services](const std::function<void()>&) {
          vqz_common::runtime::BlockingPool pool(2);
          IpcHandler handler(services, pool.lane(1));
          SystemDesktopSessionSource desktop;
          start_ipc_server_blocking(postfix, handler, pool.lane(1), desktop);
          return 5;
        }) {
    ready_ = wait_for_endpoint(postfix);
  }
  bool ready() const { return ready_; }
  ForkedProcess& process() { return process_; }

 private:
  ForkedProcess process_;
  bool ready_ = false;
};

struct Script {
  std::vector<ByteVector> replies;  // raw frame payloads sent after the request arrived
  bool hold = false;                // keep the connection open (silent) afterwards
  bool reply = true;                // false: read the request and never answer
};

inline ByteVector frame_of(const Data& value) {
  const std::string text = encode_data(value);
  return ByteVector(text.begin(), text.end());
}
inline ByteVector frame_of(std::string_view text) { return ByteVector(text.begin(), text.end()); }

// A server that reads one frame per connection and answers from the script.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script, std::string postfix = "")
      : process_([script, postfix](const std::function<void()>& ready) {
          asio::io_context ctx;
          asio::co_spawn(
              ctx,
              [&]() -> asio::awaitable<void> {
                auto listener = co_await ipc_server_start(postfix);
                if (!listener) co_return;
                ready();
                for (;;) {
                  auto socket = co_await ipc_listener_accept(*listener);
                  if (!socket) continue;
                  asio::co_spawn(ctx, answer(IpcConnection(std::move(*socket)), script),
                                 asio::detached);
                }
              },
              asio::detached);
          ctx.run();
          return 0;
        }) {
    ready_ = process_.wait_ready();
  }
  bool ready() const { return ready_; }

 private:
  static asio::awaitable<void> answer(IpcConnection connection, Script script) {
    auto request = co_await connection.next_frame();
    if (!request || !*request) co_return;
    if (script.reply) {
      for (const auto& r : script.replies) {
        if (!co_await connection.send_frame(r)) co_return;
      }
    }
    if (script.hold || !script.reply) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  ForkedProcess process_;
  bool ready_ = false;
};

// A fresh HOME, fresh configuration records and a private application name.
class IpcConfigFixture {
  // First in, last out: the records are reset before the private name is set (a reset may put
  // the product's own name back), and again after it is dropped.
  struct Reset {
    Reset() { reset_config_records(); }
    ~Reset() { reset_config_records(); }
  } reset_;

 public:
  test_support::TempHome home;
  IpcTestApp app;
};

}  // namespace libquorvane::ipc::testing
