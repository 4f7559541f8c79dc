#include "src/ui/cm/cm_handler.h"

#include <glib.h>

#include <type_traits>
#include <vector>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui::cm {

namespace uci = ui_cm_interface;

CmPageSlot::~CmPageSlot() {
  if (element_) api_->element_release(element_);
}

void CmPageSlot::attach(qv_element* element) {
  qv_element* taken = element ? api_->element_ref(element) : nullptr;
  qv_element* before = nullptr;
  {
    std::lock_guard lock(mutex_);
    before = element_;
    element_ = taken;
  }
  if (before) api_->element_release(before);
}

bool CmPageSlot::attached() const {
  std::lock_guard lock(mutex_);
  return element_ != nullptr;
}

void CmPageSlot::call_page(const uci::CmPageCall& call) {
  std::vector<Value> values;
  values.reserve(call.args.size());
  for (const uci::CmPageValue& arg : call.args) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int32_t>)
            values.push_back(Value::i32(api_, v));
          else if constexpr (std::is_same_v<T, bool>)
            values.push_back(Value::boolean(api_, v));
          else
            values.push_back(Value::text(api_, v));
        },
        arg);
  }
  std::vector<const qv_value*> argv;
  argv.reserve(values.size());
  for (const Value& v : values) argv.push_back(v.get());
  std::lock_guard lock(mutex_);
  if (!element_) {
    LOG_DEBUG(kLogTarget, "no page element yet, {} dropped", call.event);
    return;
  }
  // The engine copies the arguments: nothing of the call stays with the page's queue here.
  if (api_->element_call(element_, call.event.c_str(), argv.size(), argv.data(), nullptr,
                         nullptr) != 0)
    LOG_DEBUG(kLogTarget, "page gone, {} dropped", call.event);
}

void CmPageSlot::end_main_loop() {
  // The GTK loop may only be ended on its own thread; the default main context is the one it
  // runs, so the quit is queued there whichever thread asks.
  g_idle_add(
      [](gpointer api) -> gboolean {
        static_cast<const qv_engine_api*>(api)->quit_main_loop();
        return G_SOURCE_REMOVE;
      },
      const_cast<qv_engine_api*>(api_));
}

std::unique_ptr<Handler> make_cm_handler(const qv_engine_api* api, std::shared_ptr<CmPageSlot> slot,
                                         const CmHandlerDeps& d) {
  using A = const std::vector<Arg>&;
  constexpr ArgKind S = ArgKind::kString, B = ArgKind::kBool, I = ArgKind::kI32;
  auto str = [](A a, std::size_t i) { return std::get<std::string>(a[i]); };
  auto num = [](A a, std::size_t i) { return std::get<std::int32_t>(a[i]); };
  auto none = [api] { return Value::undefined(api); };
  auto text = [api](std::string_view s) { return Value::text(api, s); };
  auto boolean = [api](bool b) { return Value::boolean(api, b); };
  uci::CmClientList& clients = d.clients;
  const ui_interface::Translator& translator = d.translator;
  const ui_interface::UiState& state = d.ui_state;
  const CmHideFlag& hide = d.hide;
  std::vector<Method> methods = {
      {"t", {S}, [=, &translator](A a) { return text(translator.translate(str(a, 0))); }},
      {"quit",
       {},
       [=](A) {
         api->quit_main_loop();
         return none();
       }},
      {"close",
       {I},
       [=, &clients](A a) {
         clients.close(num(a, 0));
         return none();
       }},
      {"hide_cm", {}, [=, &hide](A) { return boolean(hide.get()); }},
      {"get_icon", {}, [=, icon = d.icon_data_url](A) { return text(icon); }},
      {"send_msg",
       {I, S},
       [=, &clients](A a) {
         clients.send_chat(num(a, 0), str(a, 1));
         return none();
       }},
      {"authorize",
       {I},
       [=, &clients](A a) {
         clients.authorize(num(a, 0));
         return none();
       }},
      {"get_option", {S}, [=, &state](A a) { return text(state.cached_option(str(a, 0))); }},
      {"can_elevate", {}, [=](A) { return boolean(false); }},
      {"get_click_time",
       {},
       [=, &clients](A) { return Value::f64(api, static_cast<double>(clients.click_time())); }},
      {"check_click_time",
       {I},
       [=, &clients](A a) {
         clients.check_click_time(num(a, 0));
         return none();
       }},
      // Elevation is not offered on this platform: the id is checked and nothing done.
      {"elevate_portable", {I}, [=](A) { return none(); }},
      {"switch_permission",
       {I, S, B},
       [=, &clients](A a) {
         clients.switch_permission(num(a, 0), str(a, 1), std::get<bool>(a[2]));
         return none();
       }},
      {"get_builtin_option",
       {S},
       [=, &clients](A a) { return text(clients.config().read_builtin_setting(str(a, 0))); }},
      {"remove_disconnected_connection",
       {I},
       [=, &clients](A a) {
         clients.remove_disconnected(num(a, 0));
         return none();
       }},
      {"get_supported_privacy_mode_impls", {}, [=](A) { return text("[]"); }},
  };
  return std::make_unique<DispatchHandler>(
      kSubscription, Dispatcher(api, std::move(methods)),
      [slot = std::move(slot)](qv_element* e) { slot->attach(e); });
}

}  // namespace libquorvane::ui::cm
