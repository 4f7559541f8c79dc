// ctest-label: integration
// tools/webrtc-peer as another process against a stream of ours in this test's namespace, in both
// roles: its signalling lines carried across, frames echoed (it answers) or counted (it offers),
// and its end once our side closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "tests/support/child_process.h"

namespace vqz_common::webrtc {
namespace {

using base::proto::Bytes;
using runtime::block_on;

// The tool with pipes on its standard input and output, stopped at the latest at the end.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      std::string path = PELVANTOR_WEBRTC_PEER_PATH;
      argv.push_back(path.data());
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) return;
    process_ = test_support::ChildProcess(pid);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
  }
  ~Tool() {
    close_input();
    process_.stop();
    if (output_ != nullptr) std::fclose(output_);
  }
  bool started() const { return output_ != nullptr; }

  void write_line(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (input_ < 0) return;
    const std::string line = kind + " " + text + "\n";
    (void)::write(input_, line.data(), line.size());
  }
  void close_input() {
    std::lock_guard lock(mutex_);
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next line's kind and the rest; nothing at the end of its output.
  std::optional<std::pair<std::string, std::string>> read_line() {
    char* line = nullptr;
    std::size_t size = 0;
    const ssize_t got = ::getline(&line, &size, output_);
    std::string text = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : "";
    std::free(line);
    if (got <= 0) return std::nullopt;
    if (text.ends_with('\n')) text.pop_back();
    const auto space = text.find(' ');
    if (space == std::string::npos) return std::pair{text, std::string()};
    return std::pair{text.substr(0, space), text.substr(space + 1)};
  }
  // Waits up to a minute for the tool to end by itself, then stops it.
  std::optional<int> wait() {
    for (int i = 0; i < 1200 && process_.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return process_.stop();
  }

 private:
  test_support::ChildProcess process_;
  std::mutex mutex_;
  int input_ = -1;
  FILE* output_ = nullptr;
};

Bytes pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return Bytes::from_vector(std::move(bytes));
}

std::string description_sdp(const std::string& endpoint) {
  auto json = parse_webrtc_endpoint(endpoint);
  if (!json) return "";
  auto description = parse_session_description(*json);
  return description ? description->sdp : "";
}

// GetParam(): whether the tool offers (and sinks); else it answers and echoes.
class WebRtcPeerToolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!network_ready()) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
    ASSERT_TRUE(webrtc_io_executor());
    set_test_setup_environment();
  }
};

TEST_P(WebRtcPeerToolTest, SignalsOnItsStandardStreamsAndEchoesOrCountsFrames) {
  const bool tool_offers = GetParam();
  Tool tool({tool_offers ? "--offer" : "--answer", tool_offers ? "--sink" : "--echo",
             std::string("--ice-servers=") + kTestIceServers});
  ASSERT_TRUE(tool.started());

  std::optional<WebRtcStream> stream;
  if (tool_offers) {
    auto line = tool.read_line();
    ASSERT_TRUE(line && line->first == "endpoint");
    auto answer = block_on(webrtc_setup_handoff(line->second, 18000, false));
    ASSERT_TRUE(answer) << answer.error().message();
    stream = *answer;
    tool.write_line("endpoint", *stream->local_endpoint);
  } else {
    auto offer = block_on(webrtc_setup_handoff("", 18000, false));
    ASSERT_TRUE(offer) << offer.error().message();
    stream = *offer;
    tool.write_line("endpoint", *stream->local_endpoint);
    auto line = tool.read_line();
    ASSERT_TRUE(line && line->first == "endpoint");
    ASSERT_TRUE(
        block_on(stream->peer_connection->set_remote_answer(description_sdp(line->second))));
  }

  std::thread ours([&tool, from = *stream] {
    for (;;) {
      auto text = block_on(next_local_candidate(from));
      if (!text || !*text) return;
      tool.write_line("candidate", **text);
    }
  });
  // The tool's lines until "connected" (its candidates go to our peer), then until its end.
  std::string session_key;
  std::vector<std::pair<std::string, std::string>> after;
  std::thread theirs([&] {
    while (auto line = tool.read_line()) {
      if (line->first == "candidate") {
        auto candidate = read_remote_candidate(line->second);
        if (candidate && *candidate && (*candidate)->attribute)
          (void)stream->peer_connection->add_remote_candidate(IceCandidate{
              (*candidate)->init.candidate, (*candidate)->init.sdp_mline_index.value_or(0)});
      } else {
        after.push_back(*line);
      }
    }
  });
  struct Join {
    std::function<void()> end;
    ~Join() { end(); }
  } join{[&] {
    spawn_peer_close(stream->peer_connection);
    ours.join();
    tool.close_input();
    (void)tool.wait();
    theirs.join();
  }};

  auto connected = block_on(wait_webrtc_connected(*stream, 60000));
  ASSERT_TRUE(connected) << connected.error().message();
  set_webrtc_max_message_size(*stream, kMaxWebRtcMessage);

  std::size_t bytes = 0;
  const std::vector<std::size_t> sizes{0, 1, 60'000, 60'001, std::size_t{8} << 20};
  for (const std::size_t size : sizes) {
    const Bytes sent = pattern(size);
    bytes += size;
    ASSERT_TRUE(block_on(webrtc_send(*stream, sent))) << size;
    if (tool_offers) continue;
    auto echoed = block_on(read_webrtc_message(*stream));
    ASSERT_TRUE(echoed && *echoed) << size;
    EXPECT_TRUE(**echoed == sent) << size;
  }
  // A sink answers nothing: one echo-free round trip is not to be had, so the count it reports
  // at its end is what shows the frames arrived whole.
  if (tool_offers) {
    // Give the last frame its way before the close: the close would cut what is still queued.
    while (stream->peer_connection->buffered_amount() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  spawn_peer_close(stream->peer_connection);
  auto status = tool.wait();
  theirs.join();
  join.end = [&] { ours.join(); };
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.front().first, "connected");
  EXPECT_EQ(after.front().second, stream->session_key);
  EXPECT_EQ(after.back().first, "ended");
  EXPECT_EQ(after.back().second, std::to_string(sizes.size()) + " " + std::to_string(bytes));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, WebRtcPeerToolTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "ToolOffersAndSinks" : "ToolAnswersAndEchoes";
                         });

}  // namespace
}  // namespace vqz_common::webrtc
