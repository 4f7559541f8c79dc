// The peer's most frequent messages through an authorised remote-desktop connection's
// dispatcher (decode, scope test, routing to the program's handlers, which queue input for the
// input thread) beside decoding them alone, in the same run: mouse, key and pointer events and
// the video acknowledgement. The neighbours are ports that keep nothing. A third series routes
// the input events to handlers that return at once, to show the dispatcher's own share; a
// fourth keeps the mouse and key events in the program's activity log, as the server does.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/base/proto/message_codec.h"
#include "src/internal_relay/host_views/host_views.h"
#include "src/server/connection/dispatch.h"
#include "src/server/connection/dispatch_fixture.h"

namespace {

namespace asio = boost::asio;
namespace conn = libquorvane::server::connection;
namespace interfaces = libquorvane::server::interfaces;

constexpr int kMessagesPerIteration = 256;

class QuietHostViews final : public interfaces::HostViews {
 public:
  void close_file_transfers(std::int32_t, std::chrono::steady_clock::time_point) override {}
  void end_process_run(std::int32_t, std::chrono::system_clock::time_point) override {}
  void stop_window_views(std::int32_t) override {}
  bool keeps_activity(std::int32_t, bool) override { return false; }
  void log_activity(std::int32_t, const interfaces::ActivityAction&) override {}
};

class QuietServices final : public interfaces::SessionServices {
 public:
  void apply_clipboards(std::vector<vqz::Clipboard>) override {}
  base::Result<void> restart(int) override { return {}; }
  std::optional<std::string> remote_quit_refusal(std::int32_t, bool) override { return "no"; }
  void quit_host() override {}
  void privacy_mode_on(interfaces::PrivacyModeOn) override {}
  void port_forward_channel(std::int32_t, const vqz::PortForwardChannel&) override {}
  void process_request(const interfaces::ProcessRunOrigin&, const vqz::ProcessRequest&) override {}
  void end_process_runs(std::int32_t) override {}
  void register_screenshot(bool, std::int32_t, std::string,
                           std::shared_ptr<libquorvane::server::service::MessageSender>) override {}
  void video_received(std::int32_t, std::int64_t at_ms) override { last = at_ms; }
  std::optional<vqz::Message> display_info(std::int32_t, bool) override { return std::nullopt; }
  void change_resolution(std::int32_t, std::optional<std::int32_t>,
                         std::optional<vqz::Resolution>) override {}
  std::optional<vqz::CursorData> cursor_data(std::uint64_t) override { return std::nullopt; }
  std::int64_t last = 0;
};

class QuietInput final : public interfaces::Input {
 public:
  void start_input_thread(interfaces::InputReceiver, interfaces::OutboundSender) override {}
  asio::awaitable<void> lock_screen() override { co_return; }
  void start_cursor_recorder() override {}
  void stop_cursor_recorder() override {}
  std::int32_t key_number(std::uint32_t code) override { return code == 13 ? 5 : -1; }
};

// The encoded message of each measured kind.
base::proto::Bytes encoded(int kind) {
  vqz::Message m;
  switch (kind) {
    case 0: {
      auto& e = m.mut_mouse_event();
      e.mask = 1;
      e.x = 812;
      e.y = 433;
      break;
    }
    case 1: {
      auto& e = m.mut_key_event();
      e.down = true;
      e.set_chr(97);
      break;
    }
    case 2:
      m.mut_pointer_device_event().mut_touch_event().mut_pan_update().x = 3;
      break;
    default:
      m.mut_misc().set_video_received(true);
  }
  auto bytes = base::proto::message_write_to_bytes(m);
  return base::proto::Bytes(std::span<const std::uint8_t>(*bytes));
}

void BM_Decode(benchmark::State& state) {
  const auto frame = encoded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      auto m = base::proto::parse_message_from_bytes(frame);
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}

// The program's routes, or routes whose handlers return at once (the dispatcher's own share).
conn::DispatchRoutes idle_routes() {
  conn::DispatchRoutes r = conn::standard_dispatch_routes();
  r.mouse_event = [](conn::Connection&, const vqz::MouseEvent& e) { benchmark::DoNotOptimize(e); };
  r.key_event = [](conn::Connection&, vqz::KeyEvent&& e) { benchmark::DoNotOptimize(e); };
  r.pointer_event = [](conn::Connection&, const vqz::PointerDeviceEvent& e) {
    benchmark::DoNotOptimize(e);
  };
  return r;
}

// `views` makes the host views for the connection's id (none: views that keep nothing).
void run_dispatch(
    benchmark::State& state, const conn::DispatchRoutes& routes,
    const std::function<std::shared_ptr<interfaces::HostViews>(std::int32_t)>& views = {}) {
  const auto frame = encoded(static_cast<int>(state.range(0)));
  conn::testing::DispatchRig rig(0);
  auto services = std::make_shared<QuietServices>();
  rig.conn->deps.session_services = services;
  rig.conn->deps.host_views = views ? views(rig.conn->id) : std::make_shared<QuietHostViews>();
  rig.conn->deps.input = std::make_shared<QuietInput>();
  auto input = interfaces::make_input_queue();
  rig.conn->input_writer = std::move(input.writer);
  rig.conn->input_tx = std::move(input.sender);
  auto& c = *rig.conn;
  for (auto _ : state) {
    auto done = asio::co_spawn(
        rig.io,
        [&]() -> asio::awaitable<bool> {
          bool stays = true;
          for (int i = 0; i < kMessagesPerIteration; ++i) {
            auto m = base::proto::parse_message_from_bytes(frame);
            if (!m) continue;
            // As the connection's main loop does: the kinds that need no waiting first.
            const auto at_once = conn::dispatch_authorized_at_once(c, *m, routes);
            if (at_once) {
              stays &= *at_once;
            } else {
              stays &= co_await conn::dispatch_authorized_message(c, std::move(*m), routes);
            }
          }
          co_return stays;
        },
        asio::use_future);
    rig.io.restart();
    rig.io.run();
    benchmark::DoNotOptimize(done.get());
    // The input thread's side: what the handlers queued is taken away, a run at a time, each
    // item read in its place in the queue and then freed, as the input thread applies it.
    input.receiver.try_take_all(
        [](interfaces::InputItem&& item) { benchmark::DoNotOptimize(item); });
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}

void BM_DecodeScopeDispatch(benchmark::State& state) {
  run_dispatch(state, conn::standard_dispatch_routes());
}
void BM_DecodeScopeRoute(benchmark::State& state) {
  static const conn::DispatchRoutes routes = idle_routes();
  run_dispatch(state, routes);
}

// The program's host views, whose activity log keeps every connection's actions: each mouse
// event here presses a button (a new entry, the ring full after 500), each key event repeats
// the plain-character entry. The events go through the connection's own writer; nobody reads
// the log here, so the writer enters them itself whenever its ring is full.
void BM_DecodeScopeDispatchKept(benchmark::State& state) {
  namespace relay = libquorvane::internal_relay;
  run_dispatch(state, conn::standard_dispatch_routes(), [](std::int32_t conn_id) {
    interfaces::AgentActivity names;
    names.register_peer_name(conn_id, "Build agent");
    return std::make_shared<relay::RecordingHostViews>(
        std::make_shared<relay::HostViewRecords>(names));
  });
}

BENCHMARK(BM_Decode)->DenseRange(0, 3);
BENCHMARK(BM_DecodeScopeDispatchKept)->DenseRange(0, 1);
BENCHMARK(BM_DecodeScopeDispatch)->DenseRange(0, 3);
BENCHMARK(BM_DecodeScopeRoute)->DenseRange(0, 3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter({"items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  const char* labels[] = {"mouse event", "key event", "pointer event", "Misc video_received"};
  std::printf("decode + scope + dispatch over decode alone (time per message, median x lowest):\n");
  for (int kind = 0; kind < 4; ++kind) {
    const auto suffix = "/" + std::to_string(kind);
    reporter.print_time_ratio(labels[kind], "BM_Decode" + suffix,
                              "BM_DecodeScopeDispatch" + suffix);
  }
  std::printf("the same with the program's activity log keeping the events:\n");
  for (int kind = 0; kind < 2; ++kind) {
    const auto suffix = "/" + std::to_string(kind);
    reporter.print_time_ratio(labels[kind], "BM_Decode" + suffix,
                              "BM_DecodeScopeDispatchKept" + suffix);
  }
  std::printf("the same with input handlers that return at once (the dispatcher's own share):\n");
  for (int kind = 0; kind < 3; ++kind) {
    const auto suffix = "/" + std::to_string(kind);
    reporter.print_time_ratio(labels[kind], "BM_Decode" + suffix, "BM_DecodeScopeRoute" + suffix);
  }
  return 0;
}
