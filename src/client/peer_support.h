#pragma once

// Small steps the dispatch of peer messages hands off: the process-wide screenshot slot, page
// calls for screenshots, the cursor position and the display list, the link table of message
// boxes, the version gate of cursor data, the boxed challenge answer and the saving of a
// display's custom resolution.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/client/io_loop.h"

namespace libquorvane::client {

// The last screenshot a peer sent, kept for the page to save; a new one replaces it. The client
// wiring keeps one for the process.
class ScreenshotSlot {
 public:
  void store(std::vector<std::uint8_t> bytes);
  // Takes the bytes out of the slot (it is empty afterwards).
  std::optional<std::vector<std::uint8_t>> take();

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> bytes_;
};

void session_show_screenshot(const Session& session, std::string_view text);
void session_set_cursor_position(const Session& session, const vqz::CursorPosition& pos);
// The peer's display list changed: the page is told, and the stored peer information takes it.
void session_update_displays(const Session& session, const std::vector<vqz::DisplayInfo>& displays);

// The page value of a display list: records of x, y, width, height, cursor_embedded.
nlohmann::json displays_to_ui_value(const std::vector<vqz::DisplayInfo>& displays);
// The display maps under "displays" of the "updatePi" map.
nlohmann::json peer_info_to_ui(const std::vector<vqz::DisplayInfo>& displays);
// The page's "updatePi" map of the peer's information.
nlohmann::json peer_info_page_map(const vqz::PeerInfo& pi);
// The arguments of the page's "setDisplay": a scale of 0 or below reaches the page as 1.0.
nlohmann::json set_display_args(std::int32_t x, std::int32_t y, std::int32_t width,
                                std::int32_t height, bool cursor_embedded, double scale);

// The documentation address of a link name known to message boxes; none for any other name.
std::optional<std::string> link_lookup(std::string_view name);

bool peer_older_than_1_5_0(const SessionLoop& loop);

// A cursor shape from the peer: its pixels decoded and sent to the page ("setCursorData", then
// used by "setCursorId"); for peers older than 1.5.0 keyed by content, so one shape is sent once.
void session_cursor_data(SessionLoop& loop, const vqz::CursorData& cursor);
// The peer selects a cursor shape.
void session_cursor_id(SessionLoop& loop, std::uint64_t id);
// XXH3 over width, height, hot spot (32-bit little-endian each) and the colour bytes as received.
std::uint64_t cursor_content_key(const vqz::CursorData& cursor);
// A PNG (8 bits per channel, RGBA) of packed pixels.
base::Result<std::vector<std::uint8_t>> encode_cursor_png(std::span<const std::uint8_t> rgba,
                                                          std::size_t width, std::size_t height);

// The challenge answer, for the dispatch to await.
boost::asio::awaitable<void> new_hash_login_future(Session session, vqz::Hash hash,
                                                   std::string password_preset,
                                                   vqz_common::transport::FramedStream& stream);

// Stores (or, without a size, removes) the custom resolution of `display` in the peer's settings
// file and keeps the stored settings as the record's copy.
void save_custom_resolution(LoginConfigCell& lc, std::int32_t display,
                            std::optional<std::pair<std::int32_t, std::int32_t>> size);

}  // namespace libquorvane::client
