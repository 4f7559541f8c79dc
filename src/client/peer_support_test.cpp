// unit
// The content-keyed cursor cache of old peers against a host that sends ever new shapes.

#include "src/client/peer_support.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/compress/compress.h"
#include "src/client/session_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

vqz::CursorData shape(std::uint64_t id, std::uint32_t variant, std::int32_t side) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4, 7);
  for (int b = 0; b < 4; ++b) rgba[b] = static_cast<std::uint8_t>(variant >> (8 * b));
  vqz::CursorData c;
  c.id = id;
  c.width = side;
  c.height = side;
  c.colors =
      base::proto::Bytes(std::span<const std::uint8_t>(vqz_common::compress::compress(rgba)));
  return c;
}

std::string key_arg(const vqz::CursorData& c) {
  return "[\"" + std::to_string(cursor_content_key(c)) + "\"]";
}

// Shapes as large as a peer may send (the byte bound) and many small ones (the entry bound):
// the cache stays inside both, and the shapes sent last, repeated or selected by id, keep their
// keys, also the first one after it fell out of the cache.
TEST(CursorCache, DistinctShapesFromAnOldPeerStayBounded) {
  struct Case {
    std::int32_t side;
    std::uint32_t shapes;
  };
  for (Case c : {Case{512, 300}, Case{2, 9000}}) {
    SCOPED_TRACE(c.side);
    test_support::TempHome home;
    testing::TestSession t;
    t.session.lc->write([](SessionLoginConfig& lc) { lc.version = peer_version_number("1.4.9"); });
    SessionLoop loop(t.session);
    std::size_t most_held = 0, most_entries = 0, most_ids = 0;
    for (std::uint32_t i = 0; i < c.shapes; ++i) {
      session_cursor_data(loop, shape(i, i, c.side));
      std::size_t held = 0;
      for (const auto& [key, pixels] : loop.cursor_cache.by_content) held += pixels.size();
      ASSERT_EQ(held, loop.cursor_cache.held_bytes);
      most_held = std::max(most_held, held);
      most_entries = std::max(most_entries, loop.cursor_cache.by_content.size());
      most_ids = std::max(most_ids, loop.cursor_cache.content_of_id.size());
    }
    EXPECT_LE(most_held, kCursorCacheMaxBytes);
    EXPECT_LE(most_entries, kCursorCacheMaxEntries);
    EXPECT_LE(most_ids, kCursorCacheMaxEntries);
    EXPECT_EQ(t.ui->calls_of("setCursorData").size(), c.shapes);
    t.ui->clear();

    const auto last = shape(c.shapes - 1, c.shapes - 1, c.side);
    const auto first = shape(0, 0, c.side);
    // The latest shape again under a new id: only selected, by its key; so are both of its ids.
    session_cursor_data(loop, shape(c.shapes, c.shapes - 1, c.side));
    session_cursor_id(loop, c.shapes);
    session_cursor_id(loop, c.shapes - 1);
    EXPECT_TRUE(t.ui->calls_of("setCursorData").empty());
    EXPECT_EQ(t.ui->calls_of("setCursorId"), (std::vector<std::string>(3, key_arg(last))));
    t.ui->clear();
    // The first shape, long out of the cache, is sent once more under its key.
    session_cursor_data(loop, first);
    session_cursor_data(loop, first);
    auto data = t.ui->calls_of("setCursorData");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(data[0])[0], std::to_string(cursor_content_key(first)));
    EXPECT_EQ(t.ui->calls_of("setCursorId"), std::vector<std::string>{key_arg(first)});
  }
}

}  // namespace
}  // namespace libquorvane::client
