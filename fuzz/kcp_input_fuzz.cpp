// Drives a KCP engine with datagrams, time steps, writes and reads taken from the fuzzer's input.
// Datagrams get the engine's conversation number patched in half of the time, so that the parse
// goes past the first header; the engine's own output is looped back to a second engine.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/vqz_common/kcp/kcp_engine.h"

using vqz_common::kcp::KcpConfig;
using vqz_common::kcp::KcpEngine;

namespace {

constexpr std::uint32_t kConv = 0x0a0b0c0d;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const std::uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  const std::uint8_t mode = in.byte();
  KcpConfig config = vqz_common::kcp::session_config((mode & 1) != 0);
  config.stream = (mode & 2) == 0;
  config.receive_window = (mode & 4) ? 1024 : 4;
  config.send_window = (mode & 8) ? 1024 : 2;
  config.max_send_queue = 64;

  std::vector<std::vector<std::uint8_t>> loop;
  std::vector<std::vector<std::uint8_t>> back;
  KcpEngine peer(kConv, config, [&](std::span<const std::uint8_t> d) {
    if (back.size() < 64) back.emplace_back(d.begin(), d.end());
  });
  KcpEngine engine(kConv, config, [&](std::span<const std::uint8_t> d) {
    if (loop.size() < 64) loop.emplace_back(d.begin(), d.end());
  });

  // Half of the time full segments come through the kept output as spans, taken after each
  // flush as the stream's endpoint takes them: a span that went stale before would be read here.
  std::vector<std::span<const std::uint8_t>> kept;
  if (mode & 16) {
    engine.set_kept_output([&](std::span<const std::uint8_t> d) { kept.push_back(d); });
  }
  auto take_kept = [&] {
    for (auto d : kept) {
      if (loop.size() < 64) loop.emplace_back(d.begin(), d.end());
    }
    kept.clear();
  };

  auto now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000));
  engine.update(now);
  take_kept();
  peer.update(now);
  std::array<std::uint8_t, 4096> buffer{};
  std::vector<std::uint8_t> datagram;

  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 5) {
      case 0: {  // a datagram from the peer's side
        const std::size_t n = in.byte() | (static_cast<std::size_t>(in.byte()) << 8);
        auto bytes = in.take(n);
        datagram.assign(bytes.begin(), bytes.end());
        if ((op & 0x80) && datagram.size() >= 4) {
          for (int i = 0; i < 4; ++i) datagram[i] = static_cast<std::uint8_t>(kConv >> (8 * i));
        }
        // Half of the time a reader waits with a buffer of a size the input picks.
        const bool reader = (op & 0x40) != 0;
        const std::size_t room = std::min<std::size_t>(buffer.size(), in.byte() * 32u);
        if (reader) engine.set_read_target(std::span(buffer).first(room));
        engine.input(datagram);
        if (reader && engine.take_read_target() > room) __builtin_trap();
        break;
      }
      case 1:  // time passes, possibly a lot, possibly backwards after a wrap
        now += std::chrono::milliseconds(in.byte() * ((op & 0x80) ? 1000 : 1));
        engine.update(now);
        take_kept();
        peer.update(now);
        break;
      case 2: {
        const std::size_t n = in.byte() * 64u;
        std::vector<std::uint8_t> bytes(n, op);
        engine.send(bytes);
        break;
      }
      case 3: {
        const std::size_t n = std::min<std::size_t>(buffer.size(), in.byte() * 32u);
        engine.recv(std::span(buffer).first(n));
        (void)engine.peek_size();
        break;
      }
      case 4:  // what the engine emitted reaches a sound peer, and its answers come back
        for (auto& d : loop) peer.input(d);
        loop.clear();
        peer.flush_at(now);
        for (auto& d : back) engine.input(d);
        back.clear();
        engine.flush_at(now);
        take_kept();
        break;
    }
  }
  return 0;
}
