#pragma once

// The session window as the session loop sees it: page functions called by name, message boxes
// and the login prompt. Calls come from the session's threads; an implementation serialises them.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace libquorvane::client::interfaces {

class SessionUi {
 public:
  virtual ~SessionUi() = default;
  // Calls the page function `name` with `args` (a JSON array, the arguments in order). A failing
  // call is the window's to log; nothing comes back.
  virtual void call(std::string_view name, const nlohmann::json& args) = 0;
  // A message box of four texts: type ("error", "input-password", ...), title, text, link.
  virtual void msgbox(std::string_view type, std::string_view title, std::string_view text,
                      std::string_view link) = 0;
  // Shows the prompt or error box that fits a login error text. True when the session now waits
  // for a new login from the user, false when the error is final.
  virtual bool login_prompt(std::string_view error) = 0;
};

}  // namespace libquorvane::client::interfaces
