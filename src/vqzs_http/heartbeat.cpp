#include "src/vqzs_http/heartbeat.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/common/api_request.h"
#include "src/common/api_request_log.h"
#include "src/common/api_server.h"

namespace libquorvane::vqzs_http {

namespace {

constexpr const char* kTarget = "libquorvane::vqzs_http";
using nlohmann::json;

// A failing heartbeat repeats every period while the server is down: one line per kind in
// ten minutes, with the number of failures since the last line.
vqz_common::runtime::RateLimitGate& failure_gate() {
  static vqz_common::runtime::RateLimitGate gate{common::kApiLogInterval};
  return gate;
}

void log_failure(std::string_view what, const std::string& error) {
  auto [opened, repeats] = vqz_common::runtime::interval_elapsed(failure_gate());
  if (!opened) return;
  if (repeats > 1) {
    LOG_WARN(kTarget, "heartbeat {}: {} (x{})", what, error, repeats);
  } else {
    LOG_WARN(kTarget, "heartbeat {}: {}", what, error);
  }
}

}  // namespace

std::string heartbeat_body(const HeartbeatRequest& request) {
  json body = json::object();
  body["id"] = request.id;
  body["uuid"] = request.uuid;
  body["ver"] = request.ver;
  body["conns"] = request.conns;
  // Texts from the configuration need not be UTF-8: replace what is not, never throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<HeartbeatAnswer> parse_heartbeat_answer(std::string_view body) {
  if (body.size() > kMaxAnswerBytes) {
    return base::make_error(fmt::format("heartbeat answer of {} bytes is too large", body.size()));
  }
  json parsed;
  try {
    parsed = json::parse(body, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxAnswerDepth) throw std::out_of_range("heartbeat answer nested too deeply");
      return true;
    });
  } catch (const std::exception& e) {
    return base::make_error(fmt::format("invalid heartbeat answer: {}", e.what()));
  }
  if (!parsed.is_object()) return base::make_error("invalid heartbeat answer: not an object");
  HeartbeatAnswer answer;
  auto it = parsed.find("disconnect");
  if (it == parsed.end() || it->is_null()) return answer;
  if (!it->is_array()) {
    return base::make_error("invalid heartbeat answer: \"disconnect\" is not a list");
  }
  ConnectionIds ids;
  ids.reserve(it->size());
  for (const auto& entry : *it) {
    if (entry.is_number_unsigned()) {
      const auto v = entry.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return base::make_error("invalid heartbeat answer: connection id out of range");
      }
      ids.push_back(static_cast<std::int32_t>(v));
    } else if (entry.is_number_integer()) {
      const auto v = entry.get<std::int64_t>();
      if (v < std::numeric_limits<std::int32_t>::min() ||
          v > std::numeric_limits<std::int32_t>::max()) {
        return base::make_error("invalid heartbeat answer: connection id out of range");
      }
      ids.push_back(static_cast<std::int32_t>(v));
    } else {
      return base::make_error("invalid heartbeat answer: connection id is not an integer");
    }
  }
  answer.disconnect = std::move(ids);
  return answer;
}

bool record_upload_enabled() { return false; }

std::shared_ptr<CloseListChannel> ApiEvents::subscribe(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<CloseListChannel>(executor, kCloseListQueue);
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(channel);
  return channel;
}

std::size_t ApiEvents::publish(const ConnectionIds& ids) {
  std::vector<std::shared_ptr<CloseListChannel>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto channel = weak.lock()) live.push_back(std::move(channel));
    }
  }
  // Sent outside the lock: a subscriber that drops its channel meanwhile costs nothing.
  std::size_t taken = 0;
  for (const auto& channel : live) {
    if (channel->try_send(boost::system::error_code{}, ids)) ++taken;
  }
  return taken;
}

std::string HeartbeatSource::api_server() {
  return common::api_server_address(vqz_common::config::get_option("api-server"),
                                    vqz_common::config::get_option("custom-rendezvous-server"));
}

HeartbeatRequest HeartbeatSource::identity() {
  HeartbeatRequest request;
  request.id = vqz_common::config::get_id();
  request.uuid = vqz_common::config::base64_encode(vqz_common::config::get_uuid());
  request.ver = base::kVersion;
  return request;
}

asio::awaitable<base::Result<std::string>> HeartbeatSource::post(std::string url,
                                                                 std::string body) {
  vqz_common::transport::TlsMemory unshared;
  co_return co_await common::http_post_with_fallback(tls_ ? *tls_ : unshared, threads_,
                                                     std::move(url), std::move(body), "");
}

asio::awaitable<base::Result<void>> heartbeat_once(HeartbeatSource& source, ApiSync& sync) {
  const std::string api = source.api_server();
  if (api.empty()) {
    sync.set_snapshot(false);
    co_return base::make_error("no API server");
  }
  HeartbeatRequest request = source.identity();
  request.conns = source.live_connections();
  auto reply = co_await source.post(api + std::string(kHeartbeatPath), heartbeat_body(request));
  if (!reply) {
    sync.set_snapshot(false);
    log_failure("failed", reply.error().message());
    co_return std::unexpected(reply.error());
  }
  auto answer = parse_heartbeat_answer(*reply);
  if (!answer) {
    sync.set_snapshot(false);
    log_failure("answer refused", answer.error().message());
    co_return std::unexpected(answer.error());
  }
  sync.set_snapshot(true);
  if (answer->disconnect && !answer->disconnect->empty()) {
    LOG_INFO(kTarget, "web console closes connections {}", fmt::join(*answer->disconnect, ","));
    sync.events().publish(*answer->disconnect);
  }
  co_return base::Result<void>{};
}

asio::awaitable<void> heartbeat_sync_loop(HeartbeatSource& source, ApiSync& sync,
                                          HeartbeatTiming timing, const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  while (!stopped()) {
    if (source.api_server().empty()) {
      sync.set_snapshot(false);
      co_await vqz_common::runtime::sleep_secs(static_cast<float>(timing.idle_check.count()) /
                                               1000.0f);
      continue;
    }
    (void)co_await heartbeat_once(source, sync);
    co_await vqz_common::runtime::sleep_secs(static_cast<float>(timing.period.count()) / 1000.0f);
  }
}

bool ApiSync::snapshot() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void ApiSync::set_snapshot(bool answered) {
  std::lock_guard lock(mutex_);
  answered_ = answered;
}

void ApiSync::start(std::shared_ptr<HeartbeatSource> source, HeartbeatTiming timing) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  std::thread([this, source = std::move(source), timing] {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, heartbeat_sync_loop(*source, *this, timing), asio::detached);
    try {
      runtime.run();
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "server API sync ended: {}", e.what());
    }
  }).detach();
}

bool ApiSync::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace libquorvane::vqzs_http
