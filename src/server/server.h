#pragma once

// The per-user server's shared root: its services, its live connections and the counter that
// connection ids are drawn from. Creating it starts the standard services.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/base/clock.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "proto/message.pb.h"
#include "src/server/connection_entry.h"
#include "src/server/service/input_records.h"
#include "src/server/service/service.h"
#include "src/server/unauthenticated.h"

namespace libquorvane::server {

struct Server {
  // One reader-writer lock for all three fields.
  std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<service::Service>> services;
  // The live connections, by connection id.
  std::unordered_map<std::int32_t, service::ServiceSubscriber> connections;
  std::int32_t id_count = 0;

  // Given when the server is made and never changed after, so read without the lock.
  // Where each admitted stream becomes a connection; empty: run_missing_connection.
  ConnectionEntry connection_entry;
  // The streams that have not logged in yet, over every listener and transport: the process's
  // one table in the program, a table of its own for a server made without one.
  std::shared_ptr<UnauthenticatedConnections> unauthenticated =
      std::make_shared<UnauthenticatedConnections>();

  // The threads the keyed streams of the server's key exchanges work on: the process's, which
  // outlive every stream. None: a stream is refused before its key exchange.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
};

using ServerPtr = std::shared_ptr<Server>;

// The first id count drawn from a random number: its remainder by 1000 (keeping its sign)
// plus 1000, from 1 to 1999.
std::int32_t initial_id_count(std::int32_t random);

// The next connection id (write lock). After the largest 32-bit value the count goes on at 1,
// so that ids stay positive and 0 keeps meaning "no connection".
std::int32_t next_connection_id(Server& server);

// A standard service's body (the service framework's own).
using PlainBody = service::PlainBody;
using CachedBody = service::CachedBody;

// What the composition root hands to server_new: the bodies the framework runs, and the facts
// the standard set depends on. A body left empty idles: a continuous one pauses 300 ms per
// call, an interval one returns at once.
struct StandardServiceDeps {
  PlainBody audio;          // continuous
  PlainBody display;        // continuous
  PlainBody clipboard;      // continuous
  CachedBody mouse_cursor;  // every 33 ms
  // How the cursor service hands a message to one of its entries (empty: straight through).
  service::CachedServiceHandle::EntrySend mouse_cursor_send;
  PlainBody window_focus;  // every 33 ms, not on Wayland
  // The display-server kind ("x11", "wayland", ...); empty: from XDG_SESSION_TYPE.
  std::function<std::string()> display_server;
  // The records the mouse-position body reads (they outlive the server); empty: records of the
  // server's own, which nothing else writes.
  service::CursorPositionRecord* cursor_position = nullptr;
  service::PeerInputRecord* peer_input = nullptr;
  service::LoopTiming timing;
  // Wall-clock time for the mouse-position body; null: the system clock.
  const base::Clock* clock = nullptr;
};

// What the composition root gives the server for its connections: the entry and the table of
// streams not logged in yet (empty ones: the missing connection, and a table of the server's
// own).
struct ServerConnections {
  ConnectionEntry entry;
  std::shared_ptr<UnauthenticatedConnections> unauthenticated;

  // The process's stream threads, for Server::stream_threads.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
};

// Creates the server object with its standard services, in this order: "audio", "display",
// "clipboard", "mouse_cursor", "mouse_pos" and, unless the display server is "wayland",
// "window_focus".
ServerPtr server_new(const StandardServiceDeps& deps, ServerConnections connections = {});
ServerPtr server_new();

// Stores the service under the name it reports; a service already stored there is dropped.
void add_service(Server& server, std::shared_ptr<service::Service> service);

}  // namespace libquorvane::server
