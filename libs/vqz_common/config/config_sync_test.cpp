#include "libs/vqz_common/config/config_sync.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;

class ConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() { reset_store_for_test(); }
  // Whether something wrote the file since the last call.
  static bool written(const fs::path& path) {
    bool was = fs::exists(path);
    fs::remove(path);
    return was;
  }

  test_support::TempHome home_;
};

TEST_F(ConfigSyncTest, WholeRecordIsReplacedOnlyWhenItDiffers) {
  const auto file = config_path("2");
  Config2 c = config2_get();
  EXPECT_FALSE(config2_set(c));
  EXPECT_FALSE(written(file));

  c.serial = 5;
  c.unlock_pin = "1234";
  c.options = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_TRUE(config2_set(c));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(load_config2().unlock_pin.starts_with("00")) << "the PIN is sealed in the file";
  EXPECT_EQ(config2_get().unlock_pin, "1234");
  EXPECT_TRUE(written(file));

  // The same options inserted in another order are the same record.
  Config2 reordered = c;
  reordered.options = StringMap{};
  reordered.options.insert({"c", "3"});
  reordered.options.insert({"a", "1"});
  reordered.options.insert({"b", "2"});
  EXPECT_FALSE(config2_set(reordered));
  EXPECT_FALSE(written(file));

  Config2 with_proxy = c;
  with_proxy.socks = Socks5Server{"socks5://p:1080", "", ""};
  EXPECT_TRUE(config2_set(with_proxy));
  EXPECT_TRUE(written(file));
  EXPECT_TRUE(config2_set(c));
  EXPECT_TRUE(written(file));
  EXPECT_FALSE(config2_get().socks);
}

TEST_F(ConfigSyncTest, StatusValuesAreStoredOnChange) {
  const auto file = config_path("_status");
  EXPECT_EQ(get_status_value("sysinfo_hash"), "");
  set_status_value("sysinfo_hash", "");
  EXPECT_FALSE(fs::exists(file)) << "the empty text for a key never set changes nothing";

  set_status_value("sysinfo_hash", "abc");
  set_status_value("sysinfo_ver", "1.5.1");
  EXPECT_EQ(base::read_file(file).value(),
            "[values]\nsysinfo_hash = 'abc'\nsysinfo_ver = '1.5.1'\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, past);
  set_status_value("sysinfo_hash", "abc");
  EXPECT_EQ(fs::last_write_time(file), past) << "an unchanged value is not written";

  reset_store_for_test(StoreReset::kStatus);
  set_status_value("sysinfo_ver", "2");
  reset_store_for_test(StoreReset::kStatus);
  EXPECT_EQ(get_status_value("sysinfo_ver"), "2");
  EXPECT_EQ(get_status_value("sysinfo_hash"), "abc");
}

TEST_F(ConfigSyncTest, StatusFileIsReadLeniently) {
  const auto file = config_path("_status");
  ASSERT_TRUE(base::write_file_atomic(file, "other = 1\n[values]\na = 'x'\nb = 7\n"));
  // A value of another type drops that entry only.
  EXPECT_EQ(get_status_value("a"), "x");
  EXPECT_EQ(get_status_value("b"), "");
}

TEST_F(ConfigSyncTest, UnreadableStatusFileIsKeptAside) {
  const auto file = config_path("_status");
  ASSERT_TRUE(base::write_file_atomic(file, "[values]\na = 'x'\na = 'y'\n"));
  EXPECT_EQ(get_status_value("a"), "");
  EXPECT_FALSE(fs::exists(file));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    aside =
        aside || e.path().filename().string().starts_with(file.filename().string() + ".broken-");
  }
  EXPECT_TRUE(aside);
}

TEST_F(ConfigSyncTest, WebsocketIsAllowedOnlyByExactlyY) {
  EXPECT_FALSE(is_websocket_allowed());
  for (const char* v : {"y", "Yes", "N"}) {
    set_option("allow-websocket", v);
    EXPECT_FALSE(is_websocket_allowed()) << v;
  }
  set_option("allow-websocket", "Y");
  EXPECT_TRUE(is_websocket_allowed());
}

}  // namespace
}  // namespace vqz_common::config
