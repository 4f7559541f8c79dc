#include "src/ipc/pa_capture_server.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {
namespace {

constexpr const char* kTarget = "libquorvane::ipc";

struct SimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleFree>;

// The device a client asked for: the value of its first value when that is a Config with one.
asio::awaitable<std::string> requested_device(IpcConnection& connection) {
  auto value = co_await next_timeout(connection, 1000);
  if (!value || !*value) co_return std::string();
  if (const auto* config = (*value)->get<data::Config>()) {
    if (config->value.second) co_return *config->value.second;
  }
  co_return std::string();
}

asio::awaitable<void> serve_client(IpcConnection connection, const PaServerDeps& deps) {
  const std::string requested = co_await requested_device(connection);
  const std::string device =
      choose_pa_device(requested, deps.sources ? deps.sources() : std::vector<PaSource>{});
  if (device.empty()) co_return;  // closed without a word
  LOG_INFO(kTarget, "pa monitor: \"{}\"", device);

  std::vector<std::uint8_t> block(kPaBlockBytes);
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_FLOAT32LE;
  sample_format.channels = 2;
  sample_format.rate = 48000;
  int error = 0;
  const std::string name = vqz_common::config::app_name();
  SimplePtr stream(pa_simple_new(nullptr, name.c_str(), PA_STREAM_RECORD, device.c_str(), "record",
                                 &sample_format, nullptr, nullptr, &error));
  if (!stream) {
    LOG_ERROR(kTarget, "Could not create simple pulse: {}", pa_strerror(error));
    co_return;
  }
  for (;;) {
    if (pa_simple_read(stream.get(), block.data(), block.size(), &error) < 0) {
      LOG_ERROR(kTarget, "Failed to read audio data:{}", pa_strerror(error));
      co_return;
    }
    const bool zero =
        std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
    base::Result<void> sent;
    if (zero) {
      sent = co_await ipc_send_raw(connection, {});
    } else {
      sent = co_await ipc_send_raw(connection, block);
    }
    if (!sent) {
      LOG_ERROR(kTarget, "Failed to send audio data:{}", sent.error().message());
      co_return;
    }
  }
}

}  // namespace

std::string choose_pa_device(const std::string& requested, const std::vector<PaSource>& sources) {
  if (!requested.empty()) {
    for (const auto& [name, description] : sources) {
      if (description == requested) return name;
    }
  }
  for (const auto& [name, description] : sources) {
    if (name.find("monitor") != std::string::npos) return name;
  }
  return std::string();
}

asio::awaitable<void> pa_accept_loop(IpcListener& listener, PaServerDeps deps) {
  vqz_common::runtime::RateLimitGate failures{std::chrono::seconds(5)};
  for (;;) {
    auto socket =
        co_await ipc_accept_or_pause(listener, failures, kPaAcceptErrorPause, "pa client");
    if (socket) co_await serve_client(IpcConnection(std::move(*socket)), deps);
  }
}

asio::awaitable<void> pa_server_loop(PaServerDeps deps) {
  auto listener = co_await ipc_server_start("_pa");
  if (!listener) {
    LOG_ERROR(kTarget, "Failed to start pa ipc server: {}", listener.error().message());
    co_return;
  }
  co_await pa_accept_loop(*listener, std::move(deps));
}

void start_pa_server(PaServerDeps deps) {
  asio::io_context io(1);
  asio::co_spawn(io, pa_server_loop(std::move(deps)), asio::detached);
  io.run();
}

}  // namespace libquorvane::ipc
