// The first byte picks the parser; the rest is its input.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/pixora/src/wayland/display.h"
#include "libs/pixora/src/wayland/portal.h"
#include "libs/pixora/src/wayland/positions.h"
#include "libs/pixora/src/wayland/stage_error.h"
#include "src/server/wayland/wayland_texts.h"

namespace {

using namespace pixora::wayland;

void check(bool ok) {
  if (!ok) std::abort();
}

bool utf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

void portal_variant(const std::uint8_t* data, std::size_t size, const char* type) {
  // The bytes as the bus would hand them over, not trusted to be in normal form.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);
  bool seen = false;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARDICT)) {
    const std::string text = portal_results_log_text(v);
    check(text.find("restore_token': <'") == std::string::npos ||
          text.find("restore_token': <'<hidden>'>") != std::string::npos);
    if (GVariant* streams = g_variant_lookup_value(v, "streams", nullptr)) {
      for (const auto& s : portal_streams_parse(streams, &seen)) check(s.node_id <= UINT32_MAX);
      g_variant_unref(streams);
    }
  } else {
    const auto streams = portal_streams_parse(v, &seen);
    if (!streams.empty()) check(g_variant_n_children(v) >= streams.size());
  }
  g_variant_unref(v);
}

void stage_text(std::string_view text) {
  const std::string marked = stage_error_text("start", "internal", text);
  check(marked.starts_with("wl-stage:start:internal:"));
  const std::string detail = clean_stage_detail(text);
  check(utf8(detail));
  check(g_utf8_strlen(detail.data(), static_cast<gssize>(detail.size())) <= 200);
  check(detail.find_first_of("{}") == std::string::npos);
  for (bool u : {false, true}) {
    const std::string peer = libquorvane::server::wayland::wayland_error_peer_text(text, u);
    check(!peer.empty());
  }
  base::FakeClock clock;
  libquorvane::server::wayland::WaylandCaptureErrorHook hook(
      [] {
        return libquorvane::server::wayland::OsNameAndVersion{"Ubuntu", "20.04"};
      },
      clock);
  (void)hook(text);
}

void offset_cache(std::string_view text) {
  const auto cache = display_offset_cache_parse(text);
  if (!cache) return;
  const auto again = display_offset_cache_parse(display_offset_cache_text(*cache));
  check(again && again->display_key == cache->display_key &&
        again->restore_token == cache->restore_token && again->offsets == cache->offsets);
}

void tool_texts(std::string_view text) {
  if (auto n = primary_from_xrandr(text)) check(!n->empty());
  if (auto n = primary_from_kscreen_doctor(text)) check(!n->empty());
  if (auto n = primary_from_mutter_state(text)) check(!n->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 6;
  const std::uint8_t* rest = data + 1;
  const std::size_t n = size - 1;
  const std::string_view text(reinterpret_cast<const char*>(rest), n);
  switch (pick) {
    case 0:
      portal_variant(rest, n, "a{sv}");
      break;
    case 1:
      portal_variant(rest, n, "a(ua{sv})");
      break;
    case 2:
      portal_variant(rest, n, "v");
      break;
    case 3:
      stage_text(text);
      break;
    case 4:
      offset_cache(text);
      break;
    default:
      tool_texts(text);
      break;
  }
  return 0;
}
