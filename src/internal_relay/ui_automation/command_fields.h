#pragma once

// The agent's command text as it is first read: the envelope with its version, then the
// command enumeration tagged by "cmd", every field as the agent wrote it. Reading fixes only the
// keys, their presence and the JSON types (a repeated key, a missing required key, a value of
// the wrong type or outside its integer type, an unknown "cmd"); the command checks turn a
// decoded command into the one the worker runs.
//
// The field names of each variant are matched exactly (case-sensitive, whole key); keys no
// field has are ignored with their value. JSON object keys are always text, so the matching of
// the reader's records is all there is of a per-variant field-key recogniser here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/data/ipc_value_types.h"

namespace libquorvane::internal_relay::ui_automation {

// The envelope: only "version" is read; every other key of the payload is ignored here.
#define PV_UIA_ENVELOPE_FIELDS(X) X(std::uint64_t, version, ::libquorvane::ipc::kRequired)
PV_RECORD(Envelope, PV_UIA_ENVELOPE_FIELDS, true)

// Booleans and the two step counts are defaulted rather than optional: they may be left out,
// but a null there is a type error.
// clang-format off
#define PV_UIA_LIST_PROCESSES(X)                                  \
  X(bool, include_windowless, ::libquorvane::ipc::kDefaulted)     \
  X(std::optional<std::string>, process, 0)                       \
  X(std::optional<std::string>, title, 0)
#define PV_UIA_GET_TREE(X)                                        \
  X(std::string, target, 0)                                       \
  X(std::optional<std::uint32_t>, depth, 0)                       \
  X(std::optional<std::uint32_t>, max_elements, 0)
#define PV_UIA_FIND_ELEMENTS(X)                                   \
  X(std::string, window, 0)                                       \
  X(std::optional<std::string>, name, 0)                          \
  X(std::optional<std::string>, text, 0)                          \
  X(std::optional<std::string>, automation_id, 0)                 \
  X(std::optional<std::string>, control_type, 0)                  \
  X(std::optional<std::string>, class_name, 0)                    \
  X(std::optional<std::uint32_t>, max_results, 0)
#define PV_UIA_ELEMENT_INFO(X)                                    \
  X(std::string, element, 0)
#define PV_UIA_WINDOW_SCREENSHOT(X)                               \
  X(std::string, window, 0)                                       \
  X(std::optional<std::string>, element, 0)
#define PV_UIA_ELEMENT_ACTION(X)                                  \
  X(std::string, element, 0)                                      \
  X(std::string, action, 0)                                       \
  X(std::optional<std::string>, value, 0)
#define PV_UIA_WINDOW_ACTION(X)                                   \
  X(std::string, window, 0)                                       \
  X(std::string, action, 0)
#define PV_UIA_WINDOW_MOUSE(X)                                    \
  X(std::string, window, 0)                                       \
  X(std::string, action, 0)                                       \
  X(std::int32_t, x, 0)                                           \
  X(std::int32_t, y, 0)                                           \
  X(std::optional<std::int32_t>, end_x, 0)                        \
  X(std::optional<std::int32_t>, end_y, 0)                        \
  X(std::optional<std::string>, button, 0)                        \
  X(std::int32_t, horizontal_steps, ::libquorvane::ipc::kDefaulted) \
  X(std::int32_t, vertical_steps, ::libquorvane::ipc::kDefaulted) \
  X(std::optional<std::uint64_t>, duration_ms, 0)                 \
  X(bool, ctrl, ::libquorvane::ipc::kDefaulted)                   \
  X(bool, alt, ::libquorvane::ipc::kDefaulted)                    \
  X(bool, shift, ::libquorvane::ipc::kDefaulted)                  \
  X(bool, win, ::libquorvane::ipc::kDefaulted)
#define PV_UIA_WAIT_FOR(X)                                        \
  X(std::string, until, 0)                                        \
  X(std::optional<std::string>, window, 0)                        \
  X(std::optional<std::string>, element, 0)                       \
  X(std::optional<std::string>, title, 0)                         \
  X(std::optional<std::string>, process, 0)                       \
  X(std::optional<std::string>, name, 0)                          \
  X(std::optional<std::string>, automation_id, 0)                 \
  X(std::optional<std::string>, control_type, 0)                  \
  X(std::optional<std::string>, class_name, 0)                    \
  X(std::optional<std::string>, property, 0)                      \
  X(std::optional<std::string>, value, 0)

// The nine commands in their fixed order (the order of the "unknown variant" list).
#define PV_UIA_RAW(X)                                                          \
  X(WIRE_STRUCT, ListProcesses, "list_processes", PV_UIA_LIST_PROCESSES)       \
  X(WIRE_STRUCT, GetTree, "get_tree", PV_UIA_GET_TREE)                         \
  X(WIRE_STRUCT, FindElements, "find_elements", PV_UIA_FIND_ELEMENTS)          \
  X(WIRE_STRUCT, ElementInfo, "element_info", PV_UIA_ELEMENT_INFO)             \
  X(WIRE_STRUCT, WindowScreenshot, "window_screenshot", PV_UIA_WINDOW_SCREENSHOT) \
  X(WIRE_STRUCT, ElementAction, "element_action", PV_UIA_ELEMENT_ACTION)       \
  X(WIRE_STRUCT, WindowAction, "window_action", PV_UIA_WINDOW_ACTION)          \
  X(WIRE_STRUCT, WindowMouse, "window_mouse", PV_UIA_WINDOW_MOUSE)             \
  X(WIRE_STRUCT, WaitFor, "wait_for", PV_UIA_WAIT_FOR)
// clang-format on

namespace raw {
PV_UIA_RAW(PV_DECLARE_VARIANT)
}

#define PV_VARIANT_NAME(KIND, Name, ...) , raw::Name
struct Raw {
  using Variant = PV_VARIANT_OF(PV_UIA_RAW);
  static constexpr std::string_view kEnumName = "Raw";
  static constexpr std::string_view kTagKey = "cmd";
  // Whether any command has a field of that name: the reader holds no other key while it looks
  // for "cmd", so a long payload costs no more memory than its own text.
  static bool is_field_key(std::string_view key);
  Variant value;
  bool operator==(const Raw&) const = default;
};
#undef PV_VARIANT_NAME

// The envelope of the payload, or the reader's refusal ("… at line … column …"). Trailing text
// after the JSON value is refused.
std::expected<Envelope, std::string> read_envelope(std::string_view payload);

// The command of the payload (`automation_command_deserialize`), or the reader's refusal.
std::expected<Raw, std::string> read_raw_command(std::string_view payload);

}  // namespace libquorvane::internal_relay::ui_automation
