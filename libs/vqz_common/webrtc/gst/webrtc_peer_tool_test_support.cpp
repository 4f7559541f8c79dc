/*
 * Runs the peer tool as a child process and carries signalling between it and a stream of this
 * process. Two pipes replace the child's standard input and output, and each message is one line,
 * a kind, a space and a text. While signalling runs, one thread writes our local candidates to the
 * tool and another reads its lines, adding candidates to our peer and keeping the rest. Both
 * threads use the tool by reference, so it must outlive the signalling.
 */
#include "libs/vqz_common/webrtc/gst/webrtc_peer_tool_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace vqz_common::webrtc {

WebRtcPeerTool::WebRtcPeerTool(const std::string& path, std::vector<std::string> args) {
  int in[2], out[2];
  // Close-on-exec drops the child's original pipe ends at execv, while the dup2 copies on 0 and 1
  // stay open. Otherwise the child would hold a write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    std::string program = path;
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) return;
  process_ = test_support::ChildProcess(pid);
  input_ = in[1];
  output_ = ::fdopen(out[0], "r");
}

WebRtcPeerTool::~WebRtcPeerTool() {
  close_input();
  process_.stop();
  if (output_ != nullptr) std::fclose(output_);
}

void WebRtcPeerTool::write_line(const std::string& kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (input_ < 0) return;
  const std::string line = kind + " " + text + "\n";
  (void)::write(input_, line.data(), line.size());
}

void WebRtcPeerTool::close_input() {
  // Shares the lock with write_line, so a candidate is never written to a descriptor already
  // closed; -1 makes later calls do nothing.
  std::lock_guard lock(mutex_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<std::pair<std::string, std::string>> WebRtcPeerTool::read_line() {
  char* line = nullptr;
  std::size_t size = 0;
  const ssize_t got = ::getline(&line, &size, output_);
  std::string text = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : "";
  std::free(line);
  if (got <= 0) return std::nullopt;
  if (text.ends_with('\n')) text.pop_back();
  // Only the first space splits: "ended 5 8508610" gives "ended" and "5 8508610".
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::pair{text, std::string()};
  return std::pair{text.substr(0, space), text.substr(space + 1)};
}

std::optional<int> WebRtcPeerTool::wait() {
  // Allows 1200 waits of 50 ms, about 60 s, for the tool to exit by itself before stop().
  for (int i = 0; i < 1200 && process_.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return process_.stop();
}

WebRtcPeerToolSignalling::WebRtcPeerToolSignalling(WebRtcPeerTool& tool, WebRtcStream stream)
    : tool_(tool), stream_(std::move(stream)) {
  ours_ = std::thread([this] {
    for (;;) {
      auto text = runtime::block_on(next_local_candidate(stream_));
      if (!text || !*text) return;
      tool_.write_line("candidate", **text);
    }
  });
  theirs_ = std::thread([this] {
    while (auto line = tool_.read_line()) {
      if (line->first == "candidate") {
        auto candidate = read_remote_candidate(line->second);
        if (candidate && *candidate && (*candidate)->attribute)
          (void)stream_.peer_connection->add_remote_candidate(IceCandidate{
              (*candidate)->init.candidate, (*candidate)->init.sdp_mline_index.value_or(0)});
      } else {
        // Filled without a lock, so read it only after finish() has joined this thread.
        lines_.push_back(*line);
      }
    }
  });
}

WebRtcPeerToolSignalling::~WebRtcPeerToolSignalling() {
  if (finished_) return;
  spawn_peer_close(stream_.peer_connection);
  ours_.join();
  tool_.close_input();
  (void)tool_.wait();
  theirs_.join();
}

std::optional<int> WebRtcPeerToolSignalling::finish() {
  // Keeps the destructor from joining the threads again.
  finished_ = true;
  spawn_peer_close(stream_.peer_connection);
  auto status = tool_.wait();
  theirs_.join();
  ours_.join();
  return status;
}

}  // namespace vqz_common::webrtc
