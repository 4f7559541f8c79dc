// LAN discovery datagrams come from anyone on the network: every datagram is either answered
// with a well-formed pong or dropped, and the answer limit holds whatever senders and times the
// input names: one answer per sender per interval, and no more than two intervals' worth in any
// interval's span. The input is a sequence of records: one byte of time step (8 ms a unit), four
// bytes of sender address, one byte of length, then the datagram (a length of 255, or one past
// the end, takes the rest: a datagram up to the input's size). The hardware address of every pong,
// and the first bytes of every datagram, go through the Wake-on-LAN address parser too.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string_view>

#include "libs/base/proto/message_codec.h"
#include "src/rendezvous_mediator/lan.h"

namespace mediator = libquorvane::rendezvous_mediator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const libquorvane::common::LanIdentity identity{"123456789", "aa:bb:cc:dd:ee:ff", "user", "host",
                                                  "Linux"};
  base::FakeClock clock;
  mediator::LanAnswerLimit limit(clock);
  std::map<boost::asio::ip::address_v4, std::chrono::steady_clock::time_point> answered;
  std::deque<std::chrono::steady_clock::time_point> recent;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 6) {
    clock.advance(std::chrono::milliseconds(in[0] * 8));
    const auto sender = boost::asio::ip::make_address_v4(
        (std::uint32_t{in[1]} << 24) | (std::uint32_t{in[2]} << 16) | (in[3] << 8) | in[4]);
    std::size_t length = in[5];
    in = in.subspan(6);
    if (length == 0xff || length > in.size()) length = in.size();
    const auto request = libquorvane::common::classify_lan_datagram(in.first(length));
    // A pong's hardware address is what Wake-on-LAN later parses: only a text of 17 characters
    // may give an address.
    if (request.kind == libquorvane::common::LanDatagramKind::kPong &&
        libquorvane::common::parse_wol_mac(request.pong.mac) && request.pong.mac.size() != 17) {
      __builtin_trap();
    }
    if (libquorvane::common::parse_wol_mac(std::string_view(
            reinterpret_cast<const char*>(in.data()), std::min<std::size_t>(length, 17))) &&
        length < 17) {
      __builtin_trap();
    }
    in = in.subspan(length);
    if (request.kind == libquorvane::common::LanDatagramKind::kDropped && request.dropped.empty()) {
      __builtin_trap();  // bad input is always logged with its reason
    }
    if (request.kind == libquorvane::common::LanDatagramKind::kPing && limit.allow(sender)) {
      const auto now = clock.now();
      auto [last, fresh] = answered.try_emplace(sender, now);
      if (!fresh && now - last->second < mediator::kLanAnswerInterval) __builtin_trap();
      last->second = now;
      recent.push_back(now);
      while (now - recent.front() >= mediator::kLanAnswerInterval) recent.pop_front();
      if (recent.size() > 2 * mediator::kLanAnswersPerInterval) __builtin_trap();
      const auto pong = libquorvane::common::lan_pong(identity);
      auto reply = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(pong));
      if (!reply || !reply->has_peer_discovery() || reply->peer_discovery().cmd != "pong") {
        __builtin_trap();
      }
    }
  }
  return 0;
}
