#pragma once

// Data values over a connection: one value as the JSON text of one frame.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "libs/base/result.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_connection.h"

namespace libquorvane::ipc {

asio::awaitable<base::Result<void>> ipc_send(IpcConnection& connection, const Data& value);

// The next value; std::nullopt for a frame that is not the JSON of a value (consumed, the
// connection stays usable); the error "reset by the peer" at the end of the stream.
asio::awaitable<base::Result<std::optional<Data>>> ipc_next(IpcConnection& connection);

// ipc_next within a time limit ("deadline has elapsed").
asio::awaitable<base::Result<std::optional<Data>>> next_timeout(IpcConnection& connection,
                                                                std::uint64_t timeout_ms);

// Sends an empty SyncConfig and waits up to `timeout_ms` for the answer: the configuration pair
// it carries, or std::nullopt for any other answer, an empty one, a failure or the time-out.
asio::awaitable<SyncConfigValue> request_config_pair(IpcConnection& connection,
                                                     std::uint64_t timeout_ms);

// "Discriminant(k)": a value's 0-based variant position, as refusals print it.
std::string data_discriminant(const Data& value);

}  // namespace libquorvane::ipc
