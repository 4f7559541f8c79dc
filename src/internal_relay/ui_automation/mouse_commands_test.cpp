// ctest-label: integration
// window_mouse and window_screenshot through the road, the worker and the helper threads, on an
// X server of the test with a window manager of ours: what reaches the input path, what the
// capture is asked for and what the agent and the activity log get.
#include "src/internal_relay/ui_automation/mouse_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "libs/base/image/png.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/position_image_test_support.h"
#include "src/internal_relay/ui_automation/recording_activity_log_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/internal_relay/ui_automation/road_test_support.h"
#include "src/internal_relay/ui_automation/screenshot_command.h"
#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/xvfb_fixture.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using Json = nlohmann::json;
using server::interfaces::CaptureReply;
using server::interfaces::CaptureReplySender;
using server::interfaces::CaptureRequest;
using server::interfaces::DisplayRect;
using server::service::testing::RecordingSender;
using testing::FakeWindowManager;
using testing::position_png;
using testing::RecordingLog;
using testing::TestClient;

// What the fake video service does with a capture request.
enum class Capture { kFrame, kMessage, kVanish, kNotWatched };

class MouseCommandsTest : public test_support::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (HasFatalFailure()) return;
    client_.emplace();
    wm_.emplace(true);
    target_ = client_->create_window(100, 100, 400, 300);
    client_->set_u32(target_, "_NET_WM_PID", {1111});
    client_->set_bytes(target_, "_NET_WM_NAME", "Ziel", "UTF8_STRING");
    wm_->set_stacking({target_});
    client_->sync();

    context_.conn_id = 3;
    context_.outgoing = queue_;
    context_.activity_log = log_;
    context_.remote_control = true;
    context_.input_allowed = true;
    context_.displays = {DisplayRect{0, 0, 640, 480}, DisplayRect{640, 0, 640, 480}};
    context_.input_allowed_now = [this] {
      ++right_reads_;
      return right_reads_ <= rights_before_loss_;
    };
    context_.inject_mouse_event = [this](const vqz::MouseEvent& event) {
      std::lock_guard lock(mutex_);
      sent_.push_back(event);
    };
    context_.forward_capture_request = [this](std::size_t display, CaptureRequest request,
                                              CaptureReplySender reply) {
      {
        std::lock_guard lock(mutex_);
        captures_.push_back({display, request.id});
      }
      switch (capture_) {
        case Capture::kNotWatched:
          return false;
        case Capture::kVanish:
          reply.reset();
          return true;
        case Capture::kMessage:
          reply.send(CaptureReply{request.id, "busy", {}});
          return true;
        case Capture::kFrame:
          reply.send(CaptureReply{request.id, "", position_png(640, 480)});
          return true;
      }
      return false;
    };
    RoadOptions options;
    options.make_executor = [this] {
      auto executor = std::make_unique<AutomationExecutor>(AtspiBus{});
      executor->set_helper_starter([this](std::function<void()> work) {
        return helpers_start_ && shared_helper_starter()(std::move(work));
      });
      return executor;
    };
    road_.emplace(std::move(options));
  }

  // The answer to a request sent through the road (from the worker or a helper).
  Json run(const Json& command) {
    const auto response = testing::road_answer(*road_, context_, *queue_, ++next_id_, command);
    if (!response) return Json();
    EXPECT_EQ(response->id, next_id_);
    image_.assign(response->image.begin(), response->image.end());
    return Json::parse(response->payload);
  }
  Json mouse(Json fields) {
    fields["version"] = 1;
    fields["cmd"] = "window_mouse";
    fields["window"] = w();
    return run(fields);
  }
  Json screenshot() { return run({{"version", 1}, {"cmd", "window_screenshot"}, {"window", w()}}); }
  std::vector<vqz::MouseEvent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t activations() {
    std::size_t n = 0;
    for (const auto& m : wm_->messages()) n += m.type == "_NET_ACTIVE_WINDOW";
    return n;
  }
  std::string w() const { return "w" + std::to_string(target_); }

  std::optional<TestClient> client_;
  std::optional<FakeWindowManager> wm_;
  xcb_window_t target_ = 0;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  server::interfaces::AutomationContext context_;
  std::optional<AutomationRoad> road_;
  std::uint64_t next_id_ = 0;
  std::vector<std::uint8_t> image_;

  std::mutex mutex_;
  std::vector<vqz::MouseEvent> sent_;
  std::vector<std::pair<std::size_t, std::string>> captures_;
  std::atomic<int> right_reads_{0};
  std::atomic<int> rights_before_loss_{1'000'000};
  std::atomic<bool> helpers_start_{true};
  std::atomic<Capture> capture_{Capture::kFrame};
};

TEST_F(MouseCommandsTest, GesturesGoOutFromTheHelperInDesktopPointsWithTheirModifiers) {
  const Json click =
      mouse({{"action", "click"}, {"x", 10}, {"y", 20}, {"ctrl", true}, {"shift", true}});
  ASSERT_TRUE(click.value("ok", false)) << click.dump();
  EXPECT_EQ(click["result"], (Json{{"sent", true}, {"window", w()}}));
  auto events = sent();
  ASSERT_EQ(events.size(), 3u);
  const std::int32_t masks[] = {0, 9, 10};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].mask, masks[i]);
    EXPECT_EQ(events[i].x, 110);
    EXPECT_EQ(events[i].y, 120);
    EXPECT_EQ(events[i].modifiers,
              (std::vector<vqz::ControlKey>{vqz::ControlKey::Control, vqz::ControlKey::Shift}));
  }
  const auto entry = log_->last();
  EXPECT_EQ(entry.source, "Ziel");
  EXPECT_EQ(entry.action, "Klick bei 10, 20 im Fenster");
  EXPECT_FALSE(entry.running);
  EXPECT_EQ(entry.error, std::nullopt);

  const Json scroll = mouse({{"action", "scroll"}, {"x", 5}, {"y", 5}, {"vertical_steps", 3}});
  ASSERT_TRUE(scroll.value("ok", false)) << scroll.dump();
  events = sent();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].mask, 3);
  EXPECT_EQ(events[4].x, 0);
  EXPECT_EQ(events[4].y, -3);
  EXPECT_EQ(log_->last().action, "Scrollen bei 5, 5 im Fenster");

  // A drag of 100 ms: the move, the press, five moves and the release at the end.
  const Json drag = mouse({{"action", "drag"},
                           {"x", 0},
                           {"y", 0},
                           {"end_x", 50},
                           {"end_y", 100},
                           {"duration_ms", 100}});
  ASSERT_TRUE(drag.value("ok", false)) << drag.dump();
  events = sent();
  ASSERT_EQ(events.size(), 5u + 8u);
  EXPECT_EQ(events.back().mask, 10);
  EXPECT_EQ(events.back().x, 150);
  EXPECT_EQ(events.back().y, 200);
  EXPECT_EQ(log_->last().action, "Ziehen bei 0, 0 im Fenster");
  // The window was never covered: no activation.
  EXPECT_EQ(activations(), 0u);
}

// Many gestures at once, more than there are helpers: every request is answered exactly once,
// every entry ends, and each gesture's events stay together in their order.
TEST_F(MouseCommandsTest, ManyGesturesAtOnceAreEachAnsweredOnce) {
  constexpr std::uint64_t kRequests = 60;
  for (std::uint64_t id = 1; id <= kRequests; ++id) {
    vqz::UiAutomationRequest request;
    request.id = id;
    request.timeout_ms = 10'000;
    request.payload = Json{
        {"version", 1},
        {"cmd", "window_mouse"},
        {"window", w()},
        {"action", id % 2 ? "click" : "move"},
        {"x", static_cast<int>(id)},
        {"y", 7}}.dump();
    road_->handle_request(request, context_);
  }
  for (int i = 0; i < 6000 && queue_->messages().size() < kRequests; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto messages = queue_->messages();
  ASSERT_EQ(messages.size(), kRequests);
  std::set<std::uint64_t> answered;
  for (const auto& m : messages) {
    const auto& response = m->ui_automation_response();
    EXPECT_TRUE(answered.insert(response.id).second) << response.id;
    EXPECT_TRUE(Json::parse(response.payload).value("ok", false)) << response.payload;
  }
  EXPECT_EQ(answered.size(), kRequests);
  {
    std::lock_guard lock(log_->mutex);
    ASSERT_EQ(log_->entries.size(), kRequests);
    for (const auto& entry : log_->entries) EXPECT_FALSE(entry.running) << entry.action;
  }
  // 30 clicks of three events, 30 moves of one; a click's press and release follow its move.
  const auto events = sent();
  ASSERT_EQ(events.size(), 30u * 3 + 30u);
  std::map<std::int32_t, std::vector<std::int32_t>> masks_at;
  for (const auto& e : events) masks_at[e.x].push_back(e.mask);
  for (const auto& [x, masks] : masks_at) {
    const bool click = (x - 100) % 2 == 1;
    EXPECT_EQ(masks, click ? (std::vector<std::int32_t>{0, 9, 10}) : std::vector<std::int32_t>{0})
        << x;
  }
}

TEST_F(MouseCommandsTest, RefusalsBeforeTheHelperAndFromIt) {
  const std::size_t entries = log_->entries.size();
  client_->set_u32(target_, "_NET_WM_PID", {1111});
  // Outside the frame: the helper's text, on the entry too; nothing sent.
  const Json outside = mouse({{"action", "click"}, {"x", 400}, {"y", 0}});
  EXPECT_EQ(outside["code"], "failed");
  EXPECT_EQ(outside["error"],
            "Der Punkt 400, 0 liegt außerhalb des Fensters mit 400 mal 300 "
            "Bildpunkten.");
  EXPECT_EQ(log_->last().error, outside["error"].get<std::string>());

  // A helper that cannot start: "failed", and the entry ends with the same text.
  helpers_start_ = false;
  const Json unstarted = mouse({{"action", "move"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(unstarted["code"], "failed");
  EXPECT_EQ(unstarted["error"], std::string(kMouseNotStartedText));
  EXPECT_FALSE(log_->last().running);
  EXPECT_EQ(log_->last().error, std::string(kMouseNotStartedText));
  const Json no_shot = screenshot();
  EXPECT_EQ(no_shot["error"], std::string(kScreenshotNotStartedText));
  EXPECT_FALSE(log_->last().running);
  EXPECT_EQ(log_->last().error, std::string(kScreenshotNotStartedText));
  helpers_start_ = true;
  EXPECT_EQ(log_->entries.size(), entries + 3);

  // A gone window: "stale" from the worker, no entry.
  client_->destroy(target_);
  client_->sync();
  const Json gone = mouse({{"action", "click"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(gone["code"], "stale");
  EXPECT_EQ(gone["error"], window_gone_text(target_));
  // The shot raises the window first, and that finds it gone.
  const Json gone_shot = screenshot();
  EXPECT_EQ(gone_shot["code"], "failed");
  EXPECT_EQ(gone_shot["error"], window_gone_text(target_));
  EXPECT_EQ(log_->entries.size(), entries + 3);
  EXPECT_TRUE(sent().empty());
}

// The road let the command through with the right; it is gone when the job runs, or when the
// gesture is about to send its first event: "denied" and nothing sent either way.
TEST_F(MouseCommandsTest, RightsLostAtRunTimeAreDeniedWithNothingSent) {
  rights_before_loss_ = 0;
  const Json at_run = mouse({{"action", "click"}, {"x", 10}, {"y", 10}});
  EXPECT_EQ(at_run["code"], "denied");
  EXPECT_EQ(at_run["error"], std::string(kViewOnlyText));
  EXPECT_TRUE(log_->entries.empty());
  const Json action =
      run({{"version", 1}, {"cmd", "window_action"}, {"window", w()}, {"action", "close"}});
  EXPECT_EQ(action["code"], "denied");
  EXPECT_TRUE(wm_->messages().empty());
  EXPECT_TRUE(log_->entries.empty());

  right_reads_ = 0;
  rights_before_loss_ = 1;  // the worker's check passes, the helper's does not
  const Json at_gesture = mouse({{"action", "double_click"}, {"x", 10}, {"y", 10}});
  EXPECT_EQ(at_gesture["code"], "denied");
  EXPECT_EQ(at_gesture["error"], std::string(kViewOnlyText));
  ASSERT_EQ(log_->entries.size(), 1u);
  EXPECT_FALSE(log_->last().running);
  EXPECT_EQ(log_->last().error, std::string(kViewOnlyText));
  EXPECT_TRUE(sent().empty());
}

TEST_F(MouseCommandsTest, AWindowShotIsCutFromItsDisplaysFrame) {
  struct Case {
    const char* name;
    std::int16_t x;
    Json display;
    Json clipped;
    int width;
    int first_x;  // on the display
  } const cases[] = {
      {"inside display 0", 100, 0, nullptr, 400, 100},
      {"inside display 1", 700, 1, nullptr, 400, 60},
      // 140 columns on display 0, 260 on display 1.
      {"straddling", 500, 1, {{"left", 140}, {"top", 0}, {"right", 0}, {"bottom", 0}}, 260, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t at[] = {static_cast<std::uint32_t>(c.x), 100};
    xcb_configure_window(client_->raw(), target_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    client_->sync();
    const Json shot = screenshot();
    ASSERT_TRUE(shot.value("ok", false)) << shot.dump();
    const Json& r = shot["result"];
    EXPECT_EQ(r["window"], w());
    EXPECT_TRUE(r["element"].is_null());
    EXPECT_EQ(r["display"], c.display);
    EXPECT_EQ(r["clipped"], c.clipped);
    EXPECT_EQ(r["rect"], (Json{{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}));
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], 300);
    auto png = base::image::decode_png_rgba(image_);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width, static_cast<std::size_t>(c.width));
    // The top-left pixel of the piece is the display's pixel at the window's corner.
    EXPECT_EQ(png->pixels[0], c.first_x & 0xff);
    EXPECT_EQ(png->pixels[1], 100);
    const auto entry = log_->last();
    EXPECT_EQ(entry.action, "Fensteraufnahme");
    EXPECT_EQ(entry.source, "Ziel");
    EXPECT_FALSE(entry.running);
    EXPECT_EQ(entry.error, std::nullopt);
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(captures_.size(), 3u);
  EXPECT_EQ(captures_[0].first, 0u);
  EXPECT_EQ(captures_[1].first, 1u);
  EXPECT_EQ(captures_[0].second.rfind("uia-", 0), 0u);
}

TEST_F(MouseCommandsTest, ShotFailuresAndTheRaiseOnlyWithInputRights) {
  struct Case {
    Capture capture;
    const char* error;
  } const cases[] = {
      {Capture::kMessage, "Die Bildschirmaufnahme ist fehlgeschlagen: busy"},
      {Capture::kVanish, "Die Bildschirmaufnahme ist ausgeblieben."},
      {Capture::kNotWatched,
       "Der Bildschirm 0 wird in dieser Pelvantor nicht übertragen. Zeigen Sie ihn im "
       "Pelvantorfenster an oder verschieben Sie das Fenster auf einen übertragenen Bildschirm."},
  };
  for (const auto& c : cases) {
    capture_ = c.capture;
    const Json shot = screenshot();
    EXPECT_EQ(shot["code"], "failed");
    EXPECT_EQ(shot["error"], c.error);
    EXPECT_TRUE(image_.empty());
    EXPECT_EQ(log_->last().error, std::string(c.error));
  }
  // Each shot raised the window first: the agent may operate input.
  EXPECT_EQ(activations(), 3u);

  // Without input rights the window stays where it is in the stacking.
  capture_ = Capture::kFrame;
  context_.input_allowed = false;
  rights_before_loss_ = 0;
  ASSERT_TRUE(screenshot().value("ok", false));
  EXPECT_EQ(activations(), 3u);

  // Off every display (a minimised window's stale place): no capture asked for.
  const std::uint32_t away[] = {5000, 5000};
  xcb_configure_window(client_->raw(), target_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, away);
  client_->sync();
  const std::size_t asked = captures_.size();
  const Json minimised = screenshot();
  EXPECT_EQ(minimised["error"],
            "Das Fenster liegt auf keinem Bildschirm dieser Sitzung. Es ist vielleicht minimiert.");
  EXPECT_EQ(captures_.size(), asked);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
