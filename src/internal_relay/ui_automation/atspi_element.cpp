/*
 * Turns accessibility objects reached over the AT-SPI bus into elements with a control type, name,
 * rectangle and state flags. atspi_window_root matches a window to its application by process id,
 * picks the frame, and decides how coordinates are read; element_children passes that decision
 * down to every descendant. Searching, labelling and property queries build on atspi_read_element,
 * which makes several bus calls per object. The AtspiContext passed through most functions carries
 * the bus, the window callbacks and caches keyed by bus name, so what one element teaches about an
 * application also serves the others.
 */
#include "src/internal_relay/ui_automation/atspi_element.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "libs/base/atomic_file.h"
#include "libs/base/utf8_text.h"
#include "src/internal_relay/ui_automation/atspi_replies.h"

namespace libquorvane::internal_relay::ui_automation {

// Shown when atspi_window_root cannot tie a window to an accessible frame, whichever step came up
// empty. Bus errors met on the way are passed on as they are instead.
const char kNoAccessibilityText[] =
    "Dieses Programm bietet für das Fenster keine Bedienungshilfen an. Manche Programme, zum "
    "Beispiel solche mit Electron, schalten sie erst mit einem eigenen Startparameter ein.";

namespace {

// Fallback id for control type names that control_type_code does not know.
constexpr std::uint32_t kCustom = 50025;
// Counted in UTF-8 characters, not bytes; it also caps how much text is requested when an
// element's text stands in for its name.
constexpr std::size_t kTextLimit = 300;
// Both budgets bound breadth-first walks in which every visited element costs several bus calls.
constexpr int kLabelBudget = 25;
constexpr int kSearchBudget = 5000;

// Maps AT-SPI role names to control type names. Several spellings of one role are listed because
// toolkits differ, such as "check box" and "checkbox". The role "text" is left out on purpose of
// control_type_for_role, which decides it from the editable state.
const std::unordered_map<std::string_view, std::string_view>& role_table() {
  // Built once on first use and not destroyed, so the returned reference stays valid until the
  // process ends. The string views point at literals, which live just as long.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>;
    auto add = [t](std::string_view type, std::initializer_list<std::string_view> roles) {
      // emplace keeps the first entry, so a role listed under two types would stay with the
      // earlier one.
      for (auto r : roles) t->emplace(r, type);
    };
    add("Button", {"push button", "toggle button", "push button menu", "button"});
    add("Calendar", {"calendar", "date editor"});
    add("CheckBox", {"check box", "switch", "checkbox"});
    add("ComboBox", {"combo box", "select"});
    add("DataItem", {"table cell", "grid cell", "cell", "row"});
    add("Document",
        {"html container", "terminal", "document frame", "document spreadsheet",
         "document presentation", "document text", "document web", "document email", "document"});
    add("Edit", {"password text", "entry", "text box", "search box", "input"});
    add("Group",
        {"internal frame", "option pane",   "footer",      "section", "form",       "grouping",
         "notification",   "info bar",      "block quote", "article", "landmark",   "row group",
         "group",          "region",        "banner",      "main",    "navigation", "search",
         "contentinfo",    "complementary", "radio group"});
    add("Header", {"header"});
    add("HeaderItem", {"column header", "row header", "table column header", "table row header"});
    add("Hyperlink", {"link"});
    add("Image", {"desktop icon", "icon", "image"});
    add("List", {"list", "list box"});
    add("ListItem", {"list item", "option"});
    add("Menu", {"menu", "popup menu"});
    add("MenuBar", {"menu bar"});
    add("MenuItem", {"check menu item", "menu item", "radio menu item", "tearoff menu item",
                     "tear off menu item", "menu item checkbox", "menu item radio"});
    add("Pane", {"canvas",     "desktop frame", "directory pane", "drawing area", "filler",
                 "glass pane", "layered pane",  "panel",          "root pane",    "scroll pane",
                 "split pane", "viewport",      "view port",      "embedded",     "tab panel",
                 "none",       "presentation",  "generic",        "widget",       "composite"});
    add("ProgressBar", {"progress bar", "level bar", "meter"});
    add("RadioButton", {"radio button", "radio"});
    add("ScrollBar", {"scroll bar", "scrollbar"});
    add("Separator", {"separator"});
    add("Slider", {"slider", "range"});
    add("Spinner", {"spin button"});
    add("StatusBar", {"status bar", "statusbar"});
    add("Tab", {"page tab list", "tab list"});
    add("TabItem", {"page tab", "tab"});
    add("Table", {"table", "grid"});
    add("Text", {"accelerator label", "label", "paragraph", "caption", "heading", "static",
                 "status", "note", "legend"});
    add("TitleBar", {"title bar"});
    add("ToolBar", {"tool bar", "toolbar"});
    add("ToolTip", {"tool tip", "tooltip"});
    add("Tree", {"tree", "tree table", "tree grid"});
    add("TreeItem", {"tree item"});
    add("Window", {"alert", "color chooser", "dialog", "file chooser", "font chooser", "frame",
                   "window", "application", "alert dialog"});
    return t;
  }();
  return *table;
}

// Narrows to 32 bits by pinning to the nearest limit instead of wrapping.
std::int32_t clamp_i32(std::int64_t v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// The sum is formed in 64 bits, because signed 32-bit overflow is undefined behaviour. For example
// 2147483647 + 1 gives 2147483647.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  return clamp_i32(static_cast<std::int64_t>(a) + b);
}

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  return clamp_i32(static_cast<std::int64_t>(a) - b);
}

// g_utf8_strdown requires valid UTF-8, so the input first goes through utf8_lossy. The result may
// differ in byte length from the input, so offsets in one do not apply to the other.
std::string lower_unicode(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  // GLib allocated this buffer; it is released after the copy into out.
  g_free(lowered);
  return out;
}

// Strips ASCII blanks only; a text made up of nothing else becomes empty, which callers use to
// drop it.
std::string trim_blanks(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// Tells which control types may borrow a label from the texts beneath them when they have no name
// of their own.
bool is_label_kind(std::uint32_t id) {
  static const std::array<std::string_view, 7> kinds = {
      "Button", "TreeItem", "DataItem", "ListItem", "TabItem", "MenuItem", "Hyperlink"};
  for (auto k : kinds) {
    if (control_type_id_from_name(k) == id) return true;
  }
  return false;
}

// Reads each reference in order and drops those that fail, for instance objects that vanished
// since they were listed. The result can therefore be shorter than refs, and its indices need not
// match.
std::vector<AccessibleElement> read_children(AtspiContext& ctx,
                                             const std::vector<AccessibleRef>& refs,
                                             std::uint64_t window_relative,
                                             std::uint64_t window_id) {
  std::vector<AccessibleElement> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    auto props = atspi_read_element(ctx, ref.bus_name, ref.object_path, window_relative, window_id);
    if (!props) continue;
    AccessibleElement child;
    // Stored on the child so that a later refresh or descent asks for coordinates in the same way
    // as this read.
    child.window_relative = window_relative;
    child.window_id = window_id;
    child.bus_name = ref.bus_name;
    child.path = ref.object_path;
    child.props = std::move(*props);
    out.push_back(std::move(child));
  }
  return out;
}

// The role number of a password field (AT-SPI's PASSWORD_TEXT).
constexpr std::uint32_t kRolePasswordText = 40;

// Role names under which a toolkit may present a password field while its role number says
// so: GTK4 names its password entry "text box". Only these cost the extra "GetRole" call.
bool may_hide_password(std::string_view role) {
  static constexpr std::array<std::string_view, 5> roles = {"text box", "entry", "text",
                                                            "search box", "input"};
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

}  // namespace

// An id without a known name is written as its decimal number, so the text is not empty.
std::string control_type_text(std::uint32_t id) {
  const std::string_view name = control_type_name(id);
  return name.empty() ? std::to_string(id) : std::string(name);
}

std::uint32_t control_type_id_from_name(std::string_view name) {
  return control_type_code(name).value_or(kCustom);
}

// The role "text" covers both input fields and plain text, so the editable state decides: editable
// gives "Edit", while read-only or unknown states give "Text". Roles missing from the table become
// "Custom".
std::string_view control_type_for_role(std::string_view role, bool states_available,
                                       bool editable) {
  if (role == "text") return states_available && editable ? "Edit" : "Text";
  const auto& table = role_table();
  const auto it = table.find(role);
  return it != table.end() ? it->second : std::string_view("Custom");
}

// Cuts after 300 characters and appends an ellipsis. A text of exactly 300 characters comes back
// unchanged, while one of 301 becomes 300 characters plus the ellipsis.
std::string truncate_text(std::string_view text) {
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < text.size() && count < kTextLimit) {
    // Advancing by whole characters keeps the cut from splitting a multi-byte sequence.
    offset += base::utf8_char_at(text, offset).length;
    ++count;
  }
  if (offset >= text.size()) return std::string(text);
  return std::string(text.substr(0, offset)) + "…";
}

// Only successful lookups are cached, so a failed one is asked again at the next call.
std::optional<std::uint32_t> atspi_connection_pid(AtspiContext& ctx, const std::string& bus_name) {
  if (const auto it = ctx.pid_cache.find(bus_name); it != ctx.pid_cache.end()) return it->second;
  auto pid = atspi_query_connection_pid(ctx.bus, bus_name);
  if (pid) ctx.pid_cache.emplace(bus_name, *pid);
  return pid;
}

// Detects Flutter by looking for its Linux GTK library among the files mapped into the process.
// The answer is cached per bus name, since atspi_read_element asks for nearly every element and
// reading the maps each time would be costly.
bool atspi_is_flutter_app(AtspiContext& ctx, const std::string& bus_name) {
  if (const auto it = ctx.flutter_cache.find(bus_name); it != ctx.flutter_cache.end()) {
    return it->second;
  }
  bool flutter = false;
  if (const auto pid = atspi_connection_pid(ctx, bus_name)) {
    // Maps that cannot be opened or read (the program ended meanwhile) say no Flutter.
    const auto maps = base::read_file(ctx.proc_root + "/" + std::to_string(*pid) + "/maps");
    if (maps) flutter = base::utf8_lossy(*maps).find("libflutter_linux_gtk") != std::string::npos;
  }
  ctx.flutter_cache.emplace(bus_name, flutter);
  return flutter;
}

// Reads one object in a fixed order: role, states, name, rectangle, then the remaining texts. Only
// a failed role query or a defunct object makes the whole read fail; other failed queries leave an
// empty text or the default of ElementProps, so a partly implemented object still yields an
// element.
AtspiResult<ElementProps> atspi_read_element(AtspiContext& ctx, const std::string& bus_name,
                                             const std::string& path, std::uint64_t window_relative,
                                             std::uint64_t window_id) {
  const AccessibleRef object{bus_name, path};
  auto role_reply =
      ctx.bus.call(bus_name, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)");
  if (!role_reply) return std::unexpected(atspi_map_dbus_error(role_reply.error()));
  auto role_text = read_string_reply(role_reply->get());
  if (!role_text) return std::unexpected(std::move(role_text.error()));
  const std::string role = std::move(*role_text);

  auto state_reply = atspi_get_state(ctx.bus, object);
  const bool states_available = state_reply.has_value() && !state_reply->empty();
  // The first word holds states 0 to 31, which is enough for the flags tested in this function.
  const std::uint32_t first_word = states_available ? (*state_reply)[0] : 0;
  auto bit = [first_word](unsigned n) { return ((first_word >> n) & 1U) != 0; };
  // A defunct object may still answer calls, so it is reported as gone rather than returned with
  // stale data.
  if (states_available && bit(kStateDefunct)) return std::unexpected(AtspiError::gone());
  const bool editable = states_available && bit(kStateEditable);

  ElementProps props;
  // Settled before any text is read, because the name fallback below depends on it. The extra role
  // query runs only when the role name leaves the question open.
  props.password =
      role == "password text" ||
      (may_hide_password(role) && atspi_get_role(ctx.bus, object).value_or(0) == kRolePasswordText);
  std::string name = atspi_get_string_property(ctx.bus, object, "org.a11y.atspi.Accessible", "Name")
                         .value_or(std::string());
  static const std::array<std::string_view, 6> text_roles = {"text",    "label",   "static",
                                                             "caption", "heading", "paragraph"};
  // Many static texts carry their wording as content rather than as a name. Password and editable
  // fields are excluded, so what a user typed does not turn up as the element's name.
  if (name.empty() && !props.password && !editable &&
      std::find(text_roles.begin(), text_roles.end(), role) != text_roles.end()) {
    name = atspi_get_text(ctx.bus, object, static_cast<std::int32_t>(kTextLimit))
               .value_or(std::string());
  }

  std::uint32_t coordinate_type = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  // With window_relative set, the extents are requested relative to the window, and the window's
  // origin goes to read_extents_reply together with the reply. The origin callback takes
  // precedence; rect is consulted only when no origin callback is set. Without an answer the
  // origin stays 0, 0.
  if (window_relative != 0) {
    coordinate_type = 1;
    if (ctx.windows.origin) {
      if (const auto origin = ctx.windows.origin(window_id)) {
        origin_x = origin->x;
        origin_y = origin->y;
      }
    } else if (ctx.windows.rect) {
      if (const auto origin = ctx.windows.rect(window_id)) {
        origin_x = origin->x;
        origin_y = origin->y;
      }
    }
  }
  // Applications known to be slow and Flutter applications are not asked for extents; their
  // elements keep rect_present unset. The cheap set lookup comes first, so the Flutter check is
  // skipped for slow ones.
  if (!ctx.slow_extents.contains(bus_name) && !atspi_is_flutter_app(ctx, bus_name)) {
    auto extents = ctx.bus.call(bus_name, path, "org.a11y.atspi.Component", "GetExtents",
                                g_variant_new("(u)", coordinate_type), "((iiii))");
    if (!extents) {
      const auto& failed = extents.error().name;
      if (failed == "org.freedesktop.DBus.Error.NoReply" ||
          failed == "org.freedesktop.DBus.Error.Timeout") {
        // One timeout is enough to stop asking this application. Otherwise a walk over hundreds of
        // elements would wait for the timeout at each of them.
        ctx.slow_extents.insert(bus_name);
      }
    } else if (const auto rect = read_extents_reply(extents->get(), Point{origin_x, origin_y})) {
      props.rect = *rect;
      props.rect_present = true;
    }
  }

  props.control_type_id =
      control_type_id_from_name(control_type_for_role(role, states_available, editable));
  props.name = truncate_text(name);
  props.automation_id =
      atspi_get_string_property(ctx.bus, object, "org.a11y.atspi.Accessible", "AccessibleId")
          .value_or(std::string());
  props.help_text = truncate_text(
      atspi_get_string_property(ctx.bus, object, "org.a11y.atspi.Accessible", "Description")
          .value_or(std::string()));
  // Without states the defaults of ElementProps stand, so an object that reports none is not
  // marked disabled or offscreen by mistake of missing bits.
  if (states_available) {
    // Either bit is enough, as toolkits do not set both consistently.
    props.enabled = bit(kStateEnabled) || bit(kStateSensitive);
    props.offscreen = !bit(kStateShowing);
    props.focused = bit(kStateFocused);
  }
  // The untranslated role name, so a class_name filter compares against AT-SPI roles such as "push
  // button".
  props.class_name = role;
  return props;
}

// Fails only when the list of children cannot be fetched; single unreadable children are left out
// by read_children.
AtspiResult<std::vector<AccessibleElement>> element_children(AtspiContext& ctx,
                                                             const AccessibleElement& element) {
  auto refs = atspi_get_children(ctx.bus, element.ref());
  if (!refs) return std::unexpected(std::move(refs.error()));
  return read_children(ctx, *refs, element.window_relative, element.window_id);
}

// Reads with window_relative 0 and no window, so rectangles are requested in screen coordinates.
std::vector<AccessibleElement> read_top_level_elements(AtspiContext& ctx,
                                                       const std::vector<AccessibleRef>& refs) {
  return read_children(ctx, refs, 0, 0);
}

// Builds a label for a nameless button, list item or similar from the Text elements beneath it,
// walking breadth first so that shallower texts come first. Two labels "Save" and "Ctrl+S" give
// "Save | Ctrl+S". An element that has a name, or a kind that takes no label, returns at once
// without a bus call.
std::optional<std::string> element_derived_label(AtspiContext& ctx,
                                                 const AccessibleElement& element) {
  if (!element.props.name.empty() || !is_label_kind(element.props.control_type_id)) {
    return std::nullopt;
  }
  const std::uint32_t text_type = control_type_id_from_name("Text");
  std::deque<AccessibleElement> queue;
  for (auto& c : element_children(ctx, element).value_or(std::vector<AccessibleElement>{})) {
    queue.push_back(std::move(c));
  }
  std::vector<std::string> parts;
  int budget = kLabelBudget;
  while (!queue.empty() && !ctx.bus.past_deadline()) {
    AccessibleElement taken = std::move(queue.front());
    queue.pop_front();
    // The count drops before the element is used, so the 25th one taken ends the walk and at most
    // 24 contribute text.
    if (--budget == 0) break;
    if (taken.props.control_type_id == text_type) {
      std::string trimmed = trim_blanks(taken.props.name);
      if (!trimmed.empty()) parts.push_back(std::move(trimmed));
    }
    // Unreadable children count as none here, as a partial label is more useful than an error.
    for (auto& c : element_children(ctx, taken).value_or(std::vector<AccessibleElement>{})) {
      queue.push_back(std::move(c));
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += parts[i];
  }
  // The parts are each bounded already, but joined they can exceed the limit again.
  return truncate_text(joined);
}

// All criteria that are set must hold, and a filter with none set matches every element. The name
// matches as a substring regardless of case, so "save" finds "Save as"; the other criteria must be
// exactly equal.
bool element_matches_filter(const AccessibleElement& element, const ElementFilter& filter) {
  const auto& p = element.props;
  if (filter.name && lower_unicode(p.name).find(lower_unicode(*filter.name)) == std::string::npos) {
    return false;
  }
  if (filter.automation_id && p.automation_id != *filter.automation_id) return false;
  if (filter.control_type && p.control_type_id != *filter.control_type) return false;
  if (filter.class_name && p.class_name != *filter.class_name) return false;
  return true;
}

// Writes a compact object: empty texts and flags in their usual state are omitted, so a reader
// must take a missing "enabled" as true and a missing "offscreen" as false.
nlohmann::json element_to_json(const AccessibleElement& element, const ElementRect& window) {
  const auto& p = element.props;
  nlohmann::json out = nlohmann::json::object();
  out["control_type"] = control_type_text(p.control_type_id);
  if (!p.name.empty()) out["name"] = p.name;
  if (!p.automation_id.empty()) out["automation_id"] = p.automation_id;
  if (!p.class_name.empty()) out["class_name"] = p.class_name;
  if (!p.help_text.empty()) out["help_text"] = p.help_text;
  bool outside = false;
  if (p.rect_present) {
    // Positions are given relative to the window: an element at x 120 in a window at x 100 is
    // written as x 20.
    out["rect"] = {{"x", saturating_sub(p.rect.x, window.x)},
                   {"y", saturating_sub(p.rect.y, window.y)},
                   {"width", p.rect.width},
                   {"height", p.rect.height}};
    // Overlap is judged only when both rectangles have an area. An element without size is not
    // called offscreen on geometry alone.
    if (p.rect.width > 0 && p.rect.height > 0 && window.width > 0 && window.height > 0) {
      const auto left = std::max(p.rect.x, window.x);
      const auto top = std::max(p.rect.y, window.y);
      const auto right =
          std::min(saturating_add(p.rect.x, p.rect.width), saturating_add(window.x, window.width));
      const auto bottom = std::min(saturating_add(p.rect.y, p.rect.height),
                                   saturating_add(window.y, window.height));
      // Rectangles that merely touch do not overlap. With a window from x 100 and width 800, the
      // right edge is 900; an element starting at x 900 has left 900 and right 900 and counts as
      // outside.
      outside = right <= left || bottom <= top;
    }
  }
  if (!p.enabled) out["enabled"] = false;
  if (p.offscreen || outside) out["offscreen"] = true;
  if (p.focused) out["focused"] = true;
  if (p.password) out["password"] = true;
  return out;
}

// Adds the derived label under "text", apart from "name", so a reader can tell a borrowed label
// from a real name. This may walk the subtree over the bus, unlike element_to_json.
nlohmann::json element_json_with_text(AtspiContext& ctx, const AccessibleElement& element,
                                      const ElementRect& window) {
  nlohmann::json out = element_to_json(element, window);
  if (auto text = element_derived_label(ctx, element)) out["text"] = std::move(*text);
  return out;
}

// Packs the identity key into 32-bit words, four bytes each with the lowest byte first. "AB" gives
// the single word 0x42 * 256 + 0x41 = 16961; a key of five bytes gives two words, the second
// filled up with zeros.
std::vector<std::int32_t> element_runtime_id(const AccessibleElement& element) {
  const std::string key = element_identity_key(element);
  std::vector<std::int32_t> words;
  for (std::size_t i = 0; i < key.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4 && i + k < key.size(); ++k) {
      // The cast through unsigned char keeps bytes above 127 from being sign-extended into the
      // higher bytes of the word.
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(key[i + k])) << (8 * k);
    }
    words.push_back(static_cast<std::int32_t>(word));
  }
  return words;
}

// No separator is needed: D-Bus object paths start with a slash and bus names cannot contain one,
// so the first slash marks the boundary.
std::string element_identity_key(const AccessibleElement& element) {
  return element.bus_name + element.path;
}

std::string element_label(const AccessibleElement& element) {
  std::string type = control_type_text(element.props.control_type_id);
  if (element.props.name.empty()) return type;
  return fmt::format("{} „{}“", type, element.props.name);
}

// Goes from window to process id, from there to the application registered with AT-SPI, and then
// to one of its frames. The frame is chosen by equal title, then by equal rectangle, and finally
// because it is the only one. If several frames remain without a match, the call fails rather than
// guess.
AtspiResult<AccessibleElement> atspi_window_root(AtspiContext& ctx, std::uint64_t window_id) {
  const auto none = [] { return std::unexpected(AtspiError::invalid(kNoAccessibilityText)); };
  if (window_id > std::numeric_limits<std::uint32_t>::max()) return none();
  // The window callbacks may be unset, so each is tested before use; a missing one counts as no
  // answer.
  const auto pid = ctx.windows.pid ? ctx.windows.pid(window_id) : std::nullopt;
  if (!pid || *pid == 0) return none();
  auto apps = atspi_get_children(ctx.bus, AccessibleRef{kRegistryBusName, kRegistryRootPath});
  if (!apps) return std::unexpected(std::move(apps.error()));
  const AccessibleRef* app = nullptr;
  for (const auto& candidate : *apps) {
    // The right side is known to hold a value here, so a candidate whose process id cannot be
    // found compares unequal and is passed over.
    if (atspi_connection_pid(ctx, candidate.bus_name) == pid) {
      app = &candidate;
      break;
    }
  }
  if (app == nullptr) return none();
  auto frame_refs = atspi_get_children(ctx.bus, *app);
  if (!frame_refs) return std::unexpected(std::move(frame_refs.error()));
  auto frames = read_top_level_elements(ctx, *frame_refs);

  const std::string title = ctx.windows.title ? ctx.windows.title(window_id) : std::string();
  const auto window_rect = ctx.windows.rect ? ctx.windows.rect(window_id) : std::nullopt;
  // Points into frames, which must stay unchanged until the chosen element has been copied.
  const AccessibleElement* chosen = nullptr;
  if (!title.empty()) {
    for (const auto& f : frames) {
      if (f.props.name == title) {
        chosen = &f;
        break;
      }
    }
  }
  if (chosen == nullptr && window_rect) {
    for (const auto& f : frames) {
      if (f.props.rect_present && f.props.rect == *window_rect) {
        chosen = &f;
        break;
      }
    }
  }
  if (chosen == nullptr && frames.size() == 1) chosen = &frames.front();
  if (chosen == nullptr) return none();
  AccessibleElement frame = *chosen;

  frame.toolkit =
      atspi_get_string_property(ctx.bus, *app, "org.a11y.atspi.Application", "ToolkitName")
          .value_or(std::string());
  // A frame that claims 0, 0 while its window lies elsewhere, say at 300, 200, is reporting
  // positions that ignore the window's place on the screen. Its rectangles would be off by that
  // distance.
  const bool at_origin = frame.props.rect_present && frame.props.rect.x == 0 &&
                         frame.props.rect.y == 0 && window_rect &&
                         !(window_rect->x == 0 && window_rect->y == 0);
  // Reading the frame again relative to the window replaces its properties, and setting
  // window_relative and window_id on it makes all descendants follow the same scheme.
  if (frame.toolkit == "GTK" || at_origin) {
    auto again = atspi_read_element(ctx, frame.bus_name, frame.path, 1, window_id);
    if (!again) return std::unexpected(std::move(again.error()));
    frame.props = std::move(*again);
    frame.window_relative = 1;
    frame.window_id = window_id;
  }
  // Comes after the GTK test, which has to see the toolkit name reported by the application
  // itself.
  if (atspi_is_flutter_app(ctx, frame.bus_name)) frame.toolkit = "Flutter";
  return frame;
}

// Searches breadth first below root and returns the first match, so shallower elements win over
// deeper ones; root itself is not tested. An empty optional means no match, but also a spent
// budget or a passed deadline. Only failing to list root's own children is an error.
AtspiResult<std::optional<AccessibleElement>> atspi_find_first(AtspiContext& ctx,
                                                               const ElementFilter& filter,
                                                               const AccessibleElement& root) {
  auto first = element_children(ctx, root);
  if (!first) return std::unexpected(std::move(first.error()));
  std::deque<AccessibleElement> queue(std::make_move_iterator(first->begin()),
                                      std::make_move_iterator(first->end()));
  int budget = kSearchBudget;
  while (!queue.empty() && !ctx.bus.past_deadline()) {
    AccessibleElement taken = std::move(queue.front());
    queue.pop_front();
    if (element_matches_filter(taken, filter)) return std::optional(std::move(taken));
    // Tested after the match, so the 5000th element is still compared but its children are no
    // longer read.
    if (--budget == 0) break;
    for (auto& c : element_children(ctx, taken).value_or(std::vector<AccessibleElement>{})) {
      queue.push_back(std::move(c));
    }
  }
  return std::optional<AccessibleElement>();
}

// Reads the properties anew with the coordinate scheme the element was found with. Identity,
// toolkit and window data are carried over, and the element passed in is left untouched.
AtspiResult<AccessibleElement> element_refresh(AtspiContext& ctx,
                                               const AccessibleElement& element) {
  auto props = atspi_read_element(ctx, element.bus_name, element.path, element.window_relative,
                                  element.window_id);
  if (!props) return std::unexpected(std::move(props.error()));
  AccessibleElement fresh = element;
  fresh.props = std::move(*props);
  return fresh;
}

std::string shortest_decimal(double value) {
  std::array<char, 400> buffer{};
  const auto done =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (done.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), done.ptr);
}

// Indeterminate is checked first, so it wins over a checked bit set at the same time. That state
// lies in the second word, hence the size test.
std::string toggle_state_text(const std::vector<std::uint32_t>& states) {
  if (states.size() >= 2 && atspi_state_set(states, kStateIndeterminate)) return "indeterminate";
  if (atspi_state_set(states, kStateChecked)) return "on";
  return "off";
}

// Returns one property as text for observation. The element is refreshed first, so the answer
// shows its present state and an object that is gone gives an error, even before the property name
// is looked at.
AtspiResult<std::string> element_property_value(AtspiContext& ctx, const AccessibleElement& element,
                                                std::string_view property) {
  auto fresh = element_refresh(ctx, element);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto states = atspi_get_state(ctx.bus, fresh->ref());
  if (!states) return std::unexpected(std::move(states.error()));
  const auto& p = fresh->props;
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (property == "name" || property == "title") return p.name;
  if (property == "enabled") return flag(p.enabled);
  if (property == "focused") return flag(p.focused);
  if (property == "offscreen") return flag(p.offscreen);
  if (property == "toggle_state") return toggle_state_text(*states);
  if (property == "selected") return flag(atspi_state_set(*states, kStateSelected));
  if (property == "expand_state") {
    // An element that cannot expand gets an error instead of "collapsed", which would suggest that
    // it could be opened.
    if (states->empty() || !atspi_state_set(*states, kStateExpandable)) {
      return std::unexpected(AtspiError::invalid("Das Element lässt sich nicht aufklappen."));
    }
    return std::string(atspi_state_set(*states, kStateExpanded) ? "expanded" : "collapsed");
  }
  if (property == "value") {
    // Refused before any text or number is requested, using the password flag from the refresh
    // just made.
    if (p.password) {
      return std::unexpected(
          AtspiError::invalid("Werte von Kennwortfeldern werden nie übertragen."));
    }
    const auto interfaces = atspi_get_interfaces(ctx.bus, fresh->ref());
    const auto offers = [&interfaces](std::string_view name) {
      return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
    };
    // Text takes precedence when an element offers both interfaces, as a spin button may; the
    // result is then its text rather than the formatted number.
    if (offers("org.a11y.atspi.Text")) return atspi_get_text(ctx.bus, fresh->ref());
    if (offers("org.a11y.atspi.Value")) {
      auto number =
          atspi_get_number_property(ctx.bus, fresh->ref(), "org.a11y.atspi.Value", "CurrentValue");
      if (!number) return std::unexpected(std::move(number.error()));
      return shortest_decimal(*number);
    }
    return std::unexpected(AtspiError::invalid("Das Element hat keinen Wert."));
  }
  return std::unexpected(AtspiError::invalid(
      fmt::format("Die Eigenschaft „{}“ lässt sich nicht beobachten.", property)));
}

}  // namespace libquorvane::internal_relay::ui_automation
