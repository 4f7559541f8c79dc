// Two peers' mouse and key events, as any session frames they may send, into two activity logs:
// one through the log's own calls, one through each connection's input writer, with the clock
// moving between events, a rename, screenshots taken in between and the log read at any point.
// Both logs hold the same entries at every read (same texts, counts, sequences and times) and
// the same change signals, and the ring never holds more than its limit.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "libs/base/proto/message_codec.h"
#include "proto/message.pb.h"
#include "src/internal_relay/host_views/activity_log.h"

namespace relay = libquorvane::internal_relay;
namespace interfaces = libquorvane::server::interfaces;

namespace {

struct Side {
  explicit Side(bool writers) : through_writers(writers) {}

  base::FakeClock clock;
  relay::ChangeSignals signals;
  interfaces::AgentActivity names;
  relay::ActivityLog log{signals, names, clock};
  bool through_writers;
  std::map<std::int32_t, std::unique_ptr<relay::ActivityLog::InputWriter>> writers;

  relay::ActivityLog::InputWriter& writer(std::int32_t conn_id) {
    auto& w = writers[conn_id];
    if (!w) w = log.input_writer(conn_id);
    return *w;
  }
  void message(std::int32_t conn_id, const vqz::Message& m) {
    if (m.has_mouse_event()) {
      const auto& e = m.mouse_event();
      if (through_writers) {
        writer(conn_id).log_remote_mouse_action(e.mask, e.x, e.y);
      } else {
        log.log_remote_mouse_action(conn_id, e.mask, e.x, e.y);
      }
    } else if (m.has_key_event()) {
      if (through_writers) {
        writer(conn_id).log_remote_keyboard_action(m.key_event());
      } else {
        log.log_remote_keyboard_action(conn_id, m.key_event());
      }
    }
  }
};

void same_entries(Side& a, Side& b) {
  const auto x = a.log.entries();
  const auto y = b.log.entries();
  if (x.size() != y.size() || x.size() > relay::kActivityEntryLimit) std::abort();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto& p = x[i];
    const auto& q = y[i];
    if (p.sequence != q.sequence || p.action != q.action || p.source != q.source ||
        p.peer_name != q.peer_name || p.repeat_count != q.repeat_count ||
        p.local_time != q.local_time || p.last_seen != q.last_seen) {
      std::abort();
    }
  }
  if (a.signals.revisions().activity.load() != b.signals.revisions().activity.load()) std::abort();
  if (a.signals.marker().counter != b.signals.marker().counter) std::abort();
}

}  // namespace

// Each step: one byte of what comes, then for a frame three bytes of its length and the frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Side calls(false);
  Side writers(true);
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const std::uint8_t op = byte();
    // The clock moves at least a nanosecond between two events, so that both logs see one
    // order of the two connections' events.
    const auto step = std::chrono::nanoseconds(1 + (op >> 4) * std::int64_t{200'000'000});
    calls.clock.advance(step);
    writers.clock.advance(step);
    const std::int32_t conn_id = (op >> 3) & 1;
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::size_t length = std::size_t{byte()} << 16;
        length |= std::size_t{byte()} << 8;
        length |= byte();
        const std::size_t n = std::min(length, size - at);
        auto parsed = base::proto::parse_message_from_bytes(std::span(data + at, n));
        at += n;
        if (!parsed) break;
        calls.message(conn_id, *parsed);
        writers.message(conn_id, *parsed);
        break;
      }
      case 4:
        same_entries(calls, writers);
        break;
      case 5:
        calls.log.log_screen_capture_action(conn_id, op);
        writers.log.log_screen_capture_action(conn_id, op);
        break;
      case 6: {
        const std::string name(std::size_t{byte()} % 4, 'n');
        calls.names.register_peer_name(conn_id, name);
        writers.names.register_peer_name(conn_id, name);
        break;
      }
      default:
        // A connection goes: its writer's events are entered.
        writers.writers.erase(conn_id);
        break;
    }
  }
  same_entries(calls, writers);
  return 0;
}
