#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/host_views.h"

namespace libquorvane::server::interfaces {

// An action as the fake keeps it: a key event copied out of its loan.
struct RecordedAction {
  bool agent = false;
  std::variant<MouseAction, vqz::KeyEvent, ScreenCapture> action;
};

class FakeHostViews final : public HostViews, public base::testing::CallLog {
 public:
  void close_file_transfers(std::int32_t conn_id, std::chrono::steady_clock::time_point) override {
    record("files " + std::to_string(conn_id));
  }
  void end_process_run(std::int32_t conn_id, std::chrono::system_clock::time_point) override {
    record("process " + std::to_string(conn_id));
  }
  void stop_window_views(std::int32_t conn_id) override {
    record("windows " + std::to_string(conn_id));
  }
  // Answers with `keep_activity` and notes who was asked about (connection id, agent).
  bool keeps_activity(std::int32_t conn_id, bool agent) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(conn_id, agent);
    return keep_activity;
  }
  std::vector<std::pair<std::int32_t, bool>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void log_activity(std::int32_t conn_id, const ActivityAction& action) override {
    RecordedAction kept{action.agent, {}};
    if (const auto* mouse = std::get_if<MouseAction>(&action.action)) {
      kept.action = *mouse;
    } else if (const auto* key = std::get_if<KeyAction>(&action.action)) {
      kept.action = *key->event;
    } else {
      kept.action = std::get<ScreenCapture>(action.action);
    }
    std::lock_guard lock(mutex_);
    activity_.emplace_back(conn_id, std::move(kept));
  }
  std::vector<std::pair<std::int32_t, RecordedAction>> activity() {
    std::lock_guard lock(mutex_);
    return activity_;
  }
  // With `give_writers`, a connection's input comes through a writer of its own, which keeps
  // its actions as log_activity does; the connections writers were made for are noted.
  std::unique_ptr<ActivityWriter> activity_writer(std::int32_t conn_id) override {
    if (!give_writers) return nullptr;
    std::lock_guard lock(mutex_);
    writers_made_.push_back(conn_id);
    return std::make_unique<Writer>(*this, conn_id);
  }
  std::vector<std::int32_t> writers_made() {
    std::lock_guard lock(mutex_);
    return writers_made_;
  }

 private:
  class Writer final : public ActivityWriter {
   public:
    Writer(FakeHostViews& views, std::int32_t conn_id) : views_(views), conn_id_(conn_id) {}
    void log(const ActivityAction& action) override { views_.log_activity(conn_id_, action); }

   private:
    FakeHostViews& views_;
    std::int32_t conn_id_;
  };

  std::mutex mutex_;
  std::vector<std::int32_t> writers_made_;
  std::vector<std::pair<std::int32_t, RecordedAction>> activity_;
  std::vector<std::pair<std::int32_t, bool>> asked_;

 public:
  bool keep_activity = true;
  bool give_writers = false;
};

}  // namespace libquorvane::server::interfaces
