#pragma once

// A connection record under test without its task: the record on an io_context with every
// neighbour a recording fake, its channels held by the test, and the peer's end of a keyed
// loopback stream, so that what a handler sends to the peer can be read back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/server/connection/blocking_lanes_test_support.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/fake_time_source.h"
#include "src/server/interfaces/fake_audio_input.h"
#include "src/server/interfaces/fake_audio_playback.h"
#include "src/server/interfaces/fake_cursor_overlay.h"
#include "src/server/interfaces/fake_displays.h"
#include "src/server/interfaces/fake_privacy_mode.h"
#include "src/server/interfaces/fake_server_port.h"
#include "src/server/interfaces/fake_session_services.h"
#include "src/server/interfaces/fake_terminal_services.h"
#include "src/server/interfaces/fake_video.h"

namespace libquorvane::server::connection::testing {

class RecordFixture {
 public:
  // The server's table holds `services` (default: the desktop services and monitor0).
  explicit RecordFixture(std::vector<std::string> services = {"audio", "clipboard", "mouse_cursor",
                                                              "mouse_pos", "window_focus",
                                                              "monitor0"});
  ~RecordFixture();

  // The peer logged in as a peer of that version; the record is authorised with `type`.
  void login(std::string version, std::uint8_t type);
  // `count` displays of 1920x1080 side by side.
  void set_displays(std::size_t count);

  // Runs the task on the io_context until it is done.
  void run(asio::awaitable<void> task);
  // Every message the connection sent the peer since the last call (read up to a mark sent after
  // them).
  std::vector<vqz::Message> peer_messages();
  // What the record queued for the connection manager and the input thread since the last call.
  std::vector<ipc::Data> cm_values();
  std::vector<interfaces::InputItem> input_items();

  // The connection is subscribed to the named service.
  bool subscribed(const std::string& service) const;
  // The video services ("monitor…", "camera…") the connection is subscribed to, sorted.
  std::vector<std::string> video_subscriptions() const;

  FakeTimeSource time;
  asio::io_context io;
  TestConnectionLanes blocking;
  std::shared_ptr<interfaces::FakeServerPort> server;
  std::shared_ptr<interfaces::FakeDisplays> displays = std::make_shared<interfaces::FakeDisplays>();
  std::shared_ptr<interfaces::FakeVideo> video = std::make_shared<interfaces::FakeVideo>();
  std::shared_ptr<interfaces::FakeAudioInput> audio_input =
      std::make_shared<interfaces::FakeAudioInput>();
  std::shared_ptr<interfaces::FakeAudioPlayback> playback =
      std::make_shared<interfaces::FakeAudioPlayback>();
  std::shared_ptr<interfaces::FakePrivacyMode> privacy =
      std::make_shared<interfaces::FakePrivacyMode>();
  std::shared_ptr<interfaces::FakeCursorOverlay> overlay =
      std::make_shared<interfaces::FakeCursorOverlay>();
  std::shared_ptr<interfaces::FakeSessionServices> session =
      std::make_shared<interfaces::FakeSessionServices>();
  std::shared_ptr<interfaces::FakeTerminalServices> terminals =
      std::make_shared<interfaces::FakeTerminalServices>();
  std::map<std::string, std::string> builtins;
  std::unique_ptr<Connection> conn;

 private:
  FramedStream peer_;
  DataReceiver to_cm_;
  interfaces::InputReceiver input_;
  OutboundReceiver outbound_;
  OutboundReceiver video_out_;
};

}  // namespace libquorvane::server::connection::testing
