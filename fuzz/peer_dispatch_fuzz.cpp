// Frames a peer sends during a controlling session, one after the other, through the dispatch of
// peer messages: whatever the frames hold, the dispatch answers with go-on or stop and never
// crashes; the window, the display handlers and the session channel are recording ends, answers
// to the peer go to a stream that takes everything.
//
// Input: one byte for the session kind (% 6), one byte of switches (permissions, peer version,
// recording), then frames, each a 3-byte little-endian length and that many bytes (the rest when
// shorter). A stop ends the input.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz/client_session_fuzz.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/io_loop.h"

namespace {

namespace asio = boost::asio;
namespace client = libquorvane::client;
namespace transport = vqz_common::transport;

using client_fuzz::SinkTransport;

asio::awaitable<void> run(client::SessionLoop& loop, transport::FramedStream& stream,
                          std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t len = data.size() >= 3 ? (data[0] | data[1] << 8 | data[2] << 16) : 0;
    data = data.subspan(std::min<std::size_t>(3, data.size()));
    len = std::min(len, data.size());
    base::proto::Bytes frame(data.subspan(0, len));
    data = data.subspan(len);
    if (!co_await client::io_loop_handle_message(loop, std::move(frame), stream)) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  client_fuzz::private_home();
  const std::uint8_t kinds[] = {0, 1, 2, 3, 4, 5};
  const std::uint8_t kind = kinds[data[0] % 6];
  const std::uint8_t switches = data[1];

  client::Session session;
  auto ui = std::make_shared<libquorvane::client::interfaces::FakeSessionUi>();
  ui->waits_for_login = switches & 1;
  session.ui = ui;
  session.keyboard->set(switches & 2);
  session.clipboard->set(switches & 4);
  session.lc->write([&](client::SessionLoginConfig& c) {
    c.id = "fuzz-peer";
    c.conn_type = kind;
    c.version = (switches & 8) ? client::peer_version_number("1.4.0")
                               : client::peer_version_number("1.5.1");
    c.record_permission = switches & 16;
    c.terminal_admin = switches & 32;
    c.shared_password = (switches & 64) ? std::optional<std::string>("pw") : std::nullopt;
  });
  auto channel =
      vqz_common::runtime::make_unbounded_channel<client::SessionData>(asio::system_executor());
  session.sender->replace(channel.sender);

  asio::io_context io;
  {
    client::SessionLoop loop(session);
    std::vector<std::shared_ptr<client::MediaReceiver>> handlers;
    loop.start_video_handler = [&](std::size_t, std::shared_ptr<client::MediaReceiver> rx, auto,
                                   auto) { handlers.push_back(std::move(rx)); };
    loop.local_option = [switches](std::string_view key) {
      return key == "allow-auto-record-outgoing" && (switches & 128) ? std::string("Y")
                                                                     : std::string();
    };
    transport::FramedStream stream(std::make_unique<SinkTransport>());
    asio::co_spawn(io, run(loop, stream, std::span<const std::uint8_t>(data + 2, size - 2)),
                   asio::detached);
    io.run();
  }
  while (channel.receiver.try_receive()) {
  }
  return 0;
}
