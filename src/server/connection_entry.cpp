#include "src/server/connection_entry.h"

#include <mutex>
#include <utility>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/server/peer_accept.h"

namespace libquorvane::server {
namespace {

constexpr const char* kTarget = "libquorvane::server";

std::mutex g_entry_mutex;
ConnectionEntry& installed_entry() {
  static ConnectionEntry entry;
  return entry;
}

}  // namespace

void set_connection_entry(ConnectionEntry entry) {
  std::lock_guard lock(g_entry_mutex);
  installed_entry() = std::move(entry);
}

ConnectionEntry connection_entry() {
  std::lock_guard lock(g_entry_mutex);
  if (installed_entry()) return installed_entry();
  return [](ConnectionStart start) { return run_missing_connection(std::move(start)); };
}

asio::awaitable<void> run_missing_connection(ConnectionStart start) {
  auto frame = co_await vqz_common::runtime::timeout_future<std::optional<base::proto::Bytes>>(
      kHandshakeTimeoutMs, start.stream.next());
  if (!frame || !*frame) co_return;
  vqz::Message reply;
  reply.mut_login_response().set_error(kConnectionMissingError);
  LOG_WARN(kTarget, "Connection {} from {} refused: {}", start.conn_id,
           start.peer_addr.address().to_string(), kConnectionMissingError);
  auto sent = co_await vqz_common::runtime::timeout_future<void>(
      kHandshakeTimeoutMs, start.stream.send(base::proto::message_write_to_bytes(reply)));
  (void)sent;
}

}  // namespace libquorvane::server
