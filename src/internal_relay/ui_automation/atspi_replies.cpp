/*
 * Unpacks raw D-Bus replies into plain values. The type is checked before g_variant_get, which
 * requires a format that fits the value. Some readers return an error naming the found and the
 * wanted type, others just nothing or an empty list. The reply is only borrowed, so the caller
 * still has to release it.
 */
#include "src/internal_relay/ui_automation/atspi_replies.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <limits>
#include <string_view>

#include "src/internal_relay/ui_automation/x11_window.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

// A null reply counts as the wrong type, so the readers need no null check of their own.
bool is(GVariant* reply, const char* type) {
  return reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE(type));
}

AtspiError refused(GVariant* reply, const char* wanted) {
  return atspi_map_dbus_error(reply_type_error(reply, wanted));
}

}  // namespace

DbusCallError reply_type_error(GVariant* found, const char* wanted) {
  return DbusCallError{
      {},
      fmt::format("Die Antwort hat den Typ „{}“ statt „{}“.",
                  found != nullptr ? g_variant_get_type_string(found) : "", wanted)};
}

AtspiResult<std::vector<AccessibleRef>> read_children_reply(GVariant* reply) {
  if (!is(reply, "(a(so))")) return std::unexpected(refused(reply, "(a(so))"));
  std::vector<AccessibleRef> children;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
    // Null references are dropped, so the list can be shorter than the one the program sent.
    if (std::string_view(path) == kNullPath) continue;
    children.push_back(AccessibleRef{name, path});
  }
  g_variant_iter_free(iter);
  return children;
}

std::vector<std::string> read_interfaces_reply(GVariant* reply) {
  std::vector<std::string> names;
  if (!is(reply, "(as)")) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(iter);
  return names;
}

AtspiResult<std::vector<std::uint32_t>> read_state_reply(GVariant* reply) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(reply) != 1) {
    return std::unexpected(refused(reply, "(au)"));
  }
  Variant array(g_variant_get_child_value(reply, 0));
  if (!g_variant_is_of_type(array.get(), G_VARIANT_TYPE_ARRAY)) {
    return std::unexpected(refused(reply, "(au)"));
  }
  std::vector<std::uint32_t> words;
  // An array of another element type, as in "(as)", reads as no states and not as an error; a
  // reply without an array is refused above.
  if (!g_variant_is_of_type(array.get(), G_VARIANT_TYPE("au"))) return words;
  gsize count = 0;
  const auto* data =
      static_cast<const guint32*>(g_variant_get_fixed_array(array.get(), &count, sizeof(guint32)));
  // `data` points into `array`, so the words are copied out before that is released.
  if (data != nullptr) words.assign(data, data + count);
  return words;
}

AtspiResult<std::string> read_string_reply(GVariant* reply) {
  if (!is(reply, "(s)")) return std::unexpected(refused(reply, "(s)"));
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  return std::string(text);
}

AtspiResult<bool> read_bool_reply(GVariant* reply) {
  if (!is(reply, "(b)")) return std::unexpected(refused(reply, "(b)"));
  // GLib writes a gboolean, which is as wide as an int, so a C++ bool cannot be the target.
  gboolean answer = FALSE;
  g_variant_get(reply, "(b)", &answer);
  return answer != FALSE;
}

std::optional<std::uint32_t> read_u32_reply(GVariant* reply) {
  if (!is(reply, "(u)")) return std::nullopt;
  guint32 number = 0;
  g_variant_get(reply, "(u)", &number);
  return number;
}

std::expected<Variant, DbusCallError> read_property_reply(GVariant* reply, const char* value_type) {
  if (!is(reply, "(v)")) return std::unexpected(reply_type_error(reply, "(v)"));
  GVariant* boxed = nullptr;
  // Unboxing yields a new reference, which Variant takes over.
  g_variant_get(reply, "(v)", &boxed);
  Variant value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE(value_type))) {
    return std::unexpected(reply_type_error(value.get(), value_type));
  }
  return value;
}

std::optional<ElementRect> read_extents_reply(GVariant* reply, Point origin) {
  if (!is(reply, "((iiii))")) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // Checked before the origin is added: with origin (100, 50) the marker (-1, -1) would become
  // (99, 49) and pass for a position.
  if (w < 0 || h < 0 || x == kMin || y == kMin || (x == -1 && y == -1)) return std::nullopt;
  return ElementRect{saturating_add(x, origin.x), saturating_add(y, origin.y), w, h};
}

}  // namespace libquorvane::internal_relay::ui_automation
