#pragma once

// The peer's file-transfer requests of an authorised connection: the session gate, one-way
// mode, the requests carried out in this process (reads for the peer, the recursive listing)
// and those handed to the connection manager as `FS` requests, the blocks and answers of the
// peer's uploads, the file-count limit and the file audit reports.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/message.pb.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

// A FileAction of the peer; always true (the connection stays).
asio::awaitable<bool> handle_file_action(Connection& conn, const vqz::FileAction& action);

// A FileResponse of the peer (its side of an upload into this computer): each becomes an `FS`
// request to the connection manager.
void handle_file_response(Connection& conn, const vqz::FileResponse& response);

// The connection's `file` permission was switched (by the connection manager or by control
// permissions): off cancels the connection's running transfers.
void file_permission_changed(Connection& conn, bool enabled);

// The peer may use file transfer: the connection's `file` permission is on.
bool file_transfer_allowed(const Connection& conn);

}  // namespace libquorvane::server::connection
