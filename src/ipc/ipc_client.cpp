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

asio::awaitable<bool> probe_service_endpoint(IpcConnection& connection) {
  Data value1 = Data{data::SyncConfig{}};
  if (!co_await ipc_send(connection, std::move(value1))) co_return false;
  auto reply = co_await next_timeout(connection, kDefaultTimeoutMs);
  if (!reply || !*reply) co_return false;
  const auto* sync = (*reply)->get<data::SyncConfig>();
  co_return sync && sync->value.has_value();
}

}  // namespace libquorvane::ipc
