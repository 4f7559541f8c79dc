#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

// The first byte picks the input: an upgrade answer read by the client side, or frames read
// after an accepted upgrade (the same frame parser, masked as a client sends them).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  if (size == 0) return 0;
  boost::asio::io_context io;
  beast::test::stream remote(io);
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  ws::stream<beast::test::stream> socket(io);
  beast::error_code ec;
  if (data[0] & 1) {
    socket.next_layer().append(input);
    socket.next_layer().close_remote();
    ws::response_type response;
    socket.handshake(response, "localhost", "/ws/id", ec);
    return 0;
  }
  socket.next_layer().append(
      "GET /ws/id HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  socket.next_layer().append(input);
  socket.next_layer().close_remote();
  socket.read_message_max(1 << 20);
  socket.accept(ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  for (int i = 0; i < 64 && !ec; ++i) {
    socket.read(buffer, ec);
    buffer.consume(buffer.size());
  }
  return 0;
}
