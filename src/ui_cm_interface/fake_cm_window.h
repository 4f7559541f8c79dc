#pragma once

// Test stand-ins for what the connection manager calls: a window that records its page events
// (texts longer than 256 bytes are kept by their size only, so a flood stays small) and the end
// of the main loop, and a configuration held in maps.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/ui_cm_interface/cm_client_list.h"
#include "src/ui_cm_interface/cm_window.h"

namespace libquorvane::ui_cm_interface {

class FakeCmWindow final : public CmWindow {
 public:
  void call_page(const CmPageCall& call) override;
  void end_main_loop() override;

  std::vector<CmPageCall> calls() const;
  // The calls of one event.
  std::vector<CmPageCall> calls(const std::string& event) const;
  int main_loop_ends() const;
  // Waits until `done` holds for the recorded calls (10 s at most).
  bool wait_for(const std::function<bool(const std::vector<CmPageCall>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `n` calls of the event are recorded.
  bool wait_for_event(const std::string& event, std::size_t n = 1) const;
  bool wait_for_main_loop_end() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CmPageCall> calls_;
  int main_loop_ends_ = 0;
};

class FakeCmConfig final : public CmConfig {
 public:
  std::string read_builtin_setting(std::string_view key) override;
  void set_local_option(std::string key, std::string value) override;

  void set_builtin(std::string key, std::string value);
  std::map<std::string, std::string> local_options() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> builtin_;
  std::map<std::string, std::string> local_;
};

}  // namespace libquorvane::ui_cm_interface
