#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/close.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/port_forward.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;

// A TCP target on loopback served on a thread of its own: it echoes what arrives, or closes at
// once.
class Target {
 public:
  explicit Target(bool echo) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, echo] {
      asio::ip::tcp::socket socket = acceptor_.accept();
      if (!echo) return;
      std::array<char, 4096> buffer;
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        asio::write(socket, asio::buffer(buffer.data(), n), ec);
        if (ec) return;
      }
    });
  }
  ~Target() {
    acceptor_.close();
    thread_.join();
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The login opens the forwarded target, as the logon response of a port-forward session does.
void forward_on_login(ConnectionHarness& h, asio::ip::tcp::endpoint target) {
  h.handlers->set_on_message([&h, target](Connection& conn, const vqz::Message& m) {
    if (!m.has_login_request()) return true;
    conn.login_request = m.login_request();
    conn.authorized = true;
    conn.authorized_type = raii::kTypePortForward;
    conn.lock_after_session_end = true;
    asio::ip::tcp::socket socket(h.io);
    socket.connect(target);
    const auto local = socket.local_endpoint();
    FramedStream stream = vqz_common::transport::make_tcp_framed_stream(
        vqz_common::transport::AnyStream(std::move(socket)), local);
    use_raw_chunks(stream);
    conn.port_forward_stream = std::move(stream);
    return true;
  });
}

vqz::Message login() {
  vqz::Message m;
  m.mut_login_request().my_id = "777";
  m.mut_login_request().mut_port_forward().host = "127.0.0.1";
  return m;
}

// Starts the connection with a forward to `target` and logs the peer in: the hash first, then
// the login that hands the stream over.
bool forwarded_after_login(ConnectionHarness& h, asio::ip::tcp::endpoint target) {
  forward_on_login(h, target);
  h.start();
  return h.receive() && h.send(login());
}

TEST(ClosePortForwardTest, TargetThatClosesEndsTheSessionWithoutALock) {
  LogCapture::get().clear();
  Target target(false);
  ConnectionHarness h;
  ASSERT_TRUE(forwarded_after_login(h, target.endpoint()));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(LogCapture::count(
                LogCapture::get().text(),
                "#" + std::to_string(h.id()) + " Connection closed: Forward reset by the peer"),
            1u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Connection closed:"), 1u);
  EXPECT_EQ(h.input->locks.load(), 0);
}

// What the echo target sends back to the peer, up to `want` bytes; less when a frame does not
// come within `wait_ms`.
std::vector<std::uint8_t> echoed_back(ConnectionHarness& h, std::size_t want, int wait_ms) {
  std::vector<std::uint8_t> echoed;
  while (echoed.size() < want) {
    auto back = h.receive_frame(wait_ms);
    if (!back) break;
    echoed.insert(echoed.end(), back->begin(), back->end());
  }
  return echoed;
}

// Chunks from the peer reach the target and come back, sealed on the peer's stream both ways;
// the peer's end ends the session.
TEST(ClosePortForwardTest, ChunksTravelBothWaysAfterTheHandOver) {
  LogCapture::get().clear();
  Target target(true);
  ConnectionHarness h;
  ASSERT_TRUE(forwarded_after_login(h, target.endpoint()));
  // Until the loop has handed the stream over, a chunk may still be read by the main loop's
  // reader: those go to the target first.
  vqz::Message chunk_carrier;
  chunk_carrier.mut_misc().set_close_reason("not a message to the loop, a chunk of bytes");
  auto bytes = base::proto::message_write_to_bytes(chunk_carrier);
  ASSERT_TRUE(bytes);
  std::vector<std::uint8_t> sent(bytes->begin(), bytes->end());
  ASSERT_TRUE(h.send(chunk_carrier));
  EXPECT_EQ(echoed_back(h, sent.size(), 2000), sent);
  h.close_peer();
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().text(), "Connection closed: Stream reset by the peer"),
      1u);
}

// The peer streams chunks right behind its login, so the main loop's reader is cut at the
// hand-over while frames keep arriving: every chunk reaches the target once, in order, whichever
// of the two readers took it.
TEST(ClosePortForwardTest, ChunksStreamedThroughTheHandOverArriveWholeAndInOrder) {
  LogCapture::get().clear();
  Target target(true);
  ConnectionHarness h;
  ASSERT_TRUE(forwarded_after_login(h, target.endpoint()));
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 2000; ++i) {
    vqz::Message carrier;
    carrier.mut_misc().set_close_reason("chunk " + std::to_string(i));
    auto bytes = base::proto::message_write_to_bytes(carrier);
    ASSERT_TRUE(bytes);
    sent.insert(sent.end(), bytes->begin(), bytes->end());
    ASSERT_TRUE(h.send(carrier));
  }
  EXPECT_EQ(echoed_back(h, sent.size(), 5000), sent);
  h.close_peer();
  ASSERT_TRUE(h.wait_done());
}

}  // namespace
}  // namespace libquorvane::server::connection
