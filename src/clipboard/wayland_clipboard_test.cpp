// ctest-label: integration
#include "src/clipboard/wayland_clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "libs/vqz_common/compress/compress.h"
#include "src/clipboard/clipboard_test_support.h"
#include "src/clipboard/wayland_data_control.h"
#include "tests/support/process_counts.h"
#include "tests/support/sway_headless.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::clipboard {
namespace {

using namespace std::chrono_literals;
using Kind = ClipboardListenerEvent::Kind;
using vqz_common::runtime::Channel;
using vqz_common::runtime::make_unbounded_channel;

// Runs a shell command against the test's compositor and returns its standard output.
std::string run(const std::string& command) { return testing::run_shell(command); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string content_of(const vqz::Clipboard& clipboard) {
  std::string raw(reinterpret_cast<const char*>(clipboard.content.data()),
                  clipboard.content.size());
  if (!clipboard.compress) return raw;
  auto plain = vqz_common::compress::decompress(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  return std::string(plain.begin(), plain.end());
}

vqz::Clipboard message(vqz::ClipboardFormat format, std::string_view data) {
  vqz::Clipboard c;
  c.format = format;
  c.content = base::proto::Bytes(data);
  return c;
}

void use_compositor(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("DISPLAY");
}

class WaylandClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v wl-copy").empty()) GTEST_SKIP() << "wl-clipboard is not installed";
    auto started = test_support::SwayHeadless::start();
    if (!started && (started.error().kind() == base::ErrorKind::kNotFound ||
                     started.error().kind() == base::ErrorKind::kPermission)) {
      GTEST_SKIP() << started.error().message();
    }
    ASSERT_TRUE(started) << started.error().message();
    sway = std::move(*started);
    use_compositor(sway->client_env());
  }
  void TearDown() override {
    listener.reset();
    // wl-copy serves until its selection is replaced: leave none of them behind.
    if (sway) run("wl-copy --clear >/dev/null 2>&1");
  }

  Channel<ClipboardListenerEvent> subscribe(const std::string& name) {
    auto channel = make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
    EXPECT_TRUE(listener->subscribe(name, channel.sender));
    return channel;
  }
  // The next event within a generous bound.
  static std::optional<ClipboardListenerEvent> next(
      vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& rx) {
    return test_support::take_within([&] { return rx.try_receive(); }, 20s, 5ms);
  }
  std::optional<ClipboardContent> read_until(
      bool include_own, const std::function<bool(const ClipboardContent&)>& done) {
    std::optional<ClipboardContent> content;
    test_support::wait_until(
        [&] {
          content = access.get_clipboard_content(reader, include_own);
          return content && done(*content);
        },
        20s, 20ms);
    return content;
  }

  boost::asio::io_context io;
  std::unique_ptr<test_support::SwayHeadless> sway;
  test_support::TempDir files;
  std::unique_ptr<ClipboardListener> listener =
      std::make_unique<ClipboardListener>([] { return wayland_clipboard_watcher(nullptr); });
  ClipboardAccess access{wayland_clipboard_backend(), true};
  std::unique_ptr<ClipboardContext> reader;
};

TEST_F(WaylandClipboardTest, ReadyWithinFiveSecondsAndACopyByAnotherProgramReachesTheWatcher) {
  auto channel = subscribe("test");
  ASSERT_TRUE(listener->wait_listener_ready(5s));
  EXPECT_TRUE(listener->is_listener_ready());
  const auto count = listener->clipboard_change_count();

  run("printf 'gr\\303\\274\\303\\237e' | wl-copy >/dev/null 2>&1");
  auto event = next(channel.receiver);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kChanged);
  EXPECT_GT(listener->clipboard_change_count(), count);
  auto content = access.get_clipboard_content(reader, false);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->clipboards.clipboards.size(), 1u);
  EXPECT_EQ(content->clipboards.clipboards[0].format, vqz::ClipboardFormat::Text);
  EXPECT_EQ(content_of(content->clipboards.clipboards[0]), "grüße");

  // A second copy is a second change.
  run("printf 'again' | wl-copy >/dev/null 2>&1");
  event = next(channel.receiver);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kChanged);
  listener->unsubscribe("test");
  EXPECT_FALSE(listener->is_listener_ready());
}

TEST_F(WaylandClipboardTest, OurWriteIsReadableByOthersWithTheMarkerAndIsNotReadBack) {
  auto channel = subscribe("test");
  ASSERT_TRUE(listener->wait_listener_ready(5s));
  access.update_clipboard({message(vqz::ClipboardFormat::Text, "from the peer"),
                           message(vqz::ClipboardFormat::Html, "<b>peer</b>")},
                          false);
  EXPECT_EQ(run("wl-paste -n"), "from the peer");
  EXPECT_EQ(run("wl-paste -n -t text/html"), "<b>peer</b>");
  EXPECT_EQ(run("wl-paste -n -t dyn.com.quorvane.owner | od -An -tu1"), "   1\n");
  // PRIMARY is written only by typed text.
  EXPECT_NE(run("wl-paste -n --primary 2>/dev/null"), "from the peer");

  auto event = next(channel.receiver);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kChanged);
  EXPECT_FALSE(access.get_clipboard_content(reader, false));
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->clipboards.clipboards.size(), 2u);
  EXPECT_EQ(content_of(own->clipboards.clipboards[1]), "<b>peer</b>");

  ASSERT_TRUE(access.set_clipboard_content("typed"));
  EXPECT_EQ(run("wl-paste -n"), "typed");
  EXPECT_EQ(run("wl-paste -n --primary"), "typed");
  auto typed = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(access.is_recent_wayland_injection(typed->clipboards.clipboards.at(0)));
}

TEST_F(WaylandClipboardTest, TextAndPngPassByteIdenticalBothWaysLargeOnesToo) {
  // Binary bytes labelled as PNG: NULs, bytes that are not UTF-8, more than a pipe holds.
  std::mt19937 random(7);
  std::string png = "\x89PNG\r\n\x1a\n";
  while (png.size() < (3u << 20)) png.push_back(static_cast<char>(random()));
  std::string text;
  while (text.size() < (3u << 20)) text += "Zeile " + std::to_string(text.size()) + " äöü €\n";

  // Ours, read by another program.
  for (const auto& [format, type, data] :
       {std::tuple{vqz::ClipboardFormat::ImagePng, "image/png", png},
        std::tuple{vqz::ClipboardFormat::Text, "text/plain", text}}) {
    access.update_clipboard({message(format, data)}, true);
    run(std::string("wl-paste -n -t ") + type + " > " + (files.path() / "out").string());
    EXPECT_EQ(read_file(files.path() / "out"), data) << type;
  }

  // Another program's, read by us.
  write_file(files.path() / "in.png", png);
  run("wl-copy -t image/png < " + (files.path() / "in.png").string() + " >/dev/null 2>&1");
  auto content = read_until(false, [](const ClipboardContent& c) {
    return c.clipboards.clipboards.size() == 1 &&
           c.clipboards.clipboards[0].format == vqz::ClipboardFormat::ImagePng;
  });
  ASSERT_TRUE(content);
  EXPECT_FALSE(content->clipboards.clipboards[0].compress);
  EXPECT_EQ(content_of(content->clipboards.clipboards[0]), png);

  write_file(files.path() / "in.txt", text);
  run("wl-copy -t text/plain < " + (files.path() / "in.txt").string() + " >/dev/null 2>&1");
  content = read_until(false, [](const ClipboardContent& c) {
    return c.clipboards.clipboards.size() == 1 &&
           c.clipboards.clipboards[0].format == vqz::ClipboardFormat::Text;
  });
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->clipboards.clipboards[0].compress);
  EXPECT_EQ(content_of(content->clipboards.clipboards[0]), text);

  // A received RGBA picture is offered once, as PNG.
  vqz::Clipboard rgba =
      message(vqz::ClipboardFormat::ImageRgba, std::string("\xff\x00\x00\xff\x00\xff\x00\xff", 8));
  rgba.width = 2;
  rgba.height = 1;
  access.update_clipboard({rgba}, false);
  auto types = run("wl-paste --list-types");
  EXPECT_NE(types.find("image/png"), std::string::npos);
  EXPECT_EQ(types.find("image/png"), types.rfind("image/png"));
  EXPECT_EQ(run("wl-paste -t image/png | head -c 4 | tail -c 3"), "PNG");
}

TEST_F(WaylandClipboardTest, ContentBeyondTheReadLimitIsNotTaken) {
  const auto big = files.path() / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < kWaylandReadLimit / block.size(); ++i) out << block;
    out << 'y';
  }
  run("wl-copy -t text/plain < " + big.string() + " >/dev/null 2>&1");
  // The copy is there once another reader sees its first bytes.
  ASSERT_EQ(run("wl-paste -n | head -c 3"), "xxx");
  EXPECT_FALSE(access.get_clipboard_content(reader, true));
  run("printf small | wl-copy >/dev/null 2>&1");
  auto content = read_until(true, [](const ClipboardContent&) { return true; });
  ASSERT_TRUE(content);
  EXPECT_EQ(content_of(content->clipboards.clipboards.at(0)), "small");
}

TEST_F(WaylandClipboardTest, ReadersThatNeverReadHoldUpNeitherServingNorWriting) {
  std::string text(2u << 20, 'q');
  access.update_clipboard({message(vqz::ClipboardFormat::Text, text)}, false);
  ASSERT_EQ(run("wl-paste -n | wc -c"), std::to_string(text.size()) + "\n");

  // A program that asks for the content many times and reads none of it.
  auto stalled = DataControl::connect();
  ASSERT_TRUE(stalled) << stalled.error().message();
  ASSERT_TRUE((*stalled)->create_device());
  ASSERT_TRUE((*stalled)->sync(5s, false));
  std::vector<int> unread;
  for (std::size_t i = 0; i < DataControl::kTransferLimit + 8; ++i) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_TRUE((*stalled)->receive("text/plain", ends[1]));
    ::close(ends[1]);
    unread.push_back(ends[0]);
  }
  ASSERT_TRUE((*stalled)->sync(5s, false));

  EXPECT_EQ(run("wl-paste -n | wc -c"), std::to_string(text.size()) + "\n");
  access.update_clipboard({message(vqz::ClipboardFormat::Text, "newer")}, false);
  EXPECT_EQ(run("wl-paste -n"), "newer");
  // Readers that go away mid-transfer end it without harm to this process.
  for (int fd : unread) ::close(fd);
  access.update_clipboard({message(vqz::ClipboardFormat::Text, "newest")}, false);
  EXPECT_EQ(run("wl-paste -n"), "newest");
}

TEST_F(WaylandClipboardTest, TheCompositorGoingAwayFailsTheListenerAndANewSubscribeStartsAgain) {
  auto channel = subscribe("test");
  ASSERT_TRUE(listener->wait_listener_ready(5s));
  sway.reset();
  std::optional<ClipboardListenerEvent> event;
  do {
    event = next(channel.receiver);
  } while (event && event->kind == Kind::kChanged);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kFailed);
  EXPECT_TRUE(event->error.starts_with("Clipboard listener error: Failed to load clipboard: "))
      << event->error;
  for (int i = 0; i < 1000 && listener->is_listener_ready(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(listener->is_listener_ready());

  auto restarted = test_support::SwayHeadless::start();
  ASSERT_TRUE(restarted) << restarted.error().message();
  sway = std::move(*restarted);
  use_compositor(sway->client_env());
  auto second = subscribe("second");
  EXPECT_TRUE(listener->wait_listener_ready(5s));
}

TEST_F(WaylandClipboardTest, NoDescriptorOrThreadIsLeftBehind) {
  const std::size_t descriptors = test_support::open_descriptors();
  const std::size_t threads = test_support::thread_count();
  {
    ClipboardAccess own(wayland_clipboard_backend(), true);
    own.update_clipboard({message(vqz::ClipboardFormat::Text, std::string(1u << 20, 'd'))}, false);
    EXPECT_EQ(run("wl-paste -n | wc -c"), std::to_string(1u << 20) + "\n");
    std::unique_ptr<ClipboardContext> context;
    EXPECT_TRUE(own.get_clipboard_content(context, true));
    auto channel = subscribe("test");
    ASSERT_TRUE(listener->wait_listener_ready(5s));
    listener->unsubscribe("test");
    run("printf other | wl-copy >/dev/null 2>&1");
    EXPECT_TRUE(read_until(false, [](const ClipboardContent&) { return true; }));
    reader.reset();
  }
  EXPECT_EQ(test_support::open_descriptors(), descriptors);
  EXPECT_EQ(test_support::thread_count(), threads);
}

// A watcher that stands for the X11 one: it only notes that it ran.
struct FallbackWatcher : ClipboardWatcher {
  explicit FallbackWatcher(int& runs) : runs(runs) {}
  base::Result<void> run(ClipboardListenerHandler&, StopSignal&) override {
    ++runs;
    return base::make_error("fallback ran");
  }
  int& runs;
};

struct NoHandler : ClipboardListenerHandler {
  void on_change() override {}
  Decision on_error(const std::string&) override { return Decision::kStop; }
  void on_ready() override {}
};

struct FallbackBackend : ClipboardBackend {
  base::Result<std::unique_ptr<ClipboardContext>> open() override {
    ++opens;
    return base::make_error("fallback opened");
  }
  int opens = 0;
};

TEST(WaylandWithoutDataControlTest, TheWatcherSaysWhyAndBothLayersFallBack) {
  auto weston = test_support::WestonHeadless::start();
  if (!weston && (weston.error().kind() == base::ErrorKind::kNotFound ||
                  weston.error().kind() == base::ErrorKind::kPermission)) {
    GTEST_SKIP() << weston.error().message();
  }
  ASSERT_TRUE(weston) << weston.error().message();
  test_support::TempDir nowhere;
  struct Case {
    std::map<std::string, std::string> env;
    std::string said;
  };
  const Case cases[] = {
      {(*weston)->client_env(),
       "Failed to start wayland: Cannot get seat and data manager (neither ext_data_control_v1 "
       "nor zwlr_data_control_v1 available), fall back to x11\n"},
      {{{"XDG_RUNTIME_DIR", nowhere.path().string()}, {"WAYLAND_DISPLAY", "wayland-9"}},
       "Failed to start wayland: cannot connect to the Wayland compositor (No such file or "
       "directory), fall back to x11\n"},
  };
  for (const auto& c : cases) {
    use_compositor(c.env);
    int runs = 0;
    auto watcher =
        wayland_clipboard_watcher([&] { return std::make_unique<FallbackWatcher>(runs); });
    NoHandler handler;
    StopSignal stop;
    ::testing::internal::CaptureStdout();
    auto ran = watcher->run(handler, stop);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.said);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "fallback ran");
    EXPECT_EQ(runs, 1);

    auto fallback = std::make_shared<FallbackBackend>();
    EXPECT_FALSE(wayland_or_fallback_backend(fallback)->open());
    EXPECT_EQ(fallback->opens, 1);
  }
  use_compositor((*weston)->client_env());
  auto only_wayland = wayland_clipboard_backend()->open();
  ASSERT_FALSE(only_wayland);
  EXPECT_EQ(only_wayland.error().message(), kNoDataControl);
}

}  // namespace
}  // namespace libquorvane::clipboard
