#pragma once

// A desktop portal of our own for tests: owns org.freedesktop.portal.Desktop on a private bus
// and answers the ScreenCast (and optionally RemoteDesktop) requests from a script, recording
// every call with its options. Runs on a thread of its own with its own GLib main context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/result.h"

namespace test_support {

struct MockPortalAnswer {
  std::uint32_t code = 0;
  std::chrono::milliseconds delay{0};
  bool never = false;      // no Response at all
  bool malformed = false;  // a Response whose arguments are not (ua{sv})
  // Response results in GVariant text form; empty: the portal's usual ones for the step.
  std::string results;
};

struct MockPortalScript {
  bool screen_cast = true;  // false: the interface is absent
  bool remote_desktop = true;
  std::optional<std::uint32_t> screen_cast_version = 4;  // nullopt: no such property
  std::optional<std::uint32_t> remote_desktop_version = 2;
  std::optional<std::uint32_t> cursor_modes = 7;
  // Per method name ("CreateSession", "SelectDevices", "SelectSources", "Start").
  std::map<std::string, MockPortalAnswer> answers;
  // Default Start results: one monitor stream of 1920x1080 and a restore token.
  std::string start_results =
      "{'streams': <[(uint32 42, {'size': <(1920, 1080)>, 'source_type': <uint32 1>})]>, "
      "'restore_token': <'token-from-portal'>}";
  // OpenPipeWireRemote hands a socket connected here (the PipeWire socket); empty: one end of a
  // socket pair.
  std::string pipewire_socket;
  // OpenPipeWireRemote fails with this D-Bus error name when set.
  std::string open_pipewire_remote_error;
  // Before each real Response, another connection sends one with this code to the same path.
  std::optional<std::uint32_t> forge_code;
  // The input notifications ("NotifyKeyboardKeycode", ...) that fail with a D-Bus error, and
  // how many times each does before it succeeds again.
  std::map<std::string, int> notify_errors;
};

struct MockPortalCall {
  std::string interface;
  std::string method;
  std::string sender;
  std::string request_path;  // for the calls with a handle token
  std::string options;       // the options dictionary in GVariant text form
  std::string arguments;     // the input notifications' whole argument tuple in GVariant text form
};

class MockPortal {
 public:
  static base::Result<std::unique_ptr<MockPortal>> start(const std::string& bus_address,
                                                         MockPortalScript script);
  ~MockPortal();
  MockPortal(const MockPortal&) = delete;
  MockPortal& operator=(const MockPortal&) = delete;

  // Called for every call as it arrives (on the portal's thread).
  void on_call(std::function<void(const MockPortalCall&)> observer);

  std::vector<MockPortalCall> calls() const;
  std::vector<std::string> methods() const;
  // Property reads as "interface.property".
  std::vector<std::string> property_reads() const;

  struct Impl;

 private:
  MockPortal() = default;
  std::unique_ptr<Impl> impl_;
};

// The portal as a program of its own: mock-portal --bus ADDRESS [--script FILE.json]
// [--log FILE]. The script
// holds MockPortalScript's members by name (answers: {"Start": {"code": 1, "delay_ms": 200,
// "never": false, "malformed": false, "results": "..."}}); every call is printed as one JSON
// line on standard output (or appended to the log file). Runs until SIGTERM or SIGINT.
int mock_portal_main(int argc, char** argv);
base::Result<MockPortalScript> mock_portal_script_from_json(const std::string& text);

}  // namespace test_support
