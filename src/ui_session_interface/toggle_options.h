#pragma once

// The per-peer switches and option values the session page writes. Each operation runs whole
// under the login configuration's write lock, held by its caller: the peer's settings file is read
// afresh, changed, stored and kept as the record's cached copy, so two writes of one session never
// interleave. Where the peer must know, the message that tells it comes back for the caller to
// send.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "libs/vqz_common/config/peer_config.h"
#include "proto/message.pb.h"
#include "src/client/login_config.h"

namespace libquorvane::ui_session_interface {

// How the page reads a switch: the named flag of the settings for the page names that have one
// ("view-only", "show-remote-cursor", ...), otherwise true when the options map holds a non-empty
// text under exactly that name.
bool get_toggle_option(const vqz_common::config::PeerConfig& config, std::string_view name);

// Flips the switch `name`. The known names give the option message for the peer (also the two
// that set no field of it); any other name is a generic option of the cached settings, set to "Y"
// or removed, and gives nothing.
std::optional<vqz::Message> toggle_option(client::SessionLoginConfig& lc, std::string_view name);

// Writes `key` → `value` (an empty value is kept as the empty text); a value equal to what the
// cached settings already read for the key leaves the file untouched.
void peer_config_set_option(client::SessionLoginConfig& lc, std::string_view key,
                            std::string value);

// The page's option write: "remote_dir" first becomes the updated remembered-folder object.
void set_option(client::SessionLoginConfig& lc, std::string_view key, std::string value);

// The remembered remote folders ("remote_dir": a JSON object from the peer's user names to folder
// texts) with the entry of the remembered user name set to `value`, or removed when `value` is
// empty; compact JSON. An unreadable stored value counts as an empty object.
std::string update_remote_dir(const client::SessionLoginConfig& lc, std::string_view value);

}  // namespace libquorvane::ui_session_interface
