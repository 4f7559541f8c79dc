#pragma once

// PipeWire and WirePlumber on a private runtime folder (with a private session bus), and video
// producers feeding it. One producer per test: a consumer killed mid-stream can wedge one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/temp_home.h"

namespace test_support {

class PipewireFixture {
 public:
  // Returns once WirePlumber is connected; kNotFound when PipeWire is not installed.
  static base::Result<std::unique_ptr<PipewireFixture>> start();
  ~PipewireFixture();
  PipewireFixture(const PipewireFixture&) = delete;
  PipewireFixture& operator=(const PipewireFixture&) = delete;

  const std::filesystem::path& runtime_dir() const { return dir_.path(); }
  // The daemon's socket, "pipewire-0" in the runtime folder.
  std::filesystem::path socket() const { return dir_.path() / "pipewire-0"; }
  // The variables a client of this PipeWire needs.
  std::map<std::string, std::string> env() const;
  // A new connection to the daemon's socket (what the portal's OpenPipeWireRemote hands out).
  base::Result<int> connect() const;

  struct Producer {
    ChildProcess process;
    std::uint32_t node_id = 0;
  };
  // gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=...,width,height !
  // pipewiresink mode=provide; returns once its node is listed.
  base::Result<std::unique_ptr<Producer>> start_producer(int width, int height,
                                                         const std::string& format = "BGRx",
                                                         const std::string& pattern = "smpte");

 private:
  PipewireFixture() = default;
  base::Result<std::string> dump() const;

  TempDir dir_;
  std::unique_ptr<DbusSession> bus_;
  ChildProcess pipewire_;
  ChildProcess wireplumber_;
};

}  // namespace test_support
