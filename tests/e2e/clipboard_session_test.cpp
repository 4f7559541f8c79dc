// The clipboard between two processes on two displays: the per-user server ("--server" on one
// Xvfb, beside a stand-in connection manager) and the headless client (tools/headless-client) on
// a second Xvfb of its own, meeting through the test ID server's relay. What xclip copies on one
// display arrives byte for byte on the other, text and a PNG picture, both ways; the side that
// received a copy holds it with the owner marker and sends nothing back, so the copying program
// keeps its selection.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/process.h"
#include "tests/e2e/input_session.h"
#include "tests/support/wait_until.h"

namespace {

using namespace input_e2e;

constexpr std::string_view kMarkerTarget = "dyn.com.quorvane.owner";

// A picture with no two neighbouring pixels alike, as PNG bytes.
std::string noise_png(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  std::uint32_t x = seed;
  for (auto& b : rgba) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// xclip on one display: copies serve in the foreground until another program takes the
// selection, reads give the bytes of one target.
class XclipOn {
 public:
  XclipOn(std::map<std::string, std::string> env, char marker)
      : marker(1, marker), env_(std::move(env)) {}

  // The owner marker's byte that this side's process writes with what it received.
  const std::string marker;

  // Starts an owner of the clipboard holding `bytes` as `target` (written to `file` first).
  test_support::ChildProcess copy(const fs::path& file, const std::string& bytes,
                                  const std::string& target) {
    EXPECT_TRUE(base::write_file_atomic(file, bytes));
    base::ProcessOptions options;
    options.env = env_;
    auto pid = base::spawn_process(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()}, options);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    return test_support::ChildProcess(pid ? *pid : -1);
  }

  // The clipboard's bytes as `target`, none when no program serves it.
  std::optional<std::string> read(std::string_view target) const {
    base::ProcessOptions options;
    options.env = env_;
    options.timeout = 10s;
    auto done = base::run_process(
        {"xclip", "-selection", "clipboard", "-o", "-t", std::string(target)}, options);
    if (!done || !done->success()) return std::nullopt;
    return done->out;
  }

  // Waits until the clipboard holds exactly `bytes` as `target`.
  bool wait_for(std::string_view target, const std::string& bytes,
                std::chrono::milliseconds limit = 60s) const {
    return test_support::wait_until([&] { return read(target) == bytes; }, limit, 100ms);
  }

 private:
  std::map<std::string, std::string> env_;
};

class ClipboardSessionTest : public HeadlessSessionTest {
 protected:
  void SetUp() override {
    RegisteredUserServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!base::find_executable("xclip")) GTEST_SKIP() << "xclip is not installed";
  }

  void TearDown() override {
    owners_.clear();
    client_.reset();
    client_display_.reset();
    RegisteredUserServerTest::TearDown();
  }

  void start() {
    start_password_server();
    if (HasFatalFailure()) return;
    auto display = test_support::Xvfb::start();
    ASSERT_TRUE(display) << display.error().message();
    client_display_ = std::move(*display);

    // The client's clipboard runs on a display of its own, named by its option.
    auto env = client_env();
    env["XAUTHORITY"] = client_display_->xauthority().string();
    auto args = client_args(kPassword, {"--seconds=600"});
    args.insert(args.begin(), "--clipboard-display=" + client_display_->display());
    client_ = std::make_unique<HeadlessProcess>(args, env, home_->root() / "client-out.jsonl",
                                                home_->root() / "client-log.txt");
    ASSERT_TRUE(client_->started());
    ASSERT_TRUE(client_->wait_line([](const json& j) { return is_event(j, "frame"); }, 60s))
        << client_diagnostics();
    server_side_.emplace(display_->env(), '\x01');
    client_side_.emplace(client_display_->env(), '\x02');
  }

  std::string client_diagnostics() {
    return "client:\n" + (client_ ? client_->text() : std::string()) + "\nclient log:\n" +
           read_text(home_->root() / "client-log.txt") + "\n" + diagnostics();
  }

  // Copies `bytes` as `target` on `from`, waits for them on `to`, then checks that the copy was
  // not sent back: the copying xclip still owns its clipboard, which carries no owner marker,
  // while the receiving side holds its marker.
  void copy_across(XclipOn& from, XclipOn& to, const std::string& target, const std::string& bytes,
                   const std::string& name) {
    SCOPED_TRACE(name);
    owners_.push_back(from.copy(home_->root() / (name + ".bin"), bytes, target));
    test_support::ChildProcess& owner = owners_.back();
    ASSERT_TRUE(owner.running());
    ASSERT_TRUE(to.wait_for(target, bytes)) << client_diagnostics();
    EXPECT_EQ(to.read(kMarkerTarget), to.marker);
    // A write sent back would take the selection from the copying xclip, which then ends.
    test_support::wait_until([&] { return !owner.running(); }, 2s, 50ms);
    EXPECT_TRUE(owner.running()) << "the copy came back\n" << client_diagnostics();
    EXPECT_EQ(from.read(target), bytes);
    EXPECT_NE(from.read(kMarkerTarget), from.marker);
  }

  std::unique_ptr<test_support::Xvfb> client_display_;
  std::unique_ptr<HeadlessProcess> client_;
  std::optional<XclipOn> server_side_, client_side_;
  std::vector<test_support::ChildProcess> owners_;
};

TEST_F(ClipboardSessionTest, TextAndAPictureCrossBothWaysByteForByteAndAreNotSentBack) {
  start();
  if (HasFatalFailure()) return;
  const std::string text_to_client = "Grüße vom Server – 日本語 🙂\r\nline two\ttab\n";
  const std::string text_to_server = "from the client: ÄÖÜ €\n" + std::string(5000, 'x');
  const std::string png_to_client = noise_png(97, 61, 1);
  const std::string png_to_server = noise_png(64, 130, 2);
  ASSERT_FALSE(png_to_client.empty());
  ASSERT_FALSE(png_to_server.empty());

  copy_across(*server_side_, *client_side_, "UTF8_STRING", text_to_client, "text-to-client");
  if (HasFatalFailure()) return;
  copy_across(*client_side_, *server_side_, "UTF8_STRING", text_to_server, "text-to-server");
  if (HasFatalFailure()) return;
  copy_across(*server_side_, *client_side_, "image/png", png_to_client, "png-to-client");
  if (HasFatalFailure()) return;
  copy_across(*client_side_, *server_side_, "image/png", png_to_server, "png-to-server");
}

}  // namespace
