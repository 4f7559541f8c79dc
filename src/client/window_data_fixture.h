#pragma once

// Test support for the window's side of a session loop: a peer stream that keeps what is sent to
// it (or fails every send), a session with a recording window and a channel behind its sender,
// and a loop record wired to recording ports.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/recording_transport_test_support.h"
#include "src/client/file_jobs.h"
#include "src/client/interfaces/fake_audio.h"
#include "src/client/interfaces/fake_clipboard.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/interfaces/fake_transfer_jobs.h"
#include "src/client/io_loop.h"
#include "src/client/session.h"
#include "src/client/window_data.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

namespace libquorvane::client::testing {

namespace asio = boost::asio;

struct WindowRig {
  asio::io_context io;
  std::shared_ptr<interfaces::FakeSessionUi> ui = std::make_shared<interfaces::FakeSessionUi>();
  std::shared_ptr<interfaces::FakeTransferEngine> engine =
      std::make_shared<interfaces::FakeTransferEngine>();
  std::shared_ptr<interfaces::FakeClipboard> clipboard =
      std::make_shared<interfaces::FakeClipboard>();
  std::shared_ptr<interfaces::FakeAudio> audio = std::make_shared<interfaces::FakeAudio>();
  // What the session sends its peer; with `fail` set every send fails (and keeps nothing).
  std::shared_ptr<vqz_common::transport::testing::SentLog> peer_log =
      std::make_shared<vqz_common::transport::testing::SentLog>();
  vqz_common::transport::FramedStream peer =
      vqz_common::transport::testing::recording_stream(peer_log);
  std::chrono::steady_clock::time_point clock =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  vqz_common::runtime::Channel<SessionData> channel =
      vqz_common::runtime::make_unbounded_channel<SessionData>(io.get_executor());
  WindowPorts ports;
  std::unique_ptr<SessionLoop> loop;

  explicit WindowRig(std::uint8_t conn_type = kConnDefault) {
    ports.transfer = engine;
    ports.clipboard = clipboard;
    ports.audio = audio;
    ports.now = [this] { return clock; };
    ports.unix_ms = [] { return std::int64_t{1700000000123}; };
    Session session;
    session.ui = ui;
    session.lc->write([&](SessionLoginConfig& c) {
      c.id = "123456789";
      c.conn_type = conn_type;
    });
    session.sender->replace(channel.sender);
    channel.sender.reset();
    loop = std::make_unique<SessionLoop>(session, window_hooks(ports));
    file_jobs_of(*loop, engine).now = [this] { return clock; };
    file_jobs_of(*loop, engine).last_progress = clock;
  }

  Session& session() { return loop->session; }
  FileJobs& jobs() { return *loop->file_jobs; }
  const std::vector<vqz::Message>& sent() const { return peer_log->sent; }

  void set_peer(std::string_view version, std::string_view platform) {
    session().lc->write([&](SessionLoginConfig& c) {
      c.version = peer_version_number(version);
      c.peer_platform = std::string(platform);
    });
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return test_support::run_on(io, std::move(op));
  }
  bool handle(SessionData data) {
    return run(io_loop_handle_data(*loop, ports, std::move(data), peer));
  }

  // The next item the session queued for its loop, waiting up to `limit`.
  std::optional<SessionData> queued(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return test_support::take_within([&] { return channel.receiver.try_receive(); }, limit,
                                     std::chrono::milliseconds(1));
  }
};

}  // namespace libquorvane::client::testing
