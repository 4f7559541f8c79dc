// ctest-label: integration
#include "src/clipboard/x11_clipboard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/xvfb.h"

namespace libquorvane::clipboard {
namespace {

// Runs a shell command on the test's display and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v xclip").empty()) GTEST_SKIP() << "xclip is not installed";
    auto started = test_support::Xvfb::start();
    ASSERT_TRUE(started) << started.error().message();
    xvfb = std::move(*started);
    for (const auto& [name, value] : xvfb->env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::unique_ptr<test_support::Xvfb> xvfb;
  ClipboardAccess access{x11_clipboard_backend(), false};
};

TEST_F(X11ClipboardTest, APeersWriteIsReadableByOthersWithTheMarkerAndIsNotReadBack) {
  vqz::Clipboard text;
  text.content = base::proto::Bytes(std::string_view("from the peer"));
  access.update_clipboard({text}, false);
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), "from the peer");
  EXPECT_EQ(run("xclip -selection clipboard -o -t dyn.com.quorvane.owner | od -An -tu1"), "   1\n");
  // PRIMARY is written only by typed text.
  EXPECT_NE(run("xclip -selection primary -o 2>/dev/null"), "from the peer");
  std::unique_ptr<ClipboardContext> reader;
  EXPECT_FALSE(access.get_clipboard_content(reader, false));
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->clipboards.clipboards.size(), 1u);

  ASSERT_TRUE(access.set_clipboard_content("typed"));
  EXPECT_EQ(run("xclip -selection primary -o"), "typed");
  EXPECT_EQ(run("xclip -selection clipboard -o"), "typed");
}

TEST_F(X11ClipboardTest, ACopyByAnotherProgramIsReadLargeOnesByIncr) {
  run("printf 'copied text' | xclip -selection clipboard -i -loops 1 >/dev/null 2>&1 &");
  std::unique_ptr<ClipboardContext> reader;
  std::optional<ClipboardContent> content;
  for (int i = 0; i < 100 && !content; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    content = access.get_clipboard_content(reader, false);
  }
  ASSERT_TRUE(content);
  auto& first = content->clipboards.clipboards.at(0);
  EXPECT_EQ(first.format, vqz::ClipboardFormat::Text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.content.data()), first.content.size()),
            "copied text");

  // 3 MiB through our own owner thread (INCR both ways), then read by xclip.
  std::string big(3 * 1024 * 1024, 'z');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  vqz::Clipboard message;
  message.content = base::proto::Bytes(std::string_view(big));
  access.update_clipboard({message}, true);
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), big);
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  auto raw = own->clipboards.clipboards.at(0);
  ASSERT_TRUE(raw.compress);
}

TEST_F(X11ClipboardTest, AnRgbaPictureIsOfferedOnceAsPng) {
  vqz::Clipboard rgba;
  rgba.format = vqz::ClipboardFormat::ImageRgba;
  rgba.width = 2;
  rgba.height = 1;
  rgba.content = base::proto::Bytes(std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255});
  access.update_clipboard({rgba}, false);
  auto targets = run("xclip -selection clipboard -o -t TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos);
  EXPECT_EQ(run("xclip -selection clipboard -o -t image/png | head -c 4 | tail -c 3"), "PNG");
  std::unique_ptr<ClipboardContext> reader;
  auto own = access.get_clipboard_content(reader, true);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->clipboards.clipboards.size(), 1u);
  EXPECT_EQ(own->clipboards.clipboards[0].format, vqz::ClipboardFormat::ImagePng);
  EXPECT_FALSE(own->clipboards.clipboards[0].compress);
}

}  // namespace
}  // namespace libquorvane::clipboard
