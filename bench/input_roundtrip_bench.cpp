// The keystroke round trip: a key the controlling side (the headless client) sends until an X
// client of ours on the controlled display sees its KeyPress, beside a bare message round trip on
// the same session (a delay probe the server echoes at once). Both are timed from the client's
// own stamp just before it hands the request to its session (the monotonic clock, which this
// process reads alike). The real `pelvantor --server` runs on Xvfb beside a stand-in connection
// manager, the client reaches it by ID through the test ID server's relay, all in private
// namespaces. Runs as root; goal: the key's p99 at most twice the probe's and under 20 ms.
//
//   input_roundtrip_bench [--rounds=N]   (default 300 of each)

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/bench_support.h"
#include "tests/e2e/input_session.h"

namespace {

using namespace input_e2e;
using bench::Figures;
using test_support::XInputEvent;

int g_rounds = 300;
constexpr int kWarmUp = 20;

class InputRoundTrip : public InputSessionTest {
 protected:
  // The client's stamp of the request just sent (its "sent" line).
  std::optional<std::int64_t> sent_at(HeadlessProcess& c, std::string_view type) {
    std::size_t at = 0;
    auto line = c.wait_line(
        [&](const json& j) { return is_event(j, "sent") && j.value("type", "") == type; }, 30s,
        cursor_, &at);
    if (!line) return std::nullopt;
    cursor_ = at + 1;
    return (*line)["at_ns"].get<std::int64_t>();
  }

  // One key by position (the key 'a') from the client's stamp to the KeyPress on the display.
  std::optional<double> key_once(HeadlessProcess& c, std::uint8_t code) {
    if (!c.send({{"type", "keycodes"}, {"codes", {code}}})) return std::nullopt;
    auto press = watcher_->wait_for(
        [&](const XInputEvent& e) { return e.type == XCB_KEY_PRESS && e.detail == code; }, 30s);
    auto sent = sent_at(c, "keycodes");
    if (!press || !sent) return std::nullopt;
    const bool released =
        watcher_
            ->wait_for(
                [&](const XInputEvent& e) { return e.type == XCB_KEY_RELEASE && e.detail == code; },
                30s)
            .has_value();
    if (!released) return std::nullopt;
    return static_cast<double>(ns_of(press->taken) - *sent) / 1e6;
  }

  // One character (legacy mode, through the input library) to its KeyPress.
  std::optional<double> char_once(HeadlessProcess& c) {
    if (!c.send({{"type", "keys"}, {"text", "k"}})) return std::nullopt;
    auto press = watcher_->wait_for(
        [](const XInputEvent& e) { return e.type == XCB_KEY_PRESS && e.keysym == 0x6B; }, 30s);
    auto sent = sent_at(c, "keys");
    if (!press || !sent) return std::nullopt;
    if (!watcher_->wait_for(
            [&](const XInputEvent& e) {
              return e.type == XCB_KEY_RELEASE && e.detail == press->detail;
            },
            30s)) {
      return std::nullopt;
    }
    return static_cast<double>(ns_of(press->taken) - *sent) / 1e6;
  }

  // One probe from the client's stamp to its echo's arrival at the client.
  std::optional<double> ping_once(HeadlessProcess& c, int id) {
    if (!c.send({{"type", "ping"}, {"id", id}})) return std::nullopt;
    std::size_t at = 0;
    auto pong = c.wait_line([&](const json& j) { return is_event(j, "pong") && j["id"] == id; },
                            30s, cursor_, &at);
    auto sent = sent_at(c, "ping");
    if (!pong || !sent) return std::nullopt;
    cursor_ = std::max(cursor_, at + 1);
    return static_cast<double>((*pong)["at_ns"].get<std::int64_t>() - *sent) / 1e6;
  }

  std::size_t cursor_ = 0;
};

TEST_F(InputRoundTrip, KeystrokeBesideABareRoundTrip) {
  start_server();
  if (HasFatalFailure()) return;
  auto c = logged_in_client();
  ASSERT_TRUE(c);
  Figures key, chr, ping;
  for (int i = 0; i < kWarmUp; ++i) {
    ASSERT_TRUE(key_once(*c, 38)) << client_diagnostics(*c);
    ASSERT_TRUE(char_once(*c)) << client_diagnostics(*c);
    ASSERT_TRUE(ping_once(*c, i)) << client_diagnostics(*c);
  }
  // Interleaved, so that a slow stretch of the machine weighs on all three alike.
  for (int i = 0; i < g_rounds; ++i) {
    auto k = key_once(*c, 38);
    ASSERT_TRUE(k) << client_diagnostics(*c);
    key.ms.push_back(*k);
    auto ch = char_once(*c);
    ASSERT_TRUE(ch) << client_diagnostics(*c);
    chr.ms.push_back(*ch);
    auto p = ping_once(*c, 1000 + i);
    ASSERT_TRUE(p) << client_diagnostics(*c);
    ping.ms.push_back(*p);
  }
  c->send({{"type", "close"}});
  c->exit_code(10s);

  std::printf("\nKeystroke round trip, %d rounds each (ms; goal: key p99 <= 2x probe p99, < 20):\n",
              g_rounds);
  std::printf("  %-44s p50 %7.2f  p99 %7.2f  max %7.2f\n", "bare probe round trip", ping.at(0.5),
              ping.at(0.99), ping.at(1.0));
  for (const auto& [name, f] :
       {std::pair<const char*, const Figures*>{"key by position (map mode)", &key},
        {"character (legacy mode)", &chr}}) {
    std::printf("  %-44s p50 %7.2f  p99 %7.2f  max %7.2f  p99 ratio %.2f x\n", name, f->at(0.5),
                f->at(0.99), f->at(1.0), f->at(0.99) / ping.at(0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bench::take_rounds_and_build_dir(argc, argv, g_rounds, PELVANTOR_BUILD_DIR);
  return RUN_ALL_TESTS();
}
