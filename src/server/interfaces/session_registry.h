#pragma once

// The running sessions of this process, each with a sender of the channel on which its
// connection takes commands from the connection manager, so that all of them can be told to end
// at once (the IPC's request, the remote quit). Each connection registers itself at its start and
// leaves when it ends; the composition root hands the program's registry in.

#include <cstdint>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ipc/data/data.h"

namespace libquorvane::server::interfaces {

using SessionSender = vqz_common::runtime::ChannelSender<ipc::Data>;

class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // Appends an entry; the same id may be registered more than once.
  virtual void register_session(std::int32_t conn_id, SessionSender sender) = 0;
  // Removes every entry of the id; the channel closes once its other senders are gone too.
  virtual void unregister_session(std::int32_t conn_id) = 0;
  // Close on every entry's channel, in order; a channel already closed is passed over. The
  // entries stay: each connection leaves when it ends.
  virtual void end_all_sessions() = 0;
};

}  // namespace libquorvane::server::interfaces
