#include "libs/vqz_common/config/peer_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/peer_config_defaults.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;
using log::LogCapture;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Reads a peer table from TOML text.
std::expected<PeerConfig, PeerConfigReadError> read_peer(std::string_view text) {
  auto table = parse_config_text(text);
  EXPECT_TRUE(table) << text;
  if (!table) return std::unexpected(PeerConfigReadError{"", "bad TOML"});
  return deserialize_peer_config(*table);
}

class PeerConfigTest : public testing::UserDefaultsFixture {
 protected:
  void user_defaults(std::string_view options) {
    write_defaults(fmt::format("[options]\n{}", options));
    reset_store_for_test(StoreReset::kUserDefaultStore);
  }
  fs::path peers() const { return config_dir() / "peers"; }
  std::string file_text(std::string_view id) const {
    auto text = base::read_file(peer_config_path(id));
    return text ? *text : std::string();
  }
  void write_peer(std::string_view id, std::string_view text) const {
    ASSERT_TRUE(base::write_file_atomic(peer_config_path(id), text));
  }
  // The record as the file holds it, secrets still sealed.
  PeerConfig stored(std::string_view id) const {
    auto table = parse_config_text(file_text(id));
    EXPECT_TRUE(table);
    auto record = deserialize_peer_config(*table);
    EXPECT_TRUE(record);
    return record ? *record : PeerConfig{};
  }
};

// ---- reading a peer table ----

TEST_F(PeerConfigTest, AnEmptyTableTakesEveryDefaultFromTheUserDefaults) {
  user_defaults(
      "view_style = 'adaptive'\nreverse_mouse_wheel = 'Y'\ntrackpad-speed = '500'\n"
      "edge-scroll-edge-thickness = '30'\ncustom_image_quality = '77.9'\n"
      "show_remote_cursor = 'Y'\nview_only = 'y'\nsync-init-clipboard = 'Y'\n");
  auto c = read_peer("");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->password.empty());
  EXPECT_EQ(c->size, WindowGeometry{});
  EXPECT_EQ(c->view_style, "adaptive");
  EXPECT_EQ(c->scroll_style, "scrollauto");
  EXPECT_EQ(c->image_quality, "balanced");
  EXPECT_EQ(c->reverse_mouse_wheel, "Y");
  EXPECT_EQ(c->displays_as_individual_windows, "");
  EXPECT_EQ(c->edge_scroll_edge_thickness, 30);
  EXPECT_EQ(c->trackpad_speed, 500);
  EXPECT_EQ(c->custom_image_quality, std::vector<int32_t>{77});
  EXPECT_TRUE(c->show_remote_cursor);
  EXPECT_FALSE(c->view_only);  // only "Y" is on
  EXPECT_TRUE(c->sync_init_clipboard);
  EXPECT_FALSE(c->privacy_mode);
  EXPECT_TRUE(c->enable_file_copy_paste);  // its user default is "Y" without a file
  EXPECT_TRUE(c->port_forwards.empty());
  EXPECT_EQ(c->direct_failures, 0);
  EXPECT_TRUE(c->options.empty());
  EXPECT_EQ(c->info, PeerInfoSerde{});
  EXPECT_EQ(c->transfer, TransferSerde{});
}

TEST_F(PeerConfigTest, ComputedDefaultsParseTheUserDefaults) {
  // The custom quality's user default is itself checked against 10..=4095 first.
  struct Case {
    const char* stored;
    std::vector<int32_t> quality;
  };
  const Case cases[] = {{"77.9", {77}}, {"4095", {4095}}, {"abc", {50}},
                        {"9", {50}},    {"10.5", {10}},   {"1e3", {1000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    user_defaults(fmt::format("custom_image_quality = '{}'\n", c.stored));
    EXPECT_EQ(default_custom_image_quality(), c.quality);
  }
}

TEST_F(PeerConfigTest, UnusableValuesFallBackFieldByField) {
  user_defaults("view_style = 'adaptive'\nedge-scroll-edge-thickness = '40'\n");
  struct Case {
    const char* text;
    std::function<void(const PeerConfig&)> check;
  };
  const Case cases[] = {
      {"view_style = ''", [](auto& c) { EXPECT_EQ(c.view_style, "adaptive"); }},
      {"view_style = 5", [](auto& c) { EXPECT_EQ(c.view_style, "adaptive"); }},
      {"view_style = 'sideways'", [](auto& c) { EXPECT_EQ(c.view_style, "sideways"); }},
      {"edge_scroll_edge_thickness = 20",
       [](auto& c) { EXPECT_EQ(c.edge_scroll_edge_thickness, 20); }},
      {"edge_scroll_edge_thickness = 150",
       [](auto& c) { EXPECT_EQ(c.edge_scroll_edge_thickness, 150); }},
      {"edge_scroll_edge_thickness = 19",
       [](auto& c) { EXPECT_EQ(c.edge_scroll_edge_thickness, 40); }},
      {"edge_scroll_edge_thickness = 151",
       [](auto& c) { EXPECT_EQ(c.edge_scroll_edge_thickness, 40); }},
      {"edge_scroll_edge_thickness = -5",
       [](auto& c) { EXPECT_EQ(c.edge_scroll_edge_thickness, 40); }},
      {"trackpad-speed = 10", [](auto& c) { EXPECT_EQ(c.trackpad_speed, 10); }},
      {"trackpad-speed = 1000", [](auto& c) { EXPECT_EQ(c.trackpad_speed, 1000); }},
      {"trackpad-speed = 9", [](auto& c) { EXPECT_EQ(c.trackpad_speed, 100); }},
      {"trackpad-speed = 1001", [](auto& c) { EXPECT_EQ(c.trackpad_speed, 100); }},
      {"custom_image_quality = [10]",
       [](auto& c) { EXPECT_EQ(c.custom_image_quality, std::vector<int32_t>{10}); }},
      {"custom_image_quality = [4095]",
       [](auto& c) { EXPECT_EQ(c.custom_image_quality, std::vector<int32_t>{4095}); }},
      {"custom_image_quality = []",
       [](auto& c) { EXPECT_EQ(c.custom_image_quality, std::vector<int32_t>{50}); }},
      {"custom_image_quality = [4096]",
       [](auto& c) { EXPECT_EQ(c.custom_image_quality, std::vector<int32_t>{50}); }},
      {"custom_image_quality = [9]",
       [](auto& c) { EXPECT_EQ(c.custom_image_quality, std::vector<int32_t>{50}); }},
      {"custom_image_quality = [50, 60]",
       [](auto& c) { EXPECT_EQ(c.custom_image_quality, std::vector<int32_t>{50}); }},
      {"size = [1, 2, 3]", [](auto& c) { EXPECT_EQ(c.size, WindowGeometry{}); }},
      {"size = [1, 2, 3, 4, 5]", [](auto& c) { EXPECT_EQ(c.size, WindowGeometry{}); }},
      {"size = [1, 2, 3, 4294967296]", [](auto& c) { EXPECT_EQ(c.size, WindowGeometry{}); }},
      {"size = [1, -2, 3, 4]",
       [](auto& c) {
         EXPECT_EQ(c.size, (WindowGeometry{1, -2, 3, 4}));
       }},
      {"size_pf = [1, 2, 3, 4]",
       [](auto& c) {
         EXPECT_EQ(c.size_pf, (WindowGeometry{1, 2, 3, 4}));
       }},
      {"password = [1, 300]", [](auto& c) { EXPECT_TRUE(c.password.empty()); }},
      {"password = 'secret'", [](auto& c) { EXPECT_TRUE(c.password.empty()); }},
      {"password = [0, 255]",
       [](auto& c) {
         EXPECT_EQ(c.password, (std::vector<uint8_t>{0, 255}));
       }},
      {"show_remote_cursor = 'true'", [](auto& c) { EXPECT_FALSE(c.show_remote_cursor); }},
      {"show_remote_cursor = 1", [](auto& c) { EXPECT_FALSE(c.show_remote_cursor); }},
      {"terminal-persistent = true", [](auto& c) { EXPECT_TRUE(c.terminal_persistent); }},
      {"enable-file-copy-paste = false", [](auto& c) { EXPECT_FALSE(c.enable_file_copy_paste); }},
      {"port_forwards = [[8080, 'h', 80], [1, 'x']]",
       [](auto& c) { EXPECT_TRUE(c.port_forwards.empty()); }},
      {"port_forwards = [[8080, 'h', 80]]",
       [](auto& c) {
         EXPECT_EQ(c.port_forwards, (std::vector<PortForwardRule>{{8080, "h", 80}}));
       }},
      {"direct_failures = -3", [](auto& c) { EXPECT_EQ(c.direct_failures, -3); }},
      {"direct_failures = '3'", [](auto& c) { EXPECT_EQ(c.direct_failures, 0); }},
      {"keyboard_mode = 1", [](auto& c) { EXPECT_EQ(c.keyboard_mode, ""); }},
      {"options = { a = 'x', b = 1 }", [](auto& c) { EXPECT_TRUE(c.options.empty()); }},
      {"[options]\na = 'x'\n[options.sub]\nb = 'y'",
       [](auto& c) { EXPECT_TRUE(c.options.empty()); }},
      {"options.a = 'x'\noptions.b = 'y'", [](auto& c) { EXPECT_EQ(c.options.size(), 2u); }},
      {"[ui_flutter]\nk = 'v'", [](auto& c) { EXPECT_EQ(c.ui_flutter.at("k"), "v"); }},
      {"[custom_resolutions]\n'0' = { w = 1 }",
       [](auto& c) { EXPECT_TRUE(c.custom_resolutions.empty()); }},
      {"[custom_resolutions]\n'0' = [1920, 1080]\n'1' = { w = 800, h = 600, x = 'ignored' }",
       [](auto& c) {
         EXPECT_EQ(c.custom_resolutions.at("0"), (Resolution{1920, 1080}));
         EXPECT_EQ(c.custom_resolutions.at("1"), (Resolution{800, 600}));
       }},
      {"[info]\nusername = 5\nhostname = 'h'",
       [](auto& c) {
         EXPECT_EQ(c.info, (PeerInfoSerde{"", "h", ""}));
       }},
      {"info = ['u', 'h']",
       [](auto& c) {
         EXPECT_EQ(c.info, (PeerInfoSerde{"u", "h", ""}));
       }},
      {"[transfer]\nwrite_jobs = ['a', 1]\nread_jobs = ['b']",
       [](auto& c) {
         EXPECT_EQ(c.transfer, (TransferSerde{{}, {"b"}}));
       }},
      {"trackpad_speed = 5\nterminal_persistent = true\nedge-scroll-edge-thickness = "
       "'x'\n[unknown]\na = 1",
       [](auto& c) {
         EXPECT_EQ(c.trackpad_speed, 100);
         EXPECT_FALSE(c.terminal_persistent);
         EXPECT_EQ(c.edge_scroll_edge_thickness, 40);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = read_peer(c.text);
    ASSERT_TRUE(record) << record.error().text();
    c.check(*record);
  }
}

TEST_F(PeerConfigTest, OnlyAFewFaultsFailTheWholeRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"edge_scroll_edge_thickness = 'x'", "edge_scroll_edge_thickness"},
      {"edge_scroll_edge_thickness = 20.0", "edge_scroll_edge_thickness"},
      {"edge_scroll_edge_thickness = 4294967296", "edge_scroll_edge_thickness"},
      {"trackpad-speed = true", "trackpad-speed"},
      {"custom_image_quality = 50", "custom_image_quality"},
      {"custom_image_quality = ['a']", "custom_image_quality"},
      {"custom_image_quality = [50.0]", "custom_image_quality"},
      {"info = 'x'", "info"},
      {"info = 5", "info"},
      {"info = ['a', 'b', 'c', 'd']", "info"},
      {"transfer = 'x'", "transfer"},
      {"transfer = [[], [], []]", "transfer"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    auto record = read_peer(text);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().key, key);
    EXPECT_NE(record.error().text().find(key), std::string::npos);
  }
}

PeerConfig full_record() {
  PeerConfig c;
  c.password = bytes("pw");
  c.size = {1, 2, 3, 4};
  c.size_ft = {-1, 0, 800, 600};
  c.size_pf = {5, 6, 7, 8};
  c.view_style = "adaptive";
  c.scroll_style = "scrollbar";
  c.edge_scroll_edge_thickness = 21;
  c.image_quality = "custom";
  c.custom_image_quality = {88};
  for (size_t i = 0; i < kPeerOptionFields.size(); ++i) c.*kPeerOptionFields[i].member = i % 2;
  c.port_forwards = {{8080, "host's \"name\"", 80}, {1, "", 2}};
  c.direct_failures = 7;
  c.keyboard_mode = "map";
  c.reverse_mouse_wheel = "Y";
  c.displays_as_individual_windows = "N";
  c.use_all_my_displays_for_the_remote_session = "Y";
  c.trackpad_speed = 999;
  c.custom_resolutions = {{"0", {1920, 1080}}, {"display \"2\"", {1, 2}}};
  c.options = {{"codec-preference", "vp9"}, {"line\nbreak", "tab\there"}};
  c.ui_flutter = {{"k", "v"}};
  c.info = {"user", "host", "Linux"};
  c.transfer = {{"job 1", "job '2'"}, {"read"}};
  return c;
}

TEST_F(PeerConfigTest, WrittenFormReadsBackAsTheSameRecord) {
  const PeerConfig c = full_record();
  const std::string text = serialize_peer_config(c);
  auto back = read_peer(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  // Declaration order, the password first as bytes, the option records as plain keys.
  std::vector<size_t> at;
  for (const char* key :
       {"password = [", "size = [", "view_style = ", "edge_scroll_edge_thickness = 21",
        "show_remote_cursor = false", "port_forwards = [", "direct_failures = 7",
        "keyboard_mode = ", "sync-init-clipboard = true", "trackpad-speed = 999",
        "[custom_resolutions]", "[options]", "[ui_flutter]", "[info]", "[transfer]"}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_TRUE(text.starts_with("password = [\n    112,\n    119,\n]\n")) << text;
}

TEST_F(PeerConfigTest, EmptyFieldsAreLeftOutOrWrittenEmpty) {
  PeerConfig c;
  c.custom_image_quality.clear();
  const std::string text = serialize_peer_config(c);
  for (const char* key :
       {"view_style", "scroll_style", "image_quality", "custom_image_quality", "keyboard_mode",
        "reverse_mouse_wheel", "displays_as_individual_windows",
        "use_all_my_displays_for_the_remote_session", "custom_resolutions", "[options]"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  for (const char* line :
       {"password = []\n", "port_forwards = []\n", "size_ft = [\n", "[ui_flutter]\n",
        "[info]\nusername = ''\n", "[transfer]\nwrite_jobs = []\nread_jobs = []\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(PeerConfigTest, TextsThatAreNotUtf8StillGiveAReadableFile) {
  PeerConfig c;
  c.info.hostname = "host\xff\xfe";
  c.options["key\xc3"] = "value\x80";
  c.transfer.write_jobs = {"\xed\xa0\x80"};
  auto back = read_peer(serialize_peer_config(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->info.hostname, "host\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back->options.size(), 1u);
  EXPECT_EQ(back->transfer.write_jobs.size(), 1u);
}

// ---- files ----

TEST_F(PeerConfigTest, FileNamesOfIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"123456789", "peers/123456789.toml"},
      {"abc", "peers/abc.toml"},
      {"a:b", "peers/base64_YTpi.toml"},
      {"10.0.0.2:21118", "peers/base64_MTAuMC4wLjI6MjExMTg=.toml"},
      {"192.168.1.5", "peers/192.168.1.5.toml"},
      {"abc.", "peers/abc..toml"},
      {".abc", "peers/.abc.toml"},
      {"", "peers.toml"},
      {".", "peers/base64_Lg==.toml"},
      {"..", "peers/base64_Li4=.toml"},
      {"...", "peers/....toml"},
      {std::string("a\0b", 3), "peers/base64_YQBi.toml"},
      {"a|b", "peers/base64_YXxi.toml"},
      // A "/" of the Base64 text stays a separator, a trailing one names its folder.
      {"\xff\xff\xff:", "peers/base64_////Og==.toml"},
      {"a:\xff", "peers/base64_YTr.toml"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(peer_config_path(id), config_dir() / expected);
  }
}

TEST_F(PeerConfigTest, StoredPeersListUnderTheirOwnIds) {
  PeerConfig c;
  c.info.platform = "Linux";
  const std::vector<std::string> ids = {
      "abc", "abc.", ".", "..", "a:b", "10.0.0.2:21118", "name with spaces", "\xc3\xa9t\xc3\xa9"};
  for (const auto& id : ids) store_peer_config(c, id);
  ASSERT_TRUE(base::write_file_atomic(peers() / "base64_.toml", "[info]\nplatform = 'x'\n"));
  ASSERT_TRUE(base::write_file_atomic(peers() / "base64_!!!.toml", "[info]\nplatform = 'x'\n"));
  auto remaining = list_peer_files_in_config_dir();
  std::set<std::string> files;
  for (const auto& f : remaining) files.insert(f.id);
  std::set<std::string> listed;
  while (auto peer = peer_list_next(remaining)) {
    listed.insert(peer->id);
    EXPECT_TRUE(peer->modified);
  }
  std::set<std::string> expected(ids.begin(), ids.end());
  expected.insert("base64_");  // seven characters are not decoded
  EXPECT_EQ(listed, expected);
  // base64_!!!.toml lists as the empty ID, whose own file is peers.toml: nothing to show.
  expected.insert("");
  EXPECT_EQ(files, expected);
}

TEST_F(PeerConfigTest, TheListingPassesOverPeersWithoutAPlatformAndKeepsTheirFiles) {
  PeerConfig known;
  known.info.platform = "Windows";
  store_peer_config(known, "1");
  store_peer_config(PeerConfig{}, "2");
  write_peer("3", "[info]\nplatform = ''\nhostname = 'h'\n");
  store_peer_config(known, "4");
  auto remaining = list_peer_files_in_config_dir();
  ASSERT_EQ(remaining.size(), 4u);
  std::set<std::string> listed;
  while (auto peer = peer_list_next(remaining)) listed.insert(peer->id);
  EXPECT_EQ(listed, (std::set<std::string>{"1", "4"}));
  EXPECT_TRUE(fs::exists(peer_config_path("2")));
  EXPECT_TRUE(fs::exists(peer_config_path("3")));
}

TEST_F(PeerConfigTest, PlainSecretsAreSealedOnTheirFirstLoad) {
  write_peer("p",
             "password = [115, 101, 99, 114, 101, 116]\n[options]\nos-password = 'os'\n"
             "rdp_password = ''\nplain = 'kept'\n");
  PeerConfig c = load_peer_config("p");
  EXPECT_EQ(c.password, bytes("secret"));
  EXPECT_EQ(c.options.at("os-password"), "os");
  EXPECT_EQ(c.options.at("rdp_password"), "");
  EXPECT_FALSE(c.options.contains("os-username"));
  PeerConfig on_disk = stored("p");
  const std::string pw(on_disk.password.begin(), on_disk.password.end());
  EXPECT_TRUE(looks_encrypted(pw)) << pw;
  EXPECT_TRUE(looks_encrypted(on_disk.options.at("os-password")));
  EXPECT_EQ(on_disk.options.at("rdp_password"), "");
  EXPECT_FALSE(on_disk.options.contains("os-username"));
  EXPECT_EQ(on_disk.options.at("plain"), "kept");
  EXPECT_EQ(file_text("p").find("secret"), std::string::npos);
  // Sealed secrets open again and are not rewritten.
  const auto stamp = file_stamp(peer_config_path("p"));
  EXPECT_EQ(load_peer_config("p"), c);
  EXPECT_EQ(file_stamp(peer_config_path("p")), stamp);
}

TEST_F(PeerConfigTest, SecretsThatDoNotOpenAreKeptAndOnlyShortOnesSealed) {
  // "00" + Base64 of 15 bytes does not look sealed: taken as plain and sealed.
  const std::string short_text = "00" + base64_encode(std::string(15, 'x'));
  // "00" + Base64 of 40 bytes looks sealed (another machine's key): kept as it is.
  const std::string foreign = "00" + base64_encode(std::string(40, 'x'));
  for (const auto& [value, restored] : {std::pair{short_text, true}, std::pair{foreign, false}}) {
    SCOPED_TRACE(value);
    std::string array;
    for (unsigned char ch : value) array += fmt::format("{},", ch);
    write_peer("q", fmt::format("password = [{}]\n[options]\nos-username = '{}'\n", array, value));
    const auto before = file_stamp(peer_config_path("q"));
    PeerConfig c = load_peer_config("q");
    EXPECT_EQ(c.password, bytes(value));
    EXPECT_EQ(c.options.at("os-username"), value);
    EXPECT_EQ(file_stamp(peer_config_path("q")) != before, restored);
    PeerConfig on_disk = stored("q");
    EXPECT_EQ(on_disk.password == bytes(value), !restored);
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Duplicate encryption!"), 0u);
}

TEST_F(PeerConfigTest, LongSecretsAreSealedWhole) {
  for (size_t length : {size_t{128}, size_t{129}, size_t{4096}}) {
    SCOPED_TRACE(length);
    PeerConfig c = full_record();
    c.password = std::vector<uint8_t>(length, 0xAB);
    c.options["rdp_password"] = std::string(length, 'r');
    store_peer_config(c, "long");
    PeerConfig on_disk = stored("long");
    EXPECT_TRUE(looks_encrypted(std::string(on_disk.password.begin(), on_disk.password.end())));
    EXPECT_TRUE(looks_encrypted(on_disk.options.at("rdp_password")));
    EXPECT_EQ(load_peer_config("long"), c);
  }
}

TEST_F(PeerConfigTest, OnlySecretOptionsThatArePresentAreSealed) {
  PeerConfig c;
  c.options["os-password"] = "p";
  c.options["other"] = "plain";
  store_peer_config(c, "o");
  PeerConfig on_disk = stored("o");
  EXPECT_TRUE(looks_encrypted(on_disk.options.at("os-password")));
  EXPECT_FALSE(on_disk.options.contains("rdp_password"));
  EXPECT_FALSE(on_disk.options.contains("os-username"));
  EXPECT_EQ(on_disk.options.at("other"), "plain");
  EXPECT_TRUE(on_disk.password.empty());
}

TEST_F(PeerConfigTest, AMissingFileGivesTheDefaultRecordSilently) {
  user_defaults("codec-preference = 'av1'\ncustom-fps = '60'\n");
  PeerConfig c = load_peer_config("nobody");
  EXPECT_EQ(c, default_peer_config());
  EXPECT_EQ(c.options.size(), 6u);
  EXPECT_EQ(c.options.at("codec-preference"), "av1");
  EXPECT_EQ(c.options.at("custom-fps"), "60");
  EXPECT_EQ(c.options.at("i444"), "");
  EXPECT_EQ(c.options.at("collapse_toolbar"), "");
  EXPECT_TRUE(LogCapture::get().take().empty());
  EXPECT_FALSE(fs::exists(peers()));
}

TEST_F(PeerConfigTest, ABadFileLogsOnceGivesTheDefaultsAndIsSetAside) {
  const std::pair<const char*, const char*> files[] = {
      {"password = [1, 2\n", "Bad TOML data"},
      {"a = 1\na = 2\n", "Bad TOML data"},
      {"[info]\nhostname = 'h\xff'\n", "Failed to read configuration file"},
      {"trackpad-speed = 'fast'\npassword = [1]\n", "for key `trackpad-speed`"},
  };
  for (const auto& [text, reason] : files) {
    SCOPED_TRACE(text);
    write_peer("bad", text);
    PeerConfig c = load_peer_config("bad");
    EXPECT_EQ(c, default_peer_config());
    EXPECT_EQ(c.options.size(), 6u);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(lines, "Failed to load peer config 'bad': "), 1u);
    EXPECT_EQ(LogCapture::count(lines, reason), 1u);
    // What it held survives the next store beside it, where the listing does not look.
    EXPECT_FALSE(fs::exists(peer_config_path("bad")));
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(peers())) {
      if (e.path().filename().string().starts_with("bad.toml.broken-")) {
        ++aside;
        EXPECT_EQ(base::read_file(e.path()).value_or(""), text);
        fs::remove(e.path());
      }
    }
    EXPECT_EQ(aside, 1u);
    EXPECT_TRUE(list_peer_files_in_config_dir().empty());
  }
}

TEST_F(PeerConfigTest, AFileThatCannotBeReadIsLeftWhereItIs) {
  fs::create_directories(peer_config_path("dir"));
  fs::create_directories(peers());
  ASSERT_EQ(::mkfifo(peer_config_path("fifo").c_str(), 0600), 0);
  for (const char* id : {"dir", "fifo"}) {
    SCOPED_TRACE(id);
    PeerConfig c = load_peer_config(id);  // a FIFO is never waited on
    EXPECT_EQ(c, default_peer_config());
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                                fmt::format("Failed to load peer config '{}': ", id)),
              1u);
  }
  EXPECT_TRUE(fs::is_directory(peer_config_path("dir")));
  EXPECT_TRUE(fs::is_fifo(peer_config_path("fifo")));
}

TEST_F(PeerConfigTest, WithoutAFreeDescriptorAGoodFileIsNeitherMovedNorReplaced) {
  PeerConfig c = full_record();
  store_peer_config(c, "kept");
  const std::string before = file_text("kept");
  // Every path runs once with descriptors to spare, so that what the sanitizers look up on a
  // first run is at hand in the child.
  ASSERT_EQ(load_peer_config("kept"), c);
  (void)default_peer_config();
  const int status = testing::run_in_child([&] {
    int probe = ::dup(0);
    if (probe < 0) return 2;
    ::close(probe);
    rlimit limit{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    // The load falls back to the defaults; the store that follows cannot write either.
    PeerConfig seen = load_peer_config("kept");
    if (!(seen == default_peer_config())) return 4;
    store_peer_config(seen, "kept");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file_text("kept"), before);
  EXPECT_EQ(load_peer_config("kept"), c);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(peers())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(PeerConfigTest, TheFileAndItsFoldersAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(config_dir());
    const mode_t old = ::umask(mask);
    PeerConfig c;
    c.password = bytes("pw");
    store_peer_config(c, "m");
    ::umask(old);
    for (const auto& [path, mode] :
         {std::pair{peer_config_path("m"), 0600u}, {peers(), 0700u}, {config_dir(), 0700u}}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
  }
}

TEST_F(PeerConfigTest, AFailedStoreIsLoggedAndChangesNothing) {
  fs::create_directories(config_dir());
  ASSERT_TRUE(base::write_file_atomic(peers(), "not a folder"));
  store_peer_config(full_record(), "x");
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed to store config: "), 1u);
  EXPECT_EQ(base::read_file(peers()).value_or(""), "not a folder");
  EXPECT_EQ(load_peer_config("x"), default_peer_config());
}

TEST_F(PeerConfigTest, ABase64NameWithASlashLiesOneFolderDeeper) {
  PeerConfig c = full_record();
  const std::string id = "\xff\xff\xff:";
  store_peer_config(c, id);
  EXPECT_EQ(peer_config_path(id).parent_path(), peers() / "base64_");
  EXPECT_EQ(load_peer_config(id), c);
}

TEST_F(PeerConfigTest, StoresAndLoadsOfOnePeerFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PeerConfig mine = full_record();
      mine.direct_failures = t;
      mine.password = bytes(fmt::format("password of {}", t));
      for (int i = 0; i < kRounds; ++i) {
        store_peer_config(mine, "shared");
        PeerConfig seen = load_peer_config("shared");
        PeerConfig expected = full_record();
        expected.direct_failures = seen.direct_failures;
        expected.password = bytes(fmt::format("password of {}", seen.direct_failures));
        if (seen != expected) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(LogCapture::get().take().empty());
  // No temporary file is left beside the record.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(peers())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vqz_common::config
