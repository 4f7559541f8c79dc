#include "src/server/connection_entry.h"

#include <utility>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/server/peer_accept.h"

namespace libquorvane::server {
namespace {

constexpr const char* kTarget = "libquorvane::server";

}  // namespace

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
