#include "src/ui/remote/page_callbacks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/ui/fake_engine.h"
#include "src/ui/remote/fake_page_handles.h"

namespace libquorvane::ui::remote {
namespace {

using nlohmann::json;
using vqz_common::log::LogCapture;

using testing::page_calls;
using testing::root_element;
using testing::video_destination;

struct Page {
  RecordingEngine& engine = RecordingEngine::reset();
  std::vector<std::string> prompts;
  SessionPage page{engine.api(), [](std::string_view) { return std::string(); },
                   [this](std::string_view error) {
                     prompts.emplace_back(error);
                     return error == "Wrong Password";
                   }};
  Page() { page.attach(root_element()); }
};

// Each push as the session loop makes it, and what the page function receives.
TEST(PageCallbacksTest, PushesReachThePageAsEngineValues) {
  Page p;
  struct Case {
    std::string name;
    json args;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"setConnectionType", json::array({true, false, "Relay"}),
       "setConnectionType [true,false,\"Relay\"] bbt"},
      {"setPermission", json::array({"keyboard", false}), "setPermission [\"keyboard\",false] tb"},
      {"updatePrivacyMode", json::array(), "updatePrivacyMode [] "},
      {"closeSuccess", json(), "closeSuccess [] "},
      {"cancel_msgbox", json::array({"wait-uac"}), "cancel_msgbox [\"wait-uac\"] t"},
      {"updatePi",
       json::array({json{{"username", "u"}, {"displays", json::array({json{{"x", -1920}}})}}}),
       "updatePi [{\"displays\":[{\"x\":-1920}],\"username\":\"u\"}] m"},
      {"updateQualityStatus", json::array({"1.00kB/s", "30", nullptr, "VP9", nullptr, nullptr}),
       "updateQualityStatus [\"1.00kB/s\",\"30\",null,\"VP9\",null,null] ttntnn"},
      {"updateBlockInputState", json::array({true}), "updateBlockInputState [true] b"},
      {"setCursorData", json::array({"7", 1, 2, 3, 4, json::binary({0x89, 'P', 'N', 'G'})}),
       "setCursorData [\"7\",1,2,3,4,{\"\\u0000b\":\"iVBORw==\"}] tiiiiy"},
      {"jobProgress", json::array({5, 0, 12.5, 4096.0}), "jobProgress [5,0,12.5,4096] iiff"},
      {"addJob", json::array({1, "/a", "/b", 3, true, false, true}),
       "addJob [1,\"/a\",\"/b\",3,true,false,true] ittibbb"},
      // The engine's integer has 32 bits: what does not fit goes as a float, not wrapped.
      {"setCursorPosition", json::array({2147483647, -2147483648LL}),
       "setCursorPosition [2147483647,-2147483648] ii"},
      {"jobDone", json::array({2147483648LL, 4294967296ULL}), "jobDone [2147483648,4294967296] ff"},
      // Texts are data whatever they hold: quotes and script never leave their string.
      {"newMessage", json::array({"\"); alert(1); (\""}),
       "newMessage [\"\\\"); alert(1); (\\\"\"] t"},
      // Bytes that are not UTF-8, in texts, map keys and the function name.
      {"newMessage",
       json::array({"a\xff\xfe"
                    "b"}),
       "newMessage [\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\"] t"},
      {"updateFolderFiles", json::array({json{{"n\xc3", "\xe2\x82"}}}),
       "updateFolderFiles [{\"n\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}] m"},
      {"bad\xff", json::array({1}), "bad\xEF\xBF\xBD [1] i"},
      {"screenshot", json::array({"\xf0\x9f\x98\x80"}), "screenshot [\"\xf0\x9f\x98\x80\"] t"},
  };
  for (const auto& c : cases) p.page.call(c.name, c.args);
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.call);
  EXPECT_EQ(page_calls(p.engine), want);
}

TEST(PageCallbacksTest, DisplayCallbackFixesTheScaleAndRestartsTheVideo) {
  Page p;
  LogCapture::get().clear();
  p.page.call("setDisplay", json::array({0, 0, 1920, 1080, false, 0}));
  p.page.set_video(video_destination());
  p.page.call("setDisplay", json::array({-1280, 0, 1280, 720, true, -2.0}));
  p.page.call("setDisplay", json::array({0, 0, 800, 600, false, 1.5}));
  p.page.set_video(nullptr);
  p.page.call("setDisplay", json::array({0, 0, 640, 480, false, 2.0}));

  std::vector<std::string> want = {"element_call setDisplay [0,0,1920,1080,false,1] iiiibf",
                                   "element_call setDisplay [-1280,0,1280,720,true,1] iiiibf",
                                   "video_start 1280x720",
                                   "element_call setDisplay [0,0,800,600,false,1.5] iiiibf",
                                   "video_start 800x600",
                                   "element_call setDisplay [0,0,640,480,false,2] iiiibf"};
  EXPECT_EQ(p.engine.calls(), want);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "[video] reinitialized: true"), 2u);
}

// The peer states its displays' geometry: a display larger than any picture the decoder hands
// out reaches the page, but the video is not started at that size (the engine would hold three
// full-size buffers for pictures that never come).
TEST(PageCallbacksTest, DisplayLargerThanAnyPictureLeavesTheVideoAsItWas) {
  Page p;
  p.page.set_video(video_destination());
  LogCapture::get().clear();
  p.page.call("setDisplay", json::array({0, 0, 8192, 8192, false, 1.0}));
  p.page.call("setDisplay", json::array({0, 0, 16384, 16384, false, 1.0}));
  p.page.call("setDisplay", json::array({0, 0, 8193, 600, false, 1.0}));
  p.page.call("setDisplay", json::array({0, 0, 800, 8193, false, 1.0}));

  std::vector<std::string> want = {"element_call setDisplay [0,0,8192,8192,false,1] iiiibf",
                                   "video_start 8192x8192",
                                   "element_call setDisplay [0,0,16384,16384,false,1] iiiibf",
                                   "element_call setDisplay [0,0,8193,600,false,1] iiiibf",
                                   "element_call setDisplay [0,0,800,8193,false,1] iiiibf"};
  EXPECT_EQ(p.engine.calls(), want);
  auto logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "[video] reinitialized: false"), 3u);
}

TEST(PageCallbacksTest, DetachedPageDropsPushesAndFailuresOnlyLog) {
  Page p;
  p.page.detach();
  p.page.call("newMessage", json::array({"lost"}));
  p.page.msgbox("error", "Connection Error", "lost too", "");
  EXPECT_TRUE(page_calls(p.engine).empty());

  p.page.attach(root_element());
  p.engine.call_error = "ReferenceError: Can't find variable: newMessage";
  LogCapture::get().clear();
  p.page.call("newMessage", json::array({"kept"}));
  EXPECT_EQ(page_calls(p.engine), std::vector<std::string>{"newMessage [\"kept\"] t"});
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                              "debug ReferenceError: Can't find variable: newMessage"),
            1u);
}

// Boxes go through the retry classification; the login record's marks decide the reset case.
TEST(PageCallbacksTest, MessageBoxesCarryTheRetryDecision) {
  Page p;
  p.page.msgbox("error", "Connection Error", "Connection reset by peer", "");
  p.page.msgbox("error", "Connection Error", "Remote desktop is offline", "");
  p.page.msgbox("input-password", "Password Required", "", "");
  p.page.msgbox("error", "Connection Error", "failed: os error 104", "");
  auto lc = std::make_shared<client::LoginConfigCell>();
  lc->write([](client::SessionLoginConfig& c) {
    c.direct = true;
    c.received = false;
  });
  p.page.set_login_config(lc);
  p.page.msgbox("error", "Connection Error", "failed: os error 104", "");
  p.page.msgbox("error", "Login Error", "t\xff", "https://x");

  const std::vector<std::string> want = {
      "msgbox_retry [\"error\",\"Connection Error\",\"Connection reset by peer\",\"\",true] ttttb",
      "msgbox_retry [\"error\",\"Connection Error\",\"Remote desktop is offline\",\"\",false] "
      "ttttb",
      "msgbox_retry [\"input-password\",\"Password Required\",\"\",\"\",false] ttttb",
      "msgbox_retry [\"error\",\"Connection Error\",\"failed: os error 104\",\"\",false] ttttb",
      "msgbox_retry [\"error\",\"Connection Error\",\"failed: os error 104\",\"\",true] ttttb",
      "msgbox_retry [\"error\",\"Login Error\",\"t\xEF\xBF\xBD\",\"https://x\",false] ttttb"};
  EXPECT_EQ(page_calls(p.engine), want);
}

TEST(PageCallbacksTest, LoginPromptGoesToTheSessionsPrompt) {
  Page p;
  EXPECT_TRUE(p.page.login_prompt("Wrong Password"));
  EXPECT_FALSE(p.page.login_prompt("Wayland login screen is not supported"));
  EXPECT_EQ(p.prompts,
            (std::vector<std::string>{"Wrong Password", "Wayland login screen is not supported"}));

  RecordingEngine& engine = RecordingEngine::reset();
  SessionPage bare(engine.api(), {}, {});
  bare.attach(root_element());
  // Without a prompt of its own the page shows the session's usual prompt boxes.
  EXPECT_FALSE(bare.login_prompt("Not Allowed"));
  EXPECT_TRUE(bare.login_prompt("Wrong Password"));
  EXPECT_EQ(page_calls(engine),
            (std::vector<std::string>{
                "msgbox_retry [\"error\",\"Login Error\",\"Not Allowed\",\"\",false] ttttb",
                "msgbox_retry [\"re-input-password\",\"Wrong Password\",\"Do you want to enter "
                "again?\",\"\",false] ttttb"}));
}

// The session loop, video handler threads and the GTK thread push at once: every push arrives and
// each thread's pushes keep their order. A page detached and attached meanwhile loses only pushes.
TEST(PageCallbacksTest, ManyThreadsKeepTheirOwnOrder) {
  Page p;
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < kCalls; ++i)
        p.page.call("jobProgress", json::array({t, i, 1.5, json{{"k", std::string(i % 7, 'x')}}}));
    });
  }
  for (int i = 0; i < 50; ++i) p.page.set_video(i % 2 ? video_destination() : nullptr);
  for (auto& th : threads) th.join();

  std::map<int, int> next;
  for (const auto& line : page_calls(p.engine)) {
    const auto args =
        json::parse(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ')));
    const int t = args[0].get<int>();
    EXPECT_EQ(args[1].get<int>(), next[t]) << line;
    next[t] = args[1].get<int>() + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kCalls);
}

}  // namespace
}  // namespace libquorvane::ui::remote
