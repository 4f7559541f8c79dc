#include "src/server/interfaces/audio_playback.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace libquorvane::server::interfaces {
namespace {

// A peer that sends format after format while the playbacks before still run: no more than the
// cap run at once, the start beyond it drops its channel, and once they end new ones start again.
TEST(ProgramAudioPlaybackTest, AtMostTheCapPlayAtOnce) {
  boost::asio::io_context io;
  ProgramAudioPlayback playback;
  auto start = [&] {
    auto channel = vqz_common::runtime::make_unbounded_channel<PlaybackItem>(io.get_executor());
    playback.start(std::move(channel.receiver));
    return std::move(channel.sender);
  };
  std::vector<PlaybackSender> held;
  for (int i = 0; i < ProgramAudioPlayback::kMaxThreads; ++i) held.emplace_back(start());
  EXPECT_EQ(ProgramAudioPlayback::running(), ProgramAudioPlayback::kMaxThreads);
  auto refused = start();
  EXPECT_FALSE(refused.send(vqz::AudioFrame{}));
  EXPECT_EQ(ProgramAudioPlayback::running(), ProgramAudioPlayback::kMaxThreads);

  auto all_ended = [] {
    for (int i = 0; i < 1000 && ProgramAudioPlayback::running() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ProgramAudioPlayback::running() == 0;
  };
  held.clear();  // each call's sender gone: its playback ends
  ASSERT_TRUE(all_ended());
  {
    auto again = start();
    EXPECT_TRUE(again.send(vqz::AudioFrame{}));
  }
  EXPECT_TRUE(all_ended());
}

}  // namespace
}  // namespace libquorvane::server::interfaces
