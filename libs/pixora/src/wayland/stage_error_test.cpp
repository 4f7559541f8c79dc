#include "libs/pixora/src/wayland/stage_error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pixora::wayland {
namespace {

TEST(StageErrorTest, DbusFailuresBecomeCategoryAndDetail) {
  struct Case {
    const char* stage;
    DBusFailure failure;
    const char* text;
  };
  const std::string bad_utf8 = "org.x\xff";
  const Case cases[] = {
      {"select-devices",
       {"org.freedesktop.DBus.Error.UnknownMethod", "No such method \"SelectDevices\""},
       "wl-stage:select-devices:unsupported:org.freedesktop.DBus.Error.UnknownMethod: No such "
       "method \"SelectDevices\""},
      {"create-session",
       {"org.freedesktop.DBus.Error.UnknownInterface", ""},
       "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownInterface"},
      {"start",
       {"org.freedesktop.DBus.Error.NoReply", ""},
       "wl-stage:start:dbus:"
       "org.freedesktop.DBus.Error.NoReply"},
      {"start", {std::nullopt, "Timeout was reached"}, "wl-stage:start:dbus:Timeout was reached"},
      {"session-bus", {}, "wl-stage:session-bus:dbus:"},
      // A name that is not UTF-8 counts as absent: the message alone, category "dbus".
      {"start", {bad_utf8, "boom"}, "wl-stage:start:dbus:boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal_stage_error(c.stage, c.failure).message(), c.text) << c.text;
  }
}

TEST(StageErrorTest, ResponseCodesAndWrapping) {
  const auto declined = response_code_category(1);
  EXPECT_EQ(stage_error_text("create-session", declined.category, declined.detail),
            "wl-stage:create-session:declined:");
  const auto ended = response_code_category(2);
  EXPECT_EQ(ended.category, "ended");
  const auto other = response_code_category(7);
  EXPECT_EQ(stage_error_text("start", other.category, other.detail),
            "wl-stage:start:portal-error:7");
  EXPECT_EQ(response_code_category(4294967295u).detail, "4294967295");

  EXPECT_EQ(wrap_step_failure("wl-stage:start:no-source:", "open-pipewire-remote"),
            "wl-stage:start:no-source:");
  EXPECT_EQ(wrap_step_failure("Failed to lock session.", "create-session"),
            "wl-stage:create-session:internal:Failed to lock session.");
  EXPECT_TRUE(is_stage_error_text("wl-stage:"));
  EXPECT_FALSE(is_stage_error_text("wl-stage"));
}

TEST(StageErrorTest, DetailIsCleanedCutAndTrimmed) {
  // Control characters (C0, DEL and C1) turn into blanks, braces vanish, then trimming.
  EXPECT_EQ(clean_stage_detail("\t{a}\x01"
                               "b\x7f"
                               "c\u0085d\u009f "),
            "a b c d");
  // 300 characters: the first 200 kept (counted after braces were dropped), then trimmed.
  std::string long_text = "{}" + std::string(199, 'x') + "  " + std::string(99, 'y');
  EXPECT_EQ(clean_stage_detail(long_text), std::string(199, 'x'));
  // Characters, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  EXPECT_EQ(clean_stage_detail(wide), expected);
  // Bytes that are not UTF-8 never leave invalid text behind.
  EXPECT_EQ(clean_stage_detail("a\xff\xfe"
                               "b"),
            "a\ufffd\ufffdb");
  // Unicode white space at the ends is trimmed too.
  EXPECT_EQ(clean_stage_detail("\u3000 x \u00a0"), "x");
  EXPECT_EQ(stage_error_text("gst-plugin", "unavailable", " pipewiresrc\n"),
            "wl-stage:gst-plugin:unavailable:pipewiresrc");
}

TEST(StageErrorTest, FirstErrorSlotKeepsTheFirstAcrossThreads) {
  FirstErrorSlot slot;
  EXPECT_FALSE(slot.get());
  slot.record("first");
  slot.record("second");
  EXPECT_EQ(slot.get(), "first");

  FirstErrorSlot shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) shared.record("t" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  const auto kept = shared.get();
  ASSERT_TRUE(kept);
  // Whoever came first stays, and no later record replaced it.
  shared.record("late");
  EXPECT_EQ(shared.get(), kept);
}

}  // namespace
}  // namespace pixora::wayland
