#pragma once

// Test support: a SessionTeardown that records every call in order ("set_connection_flag 5
// false") and answers from what the test set. The portal close can be held until released.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/server/interfaces/session_teardown.h"

namespace libquorvane::server::interfaces {

class FakeSessionTeardown final : public SessionTeardown {
 public:
  void remove_codec_preferences(std::int32_t conn_id) override;
  void video_quality_on_connection_close(std::int32_t conn_id) override;
  void set_connection_flag(std::int32_t conn_id, bool on) override;
  void clear_wallpaper() override;
  std::vector<ChangedResolution> changed_resolutions() override;
  void clear_changed_resolutions() override;
  base::Result<void> change_resolution(const std::string& display, std::int32_t width,
                                       std::int32_t height) override;
  bool has_portal_session() override;
  void close_portal_session() override;
  void remove_whiteboard_item(const std::string& name) override;

  // Set-up.
  void set_resolutions(std::vector<ChangedResolution> table);
  void fail_resolution(const std::string& display, std::string error);
  void set_portal_session(bool held);
  // close_portal_session waits until release_portal_close().
  void hold_portal_close();
  void release_portal_close();

  // Results.
  std::vector<std::string> calls() const;
  std::vector<std::string> take_calls();
  std::size_t portal_closes() const;
  // Waits until a portal close has begun (and, when held, is waiting).
  bool wait_for_portal_close_started(std::size_t count, std::chrono::milliseconds timeout) const;
  // The name of the thread of the last portal close.
  std::string portal_close_thread_name() const;
  std::vector<ChangedResolution> resolutions() const;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<ChangedResolution> table_;
  std::map<std::string, std::string> failures_;
  bool portal_ = false;
  bool hold_ = false;
  std::size_t closes_started_ = 0;
  std::string thread_name_;
};

}  // namespace libquorvane::server::interfaces
