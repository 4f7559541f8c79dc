#pragma once

// Every message box of a controlling session goes through one operation that decides whether the
// box offers a retry (the page then starts a new connection attempt). Connection failures another
// attempt may cure get it; an unknown ID, an offline peer, a key mismatch or refused access do not.

#include <functional>
#include <string>
#include <string_view>

#include "src/client/interfaces/session_ui.h"
#include "src/client/login_config.h"

namespace libquorvane::ui_session_interface {

// The layered option of the configuration store under `key` (empty when unset).
using OptionReader = std::function<std::string(std::string_view key)>;

// The retry decision for one box. Only type "error" with title "Connection Error" can retry.
// `relay_retry`: the attempt reached the peer directly but no message of it arrived, so a relayed
// attempt may succeed. `allow_websocket`: the option "allow-websocket" is exactly "Y". The text is
// any bytes; only its phrase test lower-cases it.
bool msgbox_retry(std::string_view type, std::string_view title, std::string_view text,
                  bool relay_retry, bool allow_websocket);

// The session's message box: reads the direct and received marks from `lc` (each under the read
// lock, for the copy only), decides the retry and calls the page function "msgbox_retry" with
// type, title, text, link and retry. Nothing is shown when `page` is null (the page is not
// attached). Texts reach the page as UTF-8, bytes that are not replaced.
void session_classify_error(const client::LoginConfigCell& lc, client::interfaces::SessionUi* page,
                            const OptionReader& option, std::string_view type,
                            std::string_view title, std::string_view text, std::string_view link);

}  // namespace libquorvane::ui_session_interface
