// ctest-label: integration
#include "src/platform/linux/pulse_sources.h"

#include <gtest/gtest.h>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

using vqz_common::log::LogCapture;

TEST(PulseSourcesTest, AServerWithMonitorsOnlyListsThemAndTheDefault) {
  auto daemon = test_support::PulseDaemon::start();
  if (!daemon && daemon.error().kind() == base::ErrorKind::kNotFound) GTEST_SKIP();
  ASSERT_TRUE(daemon) << daemon.error().message();
  test_support::ScopedEnv env((*daemon)->client_env());
  const auto sources = get_pulse_input_devices();
  EXPECT_EQ(sources, (std::vector<PulseSource>{{"t.monitor", "Monitor of Null Output"}}));
  EXPECT_EQ(get_pulse_default_source(), (PulseSource{"t.monitor", "Monitor of Null Output"}));

  // A second source comes after the monitor, in the server's order; once made the default, it is
  // the one named.
  auto pactl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    auto done = base::run_process(args);
    return done && done->success();
  };
  ASSERT_TRUE(
      pactl({"load-module", "module-null-source", "source_name=mic", "description=Desk_mic"}));
  EXPECT_EQ(
      get_pulse_input_devices(),
      (std::vector<PulseSource>{{"t.monitor", "Monitor of Null Output"}, {"mic", "Desk_mic"}}));
  ASSERT_TRUE(pactl({"set-default-source", "mic"}));
  EXPECT_EQ(get_pulse_default_source(), (PulseSource{"mic", "Desk_mic"}));
}

// The server refuses an empty description, so the mapping of a missing one is shown here.
TEST(PulseSourcesTest, ATextTheServerDoesNotReportIsEmpty) {
  EXPECT_EQ(pulse_source_entry("mic", nullptr), (PulseSource{"mic", ""}));
  EXPECT_EQ(pulse_source_entry(nullptr, nullptr), (PulseSource{"", ""}));
}

TEST(PulseSourcesTest, NoServerGivesNothingAndOneErrorLinePerCall) {
  test_support::TempDir dir;
  test_support::ScopedEnv env({{"PULSE_SERVER", "unix:" + (dir.path() / "none").string()},
                               {"PULSE_RUNTIME_PATH", dir.path().string()}});
  auto& log = LogCapture::get();
  log.take();
  EXPECT_TRUE(get_pulse_input_devices().empty());
  EXPECT_EQ(get_pulse_default_source(), std::nullopt);
  const auto lines = log.take_with_levels();
  EXPECT_EQ(LogCapture::count(lines, "error Failed to get_pa_sources: "), 1u);
  EXPECT_EQ(LogCapture::count(lines, "error Failed to get_pa_source: "), 1u);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace libquorvane::platform::linux
