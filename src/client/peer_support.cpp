/*
 * Turns what a peer sends about its displays, cursor and system into calls to the page with JSON
 * arguments, and keeps the little state this needs: a screenshot slot, a cursor cache and the
 * stored login settings. A cursor shape is decoded, encoded as PNG and sent under a key, and a
 * later message selects it by id. For peers older than 1.5.0 that key is a hash of the content, so
 * ids are translated through the cache; for others the id itself is the key.
 */
#include "src/client/peer_support.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "libs/base/image/png.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/login_config.h"

namespace libquorvane::client {

void ScreenshotSlot::store(std::vector<std::uint8_t> bytes) {
  // Declared outside the locked block so that the old image, which may be large, is freed after
  // the mutex is released. An image nobody took is replaced.
  std::optional<std::vector<std::uint8_t>> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(bytes_, std::move(bytes));
  }
}

std::optional<std::vector<std::uint8_t>> ScreenshotSlot::take() {
  std::lock_guard lock(mutex_);
  // Exchanging with nullopt really empties the slot. A plain move would leave an optional that
  // still holds a moved-from vector, and a second take would return it.
  return std::exchange(bytes_, std::nullopt);
}

void session_show_screenshot(const Session& session, std::string_view text) {
  session.call("screenshot", nlohmann::json::array({std::string(text)}));
}

void session_set_cursor_position(const Session& session, const vqz::CursorPosition& pos) {
  session.call("setCursorPosition", nlohmann::json::array({pos.x, pos.y}));
}

void session_update_displays(const Session& session,
                             const std::vector<vqz::DisplayInfo>& displays) {
  // The stored list follows, so that frames of a display added since the login are routed.
  session.lc->write([&](SessionLoginConfig& c) {
    // Before peer information is stored there is nothing to update, but the page still gets the
    // list below.
    if (c.peer_info) c.peer_info->displays = displays;
  });
  // The outer array is the argument list, so the page receives the whole display list as one
  // argument.
  session.call("updateDisplays", nlohmann::json::array({displays_to_ui_value(displays)}));
}

nlohmann::json displays_to_ui_value(const std::vector<vqz::DisplayInfo>& displays) {
  auto out = nlohmann::json::array();
  for (const auto& d : displays) {
    out.push_back({{"x", d.x},
                   {"y", d.y},
                   {"width", d.width},
                   {"height", d.height},
                   {"cursor_embedded", d.cursor_embedded}});
  }
  return out;
}

nlohmann::json peer_info_to_ui(const std::vector<vqz::DisplayInfo>& displays) {
  return displays_to_ui_value(displays);
}

namespace {
// Only scalar values, and the privacy-mode implementations as pairs of texts, reach the page.
nlohmann::json platform_additions_value(std::string_view text) {
  // With exceptions turned off, malformed or empty text yields a discarded value, which is not an
  // object, so the result is an empty object.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  nlohmann::json out = nlohmann::json::object();
  if (!parsed.is_object()) return out;
  for (auto& [key, value] : parsed.items()) {
    // Null, nested objects and other arrays are dropped: {"a":1,"b":null,"c":[2]} becomes {"a":1}.
    if (value.is_boolean() || value.is_number() || value.is_string()) {
      out[key] = value;
    } else if (key == "supported_privacy_mode_impl" && value.is_array()) {
      // Entries that are not pairs of texts are skipped one by one, so the key can remain with an
      // empty array.
      auto pairs = nlohmann::json::array();
      for (auto& p : value)
        if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string())
          pairs.push_back(p);
      out[key] = pairs;
    }
  }
  return out;
}
}  // namespace

nlohmann::json peer_info_page_map(const vqz::PeerInfo& pi) {
  nlohmann::json map = nlohmann::json::object();
  map["username"] = pi.username;
  map["hostname"] = pi.hostname;
  map["platform"] = pi.platform;
  map["sas_enabled"] = pi.sas_enabled;
  map["displays"] = peer_info_to_ui(pi.displays);
  map["current_display"] = pi.current_display;
  map["version"] = pi.version;
  // The key is left out when no addition survives the filter.
  if (auto additions = platform_additions_value(pi.platform_additions); !additions.empty())
    map["platform_additions"] = additions;
  return map;
}

nlohmann::json set_display_args(std::int32_t x, std::int32_t y, std::int32_t width,
                                std::int32_t height, bool cursor_embedded, double scale) {
  // Zero, negative and NaN scales all fail the comparison and become 1.0.
  return nlohmann::json::array({x, y, width, height, cursor_embedded, scale > 0 ? scale : 1.0});
}

std::optional<std::string> link_lookup(std::string_view name) {
  // The transparent comparator lets find take the string_view without building a string. Names
  // must match exactly, including case.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"quorvane docs home", "https://quorvane.org/docs/en/"},
      {"quorvane docs x11-required", "https://quorvane.org/docs/en/manual/linux/#x11-required"},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool peer_older_than_1_5_0(const SessionLoop& loop) {
  static const std::int64_t limit = peer_version_number("1.5.0");
  // The comparison is strict, so 1.5.0 itself counts as a newer peer.
  return loop.session.lc->read([](const SessionLoginConfig& c) { return c.version; }) < limit;
}

// Hashes a 16-byte header of size and hotspot, then the colors as received, still compressed, so a
// repeated shape is found without decoding it. The header keeps shapes apart that share color
// bytes but differ in size or hotspot.
std::uint64_t cursor_content_key(const vqz::CursorData& cursor) {
  std::vector<std::uint8_t> bytes(16 + cursor.colors.size());
  const std::int32_t header[4] = {cursor.width, cursor.height, cursor.hotx, cursor.hoty};
  for (int i = 0; i < 4; ++i) {
    // Unsigned shifts write each value lowest byte first on any platform: a width of 32 becomes 20
    // 00 00 00, and a negative hotspot is well defined too.
    auto v = static_cast<std::uint32_t>(header[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  std::copy(cursor.colors.begin(), cursor.colors.end(), bytes.begin() + 16);
  return XXH3_64bits(bytes.data(), bytes.size());
}

base::Result<std::vector<std::uint8_t>> encode_cursor_png(std::span<const std::uint8_t> rgba,
                                                          std::size_t width, std::size_t height) {
  return base::image::encode_png(rgba, width, height);
}

namespace {

constexpr const char* kTarget = "libquorvane::client::io_loop";

void set_cursor_id(const Session& s, std::uint64_t key) {
  // The key goes as text because a 64-bit number above 2^53 can lose digits in a reader that
  // stores numbers as doubles.
  s.call("setCursorId", nlohmann::json::array({std::to_string(key)}));
}

void send_cursor(const Session& s, std::uint64_t key, const vqz::CursorData& cursor,
                 std::vector<std::uint8_t> rgba) {
  // all_of is also true for an empty buffer, so the size test is what guards rgba[3], the alpha of
  // the first pixel. Setting it to 1 leaves the image not wholly transparent.
  if (std::all_of(rgba.begin(), rgba.end(), [](std::uint8_t b) { return b == 0; }) &&
      rgba.size() >= 4) {
    LOG_INFO(kTarget, "Fix transparent");
    rgba[3] = 1;
  }
  auto png = encode_cursor_png(rgba, static_cast<std::size_t>(cursor.width),
                               static_cast<std::size_t>(cursor.height));
  if (!png) {
    LOG_WARN(kTarget, "Rejected cursor {}: {}", cursor.id, png.error().message());
    // The page is still told the key, although no image was sent for it.
    set_cursor_id(s, key);
    return;
  }
  s.call("setCursorData",
         nlohmann::json::array({std::to_string(key), cursor.hotx, cursor.hoty, cursor.width,
                                cursor.height, nlohmann::json::binary(std::move(*png))}));
}

base::Result<std::vector<std::uint8_t>> decode_colors(const vqz::CursorData& c) {
  // Must come before the casts below, which would turn a width of -1 into 4294967295.
  if (c.width <= 0 || c.height <= 0) return base::make_error("invalid cursor size");
  std::span<const std::uint8_t> colors(c.colors.begin(), c.colors.end());
  return vqz_common::compress::decompress_cursor_colors(static_cast<std::uint32_t>(c.width),
                                                        static_cast<std::uint32_t>(c.height),
                                                        c.hotx, c.hoty, colors);
}

// Notes the content key of a peer cursor id; a full table is emptied first.
void remember_cursor_id(CursorCache& cache, std::uint64_t id, std::uint64_t key) {
  // A known id only has its entry replaced, so it never empties a full table. After a clear,
  // session_cursor_id passes forgotten ids on untranslated until their shapes arrive again.
  if (cache.content_of_id.size() >= kCursorCacheMaxEntries && !cache.content_of_id.contains(id)) {
    LOG_DEBUG(kTarget, "Cursor ids: {} kept, table emptied", cache.content_of_id.size());
    cache.content_of_id.clear();
  }
  cache.content_of_id[id] = key;
}

// Keeps the decoded pixels of a shape sent to the page; a table that would pass its bound is
// emptied first.
void remember_cursor_pixels(CursorCache& cache, std::uint64_t key,
                            const std::vector<std::uint8_t>& rgba) {
  // held_bytes is the sum of the stored sizes. The caller must not pass a key already held, or its
  // bytes would be counted twice; session_cursor_data looks the key up first.
  if (cache.by_content.size() >= kCursorCacheMaxEntries ||
      cache.held_bytes + rgba.size() > kCursorCacheMaxBytes) {
    LOG_DEBUG(kTarget, "Cursor shapes: {} kept in {} bytes, table emptied", cache.by_content.size(),
              cache.held_bytes);
    cache.by_content.clear();
    cache.held_bytes = 0;
  }
  cache.by_content[key] = rgba;
  cache.held_bytes += rgba.size();
}

}  // namespace

void session_cursor_data(SessionLoop& loop, const vqz::CursorData& cursor) {
  const Session& s = loop.session;
  // Newer peers bypass the cache: each shape they send is decoded and sent under its own id.
  if (!peer_older_than_1_5_0(loop)) {
    auto rgba = decode_colors(cursor);
    if (!rgba) {
      LOG_WARN(kTarget, "Rejected cursor {}: {}", cursor.id, rgba.error().message());
      set_cursor_id(s, cursor.id);
      return;
    }
    send_cursor(s, cursor.id, cursor, std::move(*rgba));
    return;
  }
  auto& cache = loop.cursor_cache;
  const std::uint64_t key = cursor_content_key(cursor);
  // The shape was decoded before, so only its key goes to the page. The id is noted even so, since
  // the peer may give the same shape a new id.
  if (cache.by_content.contains(key)) {
    remember_cursor_id(cache, cursor.id, key);
    set_cursor_id(s, key);
    return;
  }
  auto rgba = decode_colors(cursor);
  // Noted before the decode result is checked, so that a later message with this id resolves to
  // the key the failure branch selects.
  remember_cursor_id(cache, cursor.id, key);
  if (!rgba) {
    LOG_WARN(kTarget, "Rejected cursor {}: {}", cursor.id, rgba.error().message());
    set_cursor_id(s, key);
    return;
  }
  // Must precede send_cursor, which takes the pixels by move and may change an alpha byte; the
  // cache keeps them as decoded.
  remember_cursor_pixels(cache, key, *rgba);
  send_cursor(s, key, cursor, std::move(*rgba));
}

void session_cursor_id(SessionLoop& loop, std::uint64_t id) {
  if (peer_older_than_1_5_0(loop)) {
    auto it = loop.cursor_cache.content_of_id.find(id);
    // An id without an entry is sent as it came.
    if (it != loop.cursor_cache.content_of_id.end()) id = it->second;
  }
  set_cursor_id(loop.session, id);
}

// The coroutine owns the arguments taken by value, but the stream is a reference and must outlive
// the await.
boost::asio::awaitable<void> new_hash_login_future(Session session, vqz::Hash hash,
                                                   std::string password_preset,
                                                   vqz_common::transport::FramedStream& stream) {
  co_await handle_login_hash(std::move(session), std::move(hash), std::move(password_preset),
                             stream);
}

void save_custom_resolution(LoginConfigCell& lc, std::int32_t display,
                            std::optional<std::pair<std::int32_t, std::int32_t>> size) {
  lc.write([&](SessionLoginConfig& c) {
    std::string key = std::to_string(display);
    // Starts from the stored settings and saves them whole, so the peer's other options are
    // carried along.
    PeerConfig config = vqz_common::config::load_peer_config(c.id);
    if (size) {
      config.custom_resolutions[key] = vqz_common::config::Resolution{size->first, size->second};
    } else {
      // No size means the custom resolution is dropped; erasing a display that has none does
      // nothing.
      config.custom_resolutions.erase(key);
    }
    c.save_config(std::move(config));
  });
}

}  // namespace libquorvane::client
