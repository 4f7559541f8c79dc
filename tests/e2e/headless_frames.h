#pragma once

// The headless client's session with the per-user server on Xvfb, where an X client drew the
// pattern: the client saves the frames it decoded, and they are compared with the drawing (the
// top left corner, which a painter may keep changing, left out). The targets that include it link
// xcb and libpng.

#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_file.h"
#include "tests/e2e/drawn_pattern.h"
#include "tests/e2e/headless_session.h"

namespace headless_e2e {

using drawn_pattern::draw;
using drawn_pattern::luma_psnr;
using drawn_pattern::pattern_rgb;

// The headless client keeps the configuration library's default application name, which names
// its folder and files under the HOME it is given.
inline constexpr std::string_view kHeadlessAppName = "Quorvane";

// The square in the top left corner that a painter keeps changing.
inline constexpr std::size_t kCorner = 64;

inline void fill_corner(const std::string& display, std::uint32_t rgb) {
  constexpr auto side = static_cast<std::uint16_t>(kCorner);
  drawn_pattern::fill_rects(display, rgb, {{0, 0, side, side}});
}

inline std::optional<std::vector<std::uint8_t>> read_png_rgb(const fs::path& path, std::size_t& w,
                                                             std::size_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
  w = image.width;
  h = image.height;
  return rgb;
}

// Keeps the corner square changing (so that frames keep coming) until it is dropped.
class CornerPainter {
 public:
  explicit CornerPainter(std::string display)
      : thread_([this, display = std::move(display)] {
          for (int i = 0; drawing_; ++i) {
            fill_corner(display, (i % 2) ? 0xffffff : 0x000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~CornerPainter() { stop(); }
  CornerPainter(const CornerPainter&) = delete;
  CornerPainter& operator=(const CornerPainter&) = delete;
  void stop() {
    drawing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> drawing_{true};
  std::thread thread_;
};

class HeadlessFramesTest : public HeadlessSessionTest {
 protected:
  // The server (with `options` in its configuration) registered, and the pattern drawn.
  void start(std::map<std::string, std::string> options = {}) {
    start_password_server({}, std::move(options));
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    draw(display_->display());
  }

  // The client with a HOME of its own (and no display: it never needs one), in `namespaces` when
  // given.
  std::unique_ptr<HeadlessProcess> client(
      std::string_view password, std::vector<std::string> more = {},
      const std::optional<test_support::NamespaceSetup>& namespaces = std::nullopt) {
    frames_ = home_->root() / "frames";
    auto env = client_env();
    write_client_options();
    auto args =
        client_args(password, {"--frames=" + frames_.string(), "--max-frames=3", "--seconds=60"});
    args.insert(args.end(), more.begin(), more.end());
    auto c = std::make_unique<HeadlessProcess>(args, env, home_->root() / "client-out.jsonl",
                                               home_->root() / "client-log.txt", namespaces);
    EXPECT_TRUE(c->started());
    return c;
  }

  std::string client_diagnostics(HeadlessProcess& c) const {
    return "client:\n" + c.text() + "\n" + diagnostics();
  }

  // The frames the client saved match the drawing.
  void expect_frames_match(HeadlessProcess& c) {
    std::vector<fs::path> saved;
    for (const json& j : c.lines())
      if (is_event(j, "frame") && j.contains("path"))
        saved.emplace_back(j["path"].get<std::string>());
    ASSERT_FALSE(saved.empty()) << client_diagnostics(c);
    for (const fs::path& path : saved) {
      std::size_t w = 0, h = 0;
      auto rgb = read_png_rgb(path, w, h);
      ASSERT_TRUE(rgb) << path;
      ASSERT_EQ(w, 1280u);
      ASSERT_EQ(h, 800u);
      auto reference = pattern_rgb(w, h);
      for (std::size_t y = 0; y < kCorner; ++y)
        std::copy_n(rgb->begin() + y * w * 3, kCorner * 3, reference.begin() + y * w * 3);
      const double psnr = luma_psnr(*rgb, reference);
      EXPECT_GE(psnr, 30.0) << path;
    }
  }

  // The client's options, written into its HOME's configuration when it starts: the second
  // file's and the local file's (which the switches read).
  void write_client_options() {
    const fs::path dir = fs::path(client_env().at("XDG_CONFIG_HOME")) /
                         vqz_common::config::config_folder_name(kHeadlessAppName);
    fs::create_directories(dir);
    for (const auto& [suffix, options] :
         {std::pair{"2", &client_options_}, std::pair{"_local", &client_local_options_}}) {
      if (options->empty()) continue;
      std::string text = "[options]\n";
      for (const auto& [key, value] : *options) text += key + " = '" + value + "'\n";
      ASSERT_TRUE(base::write_file_atomic(
          dir / vqz_common::config::config_file_name(kHeadlessAppName, suffix), text));
    }
  }

  fs::path frames_;
  std::map<std::string, std::string> client_options_;
  std::map<std::string, std::string> client_local_options_;
};

}  // namespace headless_e2e
