// ctest-label: integration
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/desktop_ports.h"
#include "src/clipboard/clipboard_test_support.h"
#include "src/clipboard/system_clipboard.h"
#include "tests/support/wait_until.h"

namespace libquorvane::client::interfaces {
namespace {

std::shared_ptr<Clipboard> desktop_clipboard(clipboard::SystemClipboard& system) {
  return std::make_shared<DesktopClipboard>(system.access(), system.listener(), system.writer());
}

using clipboard::testing::run_shell;

// The controlling side's clipboard on a real X display: a local copy is reported, a peer's
// clipboard is written with the marker and read back only with our own content, another
// program's copy is read.
TEST(DesktopClipboardTest, ChangesWritesAndReadsOnXvfb) {
  if (!clipboard::testing::xclip_installed()) GTEST_SKIP() << "xclip is not installed";
  auto xvfb = clipboard::testing::XvfbClipboard::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  clipboard::SystemClipboard system;
  auto clipboard = desktop_clipboard(system);
  boost::asio::io_context io;
  auto changes = vqz_common::runtime::make_unbounded_channel<ClipboardChange>(io.get_executor());
  ASSERT_TRUE(clipboard->subscribe("client-clipboard", changes.sender));
  auto ready = boost::asio::co_spawn(io, clipboard->wait_listener_ready(std::chrono::seconds(5)),
                                     boost::asio::use_future);
  io.run();
  ASSERT_TRUE(ready.get());

  run_shell("printf 'local copy' | xclip -selection clipboard -i -loops 2 >/dev/null 2>&1 &");
  // The change comes once xclip has started and owns the selection: seconds on a loaded machine.
  auto change = test_support::take_within([&] { return changes.receiver.try_receive(); },
                                          std::chrono::seconds(30));
  ASSERT_TRUE(change);
  EXPECT_GE(change->generation, 2u);
  auto read = clipboard->read_local(false);
  ASSERT_TRUE(read && read->has_multi_clipboards());

  vqz::Clipboard text;
  text.content = base::proto::Bytes(std::string_view("from the peer"));
  clipboard->write_local({text});
  std::string seen;
  for (int i = 0; i < 200 && seen != "from the peer"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = run_shell("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
  }
  EXPECT_EQ(seen, "from the peer");
  // Our own content: not read back as a change, but read for a session's initial sync.
  EXPECT_EQ(clipboard->read_local(false), std::nullopt);
  auto own = clipboard->read_local(true);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->has_multi_clipboards());
  ASSERT_FALSE(own->multi_clipboards().clipboards.empty());
  EXPECT_EQ(own->multi_clipboards().clipboards.front().content,
            base::proto::Bytes(std::string_view("from the peer")));
  clipboard->unsubscribe("client-clipboard");
}

}  // namespace
}  // namespace libquorvane::client::interfaces
