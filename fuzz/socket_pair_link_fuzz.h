#pragma once

// A link that a fuzz target hands the code under test in place of a network connection (through
// the connector's "webrtc://" hook, say): one end of a new socket pair, whose other end the
// target plays.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <utility>

#include "libs/vqz_common/transport/framed_stream.h"

namespace fuzz_support {

// One end of a new socket pair on `io` as a TCP-kind framed stream. `serve` is called with the
// other end, framed the same way, and the coroutine it returns runs on `io`.
template <class Serve>
vqz_common::transport::FramedStream socket_pair_link(boost::asio::io_context& io, Serve&& serve) {
  namespace transport = vqz_common::transport;
  boost::asio::local::stream_protocol::socket ours(io);
  boost::asio::local::stream_protocol::socket theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  boost::asio::co_spawn(
      io, serve(transport::make_tcp_framed_stream(transport::AnyStream(std::move(theirs)), {})),
      boost::asio::detached);
  return transport::make_tcp_framed_stream(transport::AnyStream(std::move(ours)), {});
}

}  // namespace fuzz_support
