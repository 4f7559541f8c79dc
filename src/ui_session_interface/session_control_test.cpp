#include "src/ui_session_interface/session_control.h"

#include <gtest/gtest.h>

#include <boost/asio/system_executor.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/interfaces/fake_clipboard.h"

namespace libquorvane::ui_session_interface {
namespace {

using client::SessionData;
using client::SessionLoginConfig;

class SessionControlTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  Session make() {
    auto deps = std::make_shared<SessionDeps>();
    deps->clock = &clock_;
    deps->random = [] { return 7; };
    Session s = Session::create("", "123456789", "", {}, deps);
    auto channel =
        vqz_common::runtime::make_unbounded_channel<SessionData>(boost::asio::system_executor());
    s.core.sender->replace(std::move(channel.sender));
    rx_.emplace(std::move(channel.receiver));
    return s;
  }
  std::vector<SessionData> drain() {
    std::vector<SessionData> out;
    while (auto item = rx_->try_receive()) out.push_back(std::move(*item));
    return out;
  }
  vqz::Message one_message() {
    auto items = drain();
    EXPECT_EQ(items.size(), 1u);
    if (items.size() != 1 || !items[0].is<SessionData::Message>()) return {};
    return std::get<SessionData::Message>(items[0].item).message;
  }

  base::FakeClock clock_;
  std::optional<vqz_common::runtime::ChannelReceiver<SessionData>> rx_;
};

TEST_F(SessionControlTest, RestartCountsAsInProgressForUnder300Seconds) {
  Session s = make();
  EXPECT_FALSE(is_restarting_remote_device(s));
  clock_.advance(std::chrono::hours(1));
  restart_remote_device(s);
  EXPECT_TRUE(one_message().misc().restart_remote_device());
  clock_.advance(std::chrono::seconds(299));
  EXPECT_TRUE(is_restarting_remote_device(s));
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(is_restarting_remote_device(s));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(is_restarting_remote_device(s));
  // A clock that reads earlier than the request (set back) still counts as the restart.
  s.core.lc->write([](SessionLoginConfig& lc) { lc.restart_time_ms += 2 * 3600 * 1000; });
  EXPECT_TRUE(is_restarting_remote_device(s));
}

TEST_F(SessionControlTest, ScreenshotIsTakenOnceAndSavedToTheTextAfterZeroColon) {
  auto slot = std::make_shared<client::ScreenshotSlot>();
  auto clipboard = std::make_shared<client::interfaces::FakeClipboard>();
  ControlDeps deps{slot, clipboard, {}, {}};
  const auto dir = std::filesystem::path(::testing::TempDir()) / "screenshot_test";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "shot.png").string();
  std::filesystem::remove(file);
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2};

  EXPECT_EQ(handle_screenshot(deps, "0:" + file), "No cached screenshot");
  const struct {
    std::string action;
    std::string answer;  // "error" for any error text
    bool saved;
  } cases[] = {
      {"0:" + file, "", true},
      {"0", "", false},   // discarded
      {"0:", "", false},  // no path: discarded
      {"2", "", false},   // unknown: discarded
      {"0:" + file + "/no/such", "error", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    slot->store(png);
    const std::string answer = handle_screenshot(deps, c.action);
    if (c.answer == "error")
      EXPECT_FALSE(answer.empty()) << c.action;
    else
      EXPECT_EQ(answer, c.answer) << c.action;
    EXPECT_EQ(std::filesystem::exists(file), c.saved) << c.action;
    EXPECT_EQ(handle_screenshot(deps, c.action), "No cached screenshot") << c.action;
  }
  slot->store(png);
  EXPECT_EQ(handle_screenshot(deps, "1"), "");
  for (int i = 0; i < 2000 && clipboard->calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(clipboard->calls(), std::vector<std::string>{"write 1"});
  EXPECT_EQ(handle_screenshot(deps, "1"), "No cached screenshot");
}

TEST_F(SessionControlTest, SavedScreenshotHoldsTheBytes) {
  auto slot = std::make_shared<client::ScreenshotSlot>();
  ControlDeps deps{slot, nullptr, {}, {}};
  const auto file = std::filesystem::path(::testing::TempDir()) / "shot_bytes.png";
  std::vector<std::uint8_t> png(100'000);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7);
  slot->store(png);
  ASSERT_EQ(handle_screenshot(deps, "0:" + file.string()), "");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, png);
}

TEST_F(SessionControlTest, PrinterChoiceKeepsTheLastAndFetchesIntoTheTemporaryFolder) {
  Session s = make();
  ControlDeps deps;
  deps.temp_dir = "/var/tmp/x";
  on_printer_selected(s, deps, 5, "/remote/job.pdf", "first");
  on_printer_selected(s, deps, 5, "/remote/job.pdf", "second");
  {
    std::shared_lock lock(s.printer_jobs->mutex);
    EXPECT_EQ(s.printer_jobs->printers.at(5), "second");
  }
  auto items = drain();
  ASSERT_EQ(items.size(), 2u);
  const auto& send = std::get<SessionData::SendFiles>(items[1].item);
  EXPECT_EQ(send.path, "/remote/job.pdf");
  EXPECT_EQ(send.to, "/var/tmp/x/quorvane_printer_5");
  EXPECT_EQ(send.file_type, 1);
  EXPECT_EQ(send.id, 5);
  EXPECT_EQ(send.file_num, 0);
  EXPECT_FALSE(send.include_hidden);
  EXPECT_TRUE(send.is_remote);
}

TEST_F(SessionControlTest, AlternativeCodecsNeverOfferH264OrH265) {
  Session s = make();
  const struct {
    bool vp8, av1;
    std::vector<std::string> excluded;
    std::array<bool, 4> offered;
  } cases[] = {
      {false, false, {}, {false, false, false, false}},
      {true, true, {}, {true, true, false, false}},
      {true, true, {"vp8"}, {false, true, false, false}},
      {true, true, {"av1", "h264", "h265"}, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    s.core.lc->write([&](SessionLoginConfig& lc) {
      vqz::SupportedEncoding enc;
      enc.vp8 = c.vp8;
      enc.av1 = c.av1;
      enc.h264 = enc.h265 = true;
      lc.supported_encoding = enc;
      lc.codec_exclusions = c.excluded;
    });
    EXPECT_EQ(alternative_codecs(s), c.offered);
  }
}

TEST_F(SessionControlTest, MessagesForThePeer) {
  Session s = make();
  toggle_privacy_mode(s, "privacy_mode_impl_x", true);
  auto msg = one_message();
  EXPECT_EQ(msg.misc().toggle_privacy_mode().impl_key, "privacy_mode_impl_x");
  EXPECT_TRUE(msg.misc().toggle_privacy_mode().on);
  refresh_video(s);
  EXPECT_TRUE(one_message().misc().refresh_video());
  update_supported_decodings(s);
  EXPECT_TRUE(one_message().misc().option().supported_decoding.has_value());

  std::promise<void> endpoint_ran;
  ControlDeps deps;
  deps.voice_endpoint = [&] { endpoint_ran.set_value(); };
  request_voice_call(s, deps);
  EXPECT_EQ(endpoint_ran.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].is<SessionData::RequestVoiceCall>());
}

TEST(VersionCmp, DifferenceOfVersionNumbers) {
  EXPECT_EQ(version_cmp("1.2.4", "1.2.3"), 1);
  EXPECT_EQ(version_cmp("1.4.0", "1.5.0"), -1000);
  EXPECT_EQ(version_cmp("1.5.0-beta", "1.5.0"), 0);
  EXPECT_EQ(version_cmp("x", ""), 0);
  // Numbers far apart stay inside 32 bits.
  EXPECT_EQ(version_cmp("9999999.0.0", "0"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(version_cmp("0", "9999999.0.0"), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
