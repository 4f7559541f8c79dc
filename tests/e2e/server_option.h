#pragma once

// The per-user server's answer to a get-option request over its main IPC endpoint: what the
// host's views and settings show, read as the main window reads them.

#include <cstdint>
#include <string>

#include "libs/vqz_common/config/config.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"

namespace server_e2e {

// The answer of the server of user `uid` for `key`, asked as root (which the endpoint of the
// server's user admits); "" when none came.
inline boost::asio::awaitable<std::string> server_option(std::uint32_t uid, std::string key) {
  namespace ipc = libquorvane::ipc;
  // Named, not temporaries in the co_await expressions: g++ 12 destroys those twice.
  std::string path = (vqz_common::config::ipc_dir(uid, "") / "ipc").string();
  auto connection = co_await ipc::connect_ipc_path(std::move(path), 2000);
  if (!connection) co_return "";
  const ipc::Data request{ipc::data::Config{ipc::ConfigItem{key, std::nullopt}}};
  if (auto sent = co_await ipc::ipc_send(*connection, request); !sent) co_return "";
  for (int i = 0; i < 4; ++i) {
    auto value = co_await ipc::next_timeout(*connection, 5000);
    if (!value) co_return "";
    if (!*value) continue;
    if (const auto* item = (*value)->get<ipc::data::Config>(); item && item->value.first == key)
      co_return item->value.second.value_or("");
  }
  co_return "";
}

}  // namespace server_e2e
