#pragma once

// What the connection manager tells its window: the page events (a script method of cm.html's
// `handler` object, called by name with plain values) and the end of the main loop. The window
// side (the page-element slot of the CM handler) implements it; until a page is attached it drops
// the events. Both threads call it: the IPC thread for what the server reports, the GUI thread for
// what the user does.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "src/ipc/data/data.h"

namespace libquorvane::ui_cm_interface {

// The log target of the whole library (every header that logs names it through this one).
inline constexpr const char* kLogTarget = "libquorvane::ui_cm_interface";

// An engine integer, boolean or string, in that order of the alternatives.
using CmPageValue = std::variant<std::int32_t, bool, std::string>;

struct CmPageCall {
  std::string event;
  std::vector<CmPageValue> args;
  bool operator==(const CmPageCall&) const = default;
};

class CmWindow {
 public:
  virtual ~CmWindow();
  // Raises the event in the page. The values are the call's own: nothing of them is kept after
  // the call returns (a flood of chat from a server must not pile up in the process).
  virtual void call_page(const CmPageCall& call) = 0;
  // Ends the GUI main loop, which ends the process.
  virtual void end_main_loop() = 0;
};

// The window not built yet: events are dropped with a debug line, the end of the main loop is
// logged.
class NotBuiltCmWindow final : public CmWindow {
 public:
  void call_page(const CmPageCall& call) override;
  void end_main_loop() override;
};

// The page events, argument lists in the page's order.
struct CmClient;
CmPageCall add_connection_call(const CmClient& client);
CmPageCall remove_connection_call(std::int32_t id, bool close);
CmPageCall new_message_call(std::int32_t id, std::string text);
CmPageCall show_elevation_call(bool show);
CmPageCall change_theme_call(std::string theme);
CmPageCall change_language_call();
CmPageCall update_voice_call_state_call(std::int32_t id, bool in_call, bool incoming);

}  // namespace libquorvane::ui_cm_interface
