#pragma once

// A session of the controlling side for the fuzz targets that hand frames to its loop: a fake
// window, the peer "fuzz-peer", and a channel behind the session's sender that is emptied when
// the rig goes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <memory>
#include <optional>

#include "fuzz/client_session_fuzz.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/io_loop.h"

namespace client_fuzz {

namespace client = libquorvane::client;

struct SessionRig {
  client::Session session;
  vqz_common::runtime::Channel<client::SessionData> channel =
      vqz_common::runtime::make_unbounded_channel<client::SessionData>(asio::system_executor());

  SessionRig() {
    session.ui = std::make_shared<client::interfaces::FakeSessionUi>();
    session.lc->write([](client::SessionLoginConfig& c) { c.id = "fuzz-peer"; });
    session.sender->replace(channel.sender);
  }
  ~SessionRig() {
    while (channel.receiver.try_receive()) {
    }
  }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  // Runs `play(loop, stream)`, a coroutine, to its end on a runtime of its own: the loop is one
  // over the session that starts no video handler, and the stream takes every send.
  template <class Play>
  void run(Play play) {
    asio::io_context io;
    client::SessionLoop loop(session);
    loop.start_video_handler = [](std::size_t, auto, auto, auto) {};
    transport::FramedStream stream(std::make_unique<SinkTransport>());
    asio::co_spawn(io, play(loop, stream), asio::detached);
    io.run();
  }

  // The peer's information the session keeps.
  std::optional<vqz::PeerInfo> peer_info() const {
    return session.lc->read([](const client::SessionLoginConfig& c) { return c.peer_info; });
  }
};

}  // namespace client_fuzz
