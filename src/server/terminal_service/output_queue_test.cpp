#include "src/server/terminal_service/output_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::terminal_service {
namespace {
using namespace std::chrono_literals;
using vqz_common::log::LogCapture;

TEST(OutputQueue, StalledConsumerDropsOldestBelowLimitWithOneWarningPerFiveSeconds) {
  base::FakeClock clock;
  TerminalOutputQueue q(clock);
  LogCapture::get().take();
  const std::string block(1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(block, 7));  // up to the limit, no wait
  clock.advance(2s);  // nobody polled for the stall time-out
  ASSERT_TRUE(q.push(block, 7));
  EXPECT_EQ(q.queued_bytes(), 4 * block.size());  // one dropped, the new one appended
  auto logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "Terminal 7 output is not read, dropped the 1 oldest blocks"),
            1u);

  clock.advance(1s);
  ASSERT_TRUE(q.push("x", 7));  // a second drop within 5 s: counted, not logged
  EXPECT_EQ(q.queued_bytes(), 3 * block.size() + 1);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "dropped"), 0u);
  ASSERT_TRUE(q.push(block, 7));
  clock.advance(5s);
  ASSERT_TRUE(q.push("y", 7));
  logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "Terminal 7 output is not read, dropped the 2 oldest blocks"),
            1u);
  EXPECT_LT(q.queued_bytes(), kOutputQueueLimit);
}

TEST(OutputQueue, PollingConsumerThrottlesWithoutLoss) {
  TerminalOutputQueue q(base::system_clock(), 2s, 64 * 1024);
  const std::string block(4096, 'z');
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.push(block, 1));
    done = true;
  });
  std::size_t got = 0;
  while (!done || q.chunk_count() > 0) {
    while (auto c = q.pop()) got += c->size();
    std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(got, 200 * block.size());
}

TEST(OutputQueue, ClosedQueueRefusesAtOnceEvenWhenFull) {
  TerminalOutputQueue q(base::system_clock(), 60s, 10);
  ASSERT_TRUE(q.push(std::string(20, 'a'), 1));
  std::thread blocked([&] { EXPECT_FALSE(q.push("b", 1)); });
  std::this_thread::sleep_for(20ms);
  q.close();
  blocked.join();
  EXPECT_FALSE(q.push("c", 1));
}

// The bytes the reader pushes for `data` written in two parts split at `cut`.
std::vector<std::string> read_split(const std::string& data, std::size_t cut) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto q = std::make_shared<TerminalOutputQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread reader(pty_reader_thread, fds[0], q, stop, 1);
  EXPECT_EQ(::write(fds[1], data.data(), cut), static_cast<ssize_t>(cut));
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(::write(fds[1], data.data() + cut, data.size() - cut),
            static_cast<ssize_t>(data.size() - cut));
  ::close(fds[1]);
  reader.join();
  std::vector<std::string> chunks;
  while (auto c = q->pop()) chunks.push_back(*c);
  return chunks;
}

TEST(OutputReader, SplitCharactersArriveWholeAtEveryCut) {
  const std::string text =
      "a\xC3\xA9"
      "b\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80"
      "d";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    auto chunks = read_split(text, cut);
    std::string joined;
    for (const auto& c : chunks) {
      joined += c;
      if (!c.empty()) {
        // No chunk ends inside a character.
        EXPECT_EQ(incomplete_utf8_tail(c), 0u) << cut;
      }
    }
    EXPECT_EQ(joined, text) << cut;
  }
  // End of output with only a start byte held back still delivers it.
  auto tail = read_split("x\xE2", 2);
  std::string joined;
  for (const auto& c : tail) joined += c;
  EXPECT_EQ(joined, "x\xE2");
}

TEST(OutputReader, StopFlagEndsAnIdleReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto q = std::make_shared<TerminalOutputQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread reader(pty_reader_thread, fds[0], q, stop, 1);
  std::this_thread::sleep_for(20ms);
  stop->store(true);
  reader.join();  // would hang on a blocking read
  ::close(fds[1]);
}

}  // namespace
}  // namespace libquorvane::server::terminal_service
