#pragma once

// An authorised connection for the dispatcher's tests, fuzz target and benchmark: the record is
// built on a private runtime without its task, the peer's side is an in-memory transport that
// keeps what the connection sends, the session services and host views are recording fakes,
// and every hand-off to another family is a recording route ("mouse", "file_action", ...).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/recording_transport_test_support.h"
#include "src/server/connection/blocking_lanes_test_support.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/dispatch.h"
#include "src/server/interfaces/fake_host_views.h"
#include "src/server/interfaces/fake_session_services.h"

namespace libquorvane::server::connection::testing {

// A clock that stands still unless the test moves it.
class StillTime final : public TimeSource {
 public:
  time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
  asio::awaitable<void> sleep_until(time_point) override { co_return; }
  void advance(duration d) { now_ += d; }

 private:
  time_point now_ = time_point(std::chrono::seconds(1000));
};

// Where the recording routes write (one rig at a time per thread).
inline std::vector<std::string>*& route_calls() {
  thread_local std::vector<std::string>* calls = nullptr;
  return calls;
}
inline void record_route(std::string call) {
  if (route_calls()) route_calls()->push_back(std::move(call));
}

inline DispatchRoutes recording_routes() {
  DispatchRoutes r;
  r.mouse_event = [](Connection&, const vqz::MouseEvent&) { record_route("mouse"); };
  r.key_event = [](Connection&, vqz::KeyEvent&&) { record_route("key"); };
  r.pointer_event = [](Connection&, const vqz::PointerDeviceEvent&) { record_route("pointer"); };
  r.audio_frame = [](Connection&, const vqz::AudioFrame&) { record_route("audio_frame"); };
  r.audio_format = [](Connection&, const vqz::AudioFormat&) { record_route("audio_format"); };
  r.file_action = [](Connection&, const vqz::FileAction&) -> asio::awaitable<bool> {
    record_route("file_action");
    co_return true;
  };
  r.file_response = [](Connection&, const vqz::FileResponse&) -> asio::awaitable<void> {
    record_route("file_response");
    co_return;
  };
  r.voice_call_request = [](Connection&, const vqz::VoiceCallRequest&) {
    record_route("voice_call_request");
  };
  r.terminal_action = [](Connection&, const vqz::TerminalAction&) -> asio::awaitable<void> {
    record_route("terminal_action");
    co_return;
  };
  r.switch_display = [](Connection&, const vqz::SwitchDisplay& s) -> asio::awaitable<void> {
    record_route("switch_display " + std::to_string(s.display));
    co_return;
  };
  r.capture_displays = [](Connection&, const vqz::CaptureDisplays&) {
    record_route("capture_displays");
  };
  r.update_options = [](Connection&, const vqz::OptionMessage& o) -> asio::awaitable<void> {
    record_route("options persistent=" + std::to_string(static_cast<int>(o.terminal_persistent)) +
                 " quality=" + std::to_string(static_cast<int>(o.image_quality)) +
                 " cursor=" + std::to_string(static_cast<int>(o.show_remote_cursor)));
    co_return;
  };
  r.privacy_off = [](Connection&, std::string key) -> asio::awaitable<void> {
    record_route("privacy off " + key);
    co_return;
  };
  r.automation_request = [](Connection&, const vqz::UiAutomationRequest&) {
    record_route("automation");
  };
  r.refresh_video = [](Connection&, std::optional<std::int32_t> display) {
    record_route("refresh " + (display ? std::to_string(*display) : std::string("all")));
  };
  r.qos_auto_fps = [](Connection&, std::uint32_t fps) {
    record_route("auto fps " + std::to_string(fps));
  };
  r.qos_record = [](Connection&, bool on) { record_route(on ? "record on" : "record off"); };
  r.scope.alarm = [](Connection&, std::string_view name) {
    record_route("alarm " + std::string(name));
  };
  r.scope.refuse_automation = [](Connection&, const vqz::UiAutomationRequest& request) {
    record_route("automation refused " + std::to_string(request.id));
  };
  r.scope.close = [](Connection&, std::string_view reason, bool) -> asio::awaitable<void> {
    record_route("close " + std::string(reason));
    co_return;
  };
  return r;
}

class DispatchRig {
 public:
  // An authorised connection of that type (0 remote ... 4 terminal), its session flags set
  // from the type.
  explicit DispatchRig(std::uint8_t type = 0) : routes(recording_routes()) {
    route_calls() = &calls;
    ConnectionDeps deps;
    deps.time = &time;
    deps.lanes = blocking.lanes;
    deps.session_services = services;
    deps.host_views = host_views;
    deps.get_option = [this](std::string_view key) {
      auto found = options.find(std::string(key));
      return found == options.end() ? std::string() : found->second;
    };
    deps.read_builtin_setting = [](std::string_view) { return std::string(); };
    ConnectionArgs args;
    args.peer_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    args.stream = vqz_common::transport::testing::recording_stream(
        peer_log, vqz_common::transport::TransportKind::kWebRtc);
    args.id = 7;
    conn = std::make_unique<Connection>(std::move(args), std::move(deps), io.get_executor());
    auto cm = vqz_common::runtime::make_unbounded_channel<ipc::Data>(io.get_executor());
    conn->to_cm_tx = std::move(cm.sender);
    to_cm = std::move(cm.receiver);
    conn->subscriber.id = conn->id;
    conn->subscriber.main = std::make_shared<ChannelMessageSender>(
        vqz_common::runtime::make_unbounded_channel<service::QueuedMessage>(io.get_executor())
            .sender);
    vqz::LoginRequest lr;
    lr.my_id = "987654321";
    lr.my_name = "peer";
    conn->login_request = std::move(lr);
    set_type(type);
  }
  ~DispatchRig() {
    if (route_calls() == &calls) route_calls() = nullptr;
  }
  DispatchRig(const DispatchRig&) = delete;
  DispatchRig& operator=(const DispatchRig&) = delete;

  void set_type(std::uint8_t type) {
    conn->authorized = true;
    conn->authorized_type = type;
    conn->is_file_transfer = type == 1;
    if (type == 2)
      conn->port_forward = "localhost:3389";
    else
      conn->port_forward.reset();
    conn->is_view_camera = type == 3;
    conn->is_terminal = type == 4;
  }

  // Dispatches one message to its end; what dispatch returned.
  bool dispatch(vqz::Message message) {
    auto done = asio::co_spawn(io, dispatch_authorized_message(*conn, std::move(message), routes),
                               asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  // What reached the session services, the routes and the connection manager since the last
  // take, in that order.
  std::vector<std::string> take() {
    std::vector<std::string> out = services->calls();
    services->clear();
    out.insert(out.end(), calls.begin(), calls.end());
    calls.clear();
    while (auto data = to_cm.try_receive()) {
      std::string line = "cm " + std::string(data->name());
      if (auto chat = data->get<ipc::data::ChatMessage>()) line += " " + chat->text;
      out.push_back(std::move(line));
    }
    return out;
  }

  StillTime time;
  asio::io_context io;
  TestConnectionLanes blocking;
  std::map<std::string, std::string> options;
  std::shared_ptr<interfaces::FakeSessionServices> services =
      std::make_shared<interfaces::FakeSessionServices>();
  std::shared_ptr<interfaces::FakeHostViews> host_views =
      std::make_shared<interfaces::FakeHostViews>();
  std::shared_ptr<vqz_common::transport::testing::SentLog> peer_log =
      std::make_shared<vqz_common::transport::testing::SentLog>();
  // Every frame the connection sent, decoded.
  std::shared_ptr<std::vector<vqz::Message>> sent{peer_log, &peer_log->sent};
  std::vector<std::string> calls;
  DispatchRoutes routes;
  std::unique_ptr<Connection> conn;
  DataReceiver to_cm;
};

}  // namespace libquorvane::server::connection::testing
