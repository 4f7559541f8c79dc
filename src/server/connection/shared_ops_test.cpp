#include "src/server/connection/shared_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::connection {
namespace {

using vqz_common::log::LogCapture;

// A service that records its subscriptions and options.
class RecordingService final : public service::Service {
 public:
  explicit RecordingService(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void subscribe(service::ServiceSubscriber subscriber) override {
    calls.push_back("+" + std::to_string(subscriber.id));
    ids[subscriber.id] = true;
  }
  void unsubscribe(service::ConnectionId id) override {
    calls.push_back("-" + std::to_string(id));
    ids.erase(id);
  }
  bool is_subscribed(service::ConnectionId id) const override { return ids.contains(id); }
  void join() override {}
  std::optional<std::string> get_option(const std::string& key) const override {
    auto found = options.find(key);
    return found == options.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::string> set_option(const std::string& key, const std::string& value) override {
    auto previous = get_option(key);
    options[key] = value;
    return previous;
  }
  bool is_ready() const override { return true; }

  std::vector<std::string> calls;
  std::map<service::ConnectionId, bool> ids;
  std::map<std::string, std::string> options;

 private:
  std::string name_;
};

struct Services {
  ServiceMap map;
  explicit Services(std::initializer_list<const char*> names) {
    for (const char* name : names) map[name] = std::make_shared<RecordingService>(name);
  }
  RecordingService& at(const char* name) { return static_cast<RecordingService&>(*map.at(name)); }
  // The services whose option "refresh" is "1".
  std::vector<std::string> refreshed() {
    std::vector<std::string> out;
    for (auto& [name, service] : map)
      if (service->get_option("refresh") == "1") out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(MultiClipboardTest, VersionAndPlatformTable) {
  struct Case {
    const char* version;
    const char* platform;
    bool several;
  };
  const Case cases[] = {
      {"1.2.9", "Windows", false}, {"1.3.0", "Linux", true},   {"1.3.2", "Android", false},
      {"1.3.3", "Android", true},  {"1.4.0", "iOS", false},    {"1.4.0", "", false},
      {"1.3", "Mac OS", true},     {"1.10.0", "Linux", true},  {"", "Linux", false},
      {"1.4", "Android", true},    {"1.3.0-9", "Linux", true}, {"1.3.0", "android", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_support_multi_clipboard(c.version, c.platform), c.several)
        << c.version << " on \"" << c.platform << '"';
}

vqz::Clipboard clip(vqz::ClipboardFormat format, const char* content) {
  vqz::Clipboard clipboard;
  clipboard.format = format;
  clipboard.content = base::proto::Bytes(std::string(content));
  clipboard.compress = true;
  clipboard.width = 3;
  clipboard.height = 4;
  clipboard.special_name = "special";
  return clipboard;
}

TEST(MultiClipboardTest, OldPeerGetsTheFirstTextEntryWhole) {
  vqz::MultiClipboards several;
  several.clipboards = {clip(vqz::ClipboardFormat::ImagePng, "png"),
                        clip(vqz::ClipboardFormat::Text, "first"),
                        clip(vqz::ClipboardFormat::Text, "second")};
  auto message = single_clipboard_fallback("1.2.9", "Windows", several);
  ASSERT_TRUE(message);
  ASSERT_TRUE(message->has_clipboard());
  EXPECT_EQ(message->clipboard(), several.clipboards[1]);
  // A peer that takes several gets nothing here; an image alone gives nothing.
  EXPECT_FALSE(single_clipboard_fallback("1.3.0", "Linux", several));
  vqz::MultiClipboards image;
  image.clipboards = {clip(vqz::ClipboardFormat::ImagePng, "png")};
  EXPECT_FALSE(single_clipboard_fallback("1.2.9", "Windows", image));
  EXPECT_FALSE(single_clipboard_fallback("1.2.9", "Windows", vqz::MultiClipboards{}));
}

TEST(SubscribeServiceTest, ChangesOnlyWhatDiffers) {
  Services services{"audio", "clipboard"};
  service::ServiceSubscriber subscriber{7, nullptr, nullptr};
  EXPECT_FALSE(server_subscribe_service(services.map, "audio", subscriber, false));
  EXPECT_TRUE(server_subscribe_service(services.map, "audio", subscriber, true));
  EXPECT_FALSE(server_subscribe_service(services.map, "audio", subscriber, true));
  EXPECT_FALSE(server_subscribe_service(services.map, "unknown", subscriber, true));
  EXPECT_FALSE(server_subscribe_service(services.map, "audio ", subscriber, true));
  EXPECT_TRUE(server_subscribe_service(services.map, "audio", subscriber, false));
  EXPECT_EQ(services.at("audio").calls, (std::vector<std::string>{"+7", "-7"}));
  EXPECT_TRUE(services.at("clipboard").calls.empty());
}

TEST(PrivacyOffNoticeTest, ResultTable) {
  LogCapture::get().clear();
  struct Case {
    PrivacyOffResult result;
    vqz::BackNotification_PrivacyModeState state;
    const char* details;
  };
  const Case cases[] = {
      {base::Result<void>{}, vqz::BackNotification_PrivacyModeState::PrvOffSucceeded, ""},
      {base::Result<void>(std::unexpected(base::Error("the screen is gone"))),
       vqz::BackNotification_PrivacyModeState::PrvOffFailed, "the screen is gone"},
      {std::nullopt, vqz::BackNotification_PrivacyModeState::PrvOffFailed, "Not supported"},
  };
  for (const Case& c : cases) {
    const vqz::Message message = privacy_off_notice(c.result, "privacy_mode_impl_x11");
    ASSERT_TRUE(message.has_misc());
    ASSERT_TRUE(message.misc().has_back_notification());
    const auto& back = message.misc().back_notification();
    EXPECT_EQ(back.privacy_mode_state(), c.state);
    EXPECT_EQ(back.details, c.details);
    EXPECT_EQ(back.impl_key, "privacy_mode_impl_x11");
  }
  const auto lines = LogCapture::get().take_with_levels();
  EXPECT_EQ(LogCapture::count(lines, "Failed to turn off privacy mode the screen is gone"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "Failed to turn off privacy mode"), 1u);
}

TEST(FollowCursorTest, DisplaySearch) {
  // Two displays side by side; the second scaled by 2 (its 960 x 540 points cover 1920 x 1080
  // pixels).
  const std::vector<interfaces::DisplayRect> displays = {{0, 0, 1920, 1080, 1.0},
                                                         {1920, 0, 1920, 1080, 2.0}};
  struct Case {
    bool multi;
    std::int32_t current, x, y;
    std::optional<std::int32_t> target;
  };
  const Case cases[] = {
      {false, 0, 100, 100, std::nullopt},  // on the current display
      {false, 0, 2000, 100, 1},            // on display 1 while 0 is current
      {false, 1, 2000, 100, std::nullopt},
      {false, 1, 5, 5, 0},
      {false, 0, 1920 + 959, 539, 1},  // the last point of the scaled display
      {false, 0, 1920 + 960, 100, std::nullopt},
      {false, 0, 100, 1080, std::nullopt},  // below every display
      {false, 0, -1, 0, std::nullopt},
      {false, 0, INT32_MIN, INT32_MIN, std::nullopt},
      {false, 0, INT32_MAX, 0, std::nullopt},
      {true, 0, 2000, 100, std::nullopt},  // several displays watched: never follow
  };
  for (const Case& c : cases)
    EXPECT_EQ(follow_cursor_display_target(c.multi, displays, c.current, c.x, c.y), c.target)
        << c.x << "," << c.y << " current " << c.current;
  EXPECT_EQ(follow_cursor_display_target(false, {}, 0, 0, 0), std::nullopt);
  // Overlapping displays: the first in list order wins.
  EXPECT_EQ(
      follow_cursor_display_target(false, {{0, 0, 10, 10, 1.0}, {0, 0, 10, 10, 1.0}}, 1, 5, 5), 0);
}

TEST(RefreshVideoTest, TouchesOnlyTheChosenVideoServices) {
  Services services{"monitor0", "monitor1", "camera0", "camera1", "audio", "mouse_cursor"};
  refresh_video_services(services.map, ScreenKind::kDisplay, 0);
  EXPECT_EQ(services.refreshed(), (std::vector<std::string>{"monitor0"}));

  Services cameras{"monitor0", "camera0", "audio"};
  refresh_video_services(cameras.map, ScreenKind::kCamera, 0);
  EXPECT_EQ(cameras.refreshed(), (std::vector<std::string>{"camera0"}));

  Services all{"monitor0", "monitor1", "camera0", "audio", "clipboard"};
  refresh_video_services(all.map, std::nullopt, 0);
  EXPECT_EQ(all.refreshed(), (std::vector<std::string>{"camera0", "monitor0", "monitor1"}));
  EXPECT_TRUE(all.at("audio").options.empty());

  Services missing{"monitor0"};
  refresh_video_services(missing.map, ScreenKind::kDisplay, 3);
  EXPECT_TRUE(missing.refreshed().empty());
}

TEST(TransferLogTest, CompactOrderedRecord) {
  EXPECT_EQ(transfer_log_json(7, 3, "/tmp/a", false),
            R"({"id":7,"connId":3,"path":"/tmp/a","dir":false})");
  EXPECT_EQ(transfer_log_json(-1, 2147483647, "C:\\x \"y\"\n", true),
            R"({"id":-1,"connId":2147483647,"path":"C:\\x \"y\"\n","dir":true})");
  // A path that is not UTF-8 still gives a record.
  EXPECT_EQ(transfer_log_json(1, 1, "/tmp/\xff", false),
            "{\"id\":1,\"connId\":1,\"path\":\"/tmp/\xef\xbf\xbd\",\"dir\":false}");
}

}  // namespace
}  // namespace libquorvane::server::connection
