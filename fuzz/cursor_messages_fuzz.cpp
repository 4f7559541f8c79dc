// Cursor messages from a peer: shapes with any geometry and colour bytes, and cursor ids, into
// the page's cursor calls. Whatever they hold, each message makes exactly one page call; a shape
// reaches the page only inside the size bound, as a PNG of its own size; the cursor tables stay
// bounded.
//
// Input: one byte of switches (bit 0: a peer older than 1.5.0, bit 1: colours sent as given
// rather than compressed here), then records: one byte of kind (even: a shape, odd: an id), one
// byte of id (so that ids repeat), width, height, hot spot x and y as 16-bit little-endian signed
// numbers, a 3-byte length and that many colour bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/client_session_fuzz.h"
#include "libs/vqz_common/compress/compress.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/io_loop.h"
#include "src/client/peer_support.h"

namespace {

namespace client = libquorvane::client;

std::int32_t read16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::int16_t>(d[at] | d[at + 1] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  client_fuzz::private_home();
  const std::uint8_t switches = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  client::Session session;
  auto ui = std::make_shared<libquorvane::client::interfaces::FakeSessionUi>();
  session.ui = ui;
  session.lc->write([&](client::SessionLoginConfig& c) {
    c.id = "fuzz-peer";
    c.version = (switches & 1) ? client::peer_version_number("1.4.0")
                               : client::peer_version_number("1.5.1");
  });
  client::SessionLoop loop(session);

  constexpr std::size_t kHeader = 1 + 1 + 8 + 3;
  while (rest.size() >= kHeader) {
    const bool shape = rest[0] % 2 == 0;
    const std::uint64_t id = rest[1];
    vqz::CursorData cursor;
    cursor.id = id;
    cursor.width = read16(rest, 2);
    cursor.height = read16(rest, 4);
    cursor.hotx = read16(rest, 6);
    cursor.hoty = read16(rest, 8);
    std::size_t len = rest[10] | rest[11] << 8 | rest[12] << 16;
    rest = rest.subspan(kHeader);
    len = std::min(len, rest.size());
    const auto colors = rest.subspan(0, len);
    rest = rest.subspan(len);

    ui->clear();
    if (shape) {
      if (switches & 2) {
        cursor.colors = base::proto::Bytes(colors);
      } else {
        const auto packed = vqz_common::compress::compress(colors);
        cursor.colors = base::proto::Bytes(std::span<const std::uint8_t>(packed));
      }
      client::session_cursor_data(loop, cursor);
    } else {
      client::session_cursor_id(loop, id);
    }
    const auto shown = ui->calls_of("setCursorData");
    const auto chosen = ui->calls_of("setCursorId");
    if (shown.size() + chosen.size() != 1) std::abort();
    if (!shown.empty()) {
      if (!shape || cursor.width < 1 || cursor.width > 512 || cursor.height < 1 ||
          cursor.height > 512)
        std::abort();
      // The page is told the size of the pixels that were decoded.
      if (std::size_t(cursor.width) * std::size_t(cursor.height) * 4 != len && !(switches & 2))
        std::abort();
    }
    if (loop.cursor_cache.content_of_id.size() > client::kCursorCacheMaxEntries ||
        loop.cursor_cache.held_bytes > client::kCursorCacheMaxBytes)
      std::abort();
  }
  return 0;
}
