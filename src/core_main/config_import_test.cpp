#include "src/core_main/config_import.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::core_main {
namespace {

namespace fs = std::filesystem;
namespace cfg = vqz_common::config;

void set_mtime(const fs::path& p, time_t s, long ns = 0) {
  struct timespec t[2] = {{s, ns}, {s, ns}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(ConfigImportPathsTest, CompanionReplacesEveryToml) {
  EXPECT_EQ(companion_path("/cfg/a.toml"), "/cfg/a2.toml");
  EXPECT_EQ(companion_path("/x.toml/a.toml"), "/x2.toml/a2.toml");
  EXPECT_EQ(companion_path("/cfg/a"), "/cfg/a");
}

TEST(ConfigImportPathsTest, TimesCompareBySecondsThenNanoseconds) {
  EXPECT_TRUE(time_before({1, 5}, {2, 0}));
  EXPECT_TRUE(time_before({1, 5}, {1, 6}));
  EXPECT_FALSE(time_before({1, 5}, {1, 5}));
  EXPECT_EQ(file_time("/nonexistent/file").tv_sec, 0);
  EXPECT_GT(own_executable_time().tv_sec, 0);
}

class ConfigImportTest : public cfg::testing::ConfigFixture {
 protected:
  fs::path source(const char* name, const std::string& text, time_t mtime) {
    auto p = src_.path() / name;
    EXPECT_TRUE(base::write_file_atomic(p, text));
    set_mtime(p, mtime);
    return p;
  }
  std::string own(const char* suffix) const {
    auto t = base::read_file(cfg::config_path(suffix));
    return t ? *t : "<missing>";
  }
  test_support::TempHome home_;
  test_support::TempDir src_;
};

TEST_F(ConfigImportTest, WrittenRecordsKeepWhatTheSourceHeld) {
  auto p = source("a.toml",
                  "id = '123456789'\nenc_id = 'E'\npassword = 'P'\nsalt = 'S'\n"
                  "key_pair = [[1, 2], [3]]\nkeys_confirmed = { h = true }\n",
                  1600000000);
  source("a2.toml", "serial = 4\nsocks = {}\n", 1600000000);
  import_config(p.string());
  auto written = cfg::read_config_file(cfg::config_path(""));
  ASSERT_TRUE(written);
  auto config = cfg::Config::from_toml(*written);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->id, "123456789");
  EXPECT_EQ(config->enc_id, "E");
  EXPECT_EQ(config->password, "P");
  EXPECT_EQ(config->key_pair.secret_key, (cfg::ByteVector{1, 2}));
  EXPECT_EQ(config->keys_confirmed, (std::map<std::string, bool>{{"h", true}}));
  auto written2 = cfg::read_config_file(cfg::config_path("2"));
  ASSERT_TRUE(written2);
  auto config2 = cfg::Config2::from_toml(*written2);
  ASSERT_TRUE(config2);
  EXPECT_EQ(config2->serial, 4);
  EXPECT_EQ(config2->socks, cfg::Socks5Server{});
}

TEST_F(ConfigImportTest, AnEmptyIdIsNotWritten) {
  cfg::Config c;
  c.enc_id = "E";
  EXPECT_THAT(serialize_config(c), ::testing::StartsWith("enc_id = "));
  c.id = "1";
  EXPECT_THAT(serialize_config(c), ::testing::StartsWith("id = "));
}

TEST_F(ConfigImportTest, AnEqualTimeDoesNotQualify) {
  ASSERT_TRUE(base::write_file_atomic(cfg::config_path(""), "enc_id = 'old'\n"));
  ASSERT_TRUE(base::write_file_atomic(cfg::config_path("2"), "serial = 1\n"));
  set_mtime(cfg::config_path(""), 1600000000, 5);
  set_mtime(cfg::config_path("2"), 1600000000, 5);
  auto p = source("a.toml", "enc_id = 'new'\nkey_pair = [[1], [2]]\n", 1600000000);
  set_mtime(p, 1600000000, 5);
  source("a2.toml", "serial = 2\n", 1600000000);
  set_mtime(src_.path() / "a2.toml", 1600000000, 6);
  import_config(p.string());
  EXPECT_EQ(own(""), "enc_id = 'old'\n");
  EXPECT_THAT(own("2"), ::testing::HasSubstr("serial = 2"));
}

TEST_F(ConfigImportTest, AnEmptyCompanionRecordIsNotWritten) {
  ASSERT_TRUE(base::write_file_atomic(cfg::config_path("2"), "serial = 1\n"));
  set_mtime(cfg::config_path("2"), 1500000000);
  auto p = source("a.toml", "enc_id = 'E'\nkey_pair = [[1], [2]]\n", 1600000000);
  source("a2.toml", "# nothing here\n", 1600000000);
  import_config(p.string());
  EXPECT_EQ(own("2"), "serial = 1\n");
  EXPECT_THAT(own(""), ::testing::HasSubstr("enc_id = 'E'"));
}

}  // namespace
}  // namespace libquorvane::core_main
