#pragma once

// A private PulseAudio daemon with one null sink "t" (its monitor "t.monitor"), reached only
// through its own runtime folder; clients never autospawn another.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace test_support {

class PulseDaemon {
 public:
  // kNotFound when pulseaudio is missing.
  static base::Result<std::unique_ptr<PulseDaemon>> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  // What a client needs: HOME, XDG_CONFIG_HOME, PULSE_RUNTIME_PATH, PULSE_SERVER and a client
  // configuration without autospawn.
  std::map<std::string, std::string> client_env() const;

 private:
  PulseDaemon() = default;
  TempDir dir_;
  ChildProcess daemon_;
};

}  // namespace test_support
