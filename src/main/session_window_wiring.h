#pragma once

// The session window of the program ("--connect", "--play", "--rdp", "--port-forward",
// "--file-transfer"): the engine loaded by its search, one window with the session page, the
// session object whose page is that window and whose attempts run the client's session loop on
// the process's client objects.
//
// Two pieces slot in through SessionWindowSeams: the page's handler (what the page's script
// calls) and the runner of each connection attempt. Until their full forms are wired, the least
// ones below serve: a handler with the methods the least page calls, and a runner that runs the
// client's session loop with the frames going to the page's video.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/client/io_loop.h"
#include "src/main/client_wiring.h"
#include "src/ui/engine/engine_api.h"
#include "src/ui/handler.h"
#include "src/ui/remote/page_callbacks.h"
#include "src/ui_session_interface/session.h"

namespace quorvane {

// What one session window is made of, once its page asks for its behaviour.
struct SessionWindow {
  const qv_engine_api* api = nullptr;
  libquorvane::ui_session_interface::Session session;
  std::shared_ptr<libquorvane::ui::remote::SessionPage> page;
};

// The frames of the session's displays on the page's video.
class PageImages final : public libquorvane::client::ImageSink {
 public:
  explicit PageImages(std::shared_ptr<libquorvane::ui::remote::SessionPage> page)
      : page_(std::move(page)) {}
  void on_image(std::size_t display, const pixora::common::ImageRgb& image) override;

 private:
  std::shared_ptr<libquorvane::ui::remote::SessionPage> page_;
};

// The page's handler ("native-remote") for a window's session.
using SessionHandlerFactory =
    std::function<std::unique_ptr<libquorvane::ui::Handler>(const SessionWindow& window)>;
// The body of each connection attempt of a window, given the process's client objects and
// where the frames go.
using SessionRunnerFactory = std::function<libquorvane::ui_session_interface::SessionRunner(
    ClientWiring& client, std::shared_ptr<libquorvane::client::ImageSink> images)>;

// The least handler: "send_mouse", "enter", "leave", "get_keyboard_mode", "login",
// "reconnect"; the page element and the video bind (which starts the first attempt) as the
// window's handler takes them; the window's close closes the session.
std::unique_ptr<libquorvane::ui::Handler> least_session_handler(const SessionWindow& window);

// The least runner: the client's session loop for the attempt (session_attempt_start) on the
// client objects, with the rendezvous server's key and the "access_token" option, joined.
libquorvane::ui_session_interface::SessionRunner session_loop_runner(
    ClientWiring& client, std::shared_ptr<libquorvane::client::ImageSink> images);

struct SessionWindowSeams {
  SessionHandlerFactory handler = least_session_handler;
  SessionRunnerFactory runner = session_loop_runner;
};

// Loads the engine (the one beside the executable first, else the installed one), starts GTK and
// runs the session window `args` ask for until it closes. An engine that cannot be loaded or
// started is the error.
base::Result<void> open_session_window(const std::vector<std::string>& args, ClientWiring& client,
                                       const SessionWindowSeams& seams = {});

}  // namespace quorvane
