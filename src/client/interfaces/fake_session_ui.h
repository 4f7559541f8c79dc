#pragma once

// Recording session window: "call <name> <args as JSON>", "msgbox <type>|<title>|<text>|<link>",
// "login_prompt <error>".

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/client/interfaces/session_ui.h"

namespace libquorvane::client::interfaces {

class FakeSessionUi final : public SessionUi, public base::testing::CallLog {
 public:
  void call(std::string_view name, const nlohmann::json& args) override {
    // Replacement characters for bytes that are not UTF-8, as a JSON writer must.
    record("call " + std::string(name) + " " +
           args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override {
    record("msgbox " + std::string(type) + "|" + std::string(title) + "|" + std::string(text) +
           "|" + std::string(link));
  }
  bool login_prompt(std::string_view error) override {
    record("login_prompt " + std::string(error));
    if (prompts) return prompts(*this, error);
    return waits_for_login.load();
  }

  // The recorded page calls of one function: their arguments as JSON text.
  std::vector<std::string> calls_of(std::string_view name) const {
    std::vector<std::string> found;
    const std::string prefix = "call " + std::string(name) + " ";
    for (const auto& line : calls()) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

  std::atomic<bool> waits_for_login{true};
  // Shows the prompt a login error asks for, as a window does; empty: the answer is
  // `waits_for_login`, with no box. Set before the window is used.
  std::function<bool(SessionUi&, std::string_view)> prompts;
};

}  // namespace libquorvane::client::interfaces
