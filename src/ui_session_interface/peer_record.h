#pragma once

// What the controlling side learns from the peer's information once the login succeeded: the
// peer's version, features and encodings in the login configuration; its identity, the password
// to remember (or forget), the server key and relay choice that worked and a keyboard mode the
// peer can handle in its stored settings. The caller holds the login configuration's write lock
// for the whole update.

#include "proto/message.pb.h"
#include "src/client/login_config.h"

namespace libquorvane::ui_session_interface {

// Runs once per received `PeerInfo`; stores the peer's settings and keeps them as the record's
// cached copy. A settings file that cannot be read counts as the default record.
void record_peer_login(client::SessionLoginConfig& lc, const vqz::PeerInfo& info);

}  // namespace libquorvane::ui_session_interface
