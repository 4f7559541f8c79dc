#include "libs/vqz_common/config/peer_config_defaults.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace vqz_common::config {
namespace {

using log::LogCapture;
using std::chrono::steady_clock;

class UserDefaultTest : public testing::UserDefaultsFixture {};

TEST_F(UserDefaultTest, WithoutAFileEveryKeyHasItsBuiltInDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"view_style", "original"},
      {"scroll_style", "scrollauto"},
      {"image_quality", "balanced"},
      {"codec-preference", "auto"},
      {"custom-fps", "30"},
      {"custom_image_quality", "50"},
      {"trackpad-speed", "100"},
      {"edge-scroll-edge-thickness", "100"},
      {"enable-file-copy-paste", "Y"},
      {"show_remote_cursor", ""},
      {"i444", ""},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(user_default_get(key), expected);
  }
  EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(UserDefaultTest, StoredValuesAreCheckedAgainstTheKeysRule) {
  struct Case {
    const char* key;
    const char* stored;
    const char* expected;
  };
  const Case cases[] = {
      {"scroll_style", "scrollbar", "scrollbar"},
      {"scroll_style", "ScrollBar", "scrollauto"},
      {"view_style", "adaptive", "adaptive"},
      {"view_style", "original", "original"},  // the default itself is not in the list
      {"image_quality", "custom", "custom"},
      {"codec-preference", "h265", "h265"},
      {"codec-preference", "H265", "auto"},
      {"enable-file-copy-paste", "", ""},
      {"enable-file-copy-paste", "N", "N"},
      {"enable-file-copy-paste", "n", "Y"},
      {"custom-fps", "60.0", "60"},
      {"custom-fps", "30.5", "30.5"},
      {"custom-fps", "+7", "7"},
      {"custom-fps", "121", "30"},
      {"custom-fps", "4.99", "30"},
      {"custom-fps", "fast", "30"},
      {"custom-fps", "nan", "30"},
      {"custom-fps", "inf", "30"},
      {"custom-fps", "1e400", "30"},
      {"custom-fps", "", "30"},
      {"custom_image_quality", "77.9", "77.9"},
      {"custom_image_quality", "1e3", "1000"},
      {"custom_image_quality", "4096", "50"},
      {"trackpad-speed", "+500", "500"},
      {"trackpad-speed", "5", "100"},
      {"trackpad-speed", "1000", "1000"},
      {"trackpad-speed", "2147483648", "100"},
      {"trackpad-speed", "500.0", "100"},
      {"trackpad-speed", "+", "100"},
      {"trackpad-speed", "+-20", "100"},
      {"trackpad-speed", " 20", "100"},
      {"edge-scroll-edge-thickness", "20", "20"},
      {"edge-scroll-edge-thickness", "-20", "100"},
      {"edge-scroll-edge-thickness", "151", "100"},
      {"show_remote_cursor", "Y", "Y"},
      {"show_remote_cursor", "whatever \xEF\xBF\xBD", "whatever \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.stored + "'");
    write_defaults(fmt::format("[options]\n'{}' = \"{}\"\n", c.key, c.stored));
    reset_store_for_test(StoreReset::kUserDefaultStore);
    EXPECT_EQ(user_default_get(c.key), c.expected);
  }
}

TEST_F(UserDefaultTest, DisplaySettingsOverrideTheFileAndTheDefaultsFillIn) {
  write_defaults("[options]\nview_style = 'original'\nscroll_style = 'scrollbar'\n");
  override_display_settings().insert("view_style", "adaptive");
  default_display_settings().insert("scroll_style", "scrolledge");
  default_display_settings().insert("image_quality", "low");
  EXPECT_EQ(user_default_get("view_style"), "adaptive");
  EXPECT_EQ(user_default_get("scroll_style"), "scrollbar");
  EXPECT_EQ(user_default_get("image_quality"), "low");
  // An empty override is a value too.
  override_display_settings().insert("codec-preference", "");
  EXPECT_EQ(user_default_get("codec-preference"), "auto");
  override_display_settings().insert("show_remote_cursor", "");
  write_defaults("[options]\nshow_remote_cursor = 'Y'\n");
  reset_store_for_test(StoreReset::kUserDefaultStore);
  EXPECT_EQ(user_default_get("show_remote_cursor"), "");
}

TEST_F(UserDefaultTest, TheFileIsReadAgainOnlyAfterMoreThanOneSecond) {
  steady_clock::time_point now{std::chrono::hours(1)};
  int loads = 0;
  UserDefaultStore store([&] { return now; },
                         [&] {
                           ++loads;
                           return load_user_default_config();
                         });
  write_defaults("[options]\nview_style = 'adaptive'\n");
  EXPECT_EQ(store.get("view_style"), "adaptive");
  write_defaults("[options]\nview_style = 'original'\n");
  for (int i = 0; i < 1000; ++i) store.get("view_style");
  now += std::chrono::seconds(1);
  EXPECT_EQ(store.get("view_style"), "adaptive");  // exactly one second is not enough
  now += std::chrono::nanoseconds(1);
  EXPECT_EQ(store.get("view_style"), "original");
  EXPECT_EQ(loads, 2);
  // A clock that reads earlier than the stamp reloads nothing.
  write_defaults("[options]\nview_style = 'adaptive'\n");
  now -= std::chrono::hours(1);
  EXPECT_EQ(store.get("view_style"), "original");
  EXPECT_EQ(loads, 2);
}

TEST_F(UserDefaultTest, TheStampIsTakenAfterTheLoad) {
  steady_clock::time_point now{std::chrono::hours(1)};
  int loads = 0;
  UserDefaultStore store([&] { return now; },
                         [&] {
                           ++loads;
                           now += std::chrono::seconds(5);  // a slow file system
                           return UserDefaultConfig{};
                         });
  store.get("view_style");
  now += std::chrono::milliseconds(900);
  store.get("view_style");
  EXPECT_EQ(loads, 1);
}

TEST_F(UserDefaultTest, AnUnusableFileGivesTheDefaultsAndOneLogLinePerReload) {
  const std::pair<const char*, const char*> files[] = {
      {"[options\nview_style = 'adaptive'\n", "Bad TOML data"},
      {"options = 'adaptive'\n", "Bad TOML data"},
      {"[options]\nview_style = 'adaptive'\n\xff\n", "Failed to read configuration file"},
  };
  for (const auto& [text, reason] : files) {
    SCOPED_TRACE(text);
    write_defaults(text);
    steady_clock::time_point now{std::chrono::hours(1)};
    UserDefaultStore store([&] { return now; });
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(store.get("view_style"), "original");
      now += std::chrono::milliseconds(600);  // loads at 0 and 1.2 s
    }
    auto lines = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(lines, "Failed to load config '" +
                                           config_path("_default").string() + "': " + reason),
              2u);
    EXPECT_EQ(lines.size(), 2u);
    // Never moved aside: the file is not this program's to repair.
    EXPECT_TRUE(std::filesystem::exists(config_path("_default")));
  }
}

TEST_F(UserDefaultTest, OneBadValueCostsOnlyItsOwnKey) {
  write_defaults("\xEF\xBB\xBF[options]\nview_style = 'adaptive'\ncustom-fps = 60\n");
  EXPECT_EQ(user_default_get("view_style"), "adaptive");
  EXPECT_EQ(user_default_get("custom-fps"), "30");
  EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(UserDefaultTest, LookupsFromManyThreadsWhileTheFileChanges) {
  steady_clock::time_point base = steady_clock::now();
  std::atomic<int64_t> ticks{0};
  UserDefaultStore store([&] { return base + std::chrono::milliseconds(ticks.fetch_add(7)); });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      write_defaults(i % 2 ? "[options]\nview_style = 'adaptive'\n"
                           : "[options]\nview_style = 'original'\n");
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto v = store.get("view_style");
        if (v != "adaptive" && v != "original") ++bad;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(LogCapture::get().take().empty());  // a reader never sees half a file
}

}  // namespace
}  // namespace vqz_common::config
