#pragma once

// The readers of the replies other programs send on the accessibility bus. Each checks the
// reply's type itself, so any value is safe to hand it, whatever the program sent: one of another
// type is refused with a text naming the type found, or gives nothing where its caller takes a
// failure as nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/atspi_element.h"

namespace libquorvane::internal_relay::ui_automation {

// The failure of a reply of type `found` where `wanted` was asked for.
DbusCallError reply_type_error(GVariant* found, const char* wanted);

// "(a(so))": the children in reply order, without those at "/org/a11y/atspi/null".
AtspiResult<std::vector<AccessibleRef>> read_children_reply(GVariant* reply);
// "(as)"; another type gives no names.
std::vector<std::string> read_interfaces_reply(GVariant* reply);
// "(au)". An array of another element type holds no states; anything else is refused.
AtspiResult<std::vector<std::uint32_t>> read_state_reply(GVariant* reply);
// "(s)".
AtspiResult<std::string> read_string_reply(GVariant* reply);
// "(b)".
AtspiResult<bool> read_bool_reply(GVariant* reply);
// "(u)".
std::optional<std::uint32_t> read_u32_reply(GVariant* reply);
// "(v)" holding `value_type`: the boxed value.
std::expected<Variant, DbusCallError> read_property_reply(GVariant* reply, const char* value_type);
// "((iiii))" as x, y, width and height shifted by `origin`, saturating; nothing for another type
// or for extents that say "nowhere" (a negative size, a coordinate at the smallest number, or
// x and y both -1).
std::optional<ElementRect> read_extents_reply(GVariant* reply, Point origin);

}  // namespace libquorvane::internal_relay::ui_automation
