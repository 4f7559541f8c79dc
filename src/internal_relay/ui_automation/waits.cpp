/*
 * Keeps wait conditions open across polls and answers each one when it is met, fails or runs out
 * of time. WaitList::start evaluates a new condition once and stores it only if it is pending;
 * poll evaluates the stored ones again at spaced intervals. automation_wait_for does one
 * evaluation without blocking, and finish turns its result into the response and closes the
 * activity entry. The worker state is shared by all waits, so the bus deadline is set anew before
 * each evaluation.
 */
#include "src/internal_relay/ui_automation/waits.h"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/screenshot.h"
#include "src/internal_relay/ui_automation/window_list.h"
#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using Json = nlohmann::json;
using Kind = WaitEvaluation::Kind;

std::string window_text(std::uint64_t window) { return "w" + std::to_string(window); }
std::string element_text(std::uint64_t element) { return "e" + std::to_string(element); }

WaitEvaluation met(Json state) { return {Kind::kMet, std::move(state), {}}; }
// The state is kept as the wait's last state and sent back if the deadline passes.
WaitEvaluation pending(Json state) { return {Kind::kPending, std::move(state), {}}; }
WaitEvaluation failed(AutomationFailure failure) {
  return {Kind::kFailed, Json::object(), std::move(failure)};
}
WaitEvaluation failed(std::string code, std::string message) {
  return failed(AutomationFailure{std::move(code), std::move(message)});
}

ElementFilter filter_of(const ElementCriteria& c) {
  return ElementFilter{c.name, c.automation_id, c.class_name, c.control_type};
}

// Only absent fields count as empty; a field holding an empty string is still a filter.
bool filter_empty(const ElementCriteria& c) {
  return !c.name && !c.automation_id && !c.class_name && !c.control_type;
}

// The topmost window whose title holds `title` (without case) and whose process passes the
// `process` filter.
std::optional<WindowInfo> search_windows(const command::WaitFor& wait, ProcessNameCache& names) {
  const std::optional<std::string> title =
      wait.title ? std::optional<std::string>(lowercase_text(*wait.title)) : std::nullopt;
  // The list starts with the topmost window, so the first match is the one in front.
  for (WindowInfo& window : x11_list_windows()) {
    if (title && lowercase_text(window.title).find(*title) == std::string::npos) continue;
    if (wait.process) {
      // Process names are cached by pid, so several windows of one process need a single lookup.
      auto known = names.find(window.pid);
      if (known == names.end())
        known = names.emplace(window.pid, process_name_of_pid(window.pid)).first;
      if (!process_filter_matches(*wait.process, window.pid, known->second)) continue;
    }
    return std::move(window);
  }
  return std::nullopt;
}

// The window's rectangle is kept with the element because the element's JSON is built from both.
struct FoundElement {
  AccessibleElement element;
  ElementRect window_rect;
};

// The first element of the watched window that matches the filter; none when nothing matches.
std::expected<std::optional<FoundElement>, AutomationFailure> search_element(
    AtspiState& state, const command::WaitFor& wait, std::optional<std::uint64_t> window) {
  if (!window)
    return std::unexpected(
        AutomationFailure{"invalid", "Geben Sie das Fenster an, in dem gesucht wird."});
  AtspiContext& ctx = state.ctx;
  std::optional<ElementRect> rect;
  // A window that is gone and a missing callback both leave `rect` empty and are reported as
  // stale.
  if (ctx.windows.exists && ctx.windows.exists(*window) && ctx.windows.rect)
    rect = ctx.windows.rect(*window);
  if (!rect) return std::unexpected(AutomationFailure{"stale", window_gone_text(*window)});
  auto frame = atspi_window_root(ctx, *window);
  if (!frame) return std::unexpected(atspi_failure(frame.error()));
  auto found = atspi_find_first(ctx, filter_of(wait.criteria), *frame);
  // An error and a search without a match are kept apart: the first ends the wait, the second lets
  // it go on.
  if (!found) return std::unexpected(atspi_failure(found.error()));
  if (!*found) return std::optional<FoundElement>();
  return std::optional<FoundElement>(FoundElement{std::move(**found), *rect});
}

WaitEvaluation appears(AtspiState& state, const PendingWait& wait,
                       std::optional<std::uint64_t> window) {
  const command::WaitFor& cmd = wait.command;
  // Without an element or criteria the wait is for a top-level window; otherwise it is for an
  // element inside the given window.
  if (!cmd.element && filter_empty(cmd.criteria)) {
    ProcessNameCache names;
    auto found = search_windows(cmd, names);
    if (!found) return pending({{"found", false}});
    return met({{"window", window_json(*found, display_rects(wait.context.displays), names,
                                       window_ui_tree_status(state.ctx, found->window_id))}});
  }
  auto found = search_element(state, cmd, window);
  if (!found) return failed(std::move(found.error()));
  if (!*found) return pending({{"found", false}});
  const FoundElement& hit = **found;
  Json element = element_json_with_text(state.ctx, hit.element, hit.window_rect);
  // Registered under the waiting connection, so the id in the answer can be resolved by its later
  // commands.
  element["id"] = state.registries.registry_register(wait.context.conn_id, hit.element, *window);
  return met({{"element", std::move(element)}, {"window", window_text(*window)}});
}

// Picks one of four targets: a known element, an element matching the criteria, a given window, or
// a window found by title and process. Criteria win over a known element, which then only supplies
// the window to search.
WaitEvaluation disappears(AtspiState& state, const PendingWait& wait,
                          const std::optional<ResolvedElement>& resolved,
                          std::optional<std::uint64_t> window) {
  const command::WaitFor& cmd = wait.command;
  const bool no_filter = filter_empty(cmd.criteria);
  if (resolved && no_filter) {
    const std::string id = element_text(*cmd.element);
    auto fresh = element_refresh(state.ctx, resolved->element);
    if (fresh) return pending({{"present", true}, {"element", id}});
    // Only the error that says the element is gone fulfils the wait; other errors end it as
    // failures.
    if (fresh.error().kind == AtspiError::Kind::kGone) return met({{"gone", id}});
    return failed(atspi_failure(fresh.error(), *cmd.element));
  }
  if (!no_filter) {
    auto found = search_element(state, cmd, window);
    if (!found) return failed(std::move(found.error()));
    if (!*found) return met({{"gone", true}, {"window", window_text(*window)}});
    return pending({{"present", true}, {"element", element_label((*found)->element)}});
  }
  // Getting here means the window still exists, since automation_wait_for has already answered for
  // a closed one.
  if (window) return pending({{"present", true}, {"window", window_text(*window)}});
  ProcessNameCache names;
  if (auto found = search_windows(cmd, names))
    return pending({{"present", true}, {"window", window_text(found->window_id)}});
  // Names what was searched for: the title if there was one, otherwise the process.
  return met({{"gone", cmd.title ? *cmd.title : cmd.process ? *cmd.process : std::string()}});
}

WaitEvaluation property(AtspiState& state, const PendingWait& wait,
                        const std::optional<ResolvedElement>& resolved) {
  const command::WaitFor& cmd = wait.command;
  if (!cmd.property || !cmd.value) return failed("invalid", "Geben Sie „property“ und „value“ an.");
  const std::string_view name = wait_property_name(*cmd.property);
  std::string target;
  AtspiResult<std::string> current;
  // An element takes precedence when the command names both an element and a window.
  if (resolved) {
    target = element_text(*cmd.element);
    current = element_property_value(state.ctx, resolved->element, name);
    if (!current) return failed(atspi_failure(current.error(), *cmd.element));
  } else if (cmd.window) {
    target = window_text(*cmd.window);
    // The title comes from the window callbacks; other properties are read from the root of the
    // window's accessibility tree.
    if (*cmd.property == WaitProperty::kTitle) {
      current = state.ctx.windows.title ? state.ctx.windows.title(*cmd.window) : std::string();
    } else {
      auto frame = atspi_window_root(state.ctx, *cmd.window);
      if (!frame) return failed(atspi_failure(frame.error()));
      current = element_property_value(state.ctx, *frame, name);
      if (!current) return failed(atspi_failure(current.error()));
    }
  } else {
    return failed("invalid", "Geben Sie „element“ oder „window“ an.");
  }
  Json result = {{"target", target}, {"value", *current}};
  return wait_value_equals(*current, *cmd.value) ? met(std::move(result))
                                                 : pending(std::move(result));
}

// Closes the activity entry without an error text, however the wait ended; waits without an entry
// are skipped.
void complete(const PendingWait& wait) {
  if (wait.sequence && wait.context.activity_log)
    wait.context.activity_log->complete_entry(*wait.sequence, std::nullopt);
}

}  // namespace

std::string too_many_connection_waits_text() {
  return fmt::format(
      "Diese Verbindung hat schon {} offene Wartebedingungen. Warten Sie, bis eine davon endet.",
      kMaxWaitsPerConnection);
}

std::string too_many_process_waits_text() {
  return fmt::format("Es sind schon {} Wartebedingungen offen. Warten Sie, bis eine davon endet.",
                     kMaxWaitsPerProcess);
}

bool x11_window_watchable(std::uint64_t window) {
  // Checked before the cast, which would otherwise cut a larger number down to the id of some
  // other window.
  if (window == 0 || window > kMaxWindow) return false;
  const auto id = static_cast<xcb_window_t>(window);
  X11Session x;
  if (!x) return false;
  xcb_connection_t* c = x->raw();
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), &error), &std::free);
  // Freed whether or not an error was set, as free accepts null.
  std::free(error);
  if (!attributes) return false;
  if (attributes->map_state == XCB_MAP_STATE_VIEWABLE) return true;
  // A minimised window is usually unmapped but carries the hidden state, so it still counts as
  // watchable. An unmapped window without that state does not.
  const std::uint32_t hidden = x->intern_atom("_NET_WM_STATE_HIDDEN");
  if (hidden == 0) return false;
  const auto states = x->property_u32_list(id, "_NET_WM_STATE");
  return std::ranges::find(states, hidden) != states.end();
}

std::uint64_t waited_ms(std::chrono::steady_clock::time_point started,
                        std::chrono::steady_clock::time_point now) {
  // A start later than `now` gives 0; without this the negative count would turn into a huge
  // unsigned number.
  if (now < started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// Ignores case for ASCII letters only and compares the rest byte by byte: "OK" equals "ok", but
// "Ä" and "ä" differ.
bool wait_value_equals(std::string_view current, std::string_view wanted) {
  if (current.size() != wanted.size()) return false;
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < current.size(); ++i)
    if (fold(current[i]) != fold(wanted[i])) return false;
  return true;
}

WaitEvaluation automation_wait_for(AtspiState& state, const PendingWait& wait) {
  const command::WaitFor& cmd = wait.command;
  std::optional<ResolvedElement> resolved;
  if (cmd.element) {
    // An element that cannot be resolved is a failure for each kind of wait, including one for its
    // disappearance.
    auto found = state.registries.registry_resolve(wait.context.conn_id, *cmd.element);
    if (!found) return failed(std::move(found.error()));
    resolved = std::move(*found);
  }
  std::optional<std::uint64_t> window = cmd.window;
  // The element's own window is watched unless the command names one, so `window` has a value
  // whenever either is given.
  if (!window && resolved) window = resolved->window;
  if (cmd.element || cmd.window) {
    const bool exists = state.ctx.windows.exists && state.ctx.windows.exists(*window);
    if (!exists || !x11_window_watchable(*window)) {
      // A closed window fulfils a wait for disappearance, whereas the other kinds can no longer be
      // met and fail as stale.
      if (cmd.until == WaitUntil::kDisappears)
        return met({{"gone", cmd.element ? element_text(*cmd.element) : window_text(*window)}});
      return failed("stale",
                    fmt::format("Das beobachtete Fenster „w{}“ wurde geschlossen.", *window));
    }
  }
  switch (cmd.until) {
    case WaitUntil::kAppears:
      return appears(state, wait, window);
    case WaitUntil::kDisappears:
      return disappears(state, wait, resolved, window);
    case WaitUntil::kProperty:
      return property(state, wait, resolved);
  }
  return failed("invalid", "Die Wartebedingung ist unvollständig.");
}

std::optional<std::uint64_t> log_wait_command(AtspiState& state,
                                              const server::interfaces::AutomationContext& context,
                                              const command::WaitFor& wait) {
  if (!context.activity_log) return std::nullopt;
  std::string_view label = "Warten, bis etwas erscheint";
  if (wait.until == WaitUntil::kDisappears) label = "Warten, bis etwas verschwindet";
  if (wait.until == WaitUntil::kProperty) label = "Warten auf einen Eigenschaftswert";
  // The first of title, process and element name that is present describes the search; a reference
  // suffices because it points into `wait`.
  const std::optional<std::string>& searched = wait.title     ? wait.title
                                               : wait.process ? wait.process
                                                              : wait.criteria.name;
  const std::string detail = searched ? "Suche nach „" + *searched + "“" : std::string();
  std::optional<std::uint64_t> window = wait.window;
  if (!window && wait.element) {
    // A failed lookup is ignored here: the entry is then logged without a window, and the
    // evaluation reports the error.
    if (auto found = state.registries.registry_resolve(context.conn_id, *wait.element))
      window = found->window;
  }
  if (window) {
    const std::string title = state.ctx.windows.title ? state.ctx.windows.title(*window) : "";
    return context.activity_log->log_action(context.conn_id, title, detail, std::string(label));
  }
  return context.activity_log->log_command(
      context.conn_id, detail.empty() ? std::string(label) : fmt::format("{}: {}", label, detail));
}

// The clock is kept by pointer and must outlive the list. Starting from its current time makes the
// first poll wait a full spacing.
WaitList::WaitList(const base::Clock& clock) : clock_(&clock), last_poll_(clock.now()) {}

// Closes the activity entries of waits still open; no responses are sent.
WaitList::~WaitList() {
  for (const PendingWait& wait : waits_) complete(wait);
}

std::size_t WaitList::count_for(std::int32_t conn_id) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      waits_, [conn_id](const PendingWait& w) { return w.context.conn_id == conn_id; }));
}

// The waits of this connection are dropped without an answer, but their activity entries are
// completed. erase returns the next position, so the loop advances only when it keeps an entry.
void WaitList::drop_connection(std::int32_t conn_id) {
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->context.conn_id == conn_id) {
      complete(*it);
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
}

WaitEvaluation WaitList::evaluate(AtspiState& state, const PendingWait& wait) {
  // Walks stop at the wait's own deadline.
  state.ctx.bus.begin_command(wait.deadline, *clock_);
  // An exception becomes the failure of this one wait, so it does not break off the poll of the
  // others.
  try {
    return automation_wait_for(state, wait);
  } catch (const std::exception& error) {
    return failed("failed", exception_text(error.what()));
  }
}

// Returns true once the wait has been answered and may be removed, false while it has to stay in
// the list.
bool WaitList::finish(PendingWait& wait, WaitEvaluation evaluation, bool test_deadline) {
  const auto now = clock_->now();
  const std::uint64_t waited = waited_ms(wait.started, now);
  server::service::MessageSender* outgoing = wait.context.outgoing.get();
  switch (evaluation.kind) {
    // A met condition is answered as met even if the deadline passed during the evaluation,
    // because the deadline is tested only for pending ones.
    case Kind::kMet:
      evaluation.state["met"] = true;
      evaluation.state["waited_ms"] = waited;
      send_automation_response(outgoing, wait.request_id, std::move(evaluation.state));
      break;
    case Kind::kFailed:
      send_automation_response(outgoing, wait.request_id,
                               std::unexpected(std::move(evaluation.failure)));
      break;
    case Kind::kPending:
      // Stored before the deadline test, so a timeout reports the state just seen and not the one
      // before it.
      wait.last_state = std::move(evaluation.state);
      if (!test_deadline || now < wait.deadline) return false;
      send_automation_response(outgoing, wait.request_id,
                               Json{{"met", false},
                                    {"timed_out", true},
                                    {"waited_ms", waited},
                                    {"last_state", wait.last_state}});
      break;
  }
  complete(wait);
  return true;
}

void WaitList::start(AtspiState& state, const command::WaitFor& cmd, const AutomationJob& job) {
  std::optional<std::string> refused;
  // The connection's limit is tested before the process-wide one, so a connection at its own limit
  // gets that text even if both are reached.
  if (count_for(job.context.conn_id) >= kMaxWaitsPerConnection) {
    refused = too_many_connection_waits_text();
  } else if (waits_.size() >= kMaxWaitsPerProcess) {
    refused = too_many_process_waits_text();
  }
  PendingWait wait{cmd,         job.context,    job.request_id, std::nullopt,
                   job.started, job.deadline(), Json::object()};
  // Refused waits are logged too, and their entry is then completed with the reason for the
  // refusal.
  wait.sequence = log_wait_command(state, job.context, cmd);
  if (refused) {
    if (wait.sequence && job.context.activity_log)
      job.context.activity_log->complete_entry(*wait.sequence, refused);
    send_automation_response(job.context.outgoing.get(), job.request_id,
                             std::unexpected(AutomationFailure{"failed", std::move(*refused)}));
    return;
  }
  // Evaluated at once, so a condition that already holds is answered without waiting for a poll.
  WaitEvaluation first = evaluate(state, wait);
  // With the deadline test off, a pending wait is always stored here; one whose time is already up
  // gets its timeout answer from a later poll.
  if (!finish(wait, std::move(first), false)) waits_.push_back(std::move(wait));
}

void WaitList::poll(AtspiState& state) {
  const auto now = clock_->now();
  // Calls that come too early do nothing, so the worker may call this as often as it likes.
  if (now < last_poll_ || now - last_poll_ < kWaitPollSpacing) return;
  // Set before the evaluations, so the spacing runs from the start of one round to the start of
  // the next.
  last_poll_ = now;
  for (auto it = waits_.begin(); it != waits_.end();) {
    // The evaluation finishes before `finish` reads the clock, so its duration counts towards the
    // waited time and the deadline.
    if (finish(*it, evaluate(state, *it), true)) {
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace libquorvane::internal_relay::ui_automation
