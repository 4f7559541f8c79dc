// A program on the accessibility bus may answer with any body up to the bus's message limit
// (128 MiB). The first byte picks one of the reply types the accessibility layer reads; the rest
// is that reply's serialised form, untrusted. Every reader is handed the value, whatever its
// type: none crashes, a reader refuses a type that is not its own, and what it yields holds only
// valid UTF-8, object paths and no null children.
#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/internal_relay/ui_automation/atspi_element.h"
#include "src/internal_relay/ui_automation/atspi_replies.h"

namespace {

namespace uia = libquorvane::internal_relay::ui_automation;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<const char*, 10> kReplyTypes = {"(a(so))", "(as)", "(au)",     "(s)",  "(b)",
                                                     "(u)",     "(v)",  "((iiii))", "(ai)", "(ay)"};
// What a property read expects inside its "(v)".
constexpr std::array<const char*, 4> kPropertyTypes = {"d", "s", "i", "(so)"};

bool is(GVariant* value, const char* type) {
  return g_variant_is_of_type(value, G_VARIANT_TYPE(type));
}

void read_text(const std::string& text) {
  require(base::utf8_valid(text));
  const std::string shown = uia::truncate_text(text);
  require(base::utf8_valid(shown));
  require(shown.size() <= text.size() + std::string_view("…").size());
  (void)uia::control_type_for_role(text, true, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = kReplyTypes[data[0] % kReplyTypes.size()];
  // Copied, so that the value's memory is aligned as GVariant wants it.
  GBytes* bytes = g_bytes_new(data + 1, size - 1);
  GVariant* reply =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);

  const auto children = uia::read_children_reply(reply);
  require(children.has_value() == is(reply, "(a(so))"));
  if (children) {
    for (const auto& child : *children) {
      require(child.object_path != uia::kNullPath);
      require(g_variant_is_object_path(child.object_path.c_str()));
      read_text(child.bus_name);
    }
  }
  const auto interfaces = uia::read_interfaces_reply(reply);
  if (!is(reply, "(as)")) require(interfaces.empty());
  for (const auto& name : interfaces) read_text(name);
  const auto states = uia::read_state_reply(reply);
  if (states) {
    for (unsigned n = 0; n < 70; ++n) (void)uia::atspi_state_set(*states, n);
    require(uia::toggle_state_text(*states).size() > 0);
  }
  const auto text = uia::read_string_reply(reply);
  require(text.has_value() == is(reply, "(s)"));
  if (text) read_text(*text);
  require(uia::read_bool_reply(reply).has_value() == is(reply, "(b)"));
  require(uia::read_u32_reply(reply).has_value() == is(reply, "(u)"));
  for (const char* value_type : kPropertyTypes) {
    auto property = uia::read_property_reply(reply, value_type);
    if (property)
      require(is(property->get(), value_type));
    else
      read_text(property.error().message);
  }
  for (const uia::Point origin : {uia::Point{0, 0}, uia::Point{2147483647, -2147483647 - 1}}) {
    const auto rect = uia::read_extents_reply(reply, origin);
    if (rect) require(rect->width >= 0 && rect->height >= 0);
  }
  if (!children) read_text(children.error().text);
  g_variant_unref(reply);
  return 0;
}
