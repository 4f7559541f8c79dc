#include "src/ui_interface/translations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "src/ui_interface/lang_tables.h"

namespace libquorvane::ui_interface {
namespace {

class FakeInputs final : public TranslationInputs {
 public:
  std::string lang_option() override { return lang; }
  std::string app_name() override { return app; }
  std::optional<std::string> environment(const char* name) override {
    auto it = env.find(name);
    if (it == env.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  std::string lang;
  std::string app = "Quorvane";
  std::map<std::string, std::string> env;
};

const lang_data::Table& table(std::string_view code) {
  for (const auto& t : lang_data::tables()) {
    if (t.code == code) {
      return t;
    }
  }
  ADD_FAILURE() << "no table " << code;
  return lang_data::tables().front();
}

std::set<std::string_view> keys_of(std::string_view code) {
  std::set<std::string_view> keys;
  for (const auto& entry : table(code).entries) {
    keys.insert(entry.key);
  }
  return keys;
}

std::size_t empty_texts(std::string_view code) {
  std::size_t empty = 0;
  for (const auto& entry : table(code).entries) {
    empty += entry.text.empty() ? 1 : 0;
  }
  return empty;
}

bool snake_or_kebab(std::string_view key) {
  return key.find(' ') == std::string_view::npos &&
         key.find_first_of("_-") != std::string_view::npos;
}

TEST(TranslationTables, EveryMenuLanguageHasATableAndTheSizesHold) {
  std::set<std::string_view> menu;
  for (const auto& language : language_list()) {
    menu.insert(language.code);
  }
  std::set<std::string_view> codes;
  for (const auto& t : lang_data::tables()) {
    codes.insert(t.code);
  }
  EXPECT_EQ(language_list().size(), 53u);
  EXPECT_EQ(language_list().front().code, "en");
  EXPECT_EQ(menu, codes);

  const auto shared = keys_of("fr");
  EXPECT_EQ(shared.size(), 814u);
  std::set<std::string_view> all;
  for (const auto& t : lang_data::tables()) {
    const auto keys = keys_of(t.code);
    EXPECT_EQ(keys.size(), t.entries.size()) << t.code << " repeats a key";
    all.insert(keys.begin(), keys.end());
    if (t.code == "en" || t.code == "de" || t.code == "fa") {
      continue;
    }
    EXPECT_EQ(keys, shared) << t.code;
  }
  EXPECT_EQ(all.size(), 819u);

  const auto german = keys_of("de");
  EXPECT_EQ(german.size(), 817u);
  EXPECT_TRUE(std::includes(german.begin(), german.end(), shared.begin(), shared.end()));
  EXPECT_EQ(empty_texts("de"), 37u);

  auto persian_and_missing = keys_of("fa");
  EXPECT_EQ(persian_and_missing.size(), 812u);
  persian_and_missing.insert({"api_server_connection_tip", "api_server_empty_tip"});
  EXPECT_EQ(persian_and_missing, shared);

  const auto& english = table("en");
  EXPECT_EQ(english.entries.size(), 289u);
  EXPECT_EQ(empty_texts("en"), 0u);
  std::size_t tips = 0;
  for (const auto& entry : english.entries) {
    tips += snake_or_kebab(entry.key) ? 1 : 0;
  }
  EXPECT_EQ(tips, 165u);
  std::size_t shared_tips = 0;
  for (const auto key : shared) {
    shared_tips += snake_or_kebab(key) ? 1 : 0;
  }
  EXPECT_EQ(shared_tips, 164u);  // "Read-only" is its own English text
  const auto english_keys = keys_of("en");
  EXPECT_FALSE(english_keys.contains("Read-only"));
  EXPECT_TRUE(english_keys.contains("doc_mac_permission"));
  EXPECT_TRUE(english_keys.contains("doc_fix_wayland"));
}

TEST(TranslationTables, EveryTextKeepsTheMarkersOfItsKey) {
  for (const auto& t : lang_data::tables()) {
    for (const auto& entry : t.entries) {
      if (entry.text.empty()) {
        continue;
      }
      for (std::string_view marker : {"{}", "%min%", "%max%"}) {
        if (entry.key.find(marker) != std::string_view::npos) {
          EXPECT_NE(entry.text.find(marker), std::string_view::npos)
              << t.code << ": " << entry.key << " -> " << entry.text;
        }
      }
    }
  }
}

struct Case {
  std::string lang;
  std::string key;
  std::string expected;
  std::string app = "Quorvane";
};

TEST(Translate, CasesByLanguageAndApplicationName) {
  const std::vector<Case> cases = {
      {"de", "Status", "Status"},
      {"fr", "Status", "État"},
      {"en", "Status", "Status"},
      {"de", "desk_tip",
       "Mit dieser ID und diesem Passwort kann auf Ihren Desktop zugegriffen werden."},
      {"en", "desk_tip", "Your desktop can be accessed with this ID and password."},
      {"de", "connecting_status", "Verbinden mit dem Quorvane-Netzwerk …"},
      {"en", "connecting_status", "Connecting to the Quorvane network..."},
      {"de", "Start service", "Vermittlungsdienst starten"},
      {"en", "Start service", "Start service"},
      {"de", "Elevate", "Zugriff gewähren"},
      {"en", "Installation Path", "Installation path"},
      {"de", "Installation Path", "Installationspfad"},
      {"en", "ID Server", "ID server"},
      {"en", "One-Finger Tap", "One-finger tap"},
      {"en", "Auto Login", "Auto Login (Only valid if you set \"Lock after session end\")"},
      {"en", "JumpLink", "View"},
      {"en", "Your ip is blocked by the peer", "Your IP is blocked by the peer"},
      {"en", "Read-only", "Read-only"},
      {"en", "powered_by_me", "Powered by Quorvane"},
      {"de", "powered_by_me", "Unterstützt von Quorvane"},
      {"de", "About Quorvane", "Über Quorvane"},
      // German leaves it empty and English has no entry: the key itself.
      {"de", "On", "On"},
      {"de", "api_server_connection_tip",
       "Your custom server uses unencrypted HTTP. Contact your administrator to enable HTTPS."},
      {"fa", "api_server_connection_tip",
       "Your custom server uses unencrypted HTTP. Contact your administrator to enable HTTPS."},
      // An empty text in another table falls back to English.
      {"fr", "desk_tip", "Your desktop can be accessed with this ID and password."},
      {"de",
       "The GStreamer plugin for PipeWire is missing on the remote device, the Pelvantor window "
       "there offers to install it",
       "Auf dem entfernten Gerät fehlt das GStreamer-Plugin für PipeWire. Das Fenster der "
       "Pelvantor dort bietet an, es zu installieren"},
      // Placeholders: the first brace pair carries the value into every "{}" of the text.
      {"en", "rel-mouse-exit-{Ctrl+Alt}-tip", "Press Ctrl+Alt to exit."},
      {"de", "rel-mouse-exit-{Ctrl+Alt}-tip", "Drücken Sie Ctrl+Alt zum Beenden."},
      {"en", "upgrade_quorvane_server_pro_to_{}_tip",
       "Please upgrade Quorvane Server Pro to version  or newer!"},
      {"de", "upgrade_quorvane_server_pro_to_{2.0}_tip",
       "Bitte aktualisieren Sie Quorvane Server Pro auf die Version 2.0 oder neuer!"},
      {"en", "no such {one} key {two}", "no such one key {two}"},
      {"en", "{x}{}{}", "xxx"},
      {"en", "not in any table", "not in any table"},
      {"en", "", ""},
      // A line break ends the pair that began before it; the search goes on after it.
      {"en", "a{b\nc}d{e}", "a{b\nc}de"},
      {"en", "unclosed {brace", "unclosed {brace"},
      {"en", "\xff{\xfe}\x80", "\xff\xfe\x80"},
      // Another application name: the product name in place of the family's.
      {"en", "About Quorvane", "About Pelvantor", "Pelvantor"},
      {"de", "About Quorvane", "Über Pelvantor", "Pelvantor"},
      {"en", "connecting_status", "Connecting to the Pelvantor network...", "Pelvantor"},
      {"en", "powered_by_me", "Powered by Quorvane", "Pelvantor"},
      {"en", "upgrade_quorvane_server_pro_to_{3}_tip",
       "Please upgrade Quorvane Server Pro to version 3 or newer!", "Pelvantor"},
      {"en", "Keep {Quorvane} Quorvane", "Keep Pelvantor Pelvantor", "Pelvantor"},
      // Only the family name exactly keeps the texts as they are.
      {"en", "About Quorvane", "About Pelvantor", "quorvane"},
  };
  for (const auto& c : cases) {
    FakeInputs inputs;
    inputs.lang = c.lang;
    inputs.app = c.app;
    Translator translator(inputs);
    EXPECT_EQ(translator.translate(c.key), c.expected) << c.lang << " " << c.key << " " << c.app;
  }
}

struct LanguageCase {
  std::string option;
  std::map<std::string, std::string> env;
  std::string code;
  std::string table;
};

TEST(Translate, LanguageFromOptionOrLocale) {
  const std::vector<LanguageCase> cases = {
      {"", {{"LANG", "de_DE.UTF-8"}}, "de", "de"},
      {"", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, "", "en"},
      {"", {{"LANG", "de_DE.UTF-8"}, {"LC_CTYPE", "fr_FR.UTF-8"}}, "fr", "fr"},
      {"", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "\xff_DE"}}, "de", "de"},
      {"", {}, "", "en"},
      {"DE", {{"LANG", "fr_FR.UTF-8"}}, "de", "de"},
      {"de-DE", {}, "de-de", "en"},
      {"default", {{"LANG", "de_DE.UTF-8"}}, "default", "en"},
      {"", {{"LANG", "pt_PT.UTF-8"}}, "pt-pt", "pt-pt"},
      {"", {{"LANG", "pt_AO"}}, "pt-pt", "pt-pt"},
      {"", {{"LANG", "pt_BR.UTF-8"}}, "pt-br", "pt-br"},
      {"", {{"LANG", "pt"}}, "pt-br", "pt-br"},
      {"", {{"LANG", "zh_TW.UTF-8"}}, "zh-tw", "zh-tw"},
      {"", {{"LANG", "zh_HK.UTF-8"}}, "zh-cn", "zh-cn"},
      {"", {{"LANG", "C.UTF-8"}}, "c", "en"},
      {"", {{"LANG", "nb_NO.UTF-8"}}, "nb", "nb"},
      {"", {{"LANG", "EN_us"}}, "en", "en"},
      {"br", {}, "br", "pt-br"},
      {"pt", {}, "pt", "pt-br"},
      {"PT-BR", {}, "pt-br", "pt-br"},
      // Full Unicode lower-casing: the Kelvin sign becomes "k".
      {"\u212Az", {}, "kz", "kz"},
      {"\xff", {}, "\xff", "en"},
  };
  for (const auto& c : cases) {
    FakeInputs inputs;
    inputs.lang = c.option;
    inputs.env = c.env;
    const std::string code = chosen_language(inputs);
    EXPECT_EQ(code, c.code) << c.option;
    EXPECT_EQ(selected_table_code(code), c.table) << c.option;
  }
}

TEST(Translate, EachCallReadsTheInputsAfresh) {
  FakeInputs inputs;
  Translator translator(inputs);
  inputs.env["LANG"] = "de_DE.UTF-8";
  EXPECT_EQ(translator.translate("Start service"), "Vermittlungsdienst starten");
  inputs.env["LC_ALL"] = "";
  EXPECT_EQ(translator.translate("Start service"), "Start service");
  inputs.lang = "de";
  EXPECT_EQ(translator.translate("Start service"), "Vermittlungsdienst starten");
  inputs.app = "Pelvantor";
  EXPECT_EQ(translator.translate("About Quorvane"), "Über Pelvantor");
}

// The key is its own text when no table holds it, so a caller's key of many markers after one
// long value must not fill into a result of key size times value size.
TEST(Translate, FillingAHugeKeyStaysBounded) {
  FakeInputs inputs;
  Translator translator(inputs);
  const std::string value(4u << 20, 'v');
  std::string markers;
  for (int i = 0; i < 200000; ++i) {
    markers += "{}";
  }
  const std::string key = "{" + value + "}" + markers;
  const std::string result = translator.translate(key);
  EXPECT_EQ(result.substr(0, value.size() + 2), value + "{}");
  EXPECT_LE(result.size(), key.size() + value.size());

  // A short value fills every marker, however many there are.
  std::string filled;
  for (int i = 0; i < 200001; ++i) {
    filled += "ab";
  }
  EXPECT_EQ(translator.translate("{ab}" + markers), filled);
}

// A peer's text reaches the lookup (a message box translates what the peer sent): a mebibyte of
// "{" before a line break is searched through once, not once from every "{".
TEST(Translate, ManyOpeningBracesBeforeALineBreak) {
  FakeInputs inputs;
  Translator translator(inputs);
  for (const std::size_t n : {std::size_t{1} << 10, std::size_t{1} << 20}) {
    const std::string key = std::string(n, '{') + "\n}{x}";
    EXPECT_EQ(translator.translate(key), std::string(n, '{') + "\n}x") << n;
  }
}

// Under another application name every "Quorvane" of a text becomes "Pelvantor", however many
// a peer's text holds.
TEST(Translate, ProductNameInALongText) {
  FakeInputs inputs;
  inputs.app = "Pelvantor";
  Translator translator(inputs);
  std::string key;
  std::string expected;
  for (int i = 0; i < (1 << 18); ++i) {
    key += "Quorvane ";
    expected += "Pelvantor ";
  }
  EXPECT_EQ(translator.translate(key), expected);
}

TEST(Translate, ConcurrentFirstUsersShareOneTable) {
  class CyclingInputs final : public TranslationInputs {
   public:
    std::string lang_option() override {
      const auto n = calls_.fetch_add(1);
      return std::string(language_list()[n % language_list().size()].code);
    }
    std::string app_name() override { return "Quorvane"; }
    std::optional<std::string> environment(const char*) override { return std::nullopt; }

   private:
    std::atomic<std::size_t> calls_{0};
  };
  CyclingInputs inputs;
  Translator translator(inputs);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto text = translator.translate("desk_tip");
        if (text != "Your desktop can be accessed with this ID and password." &&
            text !=
                "Mit dieser ID und diesem Passwort kann auf Ihren Desktop zugegriffen "
                "werden.") {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

class ProcessInputsTest : public vqz_common::config::testing::ConfigFixture {};

TEST_F(ProcessInputsTest, ReadsTheLangOptionOfTheStore) {
  ProcessTranslationInputs inputs;
  Translator translator(inputs);
  vqz_common::config::set_local_option("lang", "de");
  EXPECT_EQ(inputs.lang_option(), "de");
  EXPECT_EQ(translator.translate("Start service"), "Vermittlungsdienst starten");
  vqz_common::config::set_local_option("lang", "en");
  EXPECT_EQ(translator.translate("Start service"), "Start service");
  EXPECT_EQ(inputs.environment("PELVANTOR_SURELY_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace libquorvane::ui_interface
