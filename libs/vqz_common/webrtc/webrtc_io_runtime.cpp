#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/webrtc/webrtc_peer.h"

namespace vqz_common::webrtc {

namespace {

constexpr const char* kTarget = "vqz_common::webrtc";
constexpr int kWorkerThreads = 2;

struct Runtime {
  boost::asio::io_context context{kWorkerThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::vector<std::thread> threads;
};

std::string& build_fault() {
  static std::string fault;
  return fault;
}

// Never destroyed: closes posted at exit may still run on its threads, and the process ends
// them with itself.
Runtime* build_runtime() {
  auto runtime = std::make_unique<Runtime>();
  try {
    if (!build_fault().empty()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              build_fault());
    }
    for (int i = 0; i < kWorkerThreads; ++i) {
      runtime->threads.emplace_back([context = &runtime->context] {
        ::pthread_setname_np(::pthread_self(), "webrtc-io");
        context->run();
      });
    }
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
    // Threads already started stop once the work guard goes, and are joined here.
    runtime->work.reset();
    runtime->context.stop();
    for (auto& thread : runtime->threads) thread.join();
    return nullptr;
  }
  for (auto& thread : runtime->threads) thread.detach();
  return runtime.release();
}

Runtime* runtime() {
  static Runtime* const built = build_runtime();
  return built;
}

}  // namespace

std::optional<boost::asio::any_io_executor> webrtc_io_executor() {
  Runtime* built = runtime();
  if (built == nullptr) return std::nullopt;
  return boost::asio::any_io_executor(built->context.get_executor());
}

void spawn_peer_close(std::shared_ptr<WebRtcPeer> peer) {
  if (!peer) return;
  auto executor = webrtc_io_executor();
  if (!executor) return;
  boost::asio::post(*executor, [peer = std::move(peer)] { peer->close(); });
}

namespace testing {
void fail_webrtc_io_runtime_build(std::string reason) { build_fault() = std::move(reason); }
}  // namespace testing

}  // namespace vqz_common::webrtc
