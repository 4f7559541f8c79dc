#include "src/main/session_window_wiring.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/session_start.h"
#include "src/common/rendezvous_link.h"
#include "src/main/remote_page.h"
#include "src/server/relay_accept.h"
#include "src/ui/engine_loader.h"
#include "src/ui/window_start.h"

namespace quorvane {

namespace ui = libquorvane::ui;
namespace usi = libquorvane::ui_session_interface;
namespace client = libquorvane::client;

void PageImages::on_image(std::size_t, const pixora::common::ImageRgb& image) {
  // The engine draws BGRA, which is libyuv's ARGB in memory; another layout is not this window's.
  if (image.fmt != pixora::common::ImageFormat::kARGB) return;
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (image.w == 0 || image.h == 0 || image.w > kMax || image.h > kMax) return;
  if (image.raw.size() < image.stride() * image.h) return;
  page_->render(image.raw.data(), image.stride(), static_cast<int>(image.w),
                static_cast<int>(image.h));
}

namespace {

// How long the closed window waits for the session loop's end: 3 s in 20 ms steps.
constexpr int kCloseWaitSteps = 150;

class LeastSessionHandler final : public ui::Handler {
 public:
  explicit LeastSessionHandler(const SessionWindow& window)
      : window_(window), dispatcher_(window.api, methods()) {}
  // The window's handler is closed when the page goes (the engine releases it).
  ~LeastSessionHandler() override { window_.session.close(); }

  uint32_t subscription() const override { return QV_EVENTS_BEHAVIOR; }
  void attached(qv_element* element) override { window_.page->attach(element); }
  void detached(qv_element*) override { window_.page->detach(); }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    return dispatcher_.call(name, argc, argv, result);
  }
  int behavior_event(qv_element*, int, int code, qv_video* video) override {
    if (code != QV_VIDEO_BIND_RQ) return QV_NOT_HANDLED;
    // Binding the page's video is what starts the session's first attempt.
    if (video) {
      window_.page->set_video(video);
      window_.session.reconnect(false);
    }
    return QV_HANDLED;
  }

 private:
  std::vector<ui::Method> methods() const {
    using ui::Arg;
    using ui::ArgKind;
    const SessionWindow& w = window_;
    auto text = [](const Arg& a) { return std::get<std::string>(a); };
    auto i32 = [](const Arg& a) { return std::get<int32_t>(a); };
    auto flag = [](const Arg& a) { return std::get<bool>(a); };
    return {
        {"send_mouse",
         {ArgKind::kI32, ArgKind::kI32, ArgKind::kI32, ArgKind::kBool, ArgKind::kBool,
          ArgKind::kBool, ArgKind::kBool},
         [&w, i32, flag](const std::vector<Arg>& a) {
           w.session.send_mouse(i32(a[0]), i32(a[1]), i32(a[2]), flag(a[3]), flag(a[4]), flag(a[5]),
                                flag(a[6]));
           return ui::Value();
         }},
        {"enter", {ArgKind::kString}, [](const std::vector<Arg>&) { return ui::Value(); }},
        {"leave", {ArgKind::kString}, [](const std::vector<Arg>&) { return ui::Value(); }},
        {"get_keyboard_mode",
         {},
         [&w](const std::vector<Arg>&) {
           return ui::Value::text(w.api, w.session.get_keyboard_mode());
         }},
        {"login",
         {ArgKind::kString, ArgKind::kString, ArgKind::kString, ArgKind::kBool},
         [&w, text, flag](const std::vector<Arg>& a) {
           w.session.send_data(
               client::SessionData::Login{text(a[0]), text(a[1]), text(a[2]), flag(a[3])});
           return ui::Value();
         }},
        {"reconnect",
         {ArgKind::kBool},
         [&w, flag](const std::vector<Arg>& a) {
           w.session.reconnect(flag(a[0]));
           return ui::Value();
         }},
    };
  }

  SessionWindow window_;
  ui::Dispatcher dispatcher_;
};

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

}  // namespace

std::unique_ptr<ui::Handler> least_session_handler(const SessionWindow& window) {
  return std::make_unique<LeastSessionHandler>(window);
}

usi::SessionRunner session_loop_runner(ClientWiring& client_objects,
                                       std::shared_ptr<client::ImageSink> images) {
  return [&client_objects, images](usi::Session session, std::uint32_t attempt) {
    std::string key;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(
          io,
          [&key]() -> boost::asio::awaitable<void> {
            key = co_await libquorvane::common::get_rendezvous_server_key(true);
          },
          boost::asio::detached);
      io.run();
    }
    client::SessionStartOptions options = client_objects.session_options();
    options.key = std::move(key);
    options.token = vqz_common::config::get_local_option("access_token");
    options.hooks.images = images;
    // The relay the server side of this build uses too (the test program's may be on loopback).
    options.env.connect.relay_server = libquorvane::server::builtin_relay_endpoint();
    std::thread loop =
        client::session_attempt_start(std::move(session.core), attempt, std::move(options));
    loop.join();
  };
}

base::Result<void> open_session_window(const std::vector<std::string>& args,
                                       ClientWiring& client_objects,
                                       const SessionWindowSeams& seams) {
  auto engine = ui::load_program_engine(executable_dir(),
                                        ui::engine_candidates(ui::appdir_from_environment()));
  if (!engine) return std::unexpected(engine.error());
  const qv_engine_api* api = engine->api();
  char why[512] = {};
  if (api->init(why, sizeof why) != 0)
    return base::make_error(std::string("The HTML engine cannot start: ") + why);

  // The window's own objects, made when the page asks for its behaviour and kept as long as the
  // window: the page the session pushes to, the session, the frames' way to the page.
  auto page = std::make_shared<ui::remote::SessionPage>(api, usi::OptionReader{},
                                                        std::function<bool(std::string_view)>{});
  auto images = std::make_shared<PageImages>(page);
  auto deps = std::make_shared<usi::SessionDeps>();
  deps->keyboard = &client_objects.keyboard();
  deps->runner = seams.runner(client_objects, images);
  std::shared_ptr<const usi::SessionDeps> shared_deps = deps;

  // The session's attempt record, once the page has made the session.
  auto attempts = std::make_shared<std::shared_ptr<client::Guarded<client::ConnectionAttempt>>>();

  ui::WindowRoles roles;
  roles.embedded = [](std::string_view name) -> std::optional<std::string> {
    if (name == "remote.html") return std::string(kRemotePage);
    return std::nullopt;
  };
  roles.session_handler = [api, page, shared_deps, attempts, &seams](
                              const ui::SessionRecord& record) -> std::unique_ptr<ui::Handler> {
    SessionWindow window;
    window.api = api;
    window.page = page;
    window.session = usi::Session::create(record.command, record.peer_id, record.password,
                                          record.rest, shared_deps);
    window.session.page->attach(page);
    *attempts = window.session.core.connection_attempt;
    return seams.handler(window);
  };
  if (ui::window_start(api, args, roles) != 0) return base::make_error("Failed to create window!");
  // The closed window told the session loop to close; the process ends when this returns, so
  // the loop gets a short while to say so to the peer.
  if (*attempts) {
    for (int i = 0; i < kCloseWaitSteps; ++i) {
      {
        std::lock_guard lock((*attempts)->mutex);
        if ((*attempts)->value.status != client::kAttemptConnecting &&
            (*attempts)->value.status != client::kAttemptRunning)
          break;
        if ((*attempts)->value.status == client::kAttemptConnecting &&
            (*attempts)->value.attempt == 0)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {};
}

}  // namespace quorvane
