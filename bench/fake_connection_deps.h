#pragma once

// The deps of a controlled-side connection for the benches that run one: the subsystems beside
// it as fakes, options and settings empty, a desktop user's server, and the bench's own handlers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/server/connection/connection.h"
#include "src/server/interfaces/fake_api_events.h"
#include "src/server/interfaces/fake_audio_input.h"
#include "src/server/interfaces/fake_automation.h"
#include "src/server/interfaces/fake_displays.h"
#include "src/server/interfaces/fake_host_views.h"
#include "src/server/interfaces/fake_input.h"
#include "src/server/interfaces/fake_privacy_mode.h"
#include "src/server/interfaces/fake_video.h"

namespace bench {

// The bench program's blocking pool, in the lanes the program gives its connections; it lives
// as long as the bench program.
inline const libquorvane::server::connection::ConnectionLanes& bench_connection_lanes() {
  using libquorvane::server::connection::ConnectionLanes;
  static auto* pool = new vqz_common::runtime::BlockingPool(ConnectionLanes::kThreads);
  static const ConnectionLanes lanes{*pool};
  return lanes;
}

inline libquorvane::server::connection::ConnectionDeps fake_connection_deps(
    std::shared_ptr<libquorvane::server::connection::ConnectionHandlers> handlers) {
  namespace interfaces = libquorvane::server::interfaces;
  libquorvane::server::connection::ConnectionDeps d;
  d.lanes = bench_connection_lanes();
  d.displays = std::make_shared<interfaces::FakeDisplays>();
  d.video = std::make_shared<interfaces::FakeVideo>();
  d.input = std::make_shared<interfaces::FakeInput>();
  d.host_views = std::make_shared<interfaces::FakeHostViews>();
  d.automation = std::make_shared<interfaces::FakeAutomation>();
  d.audio_input = std::make_shared<interfaces::FakeAudioInput>();
  d.privacy_mode = std::make_shared<interfaces::FakePrivacyMode>();
  d.api_events = std::make_shared<interfaces::FakeApiEvents>();
  d.handlers = std::move(handlers);
  d.get_option = [](std::string_view) { return std::string(); };
  d.read_builtin_setting = [](std::string_view) { return std::string(); };
  d.connection_salt = [] { return std::string(); };
  d.is_server_role = [] { return false; };
  d.effective_user = [] { return std::string("bench"); };
  d.check_process = [](std::string_view, bool) { return true; };
  d.random = [] {
    static std::atomic<std::uint32_t> n{0};
    return n++;
  };
  return d;
}

}  // namespace bench
