#include "src/rendezvous_mediator/rendezvous_address.h"

#include <gtest/gtest.h>

#include "src/rendezvous_mediator/mediator_state.h"

namespace libquorvane::rendezvous_mediator {
namespace {

TEST(RendezvousAddressTest, DefaultPortIsAddedOnlyWhenMissing) {
  const std::pair<const char*, const char*> cases[] = {
      {"rs.example", "rs.example:21116"},
      {"rs.example:9", "rs.example:9"},
      {"1.2.3.4", "1.2.3.4:21116"},
      {"[::1]", "[::1]:21116"},
      {"[::1]:5", "[::1]:5"},
      {"fe80::1", "[fe80::1]:21116"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_rendezvous_address(in), out) << in;
}

TEST(MediatorStateTest, RestartSetsBothFlagsAndACycleClearsThem) {
  clear_mediator_flags();
  restart_rendezvous_mediator();
  EXPECT_TRUE(mediator_should_stop());
  EXPECT_TRUE(mediator_restart_requested());
  clear_mediator_flags();
  EXPECT_FALSE(mediator_should_stop());
  EXPECT_FALSE(mediator_restart_requested());
}

TEST(MediatorStateTest, TimeStamp) {
  auto now = std::chrono::steady_clock::now();
  set_mediator_time_stamp(std::nullopt);
  EXPECT_TRUE(mediator_time_stamp_older_than(std::chrono::milliseconds(30000), now));
  set_mediator_time_stamp(now);
  EXPECT_EQ(mediator_time_stamp(), now);
  EXPECT_FALSE(mediator_time_stamp_older_than(std::chrono::milliseconds(30000),
                                              now + std::chrono::milliseconds(30000)));
  EXPECT_TRUE(mediator_time_stamp_older_than(std::chrono::milliseconds(30000),
                                             now + std::chrono::milliseconds(30001)));
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
