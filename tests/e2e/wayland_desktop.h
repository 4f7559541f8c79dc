#pragma once

// A Wayland desktop for a server under test: a headless sway of the desktop user, PipeWire with
// one test producer, a private session bus the user may use and our mock portal on it, whose
// screen cast is that producer's stream.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/sway_headless.h"

namespace wayland_e2e {

class WaylandDesktop {
 public:
  // "" once everything runs; else what failed, with `missing` set when this machine lacks a
  // piece (the test then skips).
  std::string start(uid_t user, int width, int height, bool& missing) {
    missing = false;
    auto sway = test_support::SwayHeadless::start();
    if (!sway) {
      missing = sway.error().kind() == base::ErrorKind::kNotFound ||
                sway.error().kind() == base::ErrorKind::kPermission;
      return sway.error().message();
    }
    sway_ = std::move(*sway);
    auto pw = test_support::PipewireFixture::start();
    if (!pw) {
      missing = pw.error().kind() == base::ErrorKind::kNotFound;
      return pw.error().message();
    }
    pw_ = std::move(*pw);
    auto producer = pw_->start_producer(width, height, "BGRx", "blue");
    if (!producer) return producer.error().message();
    producer_ = std::move(*producer);
    // The bus is root's; the server's user may connect to it.
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone, user);
    if (!bus) return bus.error().message();
    bus_ = std::move(*bus);
    test_support::MockPortalScript script;
    script.pipewire_socket = pw_->socket().string();
    script.start_results = "{'streams': <[(uint32 " + std::to_string(producer_->node_id) +
                           ", {'size': <(" + std::to_string(width) + ", " + std::to_string(height) +
                           ")>, 'source_type': <uint32 1>})]>}";
    auto portal = test_support::MockPortal::start(bus_->address(), script);
    if (!portal) return portal.error().message();
    portal_ = std::move(*portal);
    return "";
  }

  // Ended in the reverse order of their starts.
  void stop() {
    portal_.reset();
    bus_.reset();
    producer_.reset();
    pw_.reset();
    sway_.reset();
  }

  // NAME=value words that put a server on this desktop (through /usr/bin/env).
  std::vector<std::string> server_env() const {
    std::vector<std::string> env{"QUORVANE_FORCED_DISPLAY_SERVER=wayland",
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    for (const auto& [name, value] : sway_->client_env()) env.push_back(name + "=" + value);
    return env;
  }

  const test_support::MockPortal& portal() const { return *portal_; }

 private:
  std::unique_ptr<test_support::SwayHeadless> sway_;
  std::unique_ptr<test_support::PipewireFixture> pw_;
  std::unique_ptr<test_support::PipewireFixture::Producer> producer_;
  std::unique_ptr<test_support::DbusSession> bus_;
  std::unique_ptr<test_support::MockPortal> portal_;
};

}  // namespace wayland_e2e
