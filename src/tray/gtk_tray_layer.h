#pragma once

// The tray layer over GTK 3 and the desktop's app-indicator library, which is loaded at run
// time (it is not on every desktop): the menu is a GTK menu, the icon an image file in a
// private folder handed to the indicator, the loop GTK's main loop on the calling thread.

#include <array>
#include <deque>
#include <filesystem>
#include <memory>
#include <string_view>

#include "src/tray/tray.h"

namespace libquorvane::tray {

// The library names tried, in order, for the indicator.
inline constexpr std::array<std::string_view, 4> kIndicatorLibraries = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
    "libappindicator3.so"};

class GtkTrayLayer final : public TrayLayer {
 public:
  GtkTrayLayer();
  ~GtkTrayLayer() override;
  GtkTrayLayer(const GtkTrayLayer&) = delete;
  GtkTrayLayer& operator=(const GtkTrayLayer&) = delete;

  std::string create_entry(std::string text) override;
  void append_entry(const std::string& id) override;
  base::Result<void> set_icon(const base::image::RgbaImage& icon) override;
  void open_loop() override;
  base::Result<void> create_tray_icon() override;
  std::optional<std::string> take_menu_event() override;
  bool take_icon_event() override;
  int run(const std::function<LoopAnswer(bool first)>& handler) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace libquorvane::tray
