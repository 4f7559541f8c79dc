#include "src/ui_interface/id_change.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <utility>

#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/default_port.h"
#include "src/common/nat_test_probe.h"
#include "src/common/rendezvous_link.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::ui_interface {
namespace {

constexpr std::string_view kTarget = "libquorvane::ui_interface";
constexpr const char* kInvalidFormat = "Invalid format";
constexpr const char* kUnknownError = "Unknown error";
constexpr const char* kConnectFailed = "Failed to connect to rendezvous server";

std::string trim(std::string text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

bool strip_bom(std::string& id) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  bool stripped = false;
  while (id.starts_with(kBom)) {
    id.erase(0, kBom.size());
    stripped = true;
  }
  return stripped;
}

asio::awaitable<std::string> change_at_server(std::string server, const std::string& new_id,
                                              const std::string& current_id,
                                              const std::string& uuid,
                                              const vqz_common::transport::Connector& connector,
                                              IdChangeTimes times) {
  auto stream = co_await connector.connect_tcp(
      common::with_default_port(server, vqz_common::config::kRendezvousPort),
      times.server_timeout_ms);
  if (!stream) co_return kConnectFailed;
  // An ID server's answers are small: a larger frame is refused at its header, not buffered.
  common::limit_rendezvous_frames(*stream);
  vqz::RendezvousMessage request;
  auto& register_pk = request.mut_register_pk();
  register_pk.old_id = current_id;
  register_pk.id = new_id;
  register_pk.uuid = base::proto::Bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(uuid.data()), uuid.size()));
  auto bytes = base::proto::rendezvous_message_write_to_bytes(request);
  if (!bytes) co_return kUnknownError;
  if (auto sent = co_await stream->send(std::span<const std::uint8_t>(*bytes)); !sent) {
    co_return kUnknownError;
  }
  auto answer = co_await common::next_non_key_exchange_message(*stream, times.server_timeout_ms);
  stream->close();
  co_return register_pk_answer_text(answer);
}

asio::awaitable<std::string> change_id(std::string new_id, std::string current_id,
                                       IdChangeEnvironment& environment,
                                       const vqz_common::transport::Connector& connector,
                                       IdChangeTimes times) {
  if (!vqz_common::config::is_valid_custom_id(new_id)) {
    LOG_DEBUG(kTarget, "debugging invalid id: \"{}\", len: {}, base64: \"{}\"", new_id,
              new_id.size(), vqz_common::config::base64_encode(std::string_view(new_id)));
    std::string stripped = new_id;
    strip_bom(stripped);
    LOG_DEBUG(kTarget, "bom: {}", vqz_common::config::is_valid_custom_id(stripped));
    co_return kInvalidFormat;
  }
  const std::string uuid = environment.machine_id();
  if (uuid.empty()) {
    LOG_ERROR(kTarget, "Failed to change id, uuid is_empty");
    co_return kUnknownError;
  }
  const std::vector<std::string> servers = co_await environment.rendezvous_servers();

  // Every server is asked at once; the refusal of the first one in list order is the result, so
  // that the text does not depend on which answer came last.
  auto results = std::make_shared<std::vector<std::string>>(servers.size());
  auto remaining = std::make_shared<std::size_t>(servers.size());
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    asio::co_spawn(
        executor, change_at_server(servers[i], new_id, current_id, uuid, connector, times),
        [results, remaining, i, &all_done](std::exception_ptr failure, std::string text) {
          (*results)[i] = failure ? std::string(kUnknownError) : std::move(text);
          if (--*remaining == 0) all_done.cancel();
        });
  }
  if (*remaining > 0) {
    boost::system::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (const auto& text : *results) {
    if (!text.empty()) co_return text;
  }
  co_await environment.store_id(new_id);
  co_return std::string();
}

}  // namespace

std::string AsyncJobStatus::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void AsyncJobStatus::set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::string IpcIdChangeEnvironment::machine_id() {
  auto id = vqz_common::config::read_machine_id();
  return id ? trim(*id) : std::string();
}
asio::awaitable<std::vector<std::string>> IpcIdChangeEnvironment::rendezvous_servers() {
  auto asked = co_await ipc::get_config_async("rendezvous_servers", 1000);
  if (!asked || !*asked) co_return vqz_common::config::get_rendezvous_servers();
  // Pieces are taken as they are: an empty one is a server that cannot be reached.
  std::vector<std::string> servers;
  const std::string& text = **asked;
  std::size_t from = 0;
  for (;;) {
    const auto comma = text.find(',', from);
    servers.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  co_return servers;
}
asio::awaitable<void> IpcIdChangeEnvironment::store_id(std::string id) {
  (void)co_await ipc::set_config_async("id", std::move(id));
}

void post_request_job(const std::string& url, const std::string& body, const std::string& header,
                      const HttpPost& post, AsyncJobStatus& status) {
  auto answer = post ? post(url, body, header) : base::make_error("no HTTP client");
  status.set(answer ? *answer : answer.error().message());
}

std::string register_pk_answer_text(const std::optional<vqz::RendezvousMessage>& answer) {
  if (!answer || !answer->has_register_pk_response()) return kUnknownError;
  using R = vqz::RegisterPkResponse_Result;
  switch (answer->register_pk_response().result) {
    case R::OK:
      return "";
    case R::INVALID_ID_FORMAT:
      return kInvalidFormat;
    case R::ID_EXISTS:
      return "Not available";
    case R::TOO_FREQUENT:
      return "Too frequent";
    case R::NOT_SUPPORT:
      return "server_not_support";
    case R::SERVER_ERROR:
      return "Server error";
    default:
      return kUnknownError;
  }
}

std::string change_id_blocking(const std::string& new_id, const std::string& current_id,
                               IdChangeEnvironment& environment,
                               const vqz_common::transport::Connector& connector,
                               AsyncJobStatus& status, IdChangeTimes times) {
  asio::io_context io;
  auto future = asio::co_spawn(io, change_id(new_id, current_id, environment, connector, times),
                               asio::use_future);
  io.run();
  std::string result;
  try {
    result = future.get();
  } catch (const std::exception& failure) {
    LOG_ERROR(kTarget, "Failed to change id: {}", failure.what());
    result = kUnknownError;
  }
  status.set(result);
  return result;
}

}  // namespace libquorvane::ui_interface
