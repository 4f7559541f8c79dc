#include "src/server/connection/peer_version.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_util.h"

namespace libquorvane::server::connection {
namespace {

TEST(PeerVersionTest, ComparesPartsAsNumbers) {
  struct Case {
    const char* version;
    const char* minimum;
    bool at_least;
  };
  const Case cases[] = {
      {"1.3.0", "1.3.0", true},
      {"1.2.9", "1.3.0", false},
      {"1.3", "1.3.0", true},
      {"1", "1.3.0", false},
      {"", "1.1.10", false},
      {"1.1.9", "1.1.10", false},
      {"1.1.10", "1.1.10", true},
      {"1.10.0", "1.9.0", true},
      {"2.0", "1.999.999", true},
      {"1.3.0-2", "1.3.0", true},
      {"1.2.4-99", "1.3.0", false},
      {"1.3.3.1", "1.3.3", true},
      {"1.3.x", "1.3.1", false},
      {"1.3.99999999999", "1.3.1", false},
      {"4294967295.0.0", "9.0.0", true},
      {"\xff.\xfe", "0.0.0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer_version_at_least(c.version, c.minimum), c.at_least)
        << c.version << " >= " << c.minimum;
}

// The packed number puts a two-part version below a longer one of a smaller release; the
// part-wise comparison does not.
TEST(PeerVersionTest, ShortVersionIsNotBelowALongerSmallerOne) {
  EXPECT_LT(vqz_common::config::version_number("1.4"), vqz_common::config::version_number("1.2.4"));
  EXPECT_TRUE(peer_version_at_least("1.4", "1.2.4"));
  EXPECT_FALSE(peer_version_at_least("1.2.4", "1.4"));
  EXPECT_EQ(parse_peer_version("1.4"), (PeerVersion{1, 4, 0}));
}

}  // namespace
}  // namespace libquorvane::server::connection
