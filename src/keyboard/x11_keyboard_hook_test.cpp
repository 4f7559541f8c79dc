// ctest-label: unit
#include "src/keyboard/x11_keyboard_hook.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "libs/base/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace libquorvane::keyboard {
namespace {

using namespace keys;

class X11KeyboardHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = test_support::Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("XAUTHORITY", xvfb_->xauthority().c_str(), 1);
  }
  std::shared_ptr<X11KeyboardHook> hook() {
    auto hook = X11KeyboardHook::start([this](const HookEvent& e) -> std::optional<HookEvent> {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      return std::nullopt;
    });
    EXPECT_TRUE(hook) << hook.error().message();
    return hook ? *hook : nullptr;
  }
  // Presses and releases an X key code and waits for the hook's events.
  std::vector<HookEvent> tap(std::uint8_t keycode, std::size_t expected = 2) {
    EXPECT_TRUE(hook_simulate(keycode, true));
    EXPECT_TRUE(hook_simulate(keycode, false));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(expected ? 5 : 0) + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (expected != 0 && events_.size() >= expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  void layout(const char* name) {
    auto out = base::run_process({"setxkbmap", "-display", xvfb_->display(), "-layout", name});
    ASSERT_TRUE(out && out->success()) << name;
  }

  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::mutex mutex_;
  std::vector<HookEvent> events_;
};

TEST_F(X11KeyboardHookTest, GrabbedKeysTextAndDeadKeys) {
  auto h = hook();
  ASSERT_TRUE(h);
  h->send_grab_command(GrabCommand::Enable);
  h->sync();
  ASSERT_TRUE(h->grabbed());

  auto a = tap(KEY_A + 8);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].type, HookEventType::KeyPress);
  EXPECT_EQ(a[0].key, HookKey::named(KEY_A));
  EXPECT_EQ(a[0].position_code, 38u);
  EXPECT_EQ(a[0].platform_code, 0x61u);
  ASSERT_TRUE(a[0].text && a[0].text->text);
  EXPECT_EQ(*a[0].text->text, "a");
  EXPECT_EQ(a[1].type, HookEventType::KeyRelease);

  layout("de");
  auto z = tap(KEY_Y + 8);  // QWERTZ: the Y position types z
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(*z[0].text->text, "z");
  auto umlaut = tap(KEY_SEMICOLON + 8);
  ASSERT_EQ(umlaut.size(), 2u);
  EXPECT_EQ(*umlaut[0].text->text, "\xC3\xB6");  // ö
  EXPECT_EQ(umlaut[0].text->utf16, u"\u00F6");
  auto dead = tap(KEY_EQUAL + 8);  // dead acute
  ASSERT_GE(dead.size(), 1u);
  ASSERT_TRUE(dead[0].text);
  EXPECT_TRUE(dead[0].text->dead);
  layout("us");

  h->send_grab_command(GrabCommand::Disable);
  h->sync();
  EXPECT_FALSE(h->grabbed());
  EXPECT_TRUE(tap(KEY_A + 8, 0).empty());
}

// An input method may commit more text than a short lookup buffer holds; all of it arrives.
TEST_F(X11KeyboardHookTest, LongInputMethodTextArrivesWhole) {
  test_support::TempDir dir;
  const std::string text(150, 'x');
  {
    std::ofstream compose(dir.path() / "Compose");
    compose << "<dead_acute> <a> : \"" << text << "\"\n";
  }
  test_support::ScopedEnv env({{"XCOMPOSEFILE", (dir.path() / "Compose").string()}});
  layout("de");
  auto h = hook();
  ASSERT_TRUE(h);
  h->send_grab_command(GrabCommand::Enable);
  h->sync();
  ASSERT_TRUE(h->grabbed());
  auto dead = tap(KEY_EQUAL + 8);  // dead acute
  ASSERT_GE(dead.size(), 1u);
  // The input method takes the A press and then commits its text as an event of its own.
  auto a = tap(KEY_A + 8, 3);
  const auto committed = std::find_if(a.begin(), a.end(), [](const HookEvent& e) {
    return e.type == HookEventType::KeyPress && e.text && e.text->text && !e.text->dead;
  });
  ASSERT_NE(committed, a.end());
  EXPECT_EQ(*committed->text->text, text);
  EXPECT_EQ(committed->text->utf16.size(), text.size());
  layout("us");
}

TEST_F(X11KeyboardHookTest, TheGrabEndsWithTheHookAndWithTheSession) {
  {
    auto first = hook();
    first->send_grab_command(GrabCommand::Enable);
    first->sync();
    ASSERT_TRUE(first->grabbed());
    auto second = hook();
    second->send_grab_command(GrabCommand::Enable);
    second->sync();
    EXPECT_FALSE(second->grabbed());  // the keyboard is taken
  }
  // The first hook ended while grabbed: the keyboard is free again.
  auto again = hook();
  again->send_grab_command(GrabCommand::Enable);
  again->sync();
  EXPECT_TRUE(again->grabbed());
  again->send_grab_command(GrabCommand::Disable);
  again->sync();

  // Through the keyboard: a session's Run grabs, its end gives the grab back.
  struct Session final : KeyboardSession {
    std::string keyboard_mode() override { return "map"; }
    std::string peer_platform() override { return "Linux"; }
    void send_key_event(const vqz::KeyEvent& e) override {
      std::lock_guard lock(m);
      sent.push_back(e);
    }
    std::mutex m;
    std::vector<vqz::KeyEvent> sent;
  };
  again.reset();
  struct Forward final : GrabHook {
    void send_grab_command(GrabCommand c) override { inner->send_grab_command(c); }
    std::shared_ptr<X11KeyboardHook> inner;
  };
  auto forward = std::make_shared<Forward>();
  KeyboardDeps deps;
  deps.hook = forward;
  deps.key_state = [](keyvane::Key::Name) { return false; };
  Keyboard keyboard(std::move(deps));
  auto session = std::make_shared<Session>();
  auto real =
      X11KeyboardHook::start([&](const HookEvent& e) { return keyboard.grab_key_event(e); });
  ASSERT_TRUE(real);
  forward->inner = *real;
  {
    SessionKeyboardGuard guard(keyboard, session, 5);
    keyboard.set_current_session(session);
    keyboard.client_keyboard_grab(GrabRequest::Run, "map", GrabOwner::of_session(5));
    (*real)->sync();
    ASSERT_TRUE((*real)->grabbed());
    ASSERT_TRUE(hook_simulate(KEY_A + 8, true));
    ASSERT_TRUE(hook_simulate(KEY_A + 8, false));
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(session->m);
        if (session->sent.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(session->m);
    ASSERT_EQ(session->sent.size(), 2u);
    EXPECT_EQ(session->sent[0].chr(), 38u);
    EXPECT_TRUE(session->sent[0].down);
    EXPECT_FALSE(session->sent[1].down);
  }
  // The session ended right after its Run: the deferred release gives the keyboard back, on a
  // thread of its own a moment later.
  test_support::wait_until([&] { return !(*real)->grabbed(); }, std::chrono::seconds(30));
  (*real)->sync();
  EXPECT_FALSE((*real)->grabbed());
  EXPECT_EQ(keyboard.current_session(), nullptr);
  real->reset();
  // The deferred release's thread ends with its release of held keys (none are held here).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace libquorvane::keyboard
