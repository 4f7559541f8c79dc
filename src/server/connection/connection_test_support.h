#pragma once

// A connection under test: its task runs on a runtime thread over a loopback TCP pair whose
// two ends hold real session keys; the test plays the peer on the other end, drives virtual
// time and scripts the message handlers. Every neighbour is a recording fake.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/server/connection/blocking_lanes_test_support.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/fake_time_source.h"
#include "src/server/interfaces/fake_api_events.h"
#include "src/server/interfaces/fake_audio_input.h"
#include "src/server/interfaces/fake_automation.h"
#include "src/server/interfaces/fake_displays.h"
#include "src/server/interfaces/fake_host_views.h"
#include "src/server/interfaces/fake_input.h"
#include "src/server/interfaces/fake_privacy_mode.h"
#include "src/server/interfaces/fake_server_port.h"
#include "src/server/interfaces/fake_session_registry.h"
#include "src/server/interfaces/fake_video.h"

namespace libquorvane::server::connection::testing {

// Two keyed framed streams over loopback TCP: `host` as the accept step hands it over (its
// peer address is `peer_addr`), `peer` for the test.
struct KeyedPair {
  FramedStream host;
  FramedStream peer;
  asio::ip::tcp::endpoint peer_addr;
};
KeyedPair keyed_loopback_pair(asio::io_context& io);

// Handlers whose behaviour the test sets; every message is recorded. Runs on the connection's
// strand.
class ScriptedHandlers final : public ConnectionHandlers {
 public:
  using OnMessage = std::function<bool(Connection&, const vqz::Message&)>;

  asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) override;
  asio::awaitable<bool> send_logon_response(Connection& conn) override;

  void set_on_message(OnMessage on_message);
  void set_logon(std::function<bool(Connection&)> logon);
  std::vector<vqz::Message> messages() const;

 private:
  mutable std::mutex mutex_;
  OnMessage on_message_;
  std::function<bool(Connection&)> logon_;
  std::vector<vqz::Message> messages_;
};

class ConnectionHarness {
 public:
  ConnectionHarness();
  ~ConnectionHarness();

  // Options the connection reads (missing keys read "").
  void set_option(const std::string& key, const std::string& value);
  void set_builtin(const std::string& key, const std::string& value);

  // Starts run_connection with the fakes; `tweak` may change the arguments first.
  void start(std::function<void(ConnectionArgs&)> tweak = {});
  // Connection id of the started connection.
  std::int32_t id() const { return id_; }

  // The peer's side.
  bool send(const vqz::Message& message);
  // The next message from the connection; std::nullopt after `ms` of real time or at the end
  // of the stream (then `ended()` is true).
  std::optional<vqz::Message> receive(std::uint64_t ms = 5000);
  bool ended() const { return ended_; }
  // The next frame's bytes as they arrived (opened), whatever they hold.
  std::optional<std::vector<std::uint8_t>> receive_frame(std::uint64_t ms = 5000);
  // Reads until a message `pred` accepts; the others are kept in skipped().
  std::optional<vqz::Message> receive_until(const std::function<bool(const vqz::Message&)>& pred,
                                            std::uint64_t ms = 5000);
  // Sends the peer's `login` (a failed send fails the test) and reads until the answer to it;
  // none when no answer came.
  std::optional<vqz::LoginResponse> log_in(const vqz::Message& login);
  void close_peer();

  // Moves virtual time on by `length` in steps of at most `step`, each after the connection is
  // parked on its timer.
  void advance(std::chrono::nanoseconds length,
               std::chrono::nanoseconds step = std::chrono::seconds(1));
  // Runs `body` on the connection's strand (while the connection is alive) and waits.
  void on_strand(std::function<void()> body);
  // Waits (real time) for the task to end.
  bool wait_done(std::chrono::milliseconds real = std::chrono::seconds(10));

  // Declared first: it outlives the runtime, whose pending frames still reach it when they go.
  FakeTimeSource time;
  asio::io_context io;
  TestConnectionLanes blocking;
  std::shared_ptr<interfaces::FakeServerPort> server;
  // The lists the connection joins, the test's own.
  std::shared_ptr<ConnectionRegistries> registries = std::make_shared<ConnectionRegistries>();
  std::shared_ptr<interfaces::FakeSessionRegistry> sessions =
      std::make_shared<interfaces::FakeSessionRegistry>();
  std::shared_ptr<interfaces::FakeDisplays> displays;
  std::shared_ptr<interfaces::FakeVideo> video;
  std::shared_ptr<interfaces::FakeInput> input;
  std::shared_ptr<interfaces::FakeHostViews> host_views;
  std::shared_ptr<interfaces::FakeAutomation> automation;
  std::shared_ptr<interfaces::FakeAudioInput> audio_input;
  std::shared_ptr<interfaces::FakePrivacyMode> privacy_mode;
  std::shared_ptr<interfaces::FakeApiEvents> api_events;
  std::shared_ptr<ScriptedHandlers> handlers;
  // Used instead of `handlers` when set before start.
  std::shared_ptr<ConnectionHandlers> custom_handlers;
  // Makes the record of a multiplexed port forward (none: such a login is refused).
  std::shared_ptr<interfaces::PortForwardMuxes> port_forward_muxes;
  // What the real logon reaches, set before start (none: a real logon ends the connection).
  std::shared_ptr<const LogonEnvironment> logon;
  // The connection while its task runs (set by the handlers' first call or by start's tweak).
  Connection* conn = nullptr;
  std::vector<vqz::Message> skipped;
  bool main_window_runs = true;
  bool server_role = false;
  std::uint32_t random_start = 0;
  // When set, every turn starts at this branch.
  std::optional<std::uint32_t> fixed_start;

 private:
  ConnectionDeps deps();

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::strand<asio::io_context::executor_type> peer_strand_;
  std::thread thread_;
  mutable std::mutex options_mutex_;
  std::map<std::string, std::string> options_;
  std::map<std::string, std::string> builtins_;
  FramedStream peer_;
  std::int32_t id_ = 41;
  bool ended_ = false;
  std::future<void> done_;
};

}  // namespace libquorvane::server::connection::testing
