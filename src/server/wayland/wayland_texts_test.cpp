#include "src/server/wayland/wayland_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::wayland {
namespace {

using vqz_common::log::LogCapture;

constexpr const char* kDeclined = "The screen sharing request was declined on the remote device";
constexpr const char* kUnsupported =
    "The desktop portal on the remote device cannot share or control the screen yet, the "
    "Pelvantor window there shows how to set it up";
constexpr const char* kPipeWire =
    "Screen sharing was approved on the remote device, but the PipeWire connection could not be "
    "opened";

TEST(WaylandTextsTest, UbuntuBefore21) {
  struct Case {
    OsNameAndVersion os;
    bool before;
  };
  const Case cases[] = {{{"Ubuntu", "20.04"}, true},  {{"Ubuntu", "2"}, true},
                        {{"Ubuntu", "21.04"}, false}, {{"Ubuntu", "9.1"}, false},
                        {{"Ubuntu", ""}, true},       {{"Debian GNU/Linux", "11"}, false},
                        {{"ubuntu", "20.04"}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_ubuntu_before_21(c.os), c.before) << c.os.name << " " << c.os.version;
  }
}

// Double, single or no quotes; a lone quote stays; other keys and an unreadable file give nothing.
TEST(WaylandTextsTest, OsReleaseNameAndVersion) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "wayland_texts_os_release";
  {
    std::ofstream file(path);
    file << "PRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\nNAME=\"Ubuntu\"\nVERSION=\"20.04\"\n"
            "VERSION_ID='20.04'\nID=ubuntu\n";
  }
  const OsNameAndVersion os = read_os_name_and_version(path.string());
  EXPECT_EQ(os.name, "Ubuntu");
  EXPECT_EQ(os.version, "20.04");
  {
    std::ofstream file(path);
    file << "NAME=Debian\nVERSION_ID=\"12\n";
  }
  const OsNameAndVersion plain = read_os_name_and_version(path.string());
  EXPECT_EQ(plain.name, "Debian");
  EXPECT_EQ(plain.version, "\"12");
  std::filesystem::remove(path);
  const OsNameAndVersion none = read_os_name_and_version(path.string());
  EXPECT_TRUE(none.name.empty());
  EXPECT_TRUE(none.version.empty());
}

TEST(WaylandTextsTest, PeerTexts) {
  struct Case {
    const char* stage_text;
    bool ubuntu_before_21;
    std::string expected;
  };
  const std::string key(kUbuntu2104Required);
  const Case cases[] = {
      {"start:declined:", false, kDeclined},
      {"start:declined:whatever: more", true, kDeclined},
      {"select-sources:ended:", true,
       "The screen sharing request ended without completing on the remote device"},
      {"start:no-source:", false,
       "Access was allowed on the remote device, but no screen was selected in the dialog there. "
       "On the next attempt, the screen has to be clicked in the dialog before allowing"},
      {"select-sources:no-response:", true,
       "The screen sharing request timed out on the remote device"},
      {"create-session:unsupported:org.freedesktop.DBus.Error.UnknownMethod: x", true, key},
      {"create-session:unsupported:org.freedesktop.DBus.Error.UnknownMethod: x", false,
       kUnsupported},
      {"gst-plugin:unavailable:videoconvert", true,
       "Quorvane could not load a GStreamer component needed for screen capture (videoconvert)"},
      {"gst-plugin:unavailable: pipewiresrc ", false,
       "The GStreamer plugin for PipeWire is missing on the remote device, the Pelvantor window "
       "there offers to install it"},
      {"gst-plugin:unavailable:pipewiresrc", true, key},
      {"open-pipewire-remote", false, kPipeWire},
      {"pipewire-stream:not-started:Element failed to change its state (node 42)", false,
       kPipeWire},
      {"streams:empty:", false,
       "Quorvane could not obtain a usable screen from the XDG Desktop Portal, the PipeWire "
       "library may be too old"},
      {"session-bus:dbus:", true, key},
      {"start:portal-error:7", false, std::string(kPortalUnavailable)},
      {"start:portal-error:7", true, key},
      {"", false, std::string(kPortalUnavailable)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wayland_error_peer_text(c.stage_text, c.ubuntu_before_21), c.expected)
        << c.stage_text;
  }
  // Every "{}" of the component template takes the detail, also one inside the detail itself.
  EXPECT_EQ(gst_component_text("{}"),
            "Quorvane could not load a GStreamer component needed for screen capture ({})");
}

TEST(WaylandTextsTest, HookMapsTexts) {
  base::FakeClock clock;
  OsNameAndVersion os{"Debian GNU/Linux", "12"};
  WaylandCaptureErrorHook hook([&] { return os; }, clock);
  struct Case {
    OsNameAndVersion os;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {{"Debian GNU/Linux", "12"}, "wl-stage:start:declined:", kDeclined},
      {{"Ubuntu", "20.04"}, "wl-stage:start:declined:", kDeclined},
      {{"Ubuntu", "20.04"},
       "wl-stage:create-session:unsupported:x",
       std::string(kUbuntu2104Required)},
      {{"Fedora", "39"},
       "Error calling org.freedesktop.portal.ScreenCast",
       std::string(kPortalUnavailable)},
      {{"Fedora", "39"}, "the D-BUS went away", std::string(kPortalUnavailable)},
      {{"Fedora", "39"}, "no DBus", std::string(kPortalUnavailable)},
      {{"Fedora", "39"}, "PipeWire stream broke", std::string(kHigherLinuxVersion)},
      {{"Fedora", "39"}, "Invalid data", "Invalid data"},
      {{"Ubuntu", "22.04"}, "PipeWire stream broke", "PipeWire stream broke"},
      {{"Ubuntu", "18.04"}, "PipeWire stream broke", std::string(kUbuntu2104Required)},
  };
  for (const auto& c : cases) {
    os = c.os;
    EXPECT_EQ(hook(c.text).message(), c.expected) << c.text << " on " << c.os.name;
  }
}

TEST(WaylandTextsTest, InstalledHookKeepsItsLogState) {
  LogCapture::get().clear();
  base::FakeClock clock;
  auto hook = wayland_capture_error_hook([] { return OsNameAndVersion{"Fedora", "39"}; }, clock);
  auto copy = hook;
  EXPECT_EQ(hook("wl-stage:start:declined:").message(), kDeclined);
  EXPECT_EQ(copy("wl-stage:start:declined:").message(), kDeclined);
  // Copies share one handshake log: the repeated failure is logged once.
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Wayland portal handshake failed"), 1u);
}

TEST(WaylandTextsTest, MissingReplyEndsOnlyTheAttempt) {
  LogCapture::get().clear();
  base::FakeClock clock;
  WaylandCaptureErrorHook hook([] { return OsNameAndVersion{"Debian GNU/Linux", "12"}; }, clock);
  // The process goes on: the hook returns, logging the failure.
  for (const char* text :
       {"Did not receive a reply. Possible causes include: ...", "Timeout was reached"}) {
    EXPECT_EQ(hook(text).message(), text);
  }
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "Fatal pipewire error, Did not receive a reply"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "Fatal pipewire error, Timeout was reached"), 1u);
}

TEST(WaylandTextsTest, HandshakeFailureLoggedOncePerTenMinutes) {
  LogCapture::get().clear();
  base::FakeClock clock;
  HandshakeFailureLog log(clock);
  const auto count = [] {
    return LogCapture::count(LogCapture::get().take(), "Wayland portal handshake failed: ");
  };
  log.log("wl-stage:start:declined:");
  EXPECT_EQ(count(), 1u);
  clock.advance(std::chrono::seconds(599));
  log.log("wl-stage:start:declined:");
  EXPECT_EQ(count(), 0u);
  log.log("wl-stage:start:ended:");
  EXPECT_EQ(count(), 1u);
  log.log("wl-stage:start:declined:");
  EXPECT_EQ(count(), 1u);
  clock.advance(std::chrono::seconds(600));
  log.log("wl-stage:start:declined:");
  EXPECT_EQ(count(), 1u);
}

TEST(WaylandTextsTest, CaptureFailuresLoggedEveryTenThousandUpToAMillion) {
  LogCapture::get().clear();
  CaptureFailureLog log;
  // Eight threads share the count; every 10,000th failure is logged, the first included.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log] {
      for (int i = 0; i < 130'000; ++i) log.log("broken");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.count(), 1'000'000u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed pixora broken"), 100u);
}

}  // namespace
}  // namespace libquorvane::server::wayland
