#include "src/internal_relay/ui_automation/executor.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/ui_automation/element_info.h"
#include "src/internal_relay/ui_automation/mouse_commands.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/internal_relay/ui_automation/screenshot.h"
#include "src/internal_relay/ui_automation/screenshot_command.h"
#include "src/internal_relay/ui_automation/window_commands.h"
#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

ElementRect to_element_rect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

std::string window_text(std::uint64_t window) { return "w" + std::to_string(window); }

// The activity log of the job's connection, which may keep none.
struct JobLog {
  const AutomationJob& job;
  std::optional<std::uint64_t> sequence;

  void command(std::string action) {
    if (job.context.activity_log)
      sequence = job.context.activity_log->log_command(job.context.conn_id, std::move(action));
  }
  void action(std::string title, std::string element, std::string action) {
    if (job.context.activity_log)
      sequence = job.context.activity_log->log_action(job.context.conn_id, std::move(title),
                                                      std::move(element), std::move(action));
  }
  void complete(const JobResult& result) const {
    if (!sequence || !job.context.activity_log) return;
    job.context.activity_log->complete_entry(
        *sequence, result ? std::nullopt : std::optional<std::string>(result.error().message));
  }
};

void answer(const AutomationJob& job, const JobResult& result) {
  send_automation_response(job.context.outgoing.get(), job.request_id, result);
}

AutomationFailure stale_window(std::uint64_t window) {
  return AutomationFailure{"stale", window_gone_text(window)};
}

// The real user id of a process status file; none when it cannot be read (the process ended).
std::optional<std::uint32_t> status_uid(const std::filesystem::path& status) {
  const auto text = base::read_file(status);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::uint32_t real = 0;
    if (fields >> real) return real;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ElementRect, AutomationFailure> live_window_rect(AtspiContext& ctx,
                                                               std::uint64_t window) {
  if (!ctx.windows.exists || !ctx.windows.exists(window))
    return std::unexpected(stale_window(window));
  auto rect = ctx.windows.rect ? ctx.windows.rect(window) : std::nullopt;
  if (!rect) return std::unexpected(stale_window(window));
  return *rect;
}

WindowLookup x11_window_lookup() {
  WindowLookup lookup;
  lookup.exists = [](std::uint64_t w) { return x11_window_exists(w); };
  lookup.rect = [](std::uint64_t w) -> std::optional<ElementRect> {
    auto rect = x11_window_frame_rect(w);
    if (!rect) return std::nullopt;
    return to_element_rect(*rect);
  };
  lookup.origin = [](std::uint64_t w) { return x11_window_client_origin(w); };
  lookup.title = [](std::uint64_t w) { return x11_window_title(w); };
  lookup.pid = [](std::uint64_t w) -> std::optional<std::uint32_t> {
    if (w == 0 || w > kMaxWindow) return std::nullopt;
    X11Session x;
    if (!x) return std::nullopt;
    const std::uint32_t pid = x->window_pid(static_cast<xcb_window_t>(w));
    if (pid == 0) return std::nullopt;
    return pid;
  };
  return lookup;
}

std::vector<ProcessEntry> read_process_table(const std::string& proc_root) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name.size() > 10) continue;
    const unsigned long long pid = std::strtoull(name.c_str(), nullptr, 10);
    if (pid == 0 || pid > 0xffffffffULL) continue;
    const auto uid = status_uid(entry.path() / "status");
    if (!uid) continue;
    // A process that ended between the two reads is gone from the table too.
    const auto comm = base::read_file(entry.path() / "comm");
    if (!comm) continue;
    out.push_back({static_cast<std::uint32_t>(pid), comm->substr(0, comm->find('\n')), *uid});
  }
  return out;
}

UiTreeStatus window_ui_tree_status(AtspiContext& ctx, std::uint64_t window) {
  UiTreeStatus status;
  if (ctx.bus.connection() == nullptr) return status;
  auto root = atspi_window_root(ctx, window);
  if (!root) {
    // Only a program that offers no frame for the window has no tree; any other failure
    // (refused, gone, no answer) means a tree that cannot be read.
    if (root.error().kind != AtspiError::Kind::kInvalid) status.ui_tree = "blocked";
    return status;
  }
  status.framework = root->toolkit;
  auto children = element_children(ctx, *root);
  if (!children) {
    status.ui_tree = "blocked";
    return status;
  }
  if (!children->empty()) status.ui_tree = "available";
  return status;
}

AutomationExecutor::AutomationExecutor(AtspiBus bus, const base::Clock& clock) : waits_(clock) {
  state_.ctx.bus = std::move(bus);
  state_.ctx.windows = x11_window_lookup();
}

void AutomationExecutor::connection_closed(std::int32_t conn_id) {
  state_.registries.drop_connection(conn_id);
  waits_.drop_connection(conn_id);
}

void AutomationExecutor::execute(AutomationJob job) {
  state_.ctx.bus.begin_command(job.deadline());
  // The input right may have gone since the road let the command through: nothing is done.
  if (acts_on_desktop(job.command) && !input_still_allowed(job.context)) {
    answer(job, std::unexpected(AutomationFailure{"denied", std::string(kViewOnlyText)}));
    return;
  }
  std::visit(
      [&](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, command::ListProcesses>) {
          JobLog log{job, std::nullopt};
          log.command("Prozesse und Fenster lesen");
          const JobResult result = list_processes(cmd, job);
          log.complete(result);
          answer(job, result);
        } else if constexpr (std::is_same_v<T, command::GetTree>) {
          JobLog log{job, std::nullopt};
          const auto window = log_window(cmd.target, job.context.conn_id);
          log.action(window ? state_.ctx.windows.title(*window) : std::string(), std::string(),
                     "Elementbaum lesen");
          const JobResult result = get_tree(cmd, job);
          log.complete(result);
          answer(job, result);
        } else if constexpr (std::is_same_v<T, command::FindElements>) {
          JobLog log{job, std::nullopt};
          const std::optional<std::string>& searched = cmd.text ? cmd.text : cmd.criteria.name;
          log.action(state_.ctx.windows.title(cmd.window),
                     searched ? "Suche nach „" + *searched + "“" : std::string(),
                     "Elemente suchen");
          const JobResult result = find_elements(cmd, job);
          log.complete(result);
          answer(job, result);
        } else if constexpr (std::is_same_v<T, command::ElementInfo>) {
          JobLog log{job, std::nullopt};
          const auto window = log_window(cmd.target, job.context.conn_id);
          log.action(window ? state_.ctx.windows.title(*window) : std::string(), std::string(),
                     "Elementdaten lesen");
          const JobResult result = element_info(state_, job.context.conn_id, cmd.target);
          log.complete(result);
          answer(job, result);
        } else if constexpr (std::is_same_v<T, command::WindowAction>) {
          window_action(cmd, job);
        } else if constexpr (std::is_same_v<T, command::ElementAction>) {
          element_action(cmd, job);
        } else if constexpr (std::is_same_v<T, command::WaitFor>) {
          waits_.start(state_, cmd, job);
        } else if constexpr (std::is_same_v<T, command::WindowMouse>) {
          run_window_mouse(state_.ctx.windows, cmd, job, start_helper_);
        } else {
          static_assert(std::is_same_v<T, command::WindowScreenshot>, "a command without a run");
          run_window_screenshot(state_, cmd, job, start_helper_);
        }
      },
      job.command);
}

JobResult AutomationExecutor::list_processes(const command::ListProcesses& cmd,
                                             const AutomationJob& job) {
  const std::optional<std::string> title_filter =
      cmd.title ? std::optional<std::string>(lowercase_text(*cmd.title)) : std::nullopt;
  const std::vector<Rect> displays = display_rects(job.context.displays);
  ProcessNameCache names;
  struct Group {
    std::uint32_t pid = 0;
    nlohmann::json windows = nlohmann::json::array();
  };
  std::vector<Group> groups;
  std::map<std::uint32_t, std::size_t> group_of;
  for (const WindowInfo& window : x11_list_windows()) {
    auto known = names.find(window.pid);
    if (known == names.end())
      known = names.emplace(window.pid, process_name_of_pid(window.pid)).first;
    if (cmd.process && !process_filter_matches(*cmd.process, window.pid, known->second)) continue;
    if (title_filter && lowercase_text(window.title).find(*title_filter) == std::string::npos)
      continue;
    nlohmann::json record =
        window_json(window, displays, names, window_ui_tree_status(state_.ctx, window.window_id));
    record.erase("process");
    record.erase("pid");
    auto [at, fresh] = group_of.emplace(window.pid, groups.size());
    if (fresh) groups.push_back(Group{window.pid});
    groups[at->second].windows.push_back(std::move(record));
  }
  nlohmann::json result = nlohmann::json::object();
  const std::uint64_t active = x11_active_window();
  result["foreground"] =
      active == 0 ? nlohmann::json(nullptr) : nlohmann::json(window_text(active));
  nlohmann::json processes = nlohmann::json::array();
  for (auto& group : groups) {
    processes.push_back(
        {{"pid", group.pid}, {"name", names[group.pid]}, {"windows", std::move(group.windows)}});
  }
  result["processes"] = std::move(processes);
  if (cmd.include_windowless && !cmd.title) {
    const std::uint32_t me = ::getuid();
    nlohmann::json windowless = nlohmann::json::array();
    for (const ProcessEntry& p : read_process_table(state_.ctx.proc_root)) {
      if (p.uid != me || group_of.contains(p.pid)) continue;
      if (cmd.process && !process_filter_matches(*cmd.process, p.pid, p.name)) continue;
      windowless.push_back({{"pid", p.pid}, {"name", p.name}});
    }
    result["windowless"] = std::move(windowless);
  }
  return result;
}

std::optional<std::uint64_t> AutomationExecutor::log_window(const AutomationTarget& target,
                                                            std::int32_t conn_id) {
  if (target.kind == AutomationTarget::Kind::kWindow) return target.id;
  auto resolved = state_.registries.registry_resolve(conn_id, target.id);
  if (!resolved) return std::nullopt;
  return resolved->window;
}

JobResult AutomationExecutor::get_tree(const command::GetTree& cmd, const AutomationJob& job) {
  const std::int32_t conn = job.context.conn_id;
  auto target = resolve_command_target(
      state_, conn, cmd.target.kind == AutomationTarget::Kind::kElement, cmd.target.id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto window_rect = live_window_rect(state_.ctx, target->window);
  if (!window_rect) return std::unexpected(std::move(window_rect.error()));
  auto& bus = state_.ctx.bus;

  std::vector<TreeNode> nodes;
  std::vector<std::uint32_t> depths;
  nodes.push_back(TreeNode{target->element, std::nullopt, std::nullopt});
  depths.push_back(0);
  std::optional<std::string> truncated;
  std::size_t next = 0;
  while (next < nodes.size() && !truncated) {
    const std::size_t index = next++;
    if (depths[index] >= cmd.depth) continue;
    if (bus.past_deadline()) {
      truncated = "timeout";
      break;
    }
    auto children = element_children(state_.ctx, nodes[index].element);
    if (!children) {
      if (index == 0) return std::unexpected(atspi_failure(children.error()));
      continue;
    }
    nodes[index].child_count = children->size();
    nodes[index].children.emplace();
    for (AccessibleElement& child : *children) {
      if (nodes.size() > cmd.max_elements) {
        truncated = "max_elements";
        break;
      }
      nodes[index].children->push_back(nodes.size());
      nodes.push_back(TreeNode{std::move(child), std::nullopt, std::nullopt});
      depths.push_back(depths[index] + 1);
    }
  }
  for (TreeNode& node : nodes) {
    if (node.child_count) continue;
    if (bus.past_deadline()) {
      truncated = "timeout";
      break;
    }
    node.child_count = atspi_child_count(state_.ctx, node.element);
  }
  nlohmann::json root = element_subtree_to_json(state_, conn, nodes, 0, *window_rect,
                                                target->window, target->id_text, job.deadline());
  if (!truncated && bus.past_deadline()) truncated = "timeout";
  return nlohmann::json{{"window", window_text(target->window)},
                        {"root", std::move(root)},
                        {"truncated", truncated ? nlohmann::json(*truncated) : nlohmann::json()}};
}

JobResult AutomationExecutor::find_elements(const command::FindElements& cmd,
                                            const AutomationJob& job) {
  auto window_rect = live_window_rect(state_.ctx, cmd.window);
  if (!window_rect) return std::unexpected(std::move(window_rect.error()));
  auto frame = atspi_window_root(state_.ctx, cmd.window);
  if (!frame) return std::unexpected(atspi_failure(frame.error()));
  auto& bus = state_.ctx.bus;
  const ElementFilter filter{cmd.criteria.name, cmd.criteria.automation_id, cmd.criteria.class_name,
                             cmd.criteria.control_type};
  const std::optional<std::string> text =
      cmd.text ? std::optional<std::string>(lowercase_text(*cmd.text)) : std::nullopt;
  const auto holds_text = [&](const AccessibleElement& element) {
    if (lowercase_text(element.props.name).find(*text) != std::string::npos) return true;
    if (lowercase_text(element.props.help_text).find(*text) != std::string::npos) return true;
    const auto label = element_derived_label(state_.ctx, element);
    return label && lowercase_text(*label).find(*text) != std::string::npos;
  };

  std::deque<AccessibleElement> queue;
  queue.push_back(std::move(*frame));
  std::vector<AccessibleElement> results;
  std::set<std::string> reported;
  std::optional<std::string> truncated;
  bool full = false;
  while (!queue.empty() && !full) {
    if (bus.past_deadline()) {
      truncated = "timeout";
      break;
    }
    const AccessibleElement element = std::move(queue.front());
    queue.pop_front();
    auto children = element_children(state_.ctx, element);
    if (!children) continue;
    for (std::size_t i = 0; i < children->size(); ++i) {
      AccessibleElement& child = (*children)[i];
      bool result = element_matches_filter(child, filter) && (!text || holds_text(child));
      if (result) {
        const std::string key = element_identity_key(child);
        if (!key.empty()) result = reported.insert(key).second;
      }
      if (result) {
        results.push_back(child);
        if (results.size() >= cmd.max_results) {
          full = true;
          if (!queue.empty() || i + 1 < children->size()) truncated = "max_results";
          break;
        }
      }
      queue.push_back(std::move(child));
    }
  }
  nlohmann::json elements = nlohmann::json::array();
  for (const AccessibleElement& element : results) {
    const bool in_time = !bus.past_deadline();
    nlohmann::json j = in_time ? element_json_with_text(state_.ctx, element, *window_rect)
                               : element_to_json(element, *window_rect);
    j["id"] = state_.registries.registry_register(job.context.conn_id, element, cmd.window);
    std::optional<std::uint64_t> count;
    if (in_time) count = atspi_child_count(state_.ctx, element);
    j["child_count"] = count ? nlohmann::json(*count) : nlohmann::json();
    elements.push_back(std::move(j));
  }
  if (!truncated && bus.past_deadline()) truncated = "timeout";
  return nlohmann::json{{"window", window_text(cmd.window)},
                        {"elements", std::move(elements)},
                        {"truncated", truncated ? nlohmann::json(*truncated) : nlohmann::json()}};
}

void AutomationExecutor::window_action(const command::WindowAction& cmd, const AutomationJob& job) {
  const auto action = static_cast<WindowAction>(cmd.action);
  JobResult result;
  if (auto rect = live_window_rect(state_.ctx, cmd.window); !rect) {
    result = std::unexpected(rect.error());
  } else {
    // The title is read before the action: a closed window has none afterwards.
    const std::string title = x11_window_title(cmd.window);
    const auto failed = perform_window_action(cmd.window, action);
    result = failed ? JobResult(std::unexpected(AutomationFailure{"failed", *failed}))
                    : JobResult(window_action_result(cmd.window, action));
    if (job.context.activity_log)
      job.context.activity_log->log_finished_action(job.context.conn_id, title, std::string(),
                                                    window_activity_action(action), failed);
  }
  answer(job, result);
}

void AutomationExecutor::element_action(const command::ElementAction& cmd,
                                        const AutomationJob& job) {
  ElementActionHooks hooks;
  const auto& context = job.context;
  hooks.log_action = [&context](std::int32_t conn, const std::string& title,
                                const std::string& element, std::string_view action) {
    if (!context.activity_log) return std::uint64_t{0};
    return context.activity_log->log_action(conn, title, element, std::string(action));
  };
  hooks.complete = [&context](std::uint64_t sequence, const std::optional<std::string>& error) {
    if (context.activity_log && sequence != 0)
      context.activity_log->complete_entry(sequence, error);
  };
  hooks.reply = [&job](const JobResult& result) { answer(job, result); };
  hooks.start_click = [this, &job](const ClickRequest& click) {
    return start_element_click(click, job, start_helper_);
  };
  atspi_element_action(state_, hooks, context.conn_id, cmd.element, cmd.action, cmd.value);
}

std::unique_ptr<CommandExecutor> make_automation_executor() {
  auto bus = []() -> base::Result<AtspiBus> {
    // A bus address set for the accessibility stack itself is taken as it is.
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
      auto connected = AtspiBus::connect(env);
      if (!connected)
        return base::make_error("Der Bus der Bedienungshilfen ist nicht erreichbar: " +
                                connected.error().message());
      return connected;
    }
    GError* error = nullptr;
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    auto connected = atspi_bus_connect(session != nullptr ? session : "", user_bus_address());
    g_free(session);
    return connected;
  }();
  if (!bus) {
    LOG_ERROR(kWorkerLogTarget, "{} is not available: {}", "AT-SPI2", bus.error().message());
    return nullptr;
  }
  return std::make_unique<AutomationExecutor>(std::move(*bus));
}

}  // namespace libquorvane::internal_relay::ui_automation
