#pragma once

// The connection manager's window: the page-element slot through which the connection manager
// raises events into cm.html, and the handler ("connection-manager", the page body's behaviour)
// whose methods the page calls. The handler's methods run on the GUI thread and forward to the
// client list; the slot is called from the IPC thread too.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/ui/engine/engine_api.h"
#include "src/ui/handler.h"
#include "src/ui_cm_interface/cm_client_list.h"
#include "src/ui_cm_interface/cm_window.h"
#include "src/ui_interface/translations.h"
#include "src/ui_interface/ui_state.h"

namespace libquorvane::ui::cm {

inline constexpr const char* kLogTarget = "libquorvane::ui::cm";
inline constexpr const char* kBehavior = "connection-manager";
inline constexpr uint32_t kSubscription =
    QV_EVENTS_BEHAVIOR | QV_EVENTS_METHOD_CALL | QV_EVENTS_SCRIPTING_METHOD_CALL;  // 0x700

// The page element the handler was attached to, shared by the handler (GUI thread) and the
// connection manager (IPC thread) under its own lock. Until an element is attached the events
// are dropped with a debug line.
class CmPageSlot final : public ui_cm_interface::CmWindow {
 public:
  explicit CmPageSlot(const qv_engine_api* api) : api_(api) {}
  ~CmPageSlot() override;
  CmPageSlot(const CmPageSlot&) = delete;
  CmPageSlot& operator=(const CmPageSlot&) = delete;

  // Takes a reference on `element` and lets go of the one held before; an element whose
  // reference cannot be taken leaves the slot empty.
  void attach(qv_element* element);
  bool attached() const;

  // Queues the page function call on the element (any thread; nothing of `call` is kept).
  void call_page(const ui_cm_interface::CmPageCall& call) override;
  // Ends the GUI main loop from any thread: the quit runs on the thread that runs the loop.
  void end_main_loop() override;

 private:
  const qv_engine_api* api_;
  mutable std::mutex mutex_;
  qv_element* element_ = nullptr;
};

// The process's hide-connection-manager flag: set by the window start of "--cm", read by
// `hide_cm`.
class CmHideFlag {
 public:
  void set(bool hide) {
    std::lock_guard lock(mutex_);
    hide_ = hide;
  }
  bool get() const {
    std::lock_guard lock(mutex_);
    return hide_;
  }

 private:
  mutable std::mutex mutex_;
  bool hide_ = false;
};

// What the handler answers from; all of it outlives the handler.
struct CmHandlerDeps {
  ui_cm_interface::CmClientList& clients;
  const ui_interface::Translator& translator;
  // The window process's option cache (`get_option`).
  const ui_interface::UiState& ui_state;
  const CmHideFlag& hide;
  // The application icon as a "data:image/png;base64," text.
  std::string icon_data_url;
};

// The handler for cm.html's body: the page's sixteen methods by the calling convention; its
// attach stores the body in `slot`. `quit` ends the main loop of `api`.
std::unique_ptr<Handler> make_cm_handler(const qv_engine_api* api, std::shared_ptr<CmPageSlot> slot,
                                         const CmHandlerDeps& deps);

}  // namespace libquorvane::ui::cm
