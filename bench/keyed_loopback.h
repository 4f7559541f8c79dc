#pragma once

// A sealed loopback TCP pair for the benches that run a controlled-side connection: the host's
// end for the connection, the peer's end for the bench, each keyed for the other.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"

namespace bench {

inline vqz_common::transport::Key bench_key(std::uint8_t b) {
  vqz_common::transport::Key k;
  k.fill(b);
  return k;
}

struct KeyedPair {
  vqz_common::transport::FramedStream host;
  vqz_common::transport::FramedStream peer;
  boost::asio::ip::tcp::endpoint peer_addr;
};

// Both ends on `io`, Nagle off.
inline KeyedPair keyed_loopback(boost::asio::io_context& io) {
  namespace asio = boost::asio;
  namespace transport = vqz_common::transport;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  KeyedPair p;
  p.peer_addr = client.local_endpoint();
  const auto host_local = server.local_endpoint();
  const auto peer_local = client.local_endpoint();
  p.host = transport::make_tcp_framed_stream(transport::AnyStream(std::move(server)), host_local);
  p.peer = transport::make_tcp_framed_stream(transport::AnyStream(std::move(client)), peer_local);
  p.host.set_encryption(transport::SessionEncryption::direction_keys(bench_key(1), bench_key(2)),
                        vqz_common::transport::test_stream_threads());
  p.peer.set_encryption(transport::SessionEncryption::direction_keys(bench_key(2), bench_key(1)),
                        vqz_common::transport::test_stream_threads());
  return p;
}

}  // namespace bench
