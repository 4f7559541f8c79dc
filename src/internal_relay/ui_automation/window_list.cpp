#include "src/internal_relay/ui_automation/window_list.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>

#include "libs/base/atomic_file.h"
#include "libs/base/utf8_text.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {

bool has_atom(const std::vector<std::uint32_t>& list, std::uint32_t atom) {
  return atom != 0 && std::ranges::find(list, atom) != list.end();
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string wm_class_name(const std::vector<std::uint8_t>& bytes) {
  const auto first = std::ranges::find(bytes, 0);
  if (first == bytes.end()) return {};
  const auto start = std::next(first);
  const auto end = std::find(start, bytes.end(), 0);
  return base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(&*bytes.begin()) + (start - bytes.begin()),
                       static_cast<std::size_t>(end - start)));
}

std::vector<WindowInfo> x11_list_windows() {
  X11Session x;
  if (!x) return {};
  const xcb_window_t root = x->root();
  const auto active_list = x->property_u32_list(root, "_NET_ACTIVE_WINDOW");
  const std::uint32_t active = active_list.empty() ? 0 : active_list.front();
  auto stacking = x->property_u32_list(root, "_NET_CLIENT_LIST_STACKING");
  std::ranges::reverse(stacking);
  const std::uint32_t desktop = x->intern_atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  const std::uint32_t dock = x->intern_atom("_NET_WM_WINDOW_TYPE_DOCK");
  const std::uint32_t skip = x->intern_atom("_NET_WM_STATE_SKIP_TASKBAR");
  const std::uint32_t hidden = x->intern_atom("_NET_WM_STATE_HIDDEN");
  const std::uint32_t vert = x->intern_atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const std::uint32_t horz = x->intern_atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  std::vector<WindowInfo> out;
  for (const std::uint32_t w : stacking) {
    const auto types = x->property_u32_list(w, "_NET_WM_WINDOW_TYPE");
    const auto state = x->property_u32_list(w, "_NET_WM_STATE");
    if (has_atom(types, desktop) || has_atom(types, dock) || has_atom(state, skip)) continue;
    const auto rect = x->compute_frame_rect(w);
    if (!rect || rect->width <= 0 || rect->height <= 0) continue;
    WindowInfo info;
    info.window_id = w;
    info.rect = *rect;
    if (auto t = x->property_u32_list(w, "WM_TRANSIENT_FOR"); !t.empty() && t.front() != 0) {
      info.owner = t.front();
    }
    info.pid = x->window_pid(w);
    info.title = x->window_name(w);
    info.class_name = wm_class_name(x->property_bytes(w, "WM_CLASS"));
    if (has_atom(state, hidden)) {
      info.state = "minimized";
    } else if (has_atom(state, vert) && has_atom(state, horz)) {
      info.state = "maximized";
    } else {
      info.state = "normal";
    }
    info.foreground = w == active;
    out.push_back(std::move(info));
  }
  return out;
}

std::string process_name_of_pid(std::uint32_t pid, const std::string& proc_root) {
  const std::string dir = proc_root + "/" + std::to_string(pid);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec && exe.is_absolute() && exe.has_filename()) {
    return base::utf8_lossy(exe.filename().native());
  }
  const auto comm = base::read_file(dir + "/comm");
  if (!comm) return {};
  return trim(base::utf8_lossy(*comm));
}

std::string lowercase_text(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

bool process_filter_matches(std::string_view filter, std::uint32_t pid, std::string_view name) {
  std::string_view digits = filter;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc{} && end == digits.data() + digits.size() && number == pid) return true;
  }
  return lowercase_text(name).find(lowercase_text(filter)) != std::string::npos;
}

nlohmann::json window_json(const WindowInfo& w, const std::vector<Rect>& displays,
                           ProcessNameCache& names, const UiTreeStatus& ui_tree) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = "w" + std::to_string(w.window_id);
  j["title"] = w.title;
  j["class"] = w.class_name;
  j["rect"] = rect_to_json(w.rect);
  if (auto d = display_for_window(w.rect, displays)) {
    j["display"] = *d;
  } else {
    j["display"] = nullptr;
  }
  j["state"] = w.state;
  j["framework"] = ui_tree.framework;
  j["ui_tree"] = ui_tree.ui_tree;
  if (w.foreground) j["foreground"] = true;
  if (w.owner) j["owner"] = "w" + std::to_string(*w.owner);
  auto it = names.find(w.pid);
  if (it == names.end()) it = names.emplace(w.pid, process_name_of_pid(w.pid)).first;
  j["process"] = it->second;
  j["pid"] = w.pid;
  return j;
}

}  // namespace libquorvane::internal_relay::ui_automation
