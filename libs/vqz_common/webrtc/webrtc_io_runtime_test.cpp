#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"

namespace vqz_common::webrtc {
namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Two tasks that each wait for the other can only finish on two threads.
TEST(WebRtcIoRuntimeTest, RunsOnTwoThreadsNamedWebRtcIo) {
  auto executor = webrtc_io_executor();
  ASSERT_TRUE(executor);
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(*executor, [&] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      names.insert(thread_name());
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return arrived >= 2; });
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == 2; }));
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(names, std::set<std::string>{"webrtc-io"});
  // Built once: a later ask gets the same runtime.
  EXPECT_EQ(webrtc_io_executor(), executor);
}

TEST(WebRtcIoRuntimeTest, SpawnedCloseRunsOnTheRuntime) {
  auto peer = std::make_shared<FakeWebRtcPeer>();
  spawn_peer_close(peer);
  ASSERT_TRUE(peer->wait_closed(std::chrono::seconds(60)));
  EXPECT_EQ(peer->closed_on_thread(), "webrtc-io");
}

}  // namespace
}  // namespace vqz_common::webrtc
