#include "src/ipc/ipc_client.h"

#include <fmt/format.h>

#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {

asio::awaitable<base::Result<void>> ipc_send(IpcConnection& connection, const Data& value) {
  const std::string text = encode_data(value);
  co_return co_await connection.send_frame(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

asio::awaitable<base::Result<std::optional<Data>>> ipc_next(IpcConnection& connection) {
  auto frame = co_await connection.next_frame();
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return base::make_error(kResetByPeer, base::ErrorKind::kIo);
  co_return decode_frame(**frame);
}

asio::awaitable<base::Result<std::optional<Data>>> next_timeout(IpcConnection& connection,
                                                                std::uint64_t timeout_ms) {
  co_return co_await timeout_future(timeout_ms, ipc_next(connection));
}

std::string data_discriminant(const Data& value) {
  return fmt::format("Discriminant({})", value.index());
}

asio::awaitable<SyncConfigValue> request_config_pair(IpcConnection& connection,
                                                     std::uint64_t timeout_ms) {
  if (!co_await ipc_send(connection, Data{data::SyncConfig{}})) co_return std::nullopt;
  auto reply = co_await next_timeout(connection, timeout_ms);
  if (!reply || !*reply) co_return std::nullopt;
  const auto* sync = (*reply)->get<data::SyncConfig>();
  if (sync == nullptr) co_return std::nullopt;
  co_return sync->value;
}

asio::awaitable<bool> probe_service_endpoint(IpcConnection& connection) {
  co_return (co_await request_config_pair(connection, kDefaultTimeoutMs)).has_value();
}

}  // namespace libquorvane::ipc
