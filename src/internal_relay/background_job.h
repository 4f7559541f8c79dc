#pragma once

// The main window's handlers never block: a handler that starts slow work hands it to a
// background job, whose result the page polls. While the work runs the result reads "pending",
// and a second start in that time does nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace libquorvane::internal_relay {

inline constexpr std::string_view kJobPending = "pending";

class BackgroundJob {
 public:
  BackgroundJob();

  // Runs `work` on a detached thread of its own unless a run is pending; the text it returns
  // becomes the result. False when a run was pending, or no thread could be started (the
  // result then stays as it was), and nothing started.
  bool start(std::function<std::string()> work);
  // The last run's text, "pending" while one runs, "" before the first.
  std::string result() const;

 private:
  // The threads keep it alive after the job's owner is gone.
  struct State {
    mutable std::mutex mutex;
    std::string result;
  };
  std::shared_ptr<State> state_;
};

}  // namespace libquorvane::internal_relay
