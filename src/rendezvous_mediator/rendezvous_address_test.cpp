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
  MediatorState state;
  state.request_restart();
  EXPECT_TRUE(state.should_stop());
  EXPECT_TRUE(state.restart_requested());
  state.clear_flags();
  EXPECT_FALSE(state.should_stop());
  EXPECT_FALSE(state.restart_requested());
}

TEST(MediatorStateTest, TimeStamp) {
  MediatorState state;
  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.time_stamp_older_than(std::chrono::milliseconds(30000), now));
  state.set_time_stamp(now);
  EXPECT_EQ(state.time_stamp(), now);
  EXPECT_FALSE(state.time_stamp_older_than(std::chrono::milliseconds(30000),
                                           now + std::chrono::milliseconds(30000)));
  EXPECT_TRUE(state.time_stamp_older_than(std::chrono::milliseconds(30000),
                                          now + std::chrono::milliseconds(30001)));
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
