#pragma once

// tools/webrtc-peer as another process for tests: its signalling lines on pipes, and the
// candidates of a stream of ours and of the tool carried across while the channel runs.

#include <sys/types.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/vqz_common/webrtc/webrtc_stream.h"
#include "tests/support/child_process.h"

namespace vqz_common::webrtc {

// The tool (at `path`) with pipes on its standard input and output, stopped at the latest at
// the end.
class WebRtcPeerTool {
 public:
  WebRtcPeerTool(const std::string& path, std::vector<std::string> args);
  ~WebRtcPeerTool();
  WebRtcPeerTool(const WebRtcPeerTool&) = delete;
  WebRtcPeerTool& operator=(const WebRtcPeerTool&) = delete;

  bool started() const { return output_ != nullptr; }
  void write_line(const std::string& kind, const std::string& text);
  void close_input();
  // The next line's kind and the rest; nothing at the end of its output.
  std::optional<std::pair<std::string, std::string>> read_line();
  // Waits up to a minute for the tool to end by itself, then stops it.
  std::optional<int> wait();

 private:
  test_support::ChildProcess process_;
  std::mutex mutex_;
  int input_ = -1;
  FILE* output_ = nullptr;
};

// Carries the candidates across once both descriptions are set: ours to the tool, the tool's to
// our peer; its other lines are kept. Dropped before finish(), it closes our peer and ends the
// tool.
class WebRtcPeerToolSignalling {
 public:
  WebRtcPeerToolSignalling(WebRtcPeerTool& tool, WebRtcStream stream);
  ~WebRtcPeerToolSignalling();
  WebRtcPeerToolSignalling(const WebRtcPeerToolSignalling&) = delete;
  WebRtcPeerToolSignalling& operator=(const WebRtcPeerToolSignalling&) = delete;

  // Our side closes and the tool ends by itself: its wait status, with every line it wrote
  // other than candidates in lines().
  std::optional<int> finish();
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  WebRtcPeerTool& tool_;
  WebRtcStream stream_;
  std::vector<std::pair<std::string, std::string>> lines_;
  std::thread ours_;
  std::thread theirs_;
  bool finished_ = false;
};

}  // namespace vqz_common::webrtc
