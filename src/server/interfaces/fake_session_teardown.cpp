#include "src/server/interfaces/fake_session_teardown.h"

#include <pthread.h>

#include <chrono>

namespace libquorvane::server::interfaces {

void FakeSessionTeardown::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

void FakeSessionTeardown::remove_codec_preferences(std::int32_t conn_id) {
  record("remove_codec_preferences " + std::to_string(conn_id));
}
void FakeSessionTeardown::video_quality_on_connection_close(std::int32_t conn_id) {
  record("video_quality_on_connection_close " + std::to_string(conn_id));
}
void FakeSessionTeardown::set_connection_flag(std::int32_t conn_id, bool on) {
  record("set_connection_flag " + std::to_string(conn_id) + (on ? " true" : " false"));
}
void FakeSessionTeardown::clear_wallpaper() { record("clear_wallpaper"); }

std::vector<ChangedResolution> FakeSessionTeardown::changed_resolutions() {
  record("changed_resolutions");
  std::lock_guard lock(mutex_);
  return table_;
}
void FakeSessionTeardown::clear_changed_resolutions() {
  record("clear_changed_resolutions");
  std::lock_guard lock(mutex_);
  table_.clear();
}
base::Result<void> FakeSessionTeardown::change_resolution(const std::string& display,
                                                          std::int32_t width, std::int32_t height) {
  record("change_resolution " + display + " " + std::to_string(width) + " " +
         std::to_string(height));
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(display); it != failures_.end()) return base::make_error(it->second);
  return {};
}
bool FakeSessionTeardown::has_portal_session() {
  record("has_portal_session");
  std::lock_guard lock(mutex_);
  return portal_;
}
void FakeSessionTeardown::close_portal_session() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::unique_lock lock(mutex_);
  calls_.push_back("close_portal_session");
  ++closes_started_;
  thread_name_ = name;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hold_; });
}
void FakeSessionTeardown::remove_whiteboard_item(const std::string& name) {
  record("remove_whiteboard_item " + name);
}

void FakeSessionTeardown::set_resolutions(std::vector<ChangedResolution> table) {
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
}
void FakeSessionTeardown::fail_resolution(const std::string& display, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[display] = std::move(error);
}
void FakeSessionTeardown::set_portal_session(bool held) {
  std::lock_guard lock(mutex_);
  portal_ = held;
}
void FakeSessionTeardown::hold_portal_close() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}
void FakeSessionTeardown::release_portal_close() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
}

std::vector<std::string> FakeSessionTeardown::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> FakeSessionTeardown::take_calls() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}
std::size_t FakeSessionTeardown::portal_closes() const {
  std::lock_guard lock(mutex_);
  return closes_started_;
}
bool FakeSessionTeardown::wait_for_portal_close_started(std::size_t count,
                                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closes_started_ >= count; });
}
std::string FakeSessionTeardown::portal_close_thread_name() const {
  std::lock_guard lock(mutex_);
  return thread_name_;
}
std::vector<ChangedResolution> FakeSessionTeardown::resolutions() const {
  std::lock_guard lock(mutex_);
  return table_;
}

}  // namespace libquorvane::server::interfaces
