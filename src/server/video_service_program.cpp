#include "src/server/video_service_program.h"

#include <xcb/shm.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "libs/base/display_server.h"
#include "libs/pixora/src/common/camera.h"
#include "libs/vqz_common/config/config_options.h"
#include "src/server/capture_wiring.h"
#include "src/server/video_port.h"
#include "src/server/video_service/video_registry.h"
#include "src/server/video_service/video_screenshot.h"

namespace libquorvane::server {

namespace asio = boost::asio;
namespace pc = pixora::common;
using namespace video_service;

namespace {

// "true" when the X server gave no answer to the shared-memory version query, "false" when it
// answered with an error.
std::optional<std::string> x11_mit_shm_failure(const pc::Display& display) {
  const auto* x11 = std::get_if<pc::X11Display>(&display);
  if (!x11 || !x11->server || !x11->server->connection()) return std::nullopt;
  xcb_connection_t* connection = x11->server->connection();
  xcb_generic_error_t* error = nullptr;
  xcb_shm_query_version_reply_t* reply =
      xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), &error);
  std::optional<std::string> failure;
  if (error) {
    failure = "false";
  } else if (!reply) {
    failure = "true";
  }
  free(error);
  free(reply);
  return failure;
}

}  // namespace

VideoServiceDeps program_video_service_deps(pc::CodecNegotiation& negotiation,
                                            std::shared_ptr<EncoderSetupPorts> encoder_ports) {
  VideoServiceDeps deps;
  deps.registry = &server_video_objects().registry;
  deps.qos = &server_video_objects().qos;
  deps.refresh_gates = &server_video_objects().refresh_gates;
  deps.negotiation = &negotiation;
  deps.setup_encoder = [encoder_ports](std::uint32_t width, std::uint32_t height, float ratio,
                                       bool client_record, bool record_incoming, bool camera,
                                       std::size_t index) {
    return setup_encoder(*encoder_ports, width, height, ratio, client_record, record_incoming,
                         camera, index);
  };
  deps.get_option = [](std::string_view key) { return vqz_common::config::get_option(key); };
  deps.is_x11 = [] { return base::is_x11(); };
  deps.display_list_all = [] { return pc::display_list_all(); };
  deps.capturer_new = [](pc::Display display) { return pc::capturer_new(std::move(display)); };
  deps.mit_shm_failure = x11_mit_shm_failure;
  deps.display_list_update = [](const std::vector<pc::Display>& displays) {
    process_display_service().display_list_update(displays);
  };
  deps.sync_displays_get = [] { return process_display_service().sync_displays_get(); };
  deps.wayland_input_setup = [](asio::io_context& io) -> base::Result<void> {
    std::optional<base::Result<void>> result;
    // Steps of the set-up that run elsewhere (the blocking pool) leave the context without
    // work of its own while they last: the guard keeps it running until the set-up ends.
    auto guard = asio::make_work_guard(io);
    asio::co_spawn(io, wayland_capture().portal_input_new_session(),
                   [&](std::exception_ptr failure, base::Result<void> done) {
                     if (failure) {
                       result = base::make_error("the Wayland input set-up failed");
                     } else {
                       result = std::move(done);
                     }
                     guard.reset();
                   });
    io.restart();
    try {
      io.run();
    } catch (const std::exception& e) {
      return base::make_error(std::string("the Wayland input set-up failed: ") + e.what());
    }
    if (!result) return base::make_error("the Wayland input set-up did not finish");
    return std::move(*result);
  };
  deps.capture_use_add = [] { wayland_capture().add_user(); };
  deps.capture_use_release = [] { wayland_capture().wayland_capture_release(); };
  deps.wayland_record = [](std::size_t index) { return wayland_capture().record(index); };
  deps.camera_list = [] { return pc::process_cameras().list(); };
  deps.camera_open = [](std::size_t index) -> base::Result<std::unique_ptr<pc::Capturer>> {
    auto capturer = pc::process_cameras().capturer(static_cast<std::uint32_t>(index));
    if (!capturer) return std::unexpected(capturer.error());
    return std::unique_ptr<pc::Capturer>(std::move(*capturer));
  };
  deps.screenshot_offer = [](VideoSource source, std::size_t index, const pc::Frame& frame) {
    screenshot_offer(server_video_objects().registry, source, index, frame);
  };
  // Privacy mode is not built in this program: nobody holds it.
  deps.privacy_owner = [] { return 0; };
  return deps;
}

}  // namespace libquorvane::server
