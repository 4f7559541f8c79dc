#include "src/main/whiteboard_wiring.h"

#include <mutex>
#include <utility>

namespace quorvane {
namespace {

std::mutex sink_mutex;
std::function<void(pid_t)>& child_sink() {
  static std::function<void(pid_t)> sink;
  return sink;
}

}  // namespace

void set_whiteboard_child_sink(std::function<void(pid_t)> add_child) {
  std::lock_guard lock(sink_mutex);
  child_sink() = std::move(add_child);
}

libquorvane::whiteboard::client::WhiteboardClient& program_whiteboard_client() {
  namespace wb = libquorvane::whiteboard::client;
  // Lives as long as the process: its threads may still run at exit.
  static auto* host = new wb::ProgramClientHost([](pid_t pid) {
    std::lock_guard lock(sink_mutex);
    if (child_sink()) child_sink()(pid);
  });
  static auto* client = new wb::WhiteboardClient(*host);
  return *client;
}

}  // namespace quorvane
