#pragma once

// The session's pushes into its page. The session loop and its threads name a page function and
// hand JSON data; each push becomes one call of that function on the page's root element, with the
// data turned into engine values (never into script text). The engine queues the calls and runs
// them on the GTK thread in the order they were made, so a push may come from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/client/interfaces/session_ui.h"
#include "src/client/login_config.h"
#include "src/ui/engine/engine_api.h"
#include "src/ui/handler.h"
#include "src/ui_session_interface/message_box.h"
#include "src/ui_session_interface/session_runner.h"

namespace libquorvane::ui::remote {

// The engine value of JSON data: null, bool, text, array and map as such; an integer that fits
// 32 bits as int, any other number as float; binary data as bytes. Texts and map keys that are not
// UTF-8 carry U+FFFD over the bad bytes.
Value json_to_value(const qv_engine_api* api, const nlohmann::json& data);

// The session window as the session sees it (`SessionUi`, and the video its attempts draw on):
// one per session page.
class SessionPage final : public client::interfaces::SessionUi,
                          public ui_session_interface::SessionWindow {
 public:
  // `option` reads the layered configuration for the retry classification; `login_prompt` shows
  // the prompt that fits a login error (the controlling side's table) and answers whether the
  // session now waits for the user.
  SessionPage(const qv_engine_api* api, ui_session_interface::OptionReader option,
              std::function<bool(std::string_view error)> login_prompt);
  ~SessionPage() override;
  SessionPage(const SessionPage&) = delete;
  SessionPage& operator=(const SessionPage&) = delete;

  // The page's root element (a reference of our own is taken); pushes made while no element is
  // attached are dropped.
  void attach(qv_element* root);
  void detach();
  // The video destination the page bound (a reference of our own is taken), or none.
  void set_video(qv_video* video);
  // Hands one BGRA frame (rows `stride` bytes apart) to the bound video destination, restarting
  // it at the frame's size when that is not the size it streams; false without a destination or
  // when the engine refuses the frame. Any thread (the decoder's).
  bool render(const std::uint8_t* pixels, std::size_t stride, int width, int height);
  // A decoded image of the peer's display on the bound video: BGRA (libyuv's ARGB in memory)
  // only; an image of another layout, or one whose bytes do not cover its size, is dropped.
  void show_image(std::size_t display, const pixora::common::ImageRgb& image) override;
  // The session's login record, whose direct and received marks decide a box's retry.
  void set_login_config(client::SharedLoginConfig lc);

  // Calls the page function `name` with the elements of `args` (a JSON array; anything else is
  // one argument). "setDisplay" also restarts the bound video destination at the new size.
  void call(std::string_view name, const nlohmann::json& args) override;
  // A box through the retry classification: the page function "msgbox_retry".
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override;
  bool login_prompt(std::string_view error) override;

 private:
  void call_page(std::string_view name, const nlohmann::json& args);
  void display_changed(const nlohmann::json& args);

  const qv_engine_api* api_;
  ui_session_interface::OptionReader option_;
  std::function<bool(std::string_view)> login_prompt_;

  std::mutex element_mutex_;
  qv_element* element_ = nullptr;
  std::mutex video_mutex_;
  qv_video* video_ = nullptr;
  std::mutex lc_mutex_;
  client::SharedLoginConfig lc_ = std::make_shared<client::LoginConfigCell>();
};

}  // namespace libquorvane::ui::remote
