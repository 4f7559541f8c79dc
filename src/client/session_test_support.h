#pragma once

// Test support for the session code: a pair of sealed framed streams over loopback TCP (the
// session's end and a scripted peer's end), message helpers, and a session with a recording
// window.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/io_loop.h"
#include "src/client/session.h"
#include "tests/support/run_task.h"

namespace libquorvane::client::testing {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

using test_support::run_on;

struct StreamPair {
  FramedStream ours;
  FramedStream peer;
};

// Two framed streams over loopback TCP, both sealed with the same session key.
inline StreamPair sealed_pair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  tcp::socket b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  auto la = a.local_endpoint();
  auto lb = b.local_endpoint();
  StreamPair pair{vqz_common::transport::make_tcp_framed_stream(
                      vqz_common::transport::AnyStream(std::move(a)), la),
                  vqz_common::transport::make_tcp_framed_stream(
                      vqz_common::transport::AnyStream(std::move(b)), lb)};
  vqz_common::transport::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  pair.ours.set_encryption(vqz_common::transport::SessionEncryption::shared_key(key),
                           vqz_common::transport::test_stream_threads());
  pair.peer.set_encryption(vqz_common::transport::SessionEncryption::shared_key(key),
                           vqz_common::transport::test_stream_threads());
  return pair;
}

inline asio::awaitable<base::Result<void>> send_message(FramedStream& stream,
                                                        const vqz::Message& msg) {
  co_return co_await stream.send(base::proto::message_write_to_bytes(msg));
}

// The next message of `stream`, none at its end or after `ms` milliseconds.
inline asio::awaitable<std::optional<vqz::Message>> next_message(FramedStream& stream,
                                                                 std::uint64_t ms = 5000) {
  auto frame = co_await stream.recv_timeout(ms);
  if (!frame || !*frame) co_return std::nullopt;
  auto msg = base::proto::parse_message_from_bytes(**frame);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

inline std::vector<std::uint8_t> encoded(const vqz::Message& msg) {
  auto bytes = base::proto::message_write_to_bytes(msg);
  std::span<const std::uint8_t> view(*bytes);
  return {view.begin(), view.end()};
}

inline base::proto::Bytes frame_of(const vqz::Message& msg) {
  auto bytes = encoded(msg);
  return base::proto::Bytes(std::span<const std::uint8_t>(bytes));
}

// A session for peer `id` with a recording window.
struct TestSession {
  std::shared_ptr<interfaces::FakeSessionUi> ui = std::make_shared<interfaces::FakeSessionUi>();
  Session session;
  explicit TestSession(std::string id = "123456789", std::uint8_t conn_type = kConnDefault) {
    ui->prompts = &login_prompt_boxes;
    session.ui = ui;
    session.lc->write([&](SessionLoginConfig& c) {
      c.id = std::move(id);
      c.conn_type = conn_type;
    });
  }
};

}  // namespace libquorvane::client::testing
