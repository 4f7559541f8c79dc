// ctest-label: integration
#include "src/platform/linux/pulse_sources.h"

#include <gtest/gtest.h>

#include "tests/support/pulse_daemon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

TEST(PulseSourcesTest, ListsSourcesAndNamesTheDefaultByDescription) {
  auto daemon = test_support::PulseDaemon::start();
  if (!daemon && daemon.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
  ASSERT_TRUE(daemon) << daemon.error().message();
  test_support::ScopedEnv env((*daemon)->client_env());
  const auto sources = get_pulse_input_devices();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].first, "t.monitor");
  EXPECT_EQ(sources[0].second, "Monitor of Null Output");
  EXPECT_EQ(get_pulse_default_source(), "Monitor of Null Output");
}

TEST(PulseSourcesTest, NoServerGivesNothing) {
  test_support::TempDir dir;
  test_support::ScopedEnv env({{"PULSE_SERVER", "unix:" + (dir.path() / "none").string()},
                               {"PULSE_RUNTIME_PATH", dir.path().string()}});
  EXPECT_TRUE(get_pulse_input_devices().empty());
  EXPECT_EQ(get_pulse_default_source(), std::nullopt);
}

}  // namespace
}  // namespace libquorvane::platform::linux
