#include "libs/vqz_common/config/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/config_toml.h"
#include "tests/support/scoped_locale.h"

namespace vqz_common::config {
namespace {

using testing::ConfigFixture;

class ConfigFileTest : public ConfigFixture {};

TEST_F(ConfigFileTest, PathsFollowAppNameAndXdg) {
  EXPECT_EQ(config_path(""), home_.config_dir() / "quorvane" / "Quorvane.toml");
  EXPECT_EQ(config_path("2"), home_.config_dir() / "quorvane" / "Quorvane2.toml");
  set_app_name("My App.v2");
  // White space goes from the folder name; a dot in the name is kept whole.
  EXPECT_EQ(config_path("_local"), home_.config_dir() / "myapp.v2" / "My App.v2_local.toml");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(config_dir(), home_.home() / ".config" / "myapp.v2");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  // No home from the environment: the password database decides (root's home here).
  EXPECT_FALSE(config_dir().empty());
}

// The windows' processes run in the user's locale, the servers in C: all of them must find the
// same folder. A Turkish tolower keeps "I"; the bytes of a UTF-8 name stay as they are.
TEST_F(ConfigFileTest, FolderNameIsTheSameInATurkishLocale) {
  test_support::ScopedLocale turkish("tr_TR");
  if (!turkish.unavailable_reason().empty()) GTEST_SKIP() << turkish.unavailable_reason();
  set_app_name("QuorvaneInternal");
  EXPECT_EQ(config_dir(), home_.config_dir() / "quorvaneinternal");
  EXPECT_EQ(config_folder_name("\xC3\x84rzte IT"), "\xC3\x84rzteit");
}

TEST_F(ConfigFileTest, BadConfigDirectoryForEmptyPath) {
  auto stored = store_config_file("", "x = 1\n");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "Bad configuration directory: \"\" is a root or prefix");
}

TEST(TomlWriterTest, WritesDeclarationOrderAndQuotesKeys) {
  TomlWriter w;
  w.string("b", "plain");
  w.string("a", "it's");
  w.integer("n", -3);
  w.boolean("f", false);
  w.string_array("fav", {"1", "2"});
  w.string_array("none", {});
  w.byte_arrays("key_pair", {{1, 255}, {}});
  w.string_table("options", std::map<std::string, std::string>{{"z", "1"}, {"a b", "q\"\n"}});
  w.bool_table("hosts", {{"10.0.0.1:21116", true}});
  EXPECT_EQ(w.text(),
            "b = 'plain'\n"
            "a = \"it's\"\n"
            "n = -3\n"
            "f = false\n"
            "fav = [\n    '1',\n    '2',\n]\n"
            "none = []\n"
            "key_pair = [\n    [\n        1,\n        255,\n    ],\n    [],\n]\n"
            "\n[options]\n\"a b\" = \"q\\\"\\n\"\nz = '1'\n"
            "\n[hosts]\n\"10.0.0.1:21116\" = true\n");
  // What we write reads back.
  auto table = toml::parse(w.text());
  EXPECT_EQ(toml_string(table, "a"), "it's");
  EXPECT_EQ(toml_string_map(table, "options")->at("a b"), "q\"\n");
  EXPECT_EQ(toml_bool_map(table, "hosts")->at("10.0.0.1:21116"), true);
}

TEST_F(ConfigFileTest, LoadErrorsByKind) {
  struct Case {
    const char* text;
    ConfigFileError::Kind kind;
  } cases[] = {
      {"a = 1\na = 2\n", ConfigFileError::Kind::kBadToml},
      {"a = [", ConfigFileError::Kind::kBadToml},
      {"a = '\xff'\n", ConfigFileError::Kind::kRead},
  };
  for (const auto& c : cases) {
    write("", c.text);
    auto table = load_config_table(config_path(""));
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error().kind(), c.kind) << c.text;
  }
  write("",
        "\xEF\xBB\xBF"
        "a = 1\n");
  EXPECT_TRUE(load_config_table(config_path("")));
  write("", "");
  EXPECT_TRUE(load_config_table(config_path(""))->empty());
  auto missing = load_config_table(config_path("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

// A few hundred kilobytes of dots make a key nested a hundred thousand tables deep, which the
// TOML reader walks by recursion. Such a key is bad data; dots in values, strings and comments
// are not keys.
TEST(ParseConfigTextTest, KeysNestedDeeperThanAnyRecordAreBadData) {
  auto key = [](size_t segments) {
    std::string out = "a";
    for (size_t i = 1; i < segments; ++i) out += ".a";
    return out;
  };
  const std::string huge = key(100000);
  const std::string deepest = key(kMaxKeySegments);
  const std::string refused[] = {
      huge + " = 1\n",
      "[" + huge + "]\n",
      "[[" + huge + "]]\n",
      "x = { " + huge + " = 1 }\n",
      "y = [{ b = 2 }, { " + huge + " = 1 }]\n",
      key(kMaxKeySegments + 1) + " = 1\n",
      "[t]\n" + key(kMaxKeySegments) + " . \"a\" = 1\n",
  };
  for (const auto& text : refused) {
    auto table = parse_config_text(text);
    ASSERT_FALSE(table) << text.substr(0, 40);
    EXPECT_TRUE(table.error().content_failure());
  }
  const std::string read[] = {
      deepest + " = 1\n",
      "v = 1.5\nw = [1.5, 2.5]\nt = 07:32:00.999\n\"" + huge + "\" = 1\n",
      "s = '" + huge + "'\n# " + huge + "\n",
      "m = '''\n" + huge + "\n'''\n",
      // An escaped quote, and the quotes just inside a multi-line string's end, are content.
      "e = \"\\\"" + huge + "\"\n",
      "q = \"\"\"x\"\"\"\"\nr = \"" + huge + "\"\n",
  };
  for (const auto& text : read) EXPECT_TRUE(parse_config_text(text)) << text.substr(0, 40);
}

TEST_F(ConfigFileTest, UnreadableFileIsKeptAsideNotOverwritten) {
  write("", "enc_id = 'abc'\nkey_confirmed = 'yes'\n");
  Config c = load_config_file<Config>(config_path(""));
  EXPECT_EQ(c, Config{});
  std::vector<std::filesystem::path> aside;
  for (auto& e : std::filesystem::directory_iterator(config_dir()))
    if (e.path().filename().string().find(".broken-") != std::string::npos)
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*base::read_file(aside[0]), "enc_id = 'abc'\nkey_confirmed = 'yes'\n");
  EXPECT_FALSE(std::filesystem::exists(config_path("")));
}

// The file and the folders made for it (the configuration folder and the one above it) are the
// owner's alone.
TEST_F(ConfigFileTest, StoredFileIsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(home_.config_dir());
    mode_t old = ::umask(mask);
    store_record_text("2", "serial = 4\n");
    ::umask(old);
    for (const auto& [path, mode] :
         {std::pair{config_path("2"), 0600u}, {config_dir(), 0700u}, {home_.config_dir(), 0700u}}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
  }
}

// A writer killed at any point leaves the old file or the new one, never a torn one.
TEST_F(ConfigFileTest, KilledWriterNeverLeavesTruncatedFile) {
  std::string big(20000, 'x');
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        TomlWriter w;
        w.integer("serial", i);
        w.string("rendezvous_server", big);
        store_record_text("2", w.text());
      }
    }
    ::usleep(2000 + round * 500);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto table = load_config_table(config_path("2"));
    if (!table && table.error().not_found()) continue;  // killed before the first rename
    ASSERT_TRUE(table) << "round " << round;
    EXPECT_EQ(toml_string(*table, "rendezvous_server"), big);
  }
}

}  // namespace
}  // namespace vqz_common::config
