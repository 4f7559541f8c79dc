#include "src/server/connection/source_test_support.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/server/connection/connection_test_support.h"

namespace libquorvane::server::connection::testing {

using vqz_common::runtime::make_unbounded_channel;

RecordFixture::RecordFixture(std::vector<std::string> services)
    : server(std::make_shared<interfaces::FakeServerPort>(services)) {
  auto pair = keyed_loopback_pair(io);
  peer_ = std::move(pair.peer);
  ConnectionArgs args;
  args.peer_addr = pair.peer_addr;
  args.stream = std::move(pair.host);
  args.id = 7;
  args.server = server;
  ConnectionDeps deps;
  deps.time = &time;
  deps.lanes = blocking.lanes;
  deps.displays = displays;
  deps.video = video;
  deps.audio_input = audio_input;
  deps.audio_playback = playback;
  deps.privacy_mode = privacy;
  deps.cursor_overlay = overlay;
  deps.session_services = session;
  deps.terminal_services = terminals;
  deps.get_option = [](std::string_view) { return std::string(); };
  deps.read_builtin_setting = [this](std::string_view key) {
    auto found = builtins.find(std::string(key));
    return found == builtins.end() ? std::string() : found->second;
  };
  conn = std::make_unique<Connection>(std::move(args), std::move(deps), io.get_executor());

  auto cm = make_unbounded_channel<ipc::Data>(io.get_executor());
  conn->to_cm_tx = std::move(cm.sender);
  to_cm_ = std::move(cm.receiver);
  auto input = interfaces::make_input_queue();
  conn->input_writer = std::move(input.writer);
  conn->input_tx = std::move(input.sender);
  input_ = std::move(input.receiver);
  auto outbound = make_unbounded_channel<service::QueuedMessage>(io.get_executor());
  auto video_out = make_unbounded_channel<service::QueuedMessage>(io.get_executor());
  conn->subscriber.id = conn->id;
  conn->subscriber.main = std::make_shared<ChannelMessageSender>(std::move(outbound.sender));
  conn->subscriber.video = std::make_shared<ChannelMessageSender>(std::move(video_out.sender));
  outbound_ = std::move(outbound.receiver);
  video_out_ = std::move(video_out.receiver);
}

RecordFixture::~RecordFixture() {
  conn.reset();
  io.run_for(std::chrono::milliseconds(50));
}

void RecordFixture::login(std::string version, std::uint8_t type) {
  conn->login_request.emplace();
  conn->login_request->version = std::move(version);
  conn->authorized = true;
  conn->authorized_type = type;
  conn->is_view_camera = type == raii::kTypeViewCamera;
}

void RecordFixture::set_displays(std::size_t count) {
  std::vector<interfaces::DisplayRect> rects;
  for (std::size_t i = 0; i < count; ++i) {
    rects.push_back({static_cast<std::int32_t>(i) * 1920, 0, 1920, 1080, 1.0});
  }
  displays->set(std::move(rects));
}

void RecordFixture::run(asio::awaitable<void> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  done.get();
}

std::vector<vqz::Message> RecordFixture::peer_messages() {
  // A frame of no bytes sent after what the connection sent marks its end, so that what arrived
  // is known however late the writer and reader threads run on a loaded machine. Without a
  // connection to send it, a brief silence ends the wait.
  bool marked = false;
  if (conn) {
    run([](Connection& c, bool& sent) -> asio::awaitable<void> {
      sent = static_cast<bool>(co_await c.stream.send_bytes({}));
    }(*conn, marked));
  }
  std::vector<vqz::Message> out;
  for (;;) {
    auto got = asio::co_spawn(
        io,
        [this, marked]() -> asio::awaitable<std::optional<base::proto::Bytes>> {
          auto frame =
              co_await vqz_common::runtime::timeout_future<std::optional<base::proto::Bytes>>(
                  marked ? 20000 : 100, peer_.next());
          if (!frame || !*frame) co_return std::nullopt;
          co_return std::move(**frame);
        },
        asio::use_future);
    io.restart();
    while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    auto frame = got.get();
    if (!frame || (marked && frame->empty())) return out;
    auto message = base::proto::parse_message_from_bytes(*frame);
    if (!message) return out;
    out.push_back(std::move(*message));
  }
}

std::vector<ipc::Data> RecordFixture::cm_values() {
  std::vector<ipc::Data> out;
  while (auto value = to_cm_.try_receive()) out.push_back(std::move(*value));
  return out;
}

std::vector<interfaces::InputItem> RecordFixture::input_items() {
  std::vector<interfaces::InputItem> out;
  while (auto item = input_.try_receive()) out.push_back(std::move(*item));
  return out;
}

bool RecordFixture::subscribed(const std::string& service) const {
  auto found = server->service(service);
  return found && found->is_subscribed(conn->id);
}

std::vector<std::string> RecordFixture::video_subscriptions() const {
  std::vector<std::string> out;
  server->with_services(interfaces::ServerLock::kRead, [&](interfaces::ServiceMap& services) {
    for (const auto& [name, service] : services) {
      if ((name.starts_with("monitor") || name.starts_with("camera")) &&
          service->is_subscribed(conn->id)) {
        out.push_back(name);
      }
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace libquorvane::server::connection::testing
